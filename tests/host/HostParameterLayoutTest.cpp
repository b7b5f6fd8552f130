/*
 * Checks the order in which slot ids become host parameters, where the index of each slot matters.
 * Thirteen default slots come first, then a block for custom slots padded with placeholders to
 * sixteen, then the scene slots. Padding keeps the scenes at the same indexes while the number of
 * customs varies up to sixteen. The helpers build the id lists that the tests join and feed in.
 */
#include "host/HostParameterLayout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quillmoor::host::HostParameterLayout;

// The scenes end this list, so customs appended by Concat arrive after them; the layout has to
// move them in front.
std::vector<std::string> BuiltInDefaults() {
    std::vector<std::string> ids;
    for (int i = 1; i <= 8; ++i) ids.push_back("default.setlistPreset" + std::to_string(i));
    for (const char* id :
         {"default.bankUp", "default.bankDown", "default.bankSelect", "default.inputLevel", "default.outputLevel"})
        ids.push_back(id);
    for (int i = 1; i <= 4; ++i) ids.push_back("default.scene" + std::to_string(i));
    return ids;
}

std::vector<std::string> Customs(int count) {
    std::vector<std::string> ids;
    for (int i = 1; i <= count; ++i) ids.push_back("c" + std::to_string(i));
    return ids;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(HostParameterLayout, DefaultSlotsKeepTheirIndexesAroundCustomsAndPlaceholders) {
    const auto layout = HostParameterLayout(Concat(BuiltInDefaults(), Customs(3)));
    ASSERT_EQ(layout.size(), 33u);
    EXPECT_EQ(layout[0].slotId, "default.setlistPreset1");
    EXPECT_EQ(layout[12].slotId, "default.outputLevel");
    EXPECT_EQ(layout[13].slotId, "c1");
    EXPECT_EQ(layout[15].slotId, "c3");
    EXPECT_FALSE(layout[15].placeholderName.has_value());
    // Placeholder numbers are zero-based positions in the custom block, which starts at index 13:
    // with three customs the first is number 3 at index 16, the last number 15 at index 28.
    for (int n = 3; n <= 15; ++n) {
        const auto& entry = layout[static_cast<std::size_t>(13 + n)];
        EXPECT_EQ(entry.slotId, "custom._reserved_" + std::to_string(n));
        EXPECT_EQ(entry.placeholderName, "Reserved " + std::to_string(n));
    }
    EXPECT_EQ(layout[29].slotId, "default.scene1");
    EXPECT_EQ(layout[32].slotId, "default.scene4");
}

TEST(HostParameterLayout, CustomCountsAtAndBeyondTheBlockAndNoDefaults) {
    struct Case {
        std::vector<std::string> ids;
        std::size_t size;
        std::size_t firstScene;  // index of default.scene1, or size when absent
        std::size_t placeholders;
    };
    // A seventeenth custom grows the block instead of being dropped: 13 + 17 puts the first scene
    // at 30 and the size at 34. Without defaults, two customs still get fourteen placeholders.
    const Case cases[] = {
        {Concat(BuiltInDefaults(), Customs(16)), 33, 29, 0},
        {Concat(BuiltInDefaults(), Customs(17)), 34, 30, 0},
        {BuiltInDefaults(), 33, 29, 16},
        {Customs(2), 16, 16, 14},
    };
    for (const Case& c : cases) {
        const auto layout = HostParameterLayout(c.ids);
        ASSERT_EQ(layout.size(), c.size);
        std::size_t placeholders = 0;
        // The size stands for "no scene found", matching the table's last row.
        std::size_t firstScene = layout.size();
        for (std::size_t i = 0; i < layout.size(); ++i) {
            if (layout[i].placeholderName) ++placeholders;
            if (layout[i].slotId == "default.scene1" && firstScene == layout.size()) firstScene = i;
        }
        EXPECT_EQ(placeholders, c.placeholders);
        EXPECT_EQ(firstScene, c.firstScene);
    }
    // Without default slots the customs start at index 0.
    const auto noDefaults = HostParameterLayout(Customs(2));
    EXPECT_EQ(noDefaults[0].slotId, "c1");
    EXPECT_EQ(noDefaults[2].slotId, "custom._reserved_2");
}

}  // namespace
