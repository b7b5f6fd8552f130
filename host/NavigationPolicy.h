#pragma once

#include <juce_core/juce_core.h>

namespace quillmoor::editor {

// The outside places the web UI may show in place: the video site's players
// (embedded videos), the maker's web application and the API service's embeds.
namespace web_hosts {
inline constexpr const char* kVideoPlayerHosts[] = {"youtube-nocookie.com", "youtube.com", "youtu.be"};
inline constexpr const char* kWebAppOrigin = "https://app.quillmoor.com";
inline constexpr const char* kApiOrigin = "https://api.quillmoor.com";
inline constexpr const char* kHelpSiteHost = "quillmoor.com";
}  // namespace web_hosts

enum class NavigationDecision {
    LoadInPlace,          // the web view loads the URL
    OpenInSystemBrowser,  // refused in the view, opened in the user's browser
    Refuse,               // refused, nothing opened
};

// Keeps the web view on the UI: the UI's own pages, blank and data pages, the
// video players, the web application and the API embeds load in place; any
// other http(s) link goes to the system browser; everything else is refused.
NavigationDecision decideNavigation(const juce::String& url, const juce::String& resourceProviderRoot);

// A page asked for a new window: the system browser for ordinary http(s)
// links, nothing for players, API embeds and other schemes.
NavigationDecision decideNewWindow(const juce::String& url);

// The lower-case host of a URL ("" when it has none): the authority without
// user information and port.
juce::String hostOfUrl(const juce::String& url);

}  // namespace quillmoor::editor
