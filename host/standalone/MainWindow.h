#pragma once

#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include "host/standalone/LaunchCurtain.h"
#include "host/standalone/QuitQuestion.h"
#include "host/standalone/StandaloneAudioSettings.h"
#include "host/standalone/WindowState.h"

// The standalone program's document window: it owns JUCE's standalone holder
// (and through it the processor adapter), shows the adapter's web editor,
// connects the page's audio device requests to the audio settings, applies
// "--fullscreen" and "--kiosk" and remembers its size in "window-state.json".
class MainWindow : public juce::DocumentWindow {
public:
    static constexpr int kCurtainTimeoutMs = 8000;

    MainWindow(const juce::String& title, std::unique_ptr<juce::StandalonePluginHolder> holder,
               std::unique_ptr<LaunchCurtain> curtain);
    ~MainWindow() override;

    static WindowState loadWindowState();
    void saveWindowState() const;
    void dismissLaunchCurtain();

    void resized() override;
    void closeButtonPressed() override;

    juce::StandalonePluginHolder* getPluginHolder() const { return pluginHolder.get(); }
    LaunchCurtain* getLaunchCurtain() const { return launchCurtain.get(); }

    // Stores the processor's state under "filterState" when the holder has
    // settings and a processor.
    static void storeFilterState(juce::StandalonePluginHolder* holder);

    // Before the engine goes (the destructor, or the process ending because
    // the display went away): a quit the player settled leaves no draft of
    // unsaved edits; any other keeps them as one, offered at the next start.
    void keepOrRemoveDraft();

private:
    // Stores the window and processor state and asks the application to quit.
    void quitNow();

    std::unique_ptr<juce::StandalonePluginHolder> pluginHolder;
    std::unique_ptr<StandaloneAudioSettings> audioSettings;
    std::unique_ptr<LaunchCurtain> launchCurtain;
    QuitQuestion quitQuestion;
    // Set when this quit is one the player settled: the page answered the
    // unsaved question with Save or Discard, or the window was closed with
    // nothing unsaved on a loaded page. A signal, the session ending or a page
    // that could not be asked leave it false.
    bool unsavedEditsSettled = false;
    juce::Rectangle<int> lastNormalBounds{0, 0, WindowState::kDefaultWidth, WindowState::kDefaultHeight};
};
