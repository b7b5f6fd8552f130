// The processor's editor embedded in a window of our host, on a private X
// server: the window is a child of the host's, sizes travel both ways, and a
// host with neither timers nor a reactor still gets a working editor.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "plugin/X11ErrorTrap.h"
#include "tests/host/XvfbDisplay.h"
#include "tests/plugin/ClapTestHost.h"
#include "tests/plugin/TestProcessor.h"

namespace quillmoor::clap::test {
namespace {

using namespace std::chrono_literals;

class ClapEditorWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        display = std::make_unique<quillmoor::test::XvfbDisplay>(1024, 768);
        if (!display->isRunning()) GTEST_SKIP() << "no X server for the editor: " << display->failure();
        previousDisplay = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
        ::setenv("DISPLAY", display->name().c_str(), 1);
        // Xlib's default error handler stays, as in many hosts: an X error the
        // editor causes on any connection ends this test program.
        x = XOpenDisplay(display->name().c_str());
        ASSERT_NE(x, nullptr);
        parent = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 800, 600, 0, 0, 0);
        XMapWindow(x, parent);
        XSync(x, False);
        TestProcessor::sWithEditor = true;
    }
    void TearDown() override {
        TestProcessor::sWithEditor = false;
        if (x != nullptr) {
            XDestroyWindow(x, parent);
            XCloseDisplay(x);
        }
        if (display != nullptr && display->isRunning()) {
            if (previousDisplay.empty())
                ::unsetenv("DISPLAY");
            else
                ::setenv("DISPLAY", previousDisplay.c_str(), 1);
        }
    }

    std::vector<Window> ChildrenOfParent() {
        Window root = 0, parentOfParent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        std::vector<Window> result;
        XSync(x, False);
        if (XQueryTree(x, parent, &root, &parentOfParent, &children, &count) != 0) {
            result.assign(children, children + count);
            if (children != nullptr) XFree(children);
        }
        return result;
    }

    std::unique_ptr<quillmoor::test::XvfbDisplay> display;
    std::string previousDisplay;
    Display* x = nullptr;
    Window parent = 0;
    ClapLibrary library{clap_entry};
};

TEST_F(ClapEditorWindowTest, EmbedsTheEditorInTheHostsWindowAndFollowsSizes) {
    ClapTestHost host(library.Factory(), "com.quillmoor.guitar");
    auto* gui = host.Extension<clap_plugin_gui_t>(CLAP_EXT_GUI);
    ASSERT_NE(gui, nullptr);
    const clap_plugin_t* plugin = host.Plugin();
    EXPECT_TRUE(gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, false));
    EXPECT_FALSE(gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, true));
    EXPECT_FALSE(gui->is_api_supported(plugin, CLAP_WINDOW_API_WAYLAND, false));
    EXPECT_FALSE(gui->create(plugin, CLAP_WINDOW_API_WAYLAND, false));

    ASSERT_TRUE(gui->create(plugin, CLAP_WINDOW_API_X11, false));
    EXPECT_FALSE(gui->create(plugin, CLAP_WINDOW_API_X11, false));  // one at a time
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(gui->get_size(plugin, &width, &height));
    EXPECT_EQ(width, 300u);
    EXPECT_EQ(height, 200u);
    EXPECT_TRUE(gui->can_resize(plugin));

    clap_window_t window{CLAP_WINDOW_API_X11, {}};
    window.x11 = parent;
    ASSERT_TRUE(gui->set_parent(plugin, &window));
    ASSERT_TRUE(gui->show(plugin));
    EXPECT_TRUE(host.PumpUntil([&] { return !ChildrenOfParent().empty(); }, 2000ms));
    ASSERT_EQ(ChildrenOfParent().size(), 1u);

    // The host's size: taken, within the editor's limits, and not echoed back.
    uint32_t adjustedWidth = 5000, adjustedHeight = 50;
    ASSERT_TRUE(gui->adjust_size(plugin, &adjustedWidth, &adjustedHeight));
    EXPECT_EQ(adjustedWidth, 2000u);
    EXPECT_EQ(adjustedHeight, 100u);
    ASSERT_TRUE(gui->set_size(plugin, 640, 480));
    ASSERT_TRUE(gui->get_size(plugin, &width, &height));
    EXPECT_EQ(width, 640u);
    EXPECT_EQ(height, 480u);
    EXPECT_TRUE(host.resizeRequests.empty());

    // The editor's own size: the host is asked to follow.
    auto* editor = TestProcessor::sLast->getActiveEditor();
    ASSERT_NE(editor, nullptr);
    {
        // The editor resizes itself inside the plug-in's message dispatch, which
        // keeps its X errors from the host; called from here, the test does so.
        const X11ErrorTrap trap;
        editor->setSize(500, 400);
    }
    ASSERT_EQ(host.resizeRequests.size(), 1u);
    EXPECT_EQ(host.resizeRequests[0], (std::pair<uint32_t, uint32_t>{500, 400}));

    EXPECT_TRUE(gui->hide(plugin));
    gui->destroy(plugin);
    EXPECT_EQ(TestProcessor::sLast->getActiveEditor(), nullptr);
    host.Pump(50ms);
    EXPECT_TRUE(ChildrenOfParent().empty());

    // A new editor after the old one is gone.
    ASSERT_TRUE(gui->create(plugin, CLAP_WINDOW_API_X11, false));
    gui->destroy(plugin);
}

