#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>

namespace quillmoor::editor {

// Watches the first load of the page: one log line when it is slow, one reload,
// and finally the dependency message when the embedded browser cannot show the
// page. It owns the load flags of the editor; the editor supplies the clock and
// the actions, so the rules run without a web view.
class LoadWatchdog {
public:
    using Clock = std::function<std::uint32_t()>;  // milliseconds, may wrap

    struct Hooks {
        std::function<void(const juce::String&)> log;
        std::function<void(const juce::String& url)> navigate;
        std::function<void(const juce::String& details)> presentMessage;  // show the label
        std::function<void()> hideMessage;
    };

    static constexpr std::uint32_t kSlowLoadMs = 8000;
    static constexpr std::uint32_t kReloadMs = 12000;
    static constexpr std::uint32_t kGiveUpMs = 25000;

    static inline const juce::String kTimeoutDetails =
        "Timed out while waiting for the embedded WebView to finish loading. May need system webview "
        "update, e.e.: sudo apt install libwebkit2gtk-4.1-dev";

    // The clock starts at construction, so with no navigation the message still
    // comes after kGiveUpMs. pageOrigin: the UI's own "scheme://host/"; until the
    // page has loaded once, only a finished load there counts (the web view also
    // reports its own blank start page).
    LoadWatchdog(Clock clock, Hooks hooks, juce::String pageOrigin = {});

    // Navigates to the start URL and restarts the clock; does nothing while the
    // message is shown.
    void navigateTo(const juce::String& url);

    // The top frame finished loading url. Returns whether it counts as the page
    // having loaded (false for another page before the first load).
    bool pageFinished(const juce::String& url);

    // A network error while loading; the answer for the web view (always false:
    // it shows no error page of its own).
    bool networkError(const juce::String& errorText);

    // Called on every idle tick.
    void tick();

    // Shows the dependency message with the given details (logged the first time).
    void showMessage(const juce::String& details);

    bool isLoaded() const { return webViewLoaded_; }
    bool isMessageShown() const { return fallbackShown_; }
    const juce::String& startUrl() const { return startUrl_; }

private:
    Clock clock_;
    Hooks hooks_;
    juce::String pageOrigin_;
    bool webViewLoaded_ = false;
    bool fallbackShown_ = false;
    bool slowLoadLogged_ = false;
    bool loadRetried_ = false;
    int networkErrorCount_ = 0;
    std::uint32_t loadStartMs_ = 0;
    juce::String startUrl_;
};

}  // namespace quillmoor::editor
