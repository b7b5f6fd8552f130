#include "host/PluginEditor.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "engine/controller/UiBridge.h"
#include "engine/foundation/FileIO.h"
#include "host/AsciiScript.h"
#include "host/DeepLinkQuery.h"
#include "host/NavigationPolicy.h"
#include "host/PluginProcessorAdapter.h"
#include "host/Prefetcher.h"
#include "host/StartupLog.h"
#include "host/WebViewLibraries.h"

namespace {

using quillmoor::editor::writeStartupLog;

// The event that carries the page's signed messages.
constexpr const char* kSendEventId = "iplugSendMsg";

juce::String toText(const std::filesystem::path& path) {
    return juce::String::fromUTF8(raredazo::util::PathToUtf8(path).c_str());
}

// Where the editor looks for the page, in order: the adapter's root, then the
// folders beside the program (in the plug-in, beside the plug-in file) and, in
// the standalone program only, the working directory. In a plug-in that is the
// host's, and a page found there would get the engine.
std::vector<std::filesystem::path> resourceRootCandidates(PluginProcessorAdapter& adapter) {
    namespace fs = std::filesystem;
    std::vector<fs::path> candidates;
    if (const auto adapterRoot = adapter.GetBundledAssetsPath(); !adapterRoot.empty())
        candidates.push_back(adapterRoot);
    const auto exe = juce::File::getSpecialLocation(juce::File::currentExecutableFile);
    std::vector<fs::path> folders{fs::path(exe.getParentDirectory().getFullPathName().toStdString())};
    if (adapter.IsStandalone())
        folders.push_back(fs::path(juce::File::getCurrentWorkingDirectory().getFullPathName().toStdString()));
    for (const auto& folder : folders) {
        candidates.push_back(folder / "resources");
        candidates.push_back(folder / "Resources");
    }
    return candidates;
}

juce::StringArray searchedResourceFolders(PluginProcessorAdapter& adapter) {
    juce::StringArray folders;
    for (const auto& candidate : resourceRootCandidates(adapter)) folders.addIfNotAlreadyThere(toText(candidate));
    return folders;
}

juce::File resolveResourceRoot(PluginProcessorAdapter& adapter) {
    const auto exe = juce::File::getSpecialLocation(juce::File::currentExecutableFile);
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const auto adapterRoot = adapter.GetBundledAssetsPath();
    const bool standalone = adapter.IsStandalone();
    const auto candidates = resourceRootCandidates(adapter);
    const auto resolved =
        raredazo::ui::ResolveResourceRoot(candidates, standalone ? raredazo::ui::WorkingDirectorySearch::Last
                                                                 : raredazo::ui::WorkingDirectorySearch::Never);
    // The override may name a relative folder; the framework's files are absolute.
    std::error_code error;
    const auto absolute = resolved.empty() ? resolved : std::filesystem::absolute(resolved, error);
    const auto root = absolute.empty() ? juce::File() : juce::File(toText(absolute));

    writeStartupLog("[PluginEditor] exe       : " + exe.getFullPathName());
    writeStartupLog("[PluginEditor] cwd       : " + cwd.getFullPathName());
    writeStartupLog("[PluginEditor] adapter   : " + toText(adapterRoot));
    writeStartupLog("[PluginEditor] resolved  : " + toText(resolved));
    if (!resolved.empty()) {
        const auto index = root.getChildFile("ui").getChildFile("index.html");
        writeStartupLog("[PluginEditor] index.html exists: " + juce::String(index.exists() ? "YES" : "NO") + " (" +
                        index.getFullPathName() + ")");
    } else {
        writeStartupLog(juce::String::fromUTF8(
            "[PluginEditor] WARNING: resource root NOT found \xe2\x80\x93 UI will show fallback"));
    }
    return root;
}

// WebKitGTK finds its web process through WEBKIT_EXEC_PATH; point it at the
// standard place when it is not set.
void setWebProcessPathFallback() {
    if (const char* value = std::getenv("WEBKIT_EXEC_PATH"); value != nullptr && *value != 0) return;
    for (const auto* folder : {"/usr/libexec/webkit2gtk-4.1", "/usr/libexec/webkit2gtk-4.0"}) {
        if (!juce::File(folder).getChildFile("WebKitWebProcess").exists()) continue;
        if (::setenv("WEBKIT_EXEC_PATH", folder, 1) == 0)
            writeStartupLog("[PluginEditor] WEBKIT_EXEC_PATH fallback: " + juce::String(folder));
        else
            writeStartupLog("[PluginEditor] WARNING: failed to set WEBKIT_EXEC_PATH fallback: " + juce::String(folder));
        return;
    }
}

juce::File prepareResourceRootAndWebProcess(PluginProcessorAdapter& adapter) {
    auto root = resolveResourceRoot(adapter);
    setWebProcessPathFallback();
    return root;
}

}  // namespace

