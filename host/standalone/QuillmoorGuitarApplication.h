#pragma once

#include <memory>

#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "host/standalone/DisplayLoss.h"
#include "host/standalone/MainWindow.h"
#include "host/standalone/QuitSignals.h"
#include "host/standalone/TimerThreadPolicy.h"
#include "host/standalone/UserInstanceLock.h"

// The standalone program: takes the product's single-instance lock, shows the
// launch curtain, builds JUCE's standalone holder around the processor adapter
// and opens the main window; keeps the processor state in the settings file
// ~/.config/Quillmoor Guitar.settings when asked to quit.
class QuillmoorGuitarApplication : public juce::JUCEApplication {
public:
    static constexpr const char* kName = "Quillmoor Guitar";
    static constexpr const char* kVersion = "1.6.0";
    static constexpr const char* kLockName = "QuillmoorGuitarStandaloneApp";
    static constexpr int kQuitRetryMs = 100;

    QuillmoorGuitarApplication();
    ~QuillmoorGuitarApplication() override;

    const juce::String getApplicationName() override { return kName; }
    const juce::String getApplicationVersion() override { return kVersion; }
    // One instance per user and edition, but checked with a lock of our own in
    // the user's runtime folder (see editionLock): JUCE's own check locks a
    // file in /var/tmp that any other user's run can leave unusable.
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;
    void systemRequestedQuit() override;
    void suspended() override {}
    void resumed() override {}

    // The options of the settings file; on Linux ~/.config/Quillmoor Guitar.settings.
    static juce::PropertiesFile::Options settingsOptions();

private:
    void showAlreadyRunningAlert();

    juce::ApplicationProperties appProperties;
    // Held while this edition runs for this user; a second start ends quietly.
    std::unique_ptr<UserInstanceLock> editionLock;
    // The product's lock, shared by all editions.
    std::unique_ptr<UserInstanceLock> instanceLock;
    std::unique_ptr<MainWindow> mainWindow;
    // The "already running" alert's look: a title bar with the window
    // manager's close button, which dismisses it as its button does.
    std::unique_ptr<juce::LookAndFeel> alertLookAndFeel;
    // SIGTERM, SIGHUP and SIGINT quit as the close button does, without
    // asking: the main window keeps unsaved edits as a draft.
    std::unique_ptr<QuitSignals> quitSignals;
    // The display going away ends the process inside Xlib: the draft is kept first.
    std::unique_ptr<DisplayLoss> displayLoss;
    std::unique_ptr<quillmoor::standalone::TimerThreadPolicy> timerThread;
};
