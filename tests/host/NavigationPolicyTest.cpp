/*
 * Checks what happens to a URL the page wants to open: it loads in the view, goes to the system
 * browser or is refused. Navigations in the view and requests for a new window are decided by
 * separate functions with different answers for the same address. The host extraction is tested on
 * its own as well.
 */
#include "host/NavigationPolicy.h"

#include <gtest/gtest.h>

namespace quillmoor::editor {
namespace {

constexpr const char* kPolicyRoot = "juce://juce.backend/";

TEST(NavigationPolicy, PageNavigations) {
    using D = NavigationDecision;
    struct Case {
        const char* url;
        D expected;
    };
    // The host has to match as a whole or as a subdomain, so youtube.com.evil.example and
    // notyoutube.com do not pass. Text before an @ is user info, and browsers read a backslash as
    // a slash, so both of those rows really lead to evil.example. Hosts compare without regard to
    // case, schemes do not.
    const Case cases[] = {
        {"juce://juce.backend/?v=123", D::LoadInPlace},
        {"juce://juce.backend/index.html#x", D::LoadInPlace},
        {"about:blank", D::LoadInPlace},
        {"data:text/html,hi", D::LoadInPlace},
        {"file:///tmp/a.html", D::LoadInPlace},
        {"ABOUT:BLANK", D::Refuse},  // exact case only
        {"https://www.youtube-nocookie.com/embed/abc", D::LoadInPlace},
        {"https://YouTube.com/watch?v=1", D::LoadInPlace},
        {"https://youtu.be/abc", D::LoadInPlace},
        {"https://m.youtube.com:443/x", D::LoadInPlace},
        {"https://youtube.com.evil.example/x", D::OpenInSystemBrowser},
        {"https://notyoutube.com/x", D::OpenInSystemBrowser},
        {"https://youtube.com@evil.example/x", D::OpenInSystemBrowser},
        {"https://evil.example\\@youtube.com/x", D::OpenInSystemBrowser},
        {"https://evil.example/?u=https://youtube.com/", D::OpenInSystemBrowser},
        {"https://APP.quillmoor.com", D::LoadInPlace},
        {"https://app.quillmoor.com/library", D::LoadInPlace},
        {"https://app.quillmoor.com?x=1", D::LoadInPlace},
        {"https://app.quillmoor.com.evil.example/", D::OpenInSystemBrowser},
        {"https://api.quillmoor.com/v1/Embed/42", D::LoadInPlace},
        {"https://api.quillmoor.com/v1/items/42", D::OpenInSystemBrowser},
        {"https://example.com/", D::OpenInSystemBrowser},
        {"http://example.com/", D::OpenInSystemBrowser},
        {"HTTPS://example.com/", D::Refuse},
        {"mailto:someone@example.com", D::Refuse},
        {"javascript:alert(1)", D::Refuse},
        {"ftp://example.com/", D::Refuse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(decideNavigation(c.url, kPolicyRoot), c.expected);
    }
}

// A new window never loads in place here: embeds that may load in the view are refused.
TEST(NavigationPolicy, NewWindowRequests) {
    using D = NavigationDecision;
    EXPECT_EQ(decideNewWindow("https://example.com/help"), D::OpenInSystemBrowser);
    EXPECT_EQ(decideNewWindow("http://example.com/"), D::OpenInSystemBrowser);
    EXPECT_EQ(decideNewWindow("https://www.YOUTUBE.com/watch?v=1"), D::Refuse);
    EXPECT_EQ(decideNewWindow("https://api.quillmoor.com/x/embed/1"), D::Refuse);
    EXPECT_EQ(decideNewWindow("mailto:a@b.c"), D::Refuse);
    EXPECT_EQ(decideNewWindow("juce://juce.backend/x"), D::Refuse);
}

TEST(NavigationPolicy, HostOfUrl) {
    EXPECT_EQ(hostOfUrl("https://User:pw@WWW.Example.com:8080/a?b#c"), "www.example.com");
    // The brackets stay, so the colons of an IPv6 address are not taken for the start of a port.
    EXPECT_EQ(hostOfUrl("http://[::1]:80/"), "[::1]");
    EXPECT_EQ(hostOfUrl("mailto:a@b.c"), "");
}

}  // namespace
}  // namespace quillmoor::editor
