/*
 * Sorts URLs into loading in the web view, opening in the system browser or refusal. Navigation
 * tests the in-place cases first, so the final http(s) test sees just the links none of them
 * claimed. New windows never load in place: a player or API embed URL is refused before the same
 * http(s) test.
 */
#include "host/NavigationPolicy.h"

namespace quillmoor::editor {
namespace {

bool isHostOrSubdomain(const juce::String& host, const juce::String& base) {
    return host == base || host.endsWith("." + base);
}

bool isVideoPlayerHost(const juce::String& host) {
    for (const auto* base : web_hosts::kVideoPlayerHosts)
        if (isHostOrSubdomain(host, base)) return true;
    return false;
}

bool isApiEmbed(const juce::String& url) {
    return url.startsWithIgnoreCase(juce::String(web_hosts::kApiOrigin) + "/") && url.containsIgnoreCase("/embed/");
}

bool isHttpLink(const juce::String& url) {
    return url.startsWith("https://") || url.startsWith("http://");
}

}  // namespace

juce::String hostOfUrl(const juce::String& url) {
    const auto schemeEnd = url.indexOf("://");
    if (schemeEnd < 0) return {};
    auto authority = url.substring(schemeEnd + 3);
    // A backslash ends the authority too: browsers read it as "/" in web URLs.
    const auto end = authority.indexOfAnyOf("/?#\\");
    if (end >= 0) authority = authority.substring(0, end);
    authority = authority.fromLastOccurrenceOf("@", false, false);
    // A bracketed IPv6 address has colons of its own, so it is cut after the bracket: [::1]:8080
    // gives [::1].
    if (authority.startsWith("["))
        authority = authority.upToFirstOccurrenceOf("]", true, false);
    else
        authority = authority.upToFirstOccurrenceOf(":", false, false);
    return authority.toLowerCase();
}

NavigationDecision decideNavigation(const juce::String& url, const juce::String& resourceProviderRoot) {
    if ((resourceProviderRoot.isNotEmpty() && url.startsWith(resourceProviderRoot)) || url.startsWith("file://") ||
        url.startsWith("about:blank") || url.startsWith("data:"))
        return NavigationDecision::LoadInPlace;
    if (isVideoPlayerHost(hostOfUrl(url))) return NavigationDecision::LoadInPlace;

    const juce::String app(web_hosts::kWebAppOrigin);
    // The origin must end the URL or be followed by "/" or "?", so a longer host that begins with
    // the same text does not match.
    if (url.equalsIgnoreCase(app) || url.startsWithIgnoreCase(app + "/") || url.startsWithIgnoreCase(app + "?"))
        return NavigationDecision::LoadInPlace;
    if (isApiEmbed(url)) return NavigationDecision::LoadInPlace;

    return isHttpLink(url) ? NavigationDecision::OpenInSystemBrowser : NavigationDecision::Refuse;
}

NavigationDecision decideNewWindow(const juce::String& url) {
    for (const auto* host : web_hosts::kVideoPlayerHosts)
        if (url.containsIgnoreCase(host)) return NavigationDecision::Refuse;
    if (isApiEmbed(url) || !isHttpLink(url)) return NavigationDecision::Refuse;
    return NavigationDecision::OpenInSystemBrowser;
}

}  // namespace quillmoor::editor
