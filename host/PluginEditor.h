#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <optional>

#include "host/BridgeGate.h"
#include "host/LoadWatchdog.h"
#include "host/PageMessageBatch.h"
#include "host/QuillmoorEditorBase.h"
#include "host/ResourceProvider.h"
#include "host/SinglePageBrowser.h"

class PluginProcessorAdapter;

// The editor of both deliverables: the web UI in an embedded web view, served
// from the resource root's "ui" folder, joined to the engine in both
// directions. Page messages (window.IPlugSendMsg) go to the adapter, engine
// messages come back through the sink this editor installs in the adapter and
// reach window.IPlugReceiveData, several to a script (PageMessageBatch). Both
// roads are open only while the top frame shows the UI's own origin.
class PluginEditor : public quillmoor::editor::QuillmoorEditorBase, private juce::AsyncUpdater {
public:
    explicit PluginEditor(PluginProcessorAdapter& adapter);
    ~PluginEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void handleDeepLinkFromAnotherInstance(const juce::String& deepLink) override;
    void idleTick() override;

    void showLinuxWebViewDependencyMessage(const juce::String& details);
    std::optional<juce::WebBrowserComponent::Resource> getResource(const juce::String& path);

    const juce::File& getResourceRoot() const { return resourceRoot; }
    const juce::String& getStartUrl() const { return watchdog.startUrl(); }
    bool isBridgeOpen() const { return bridgeGate.isOpen(); }
    bool isDependencyMessageShown() const { return watchdog.isMessageShown(); }
    SinglePageBrowser& getBrowser() { return browser; }

private:
    juce::WebBrowserComponent::Options makeBrowserOptions();
    void onBridgeText(const juce::var& value, bool fromEvent);
    void deliverToPage(const juce::String& json);
    void handleAsyncUpdate() override;
    void sendBatchToPage();
    void presentDependencyMessage(const juce::String& details);
    void onPageFinished(const juce::String& url);

    juce::File resourceRoot;
    quillmoor::editor::ResourceProvider resources;
    quillmoor::editor::BridgeGate bridgeGate;
    quillmoor::editor::LoadWatchdog watchdog;
    quillmoor::editor::PageMessageBatch toPage;
    bool bridgeDropLogged = false;
    bool unsignedDropLogged = false;
    SinglePageBrowser browser;
    juce::Label fallbackLabel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PluginEditor)
};
