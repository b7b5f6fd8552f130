/*
 * Decides where the web view may go and hands its page events to replaceable callbacks, skipping
 * those that are empty.
 */
#include "host/SinglePageBrowser.h"

#include "host/NavigationPolicy.h"

SinglePageBrowser::SinglePageBrowser(const Options& options)
    : juce::WebBrowserComponent(options),
      openInSystemBrowser([](const juce::String& url) { juce::URL(url).launchInDefaultBrowser(); }) {
    // The reader has started: this thread's own slack again.
    WideTimerSlackForWebViewReader::end();
}

bool SinglePageBrowser::pageAboutToLoad(const juce::String& newURL) {
    using quillmoor::editor::NavigationDecision;
    const auto decision = quillmoor::editor::decideNavigation(newURL, getResourceProviderRoot());
    // The link is opened as a side effect; the return value depends on the decision alone, so
    // without an opener the page still stays where it is.
    if (decision == NavigationDecision::OpenInSystemBrowser && openInSystemBrowser) openInSystemBrowser(newURL);
    return decision == NavigationDecision::LoadInPlace;
}

void SinglePageBrowser::pageFinishedLoading(const juce::String& url) {
    if (onPageFinished) onPageFinished(url);
}

bool SinglePageBrowser::pageLoadHadNetworkError(const juce::String& errorInfo) {
    // Without a handler the answer is false.
    return onNetworkError ? onNetworkError(errorInfo) : false;
}

void SinglePageBrowser::newWindowAttemptingToLoad(const juce::String& newURL) {
    // Any other decision drops the request without a trace.
    if (quillmoor::editor::decideNewWindow(newURL) == quillmoor::editor::NavigationDecision::OpenInSystemBrowser &&
        openInSystemBrowser)
        openInSystemBrowser(newURL);
}
