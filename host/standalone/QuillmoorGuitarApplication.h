#pragma once

#include <memory>

#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "host/standalone/MainWindow.h"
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
    bool moreThanOneInstanceAllowed() override { return false; }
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
    std::unique_ptr<UserInstanceLock> instanceLock;
    std::unique_ptr<MainWindow> mainWindow;
};
