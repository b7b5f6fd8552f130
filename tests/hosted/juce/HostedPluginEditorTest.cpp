#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <thread>

#include "tests/host/XvfbDisplay.h"
#include "tests/hosted/juce/HostedNodeTestSupport.h"

namespace raredazo {
namespace {

using test::FixtureBundle;

// The editor windows of hosted plug-ins, on a private X server.
class HostedEditor : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (display != nullptr) return;
        display = new quillmoor::test::XvfbDisplay(1024, 768);
        if (display->isRunning()) ::setenv("DISPLAY", display->name().c_str(), 1);
        // As in the standalone program, JUCE's own X error handlers: a server
        // without a window manager lacks atoms that window creation names.
        juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    }

    void SetUp() override {
        if (!display->isRunning()) GTEST_SKIP() << "no X server for the editor: " << display->failure();
    }

    std::unique_ptr<JuceHostedPluginEffect> Load(const char* bundle, int* publications) {
        auto node = std::make_unique<JuceHostedPluginEffect>();
        node->SetRuntimeConfigChangedCallback([publications](const std::string& key, const std::string&) {
            if (key == "pluginStateBase64") ++*publications;
        });
        EXPECT_TRUE(node->LoadPluginFromPath(FixtureBundle(bundle))) << node->GetConfig("lastError");
        node->Prepare(48000.0, 64);
        return node;
    }

    static int EditorWindows() {
        int count = 0;
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            count += dynamic_cast<juce::DocumentWindow*>(juce::TopLevelWindow::getTopLevelWindow(i)) != nullptr;
        return count;
    }

    static juce::DocumentWindow* FirstEditorWindow() {
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            if (auto* window = dynamic_cast<juce::DocumentWindow*>(juce::TopLevelWindow::getTopLevelWindow(i)))
                return window;
        return nullptr;
    }

public:
    // Stopped only after every test: JUCE keeps its connection to the server
    // for the process, and a server gone under it ends the process at the next
    // message pump.
    static inline quillmoor::test::XvfbDisplay* display = nullptr;
};

class StopXServer : public ::testing::Environment {
public:
    void TearDown() override {
        delete HostedEditor::display;
        HostedEditor::display = nullptr;
    }
};

[[maybe_unused]] ::testing::Environment* const kStopXServer = ::testing::AddGlobalTestEnvironment(new StopXServer);

TEST_F(HostedEditor, AGenericEditorOpensOnceAndClosesWithoutPublishing) {
    int publications = 0;
    auto node = Load("qm-stereo", &publications);
    node->SetConfig("showPluginEditor", "1");
    ASSERT_TRUE(node->IsEditorWindowShowing()) << node->GetConfig("lastError");
    EXPECT_EQ(EditorWindows(), 1);
    auto* window = FirstEditorWindow();
    EXPECT_GE(window->getWidth(), 360);
    EXPECT_GE(window->getHeight(), 220);
    EXPECT_EQ(window->getName(), "Test Stereo Gain");
    // Opening filled the state text without publishing it.
    EXPECT_EQ(publications, 0);

    node->SetConfig("openPluginEditor", "");
    EXPECT_EQ(EditorWindows(), 1);

    node->SetConfig("showPluginEditor", "0");
    quillmoor::test::PumpMessages();
    EXPECT_FALSE(node->IsEditorWindowShowing());
    EXPECT_EQ(EditorWindows(), 0);
    EXPECT_EQ(publications, 0);
}

TEST_F(HostedEditor, TheCloseButtonHidesAndPublishesOnce) {
    int publications = 0;
    auto node = Load("qm-stereo", &publications);
    node->SetConfig("showPluginEditor", "true");
    auto* window = FirstEditorWindow();
    ASSERT_NE(window, nullptr);
    window->closeButtonPressed();
    quillmoor::test::PumpMessages();
    EXPECT_FALSE(node->IsEditorWindowShowing());
    EXPECT_EQ(EditorWindows(), 1);  // hidden, kept for the next open
    EXPECT_EQ(publications, 1);

    node->SetConfig("showPluginEditor", "1");
    EXPECT_TRUE(node->IsEditorWindowShowing());
    EXPECT_EQ(EditorWindows(), 1);
}

TEST_F(HostedEditor, AVst3PluginShowsItsOwnEditor) {
    auto node = std::make_unique<JuceHostedPluginEffect>();
    ASSERT_TRUE(node->LoadPluginFromPath(std::filesystem::path(QM_HOSTED_FIXTURES_DIR) / "QM Test VST3.vst3"));
    node->SetConfig("showPluginEditor", "1");
    EXPECT_TRUE(node->IsEditorWindowShowing()) << node->GetConfig("lastError");
    EXPECT_EQ(EditorWindows(), 1);
    node->SetConfig("showPluginEditor", "0");
    EXPECT_EQ(EditorWindows(), 0);
}

TEST_F(HostedEditor, OneEditorAtATime) {
    int publicationsA = 0;
    int publicationsB = 0;
    auto a = Load("qm-stereo", &publicationsA);
    auto b = Load("qm-gain", &publicationsB);
    a->SetConfig("showPluginEditor", "1");
    ASSERT_TRUE(a->IsEditorWindowShowing());

    // From another thread the open is posted to the message thread.
    std::thread opener([&] { b->SetConfig("showPluginEditor", "1"); });
    opener.join();
    EXPECT_TRUE(quillmoor::test::PumpMessagesUntil([&] { return b->IsEditorWindowShowing(); }));
    EXPECT_FALSE(a->IsEditorWindowShowing());
    EXPECT_EQ(EditorWindows(), 1);
    EXPECT_EQ(publicationsA, 0);

    // Releasing the plug-in takes its window with it.
    b->ReleaseHostedPlugin();
    EXPECT_EQ(EditorWindows(), 0);
}

}  // namespace
}  // namespace raredazo
