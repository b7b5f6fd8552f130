#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>

#include "host/WebViewTimerSlack.h"

// The editor's web view. It keeps itself on the UI page: the UI's own
// resources and the few embeds the UI uses load in place, other web links open
// in the system browser, and new windows are never opened inside it. JUCE's
// web view starts under a wide timer slack (the first base), so that its
// reader thread does not wake a hundred times a second.
class SinglePageBrowser : private quillmoor::host::WideTimerSlackForWebViewReader, public juce::WebBrowserComponent {
public:
    explicit SinglePageBrowser(const Options& options);

    bool pageAboutToLoad(const juce::String& newURL) override;
    void pageFinishedLoading(const juce::String& url) override;
    bool pageLoadHadNetworkError(const juce::String& errorInfo) override;
    void newWindowAttemptingToLoad(const juce::String& newURL) override;

    std::function<void(const juce::String& url)> onPageFinished;
    // The answer for the web view: false means it shows no error page of its own.
    std::function<bool(const juce::String& errorInfo)> onNetworkError;
    // Opens a link in the user's browser; replaceable so a test never starts one.
    std::function<void(const juce::String& url)> openInSystemBrowser;
};
