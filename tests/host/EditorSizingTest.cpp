/*
 * Checks how an editor window's opening size is chosen and when an offscreen resize is worth
 * logging. A remembered size wins if both its sides are set, clamped to fixed limits; otherwise
 * the display decides, or 1600 by 1100 without one. The flag in the result records which way was
 * taken, and the descriptive text follows from it.
 */
#include "host/EditorSizing.h"

#include <gtest/gtest.h>

namespace quillmoor::editor {
namespace {

TEST(EditorSizing, OpeningSizeFollowsRememberedSizeOrDisplay) {
    using Area = std::optional<juce::Rectangle<int>>;
    struct Case {
        const char* name;
        int rememberedWidth, rememberedHeight;
        Area display;
        OpeningSize expected;
    };
    // Defaults are 80 % of the display, rounded and held between 640 by 400 and 1600 by 1100: 1366
    // by 741 gives 1092.8 by 592.8, hence 1093 by 593.
    const Case cases[] = {
        {"remembered narrow and tall", 100, 5000, Area{{0, 0, 1920, 1080}}, {640, 5000, true}},
        {"remembered wide and flat", 9000, 300, Area{{0, 0, 1920, 1080}}, {8192, 400, true}},
        // The 80 % rule never touches a remembered size.
        {"remembered on a small display", 1500, 1000, Area{{0, 0, 1024, 768}}, {1500, 1000, true}},
        {"nothing remembered, large display", 0, 0, Area{{0, 0, 2560, 1440}}, {1600, 1100, false}},
        {"nothing remembered, laptop", 0, 0, Area{{0, 0, 1366, 741}}, {1093, 593, false}},
        {"nothing remembered, tiny display", 0, 0, Area{{0, 0, 640, 400}}, {640, 400, false}},
        {"nothing remembered, no display", 0, 0, std::nullopt, {1600, 1100, false}},
        {"only the width remembered", 1200, 0, Area{{0, 0, 1000, 1000}}, {800, 800, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto size = chooseOpeningSize(c.rememberedWidth, c.rememberedHeight, c.display);
        EXPECT_EQ(size, c.expected) << size.width << "x" << size.height;
    }
    EXPECT_EQ(describeOpeningSize({640, 5000, true}), " (remembered)");
    EXPECT_EQ(describeOpeningSize({1600, 1100, false}), " (default for this display)");
}

TEST(EditorSizing, SameOffscreenSizeIsLoggedOnce) {
    OffscreenResizeLog log;
    EXPECT_TRUE(log.noteAndShouldLog(800, 600));
    EXPECT_FALSE(log.noteAndShouldLog(800, 600));
    EXPECT_TRUE(log.noteAndShouldLog(800, 601));
    // Only the last size is compared, so a return to an earlier one counts as new.
    EXPECT_TRUE(log.noteAndShouldLog(800, 600));
}

}  // namespace
}  // namespace quillmoor::editor
