#include "host/standalone/MainWindow.h"

#include "host/PluginProcessorAdapter.h"
#include "host/QuillmoorEditorBase.h"

namespace {

bool hasCommandLineFlag(const char* flag) {
    // A flag counts only as a whole parameter, spelt exactly.
    return juce::JUCEApplicationBase::getCommandLineParameterArray().contains(flag, false);
}

}  // namespace

MainWindow::MainWindow(const juce::String& title, std::unique_ptr<juce::StandalonePluginHolder> holder,
                       std::unique_ptr<LaunchCurtain> curtain)
    : juce::DocumentWindow(
          title, juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId),
          juce::DocumentWindow::allButtons, true),
      pluginHolder(std::move(holder)) {
    const auto state = loadWindowState();

    launchCurtain = std::move(curtain);
    if (launchCurtain != nullptr) {
        launchCurtain->onTimeout = [this] { dismissLaunchCurtain(); };
        launchCurtain->setAlwaysOnTop(true);
        launchCurtain->startTimeout(kCurtainTimeoutMs);
    }

    setUsingNativeTitleBar(true);
    setResizable(true, true);
    setResizeLimits(WindowState::kMinWidth, WindowState::kMinHeight, WindowState::kMaxSize, WindowState::kMaxSize);

    auto* processor = pluginHolder != nullptr ? pluginHolder->processor.get() : nullptr;
    juce::AudioProcessorEditor* editor = nullptr;
    if (processor != nullptr) {
        if (processor->hasEditor()) {
            if (processor->getActiveEditor() == nullptr) editor = processor->createEditorIfNeeded();
        } else {
            editor = new juce::GenericAudioProcessorEditor(*processor);
        }
    }
    if (editor != nullptr) {
        setContentOwned(editor, true);
        setResizable(editor->isResizable(), true);
    }

    auto* webEditor = dynamic_cast<quillmoor::editor::QuillmoorEditorBase*>(editor);
    if (webEditor != nullptr && !webEditor->isPageLoaded())
        webEditor->onPageLoaded = [this] { dismissLaunchCurtain(); };
    else
        dismissLaunchCurtain();

    centreWithSize(state.width, state.height);
    if ((state.maximized || hasCommandLineFlag("--fullscreen")) && !isFullScreen()) setFullScreen(true);
    if (hasCommandLineFlag("--kiosk")) juce::Desktop::getInstance().setKioskModeComponent(this);

    if (pluginHolder != nullptr) pluginHolder->startPlaying();

    if (auto* adapter = dynamic_cast<PluginProcessorAdapter*>(processor)) {
        audioSettings = std::make_unique<StandaloneAudioSettings>(
            *pluginHolder, [adapter](const juce::String& text) { adapter->SendMessageToUI(text.toStdString()); });
        adapter->setAudioDeviceRequestHandler([this](const std::string& request) {
            if (audioSettings != nullptr) audioSettings->handleRequest(request);
        });
        // The answer arrives inside the page's message; the quit runs after it.
        adapter->setQuitAnswerHandler([this](bool quit) {
            quitQuestion.answered();
            if (!quit) return;
            unsavedEditsSettled = true;
            juce::Component::SafePointer<MainWindow> window(this);
            juce::MessageManager::callAsync([window] {
                if (auto* self = window.getComponent()) self->quitNow();
            });
        });
    }

    setVisible(true);
}

MainWindow::~MainWindow() {
    auto* processor = pluginHolder != nullptr ? pluginHolder->processor.get() : nullptr;
    if (auto* adapter = dynamic_cast<PluginProcessorAdapter*>(processor)) {
        adapter->setAudioDeviceRequestHandler({});
        adapter->setQuitAnswerHandler({});
    }
    keepOrRemoveDraft();
    audioSettings.reset();
    saveWindowState();

    if (auto* editor = dynamic_cast<juce::AudioProcessorEditor*>(getContentComponent());
        editor != nullptr && processor != nullptr) {
        processor->editorBeingDeleted(editor);
    }
    clearContentComponent();

    if (pluginHolder != nullptr) pluginHolder->stopPlaying();
    launchCurtain.reset();
    // Deleting the holder deletes the adapter, stores "audioSetup" and
    // "shouldMuteInput", and closes the audio device.
    pluginHolder.reset();
}

WindowState MainWindow::loadWindowState() {
    return window_state::read(window_state::documentFile(), window_state::primaryUserArea());
}

void MainWindow::saveWindowState() const {
    window_state::write(window_state::documentFile(), lastNormalBounds, isFullScreen());
}

void MainWindow::dismissLaunchCurtain() {
    if (launchCurtain == nullptr) return;
    juce::Component::SafePointer<MainWindow> window(this);
    launchCurtain->dismiss([window] {
        if (auto* self = window.getComponent()) self->launchCurtain.reset();
    });
}

void MainWindow::resized() {
    juce::DocumentWindow::resized();
    // Bounds while full screen never reach the document.
    if (!isFullScreen()) lastNormalBounds = getBounds();
}

void MainWindow::storeFilterState(juce::StandalonePluginHolder* holder) {
    if (holder == nullptr || holder->settings == nullptr || holder->processor == nullptr) return;
    juce::MemoryBlock state;
    holder->processor->getStateInformation(state);
    holder->settings->setValue("filterState", state.toBase64Encoding());
}

void MainWindow::closeButtonPressed() {
    // Unsaved edits of the active preset: the page asks the player to save,
    // discard or stay, and answers with "quitAnswer".
    auto* processor = pluginHolder != nullptr ? pluginHolder->processor.get() : nullptr;
    if (auto* adapter = dynamic_cast<PluginProcessorAdapter*>(processor)) {
        const auto* editor = dynamic_cast<quillmoor::editor::QuillmoorEditorBase*>(getContentComponent());
        const bool pageLoaded = editor != nullptr && editor->isPageLoaded();
        // Checked now: an edit made since the last periodic check counts too.
        const bool unsaved = adapter->getController().CheckActivePresetDirtyNow();
        if (quitQuestion.shouldAsk(unsaved, pageLoaded, juce::Time::getMillisecondCounter())) {
            adapter->SendMessageToUI(R"({"type":"quitRequested"})");
            return;
        }
        // A page that has not loaded or did not answer could not ask: the
        // draft keeps what is unsaved.
        unsavedEditsSettled = pageLoaded && !unsaved;
    }
    quitNow();
}

void MainWindow::keepOrRemoveDraft() {
    auto* adapter =
        dynamic_cast<PluginProcessorAdapter*>(pluginHolder != nullptr ? pluginHolder->processor.get() : nullptr);
    if (adapter == nullptr) return;
    auto& controller = adapter->getController();
    // A draft offered at the start and not answered yet waits for the player's
    // answer at the next start; a quit the player settled leaves it alone.
    if (!unsavedEditsSettled)
        controller.KeepActivePresetDraft();
    else if (!controller.presetDraftOffer.is_object())
        controller.RemovePresetDraft();
}

void MainWindow::quitNow() {
    saveWindowState();
    storeFilterState(pluginHolder.get());
    if (auto* app = juce::JUCEApplicationBase::getInstance()) app->systemRequestedQuit();
}
