/*
 * Follows one page load through reports from the web view and a periodic tick. A finished load
 * ends the watch, while repeated errors or a timeout bring up the message. That message stops
 * further navigation and ticks, yet a page that finishes late still takes it down.
 */
#include "host/LoadWatchdog.h"

namespace quillmoor::editor {

LoadWatchdog::LoadWatchdog(Clock clock, Hooks hooks, juce::String pageOrigin)
    : clock_(std::move(clock)), hooks_(std::move(hooks)), pageOrigin_(std::move(pageOrigin)) {
    // The clock is called without a check, so it must be set; each hook may be left empty.
    loadStartMs_ = clock_();
}

void LoadWatchdog::navigateTo(const juce::String& url) {
    if (fallbackShown_) return;
    startUrl_ = url;
    loadStartMs_ = clock_();
    networkErrorCount_ = 0;
    slowLoadLogged_ = false;
    loadRetried_ = false;
    // Runs after the reset, so a report arriving during the call meets the new attempt's state.
    if (hooks_.navigate) hooks_.navigate(url);
}

bool LoadWatchdog::pageFinished(const juce::String& url) {
    const bool first = !webViewLoaded_;
    if (first && pageOrigin_.isNotEmpty() && !url.startsWith(pageOrigin_)) return false;
    if (first && hooks_.log) hooks_.log("[PluginEditor] Linux WebView loaded: " + url);
    webViewLoaded_ = true;
    networkErrorCount_ = 0;
    if (fallbackShown_) {
        fallbackShown_ = false;
        if (hooks_.hideMessage) hooks_.hideMessage();
    }
    return true;
}

bool LoadWatchdog::networkError(const juce::String& errorText) {
    if (hooks_.log) hooks_.log("[PluginEditor] Linux WebView network error: " + errorText);
    if (webViewLoaded_ || fallbackShown_) return false;
    ++networkErrorCount_;
    const bool notFound = errorText.containsIgnoreCase("ERR_FILE_NOT_FOUND") ||
                          errorText.containsIgnoreCase("FILE_DOES_NOT_EXIST") || errorText.containsIgnoreCase("404");
    // A missing file shows the message at once, other errors on the third in a row.
    if (notFound || networkErrorCount_ > 2) showMessage("Network/WebView error: " + errorText);
    return false;
}

void LoadWatchdog::tick() {
    if (webViewLoaded_ || fallbackShown_) return;
    // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFF00 to 0x100 is 512 ms.
    const std::uint32_t elapsed = clock_() - loadStartMs_;
    if (!slowLoadLogged_) {
        if (elapsed <= kSlowLoadMs) return;
        slowLoadLogged_ = true;
        if (hooks_.log) hooks_.log("[PluginEditor] Linux WebView still loading after 8s");
    }
    if (!loadRetried_) {
        if (elapsed <= kReloadMs) return;
        // Without a start URL there is nothing to reload, and the wait runs on to the give-up
        // limit.
        if (startUrl_.isNotEmpty()) {
            loadRetried_ = true;
            networkErrorCount_ = 0;
            loadStartMs_ = clock_();
            if (hooks_.log) hooks_.log("[PluginEditor] Linux WebView load retry after slow startup");
            if (hooks_.navigate) hooks_.navigate(startUrl_);
            return;
        }
    }
    // The reload restarted the clock, so the full limit counts from there: at least 37 s after the
    // first navigation.
    if (elapsed > kGiveUpMs) showMessage(kTimeoutDetails);
}

void LoadWatchdog::showMessage(const juce::String& details) {
    if (!fallbackShown_) {
        if (hooks_.log) hooks_.log("[PluginEditor] Linux WebView fallback shown: " + details);
        fallbackShown_ = true;
    }
    if (hooks_.presentMessage) hooks_.presentMessage(details);
}

}  // namespace quillmoor::editor
