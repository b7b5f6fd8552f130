/*
 * Checks how preset titles are normalised, how a node is found in a graph by id with its type as
 * fallback, and how the global transpose is read from the chain configuration. Each test builds
 * its input in memory and shares nothing with the others, so their order does not matter.
 */
#include <utility>

#include <gtest/gtest.h>

#include "engine/presets/PresetManagementUtils.h"

namespace raredazo {
namespace {

using controller_detail::FindNodeByIdOrType;
using controller_detail::GetGlobalTransposeFromChainConfig;
using controller_detail::NormalizePresetTitle;

TEST(PresetTitles, OuterWhiteSpaceAndAsciiCaseAreIgnored) {
    EXPECT_EQ(NormalizePresetTitle(" \t\n\v\f\rBlack Album (FULL Rig)\r\n"), "black album (full rig)");
    // Only the ends are trimmed; inner spaces stay and keep titles distinct.
    EXPECT_EQ(NormalizePresetTitle("Two  Spaces"), "two  spaces");
    EXPECT_EQ(NormalizePresetTitle("\xC3\x84RGER"), "\xC3\x84rger");  // UTF-8 bytes unchanged
    EXPECT_EQ(NormalizePresetTitle("   "), "");
    EXPECT_EQ(NormalizePresetTitle(""), "");
}

TEST(PresetGraphHelpers, TheIdWinsOverAnEarlierNodeOfTheType) {
    SignalGraph graph;
    for (const auto& [id, type] :
         {std::pair{"first", "transpose"}, std::pair{"global_transpose", "other"}, std::pair{"second", "transpose"}}) {
        GraphNode node;
        node.id = id;
        node.type = type;
        graph.nodes.push_back(node);
    }
    // The match by id comes second in the list, after a node of the wanted type, so one pass
    // accepting either would return "first".
    EXPECT_EQ(FindNodeByIdOrType(graph, "global_transpose", "transpose")->id, "global_transpose");
    EXPECT_EQ(FindNodeByIdOrType(graph, "missing", "transpose")->id, "first");
    EXPECT_EQ(FindNodeByIdOrType(graph, "missing", "nothing"), nullptr);
}

TEST(PresetGraphHelpers, GlobalTransposeIsRoundedHalfAwayAndLimited) {
    struct Case {
        std::optional<double> semitones;
        bool enabled;
        int expected;
    };
    // Halves round away from zero, then the limit of 12 applies either way. A disabled node counts
    // as 0.
    for (const Case k : {Case{2.5, true, 3}, Case{-2.5, true, -3}, Case{15.0, true, 12}, Case{-40.0, true, -12},
                         Case{4.0, false, 0}, Case{std::nullopt, true, 0}}) {
        GlobalSignalChainConfig config;
        GraphNode node;
        node.id = "global_transpose";
        node.type = "9b89cc46-e05b-4f06-981e-1d74d1f628cf";
        node.enabled = k.enabled;
        // An empty value leaves the parameter out altogether, which must read as 0.
        if (k.semitones) node.params["semitones"] = *k.semitones;
        config.preChainGraph.nodes.push_back(node);
        // The -99 only labels the missing value in a failure message.
        EXPECT_EQ(GetGlobalTransposeFromChainConfig(config), k.expected) << k.semitones.value_or(-99);
    }
    EXPECT_EQ(GetGlobalTransposeFromChainConfig(GlobalSignalChainConfig{}), 0);
}

}  // namespace
}  // namespace raredazo
