// The editor with a real web view (WebKitGTK) on a private X server: the test
// page is served through the resource provider, talks to the controller through
// window.IPlugSendMsg and gets the controller's answer in window.IPlugReceiveData.
#include <gtest/gtest.h>

#include <juce_gui_extra/juce_gui_extra.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "XvfbDisplay.h"
#include "host/PluginEditor.h"
#include "host/PluginProcessorAdapter.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kPageColour = 0x2e8b57;  // background of the test page's style sheet

// Polls the page until it has recorded the controller's answer, then looks at
// the screen until the page shows; stops the message loop when done or late.
class PagePoller : public juce::Timer {
 public:
  PagePoller(PluginEditor& editor, std::string display) : editor_(editor), display_(std::move(display)) {}

  void run(std::chrono::seconds limit) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    startTimer(250);
    juce::MessageManager::getInstance()->runDispatchLoop();
    stopTimer();
  }

  nlohmann::json pageState;  // window.__qmTest as the page recorded it
  std::optional<quillmoor::test::ScreenImage> screenshot;
  double pageColourShare = 0.0;
  bool timedOut = false;

 private:
  void timerCallback() override {
    if (std::chrono::steady_clock::now() > deadline_) {
      timedOut = true;
      juce::MessageManager::getInstance()->stopDispatchLoop();
      return;
    }
    if (!gotAnswer()) {
      editor_.getBrowser().evaluateJavascript(
          "JSON.stringify(window.__qmTest || null)", [this](juce::WebBrowserComponent::EvaluationResult result) {
            if (const auto* value = result.getResult(); value != nullptr && value->isString())
              pageState = nlohmann::json::parse(value->toString().toStdString(), nullptr, false);
          });
      return;
    }
    const auto area = editor_.getScreenBounds();
    screenshot = quillmoor::test::captureScreen(display_, area.getX(), area.getY(), area.getWidth(), area.getHeight());
    if (screenshot) pageColourShare = screenshot->shareOfColour(kPageColour, 8);
    if (pageColourShare > 0.5) juce::MessageManager::getInstance()->stopDispatchLoop();
  }

  bool gotAnswer() const {
    if (!pageState.is_object() || !pageState["received"].is_array()) return false;
    for (const auto& text : pageState["received"])
      if (text.is_string() && text.get<std::string>().find("\"theme\":\"browser-test\"") != std::string::npos)
        return true;
    return false;
  }

  PluginEditor& editor_;
  std::string display_;
  std::chrono::steady_clock::time_point deadline_;
};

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

    PagePoller poller(*editor, display.name());
    poller.run(std::chrono::seconds(60));

    EXPECT_FALSE(poller.timedOut) << "page state: " << poller.pageState.dump();
    EXPECT_FALSE(editor->isDependencyMessageShown());
    EXPECT_TRUE(editor->isPageLoaded());
    EXPECT_TRUE(editor->isBridgeOpen());
    // The user script defined the sending function before the page's own script ran.
    EXPECT_EQ(poller.pageState.value("userScript", ""), "function");
    // The page's message reached the controller...
    EXPECT_EQ(adapter->getController().appSettings.value("theme", ""), "browser-test");
    // ...and the controller's answer reached the page.
    ASSERT_TRUE(poller.pageState["received"].is_array());
    bool answered = false;
    for (const auto& text : poller.pageState["received"])
      answered = answered || nlohmann::json::parse(text.get<std::string>(), nullptr, false) ==
                                 nlohmann::json{{"type", "theme"}, {"theme", "browser-test"}};
    EXPECT_TRUE(answered) << poller.pageState.dump();

    // The page is on the screen: its style sheet's colour covers most of the editor.
    ASSERT_TRUE(poller.screenshot.has_value()) << "no screenshot could be taken";
    const auto shot = fs::path(::testing::TempDir()) / "plugin-editor-browser.ppm";
    poller.screenshot->writePpm(shot.string());
    EXPECT_GT(poller.pageColourShare, 0.5) << "screenshot: " << shot;

    created.reset();
    adapter.reset();
  }
  juce::JUCEApplicationBase::createInstance = nullptr;

  const auto log = readFile(home / ".config" / "Quillmoor Guitar" / "logs" / "quillmoor-startup.log");
  EXPECT_NE(log.find("[PluginEditor] Linux WebView loaded: juce://juce.backend/"), std::string::npos) << log;
  EXPECT_NE(log.find("[Editor] closing at 800x600"), std::string::npos) << log;
  fs::remove_all(home);
}

}  // namespace
