// The editor with a real web view (WebKitGTK) on a private X server: the test
// page is served through the resource provider, talks to the controller through
// window.IPlugSendMsg and gets the controller's answer in window.IPlugReceiveData.
#include <gtest/gtest.h>

#include <juce_gui_extra/juce_gui_extra.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "XvfbDisplay.h"
#include "host/PluginEditor.h"
#include "host/PluginProcessorAdapter.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kPageColour = 0x2e8b57;  // background of the test page's style sheet

// Runs the message loop through a list of steps, polled every 100 ms; each step
// returns true when it is done. Stops when all are done or time is up.
class BrowserScenario : public juce::Timer {
public:
    using Step = std::function<bool()>;

    bool run(std::vector<Step> steps, std::chrono::seconds limit) {
        steps_ = std::move(steps);
        deadline_ = std::chrono::steady_clock::now() + limit;
        startTimer(100);
        juce::MessageManager::getInstance()->runDispatchLoop();
        stopTimer();
        return next_ == steps_.size();
    }
    std::size_t stepsDone() const { return next_; }

private:
    void timerCallback() override {
        while (next_ < steps_.size() && steps_[next_]()) ++next_;
        if (next_ == steps_.size() || std::chrono::steady_clock::now() > deadline_)
            juce::MessageManager::getInstance()->stopDispatchLoop();
    }

    std::vector<Step> steps_;
    std::size_t next_ = 0;
    std::chrono::steady_clock::time_point deadline_;
};

// Evaluates an expression that yields JSON text in the page and keeps the latest answer.
struct PageProbe {
    SinglePageBrowser& browser;
    nlohmann::json value;

    void ask(const juce::String& expression) {
        browser.evaluateJavascript("JSON.stringify(" + expression + ")",
                                   [this](juce::WebBrowserComponent::EvaluationResult result) {
                                       if (const auto* v = result.getResult(); v != nullptr && v->isString())
                                           value = nlohmann::json::parse(v->toString().toStdString(), nullptr, false);
                                   });
    }
};

