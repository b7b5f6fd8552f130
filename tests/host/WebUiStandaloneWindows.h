#pragma once

// The standalone's own windows in the page sessions, as the program opens
// them: JUCE's holder around the real adapter and the settings file in the
// test's folder. JACK clients reach only the named server and never start one.
#include <cstdlib>
#include <memory>
#include <string>

#include "StandaloneTestDoubles.h"
#include "WebUiHarness.h"
#include "host/standalone/MainWindow.h"

namespace quillmoor::test::webui {

struct StandaloneWindows {
    explicit StandaloneWindows(const fs::path& folder, const std::string& jackServer = "quillmoor-unit-tests-no-server")
        : settings(juce::File((folder / "window-test.settings").string()), settingsOptions()) {
        ::setenv("JACK_DEFAULT_SERVER", jackServer.c_str(), 1);
        ::setenv("JACK_NO_START_SERVER", "1", 1);
        standalone_test::setProcessorFactory([] { return new PluginProcessorAdapter(); });
    }
    ~StandaloneWindows() {
        standalone_test::setProcessorFactory(nullptr);
        ::unsetenv("JACK_DEFAULT_SERVER");
        ::unsetenv("JACK_NO_START_SERVER");
    }
    static juce::PropertiesFile::Options settingsOptions() {
        juce::PropertiesFile::Options options;
        options.millisecondsBeforeSaving = -1;
        return options;
    }
    std::unique_ptr<MainWindow> open() {
        auto window = std::make_unique<MainWindow>(
            "Quillmoor Guitar", std::make_unique<juce::StandalonePluginHolder>(&settings, false), nullptr);
        if (auto* editor = dynamic_cast<PluginEditor*>(window->getContentComponent()))
            editor->getBrowser().openInSystemBrowser = nullptr;
        return window;
    }
    static raredazo::PluginController& controllerOf(MainWindow& window) {
        return dynamic_cast<PluginProcessorAdapter&>(*window.getPluginHolder()->processor).getController();
    }

    juce::PropertiesFile settings;
};

}  // namespace quillmoor::test::webui