PluginEditor::PluginEditor(PluginProcessorAdapter& adapterToUse)
    : QuillmoorEditorBase(adapterToUse),
      resourceRoot(prepareResourceRootAndWebProcess(adapterToUse)),
      resources(resourceRoot, writeStartupLog, quillmoor::editor::takePrefetchedFile,
                searchedResourceFolders(adapterToUse)),
      bridgeGate(juce::WebBrowserComponent::getResourceProviderRoot(), quillmoor::editor::BridgeGate::makeToken()),
      watchdog([] { return juce::Time::getMillisecondCounter(); },
               {writeStartupLog, [this](const juce::String& url) { browser.goToURL(url); },
                [this](const juce::String& details) { presentDependencyMessage(details); },
                [this] { fallbackLabel.setVisible(false); }},
               juce::WebBrowserComponent::getResourceProviderRoot()),
      browser(makeBrowserOptions()) {
    // The web view has loaded its libraries by now.
    quillmoor::host::KeepWebViewLibrariesLoaded();
    quillmoor::editor::prefetchUiResources(resourceRoot.getChildFile("ui"));

    addAndMakeVisible(browser);
    browser.onPageFinished = [this](const juce::String& url) { onPageFinished(url); };
    browser.onNetworkError = [this](const juce::String& error) { return watchdog.networkError(error); };

    fallbackLabel.setJustificationType(juce::Justification::centred);
    fallbackLabel.setColour(juce::Label::backgroundColourId, juce::Colour(0xF2121318));
    fallbackLabel.setColour(juce::Label::textColourId, juce::Colours::white);
    fallbackLabel.setVisible(false);

    const auto probe = juce::WebBrowserComponent::Options{}.withNativeIntegrationEnabled();
    if (!juce::WebBrowserComponent::areOptionsSupported(probe)) {
        showLinuxWebViewDependencyMessage("Embedded WebKit support was not detected. webkit2gtk is required.");
        writeStartupLog("[PluginEditor] Linux WebView unsupported: missing runtime dependencies");
    }

    adapter.setUiMessageSink([this](const juce::String& json) { deliverToPage(json); });

    auto url =
        juce::WebBrowserComponent::getResourceProviderRoot() + "?v=" + juce::String(juce::Time::currentTimeMillis());
    const auto deepLink =
        quillmoor::editor::extractToneSharingDeepLinkQuery(juce::JUCEApplicationBase::getCommandLineParameters());
    if (deepLink.isNotEmpty()) url << "&" << deepLink;
    writeStartupLog("[PluginEditor] goToURL: " + url);
    watchdog.navigateTo(url);

    applyOpeningSize();
    startIdleTick();
    reportUiVisible(true);
}

PluginEditor::~PluginEditor() {
    adapter.setUiMessageSink({});
    cancelPendingUpdate();
    quillmoor::editor::stopPrefetchAndDropCache();
}

juce::WebBrowserComponent::Options PluginEditor::makeBrowserOptions() {
    using Options = juce::WebBrowserComponent::Options;
    // The native functions take the signed message as their one argument.
    const auto sendText = [this](const juce::Array<juce::var>& args,
                                 juce::WebBrowserComponent::NativeFunctionCompletion complete) {
        if (!args.isEmpty()) onBridgeText(args.getReference(0), false);
        complete(juce::var::undefined());
    };
    return Options{}
        .withKeepPageLoadedWhenBrowserIsHidden()
        .withUserScript(bridgeGate.sendFunctionScript(kSendEventId))
        .withUserScript(bridgeGate.documentStartScript())
        .withNativeIntegrationEnabled()
        .withEventListener(kSendEventId, [this](const juce::var& value) { onBridgeText(value, true); })
        .withEventListener(quillmoor::editor::BridgeGate::kTopFrameEventId,
                           [this](const juce::var& value) { bridgeGate.topFrameDocumentStarted(value); })
        .withNativeFunction("IPlugSendMsg", sendText)
        .withNativeFunction("postMessage", sendText)
        .withResourceProvider([this](const juce::String& path) { return getResource(path); },
                              quillmoor::editor::kResourceOrigin);
}