bool receivedText(const nlohmann::json& state, const nlohmann::json& message) {
    if (!state.is_object() || !state["received"].is_array()) return false;
    for (const auto& text : state["received"])
        if (text.is_string() && nlohmann::json::parse(text.get<std::string>(), nullptr, false) == message) return true;
    return false;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PluginEditorBrowser, TestPageTalksToTheControllerThroughTheEditor) {
    quillmoor::test::XvfbDisplay display(1280, 1024);
    if (!display.isRunning()) GTEST_SKIP() << "no X display could be started: " << display.failure();

    const auto home = fs::temp_directory_path() / ("qm-editor-browser-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    ::setenv("DISPLAY", display.name().c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("QUILLMOOR_RESOURCE_ROOT", QM_TEST_SOURCE_DIR "/host/page", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus on a bare X server

    // JUCE loads the X, GTK and WebKit libraries at run time and unloads them at
    // shutdown; held here, what they keep for the process stays attributable
    // (and suppressed, see HostTestMain.cpp) under LeakSanitizer.
    for (const auto* library :
         {"libX11.so.6", "libXext.so.6", "libXcursor.so.1", "libXinerama.so.1", "libXrender.so.1", "libXrandr.so.2",
          "libgtk-3.so.0", "libwebkit2gtk-4.1.so.0", "libsoup-3.0.so.0", "libjavascriptcoregtk-4.1.so.0"})
        ::dlopen(library, RTLD_NOW | RTLD_GLOBAL);

    // JUCE starts the web view's process from a program's own executable (see
    // HostTestMain.cpp); this test binary stands in for the program.
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    {
        juce::ScopedJuceInitialiser_GUI gui;
        auto adapter = std::make_unique<PluginProcessorAdapter>();
        std::unique_ptr<juce::AudioProcessorEditor> created(adapter->createEditor());
        auto* editor = dynamic_cast<PluginEditor*>(created.get());
        ASSERT_NE(editor, nullptr);
        editor->getBrowser().openInSystemBrowser = nullptr;
        EXPECT_EQ(editor->getResourceRoot().getFullPathName(), QM_TEST_SOURCE_DIR "/host/page");
        EXPECT_TRUE(editor->getStartUrl().startsWith(juce::WebBrowserComponent::getResourceProviderRoot() + "?v="));

        editor->setSize(800, 600);
        editor->setTopLeftPosition(40, 40);
        editor->addToDesktop(0);
        editor->setVisible(true);

        const nlohmann::json themeAnswer{{"type", "theme"}, {"theme", "browser-test"}};
        const nlohmann::json deepLinkMessage{{"deepLink", "itemId=ab&packId=7"},
                                             {"type", "navigateToToneSharingDeepLink"}};
        PageProbe ui{editor->getBrowser(), {}};
        PageProbe remote{editor->getBrowser(), {}};
        std::optional<quillmoor::test::ScreenImage> screenshot;
        double pageColourShare = 0.0;
        auto afterProbe = std::chrono::steady_clock::now();

        BrowserScenario scenario;
        const bool finished = scenario.run(
            {
                // 1. The UI page loads through the resource provider and gets the controller's answer.
                [&] {
                    ui.ask("window.__qmTest || null");
                    return receivedText(ui.value, themeAnswer) && ui.value.contains("frameUserScript");
                },
                // 1b. The frame of another origin has posted its unsigned message (after 1 s).
                [&] {
                    return readFile(home / ".config" / "Quillmoor Guitar" / "logs" / "quillmoor-startup.log")
                               .find("page message dropped: not signed by the UI") != std::string::npos;
                },
                // 2. It is on the screen: its style sheet's colour covers most of the editor.
                [&] {
                    const auto area = editor->getScreenBounds();
                    screenshot = quillmoor::test::captureScreen(display.name(), area.getX(), area.getY(),
                                                                area.getWidth(), area.getHeight());
                    pageColourShare = screenshot ? screenshot->shareOfColour(kPageColour, 8) : 0.0;
                    return pageColourShare > 0.5;
                },
                // 3. A deep link from a second start reaches the page with identifier values only.
                [&] {
                    editor->handleDeepLinkFromAnotherInstance("itemId=ab%27%29;alert(1)&packId=7");
                    return true;
                },
                [&] {
                    ui.ask("window.__qmTest || null");
                    return receivedText(ui.value, deepLinkMessage);
                },
                // 4. A page that is not the UI replaces it in the view.
                [&] {
                    editor->getBrowser().goToURL("file://" QM_TEST_SOURCE_DIR "/host/page/remote.html");
                    return true;
                },
                [&] {
                    remote.ask("window.__remote || null");
                    return remote.value.is_object() && remote.value.value("done", false);
                },
                // 5. The engine speaks; the remote page must not hear it.
                [&] {
                    adapter->sendMessageToUI(R"({"type":"probe"})");
                    afterProbe = std::chrono::steady_clock::now();
                    return true;
                },
                [&] {
                    remote.ask("window.__remote || null");
                    return std::chrono::steady_clock::now() - afterProbe > std::chrono::milliseconds(500);
                },
            },
            std::chrono::seconds(60));

        ASSERT_TRUE(finished) << "stopped at step " << scenario.stepsDone() << "; UI page: " << ui.value.dump()
                              << "; remote page: " << remote.value.dump();
        EXPECT_FALSE(editor->isDependencyMessageShown());
        EXPECT_TRUE(editor->isPageLoaded());
        // The user script defined the sending function before the page's own script ran.
        EXPECT_EQ(ui.value.value("userScript", ""), "function");
        EXPECT_EQ(ui.value.value("frameUserScript", ""), "undefined");
        // Nothing the page can replace ever saw the token, not even in the UI's own origin.
        EXPECT_FALSE(ui.value.value("tokenSeen", true)) << ui.value.dump();
        // The UI page's message reached the controller, whose answer reached the page (step 1).
        ASSERT_TRUE(screenshot.has_value()) << "no screenshot could be taken";
        const auto shot = fs::path(::testing::TempDir()) / "plugin-editor-browser.ppm";
        screenshot->writePpm(shot.string());
        EXPECT_GT(pageColourShare, 0.5) << "screenshot: " << shot;

        // Nothing of the remote page or of the frame reached the controller, nothing came back to it.
        EXPECT_FALSE(editor->isBridgeOpen());
        EXPECT_EQ(adapter->getController().appSettings.value("theme", ""), "browser-test");
        EXPECT_EQ(remote.value["received"], nlohmann::json::array()) << remote.value.dump();
        // The remote page had no sending function, and so no token to forge the UI's notices and messages with.
        EXPECT_EQ(remote.value.value("userScript", ""), "undefined") << remote.value.dump();
        EXPECT_FALSE(remote.value.value("tokenLearned", true)) << remote.value.dump();

        created.reset();
        adapter.reset();
    }
    juce::JUCEApplicationBase::createInstance = nullptr;

    const auto log = readFile(home / ".config" / "Quillmoor Guitar" / "logs" / "quillmoor-startup.log");
    EXPECT_NE(log.find("[PluginEditor] Linux WebView loaded: juce://juce.backend/"), std::string::npos) << log;
    // Nothing remembered: 80 % of the 1280 x 1024 screen.
    EXPECT_NE(log.find("[Editor] opening at 1024x819 (default for this display)"), std::string::npos) << log;
    EXPECT_NE(log.find("[Editor] closing at 800x600"), std::string::npos) << log;
    // The tests after this one in the same run pick their own page.
    ::unsetenv("QUILLMOOR_RESOURCE_ROOT");
    fs::remove_all(home);
}

}  // namespace
