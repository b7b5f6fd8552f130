/*
 * Checks how a window's stored size and maximised flag are read from a JSON document, written
 * back, and turned into the bounds of a curtain on the display. Most tests put text into a
 * document in a temporary folder, read it through the fixture, and compare the resulting state. A
 * read limits the size first and then fits it to a display area if one is given; that state, a
 * full-screen flag and the area then decide the curtain's bounds.
 */
#include "host/standalone/WindowState.h"

#include <gtest/gtest.h>

namespace {

class WindowStateTest : public ::testing::Test {
protected:
    // ctest runs each test in its own process at the same time as the others:
    // every test gets a folder of its own.
    void SetUp() override {
        // Only paths are built here and nothing is created on disk, so a test that reads straight
        // away meets a missing document.
        folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getChildFile("qm-window-state-" + juce::Uuid().toString());
        document = folder.getChildFile("ui").getChildFile("window-state.json");
    }
    void TearDown() override { folder.deleteRecursively(); }

    // The parent folder has to exist before the text can be written. Each call replaces the whole
    // document, so one test can read several texts in turn. Without an area, only the fixed limits
    // apply.
    WindowState readText(const juce::String& text, std::optional<juce::Rectangle<int>> area = std::nullopt) {
        document.getParentDirectory().createDirectory();
        document.replaceWithText(text);
        return window_state::read(document, area);
    }

    juce::File folder;
    juce::File document;
    // Larger than the default 1200 x 900, so the default passes through unshrunk; centring gives x
    // = 640 - 600 = 40 and y = 512 - 450 = 62.
    const juce::Rectangle<int> display{0, 0, 1280, 1024};
};

TEST_F(WindowStateTest, WithoutADocumentTheWindowIsCentredAtItsDefaultSize) {
    const auto state = window_state::read(document, display);
    EXPECT_EQ(state, (WindowState{1200, 900, false}));
    EXPECT_EQ(window_state::curtainBounds(state, false, display), juce::Rectangle<int>(40, 62, 1200, 900));
    // A user area that does not start at the origin (a panel on the left and on top).
    EXPECT_EQ(window_state::curtainBounds(state, false, juce::Rectangle<int>(64, 30, 1855, 1050)),
              juce::Rectangle<int>(64 + 927 - 600, 30 + 525 - 450, 1200, 900));
    // With no display to centre on, the curtain keeps its size and sits at the origin.
    EXPECT_EQ(window_state::curtainBounds(state, false, std::nullopt), juce::Rectangle<int>(0, 0, 1200, 900));
}

TEST_F(WindowStateTest, StoredSizesAreLimitedThenFitToTheDisplay) {
    const auto text = R"({"width": 100, "height": 100000, "maximized": true})";
    EXPECT_EQ(readText(text), (WindowState{640, 8192, true}));
    const auto state = readText(text, display);
    EXPECT_EQ(state, (WindowState{640, 1024, true}));
    // Maximised: the curtain covers the whole user area.
    EXPECT_EQ(window_state::curtainBounds(state, false, display), display);
    // Numbers beyond int's range are limited like any other.
    EXPECT_EQ(readText(R"({"width": 1e300, "height": -1e300})"), (WindowState{8192, 400, false}));
    // 3e9 is above int's maximum; it is limited to 8192, then cut to the display's 1280 x 1024.
    EXPECT_EQ(readText(R"({"width": 3e9, "height": 3e9})", display), (WindowState{1280, 1024, false}));
    // A display smaller than the minimum size wins.
    EXPECT_EQ(readText(text, juce::Rectangle<int>(0, 0, 600, 300)), (WindowState{600, 300, true}));
}

TEST_F(WindowStateTest, UnreadableOrPartialDocumentsKeepTheDefaults) {
    const struct {
        const char* text;
        WindowState expected;
    } cases[] = {
        {"not json", {}},
        {"[1200, 900]", {}},
        {"", {}},
        {R"({"height": 500})", {1200, 500, false}},
        {R"({"width": "wide", "maximized": 1})", {640, 900, true}},
        {R"({"width": 1500.7, "height": 300})", {1500, 400, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(readText(c.text), c.expected) << c.text;
}

TEST_F(WindowStateTest, FullScreenFlagMakesTheCurtainCoverTheUserArea) {
    EXPECT_EQ(window_state::curtainBounds({800, 600, false}, true, display), display);
}

TEST_F(WindowStateTest, WrittenDocumentReadsBack) {
    // The position 10, 20 has no counterpart in the state read back; 1000 x 700 fits the display,
    // so the size returns unchanged.
    window_state::write(document, {10, 20, 1000, 700}, true);
    EXPECT_EQ(window_state::read(document, display), (WindowState{1000, 700, true}));
    const auto text = document.loadFileAsString();
    EXPECT_TRUE(text.contains("\r\n"));
    EXPECT_LT(text.indexOf("\"width\""), text.indexOf("\"height\""));
    EXPECT_LT(text.indexOf("\"height\""), text.indexOf("\"maximized\""));
}

TEST_F(WindowStateTest, DocumentLivesInTheUserDataFolder) {
    EXPECT_TRUE(window_state::documentFile().getFullPathName().endsWith(
        "/Quillmoor Guitar/data/v1/settings/ui/window-state.json"));
}

}  // namespace