void PluginEditor::onBridgeText(const juce::var& value, bool fromEvent) {
    // Only the UI's own sending function knows the token; a frame inside the
    // page that reaches the web view's handler directly does not.
    const auto opened = bridgeGate.openSignedMessage(value);
    if (!opened.has_value()) {
        if (!unsignedDropLogged) writeStartupLog("[PluginEditor] page message dropped: not signed by the UI");
        unsignedDropLogged = true;
        return;
    }
    const auto& text = *opened;
    // The event road drops empty texts; the native functions pass them on.
    if (fromEvent && text.isEmpty()) return;
    switch (bridgeGate.admit(text)) {
        case quillmoor::editor::BridgeGate::Admission::Deliver:
            bridgeDropLogged = false;
            adapter.handleWebMessage(text);
            return;
        case quillmoor::editor::BridgeGate::Admission::Held:
            return;
        case quillmoor::editor::BridgeGate::Admission::Refused:
            if (!bridgeDropLogged) writeStartupLog("[PluginEditor] page message dropped: the top frame is not the UI");
            bridgeDropLogged = true;
            return;
    }
}

void PluginEditor::deliverToPage(const juce::String& json) {
    // Engine state is for the UI only, never for a remote page in the view.
    if (!bridgeGate.isOpen()) return;
    if (toPage.add(json.toStdString())) triggerAsyncUpdate();
}

void PluginEditor::handleAsyncUpdate() {
    sendBatchToPage();
}

void PluginEditor::sendBatchToPage() {
    if (toPage.empty()) return;
    const std::string batch = toPage.takeScript(juce::Time::getMillisecondCounter());
    if (!bridgeGate.isOpen()) return;
    // ASCII only: the web view's helper would cut a script with UTF-8 text short.
    const auto script = quillmoor::editor::EscapeNonAsciiForScript(batch);
    // The gate can still be open while a navigation away is under way: the
    // script itself checks where it landed.
    browser.evaluateJavascript(bridgeGate.guardedForOwnOrigin(juce::String(script.data(), script.size())),
                               [](juce::WebBrowserComponent::EvaluationResult) {});
}

void PluginEditor::onPageFinished(const juce::String& url) {
    // The web view's own word on where the top frame is; the messages the UI
    // sent while its document was loading go on now.
    for (const auto& text : bridgeGate.topFrameFinished(url)) adapter.handleWebMessage(text);
    if (!watchdog.pageFinished(url)) return;
    quillmoor::editor::stopPrefetchAndDropCache();
    notifyPageLoaded();
}

void PluginEditor::idleTick() {
    watchdog.tick();
    // Telemetry sent by this tick's idle step waits for company, within limits.
    if (toPage.due(juce::Time::getMillisecondCounter())) sendBatchToPage();
}

void PluginEditor::showLinuxWebViewDependencyMessage(const juce::String& details) {
    watchdog.showMessage(details);
}

void PluginEditor::presentDependencyMessage(const juce::String& details) {
    juce::StringArray lines{"The Quillmoor Guitar UI could not be displayed in the embedded browser on Linux.",
                            "",
                            "Please confirm the required app dependencies are installed.",
                            "See " + juce::String(quillmoor::editor::web_hosts::kHelpSiteHost) + " for details.",
                            "",
                            "Details: " + details};
    fallbackLabel.setText(lines.joinIntoString("\n"), juce::dontSendNotification);
    if (fallbackLabel.getParentComponent() != this) addChildComponent(fallbackLabel);
    fallbackLabel.setVisible(true);
    fallbackLabel.toFront(false);
    resized();
}

std::optional<juce::WebBrowserComponent::Resource> PluginEditor::getResource(const juce::String& path) {
    return resources.getResource(path);
}

void PluginEditor::handleDeepLinkFromAnotherInstance(const juce::String& deepLink) {
    if (deepLink.isEmpty()) return;
    // The query is read again so only identifier values reach the page.
    const auto query = quillmoor::editor::extractToneSharingDeepLinkQuery(deepLink);
    if (query.isNotEmpty()) {
        const nlohmann::ordered_json message{{"deepLink", query.toStdString()},
                                             {"type", "navigateToToneSharingDeepLink"}};
        adapter.SendMessageToUI(message.dump());
    }
    QuillmoorEditorBase::handleDeepLinkFromAnotherInstance(deepLink);
}

void PluginEditor::paint(juce::Graphics& g) {
    g.fillAll(getLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId));
}

void PluginEditor::resized() {
    browser.setBounds(getLocalBounds());
    rememberSizeIfShowing();
    fallbackLabel.setBounds(24, 24, std::max(0, getWidth() - 48), std::max(0, getHeight() - 48));
}