TEST_F(ClapEditorWindowTest, MainThreadCallbacksAloneDriveTheEditor) {
    ClapTestHost host(library.Factory(), "com.quillmoor.guitar", HostFeatures{false, false});
    auto* gui = host.Extension<clap_plugin_gui_t>(CLAP_EXT_GUI);
    ASSERT_NE(gui, nullptr);
    ASSERT_TRUE(gui->create(host.Plugin(), CLAP_WINDOW_API_X11, false));
    clap_window_t window{CLAP_WINDOW_API_X11, {}};
    window.x11 = parent;
    ASSERT_TRUE(gui->set_parent(host.Plugin(), &window));
    ASSERT_TRUE(gui->show(host.Plugin()));
    EXPECT_TRUE(host.PumpUntil([&] { return !ChildrenOfParent().empty(); }, 2000ms));
    gui->destroy(host.Plugin());
}

#ifdef QM_CLAP_PLUGIN_PATH
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// The built plug-in's own editor, the web UI host, in the host's window. Its
// web view runs in a child process that JUCE starts through the library's
// exported child entry.
TEST_F(ClapEditorWindowTest, TheBuiltPlugInEmbedsItsWebEditor) {
    // The system's web view libraries keep allocations to the end of the
    // process, which the leak checker would report as ours.
    if (kUnderAddressSanitizer) GTEST_SKIP() << "the web view is not run under AddressSanitizer";
    const auto home = std::filesystem::temp_directory_path() / ("quillmoor-clap-gui-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    {
        ClapLibrary plugIn(QM_CLAP_PLUGIN_PATH);
        ASSERT_NE(plugIn.Factory(), nullptr) << plugIn.Error();
        ClapTestHost host(plugIn.Factory(), "com.quillmoor.guitar");
        auto* gui = host.Extension<clap_plugin_gui_t>(CLAP_EXT_GUI);
        ASSERT_NE(gui, nullptr);
        ASSERT_TRUE(gui->create(host.Plugin(), CLAP_WINDOW_API_X11, false));
        uint32_t width = 0, height = 0;
        ASSERT_TRUE(gui->get_size(host.Plugin(), &width, &height));
        EXPECT_GT(width, 0u);
        EXPECT_GT(height, 0u);
        clap_window_t window{CLAP_WINDOW_API_X11, {}};
        window.x11 = parent;
        ASSERT_TRUE(gui->set_parent(host.Plugin(), &window));
        ASSERT_TRUE(gui->show(host.Plugin()));
        EXPECT_TRUE(host.PumpUntil([&] { return !ChildrenOfParent().empty(); }, 5000ms));
        host.Pump(500ms);
        gui->destroy(host.Plugin());
        host.Pump(100ms);
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}
#endif

}  // namespace
}  // namespace quillmoor::clap::test
