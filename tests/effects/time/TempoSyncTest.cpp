/*
 * Checks the tempo-sync tables against their own labels and the conversion from tempo and division
 * index to a rate in hertz. The rate is bpm / 60 divided by the division's length in beats, with
 * both inputs limited to their ranges first.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/effects/time/TempoSync.h"

namespace raredazo {
namespace {

// Each division label spells its own length: "1/n" is 4/n beats, a trailing D
// makes it one and a half times as long, a trailing T two thirds as long.
TEST(TempoSync, DivisionBeatsMatchTheirLabels) {
    for (std::size_t i = 0; i < tempo_sync::kDivisionCount; ++i) {
        std::string label = tempo_sync::kDivisionLabelNames[i];
        SCOPED_TRACE(label);
        ASSERT_EQ(label.rfind("1/", 0), 0u);
        double factor = 1.0;
        if (label.back() == 'D') {
            factor = 1.5;
            label.pop_back();
        } else if (label.back() == 'T') {
            factor = 2.0 / 3.0;
            label.pop_back();
        }
        // "1/8D" gives 4 / 8 * 1.5 = 0.75 beats.
        const double expected = 4.0 / std::stod(label.substr(2)) * factor;
        EXPECT_DOUBLE_EQ(tempo_sync::kDivisionBeats[i], expected);
    }
}

// Callers select a division by number, so reordering a list would silently change what an existing
// index means.
TEST(TempoSync, LabelListsHaveFixedIndices) {
    EXPECT_STREQ(tempo_sync::kSyncModeLabelNames[0], "Free");
    EXPECT_STREQ(tempo_sync::kSyncModeLabelNames[1], "Tempo");
    EXPECT_STREQ(tempo_sync::kDivisionLabelNames[4], "1/4");
    EXPECT_STREQ(tempo_sync::kDivisionLabelNames[8], "1/8D");
    EXPECT_STREQ(tempo_sync::kDivisionLabelNames[14], "1/32T");
    EXPECT_EQ(tempo_sync::kDivisionBeats[4], 1.0);
}

TEST(TempoSync, DivisionRateFollowsTempoWithinItsRange) {
    struct Case {
        double bpm;
        int division;
        double hz;
    };
    // At 90 bpm, division 8 lasts 0.75 beats, giving 1.5 / 0.75 = 2 Hz. Indices -1 and 99 act like
    // 0 and 14; 10 and 1000 bpm act like 30 and 300.
    const Case cases[] = {
        {120, 4, 2.0},   {120, 0, 0.5}, {120, -1, 0.5}, {120, 14, 24.0},
        {120, 99, 24.0}, {10, 4, 0.5},  {1000, 4, 5.0}, {90, 8, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpm << " bpm, division " << c.division);
        EXPECT_DOUBLE_EQ(tempo_sync::DivisionRateHz(c.bpm, c.division), c.hz);
    }
    EXPECT_DOUBLE_EQ(tempo_sync::DivisionRateHz(10, 4), tempo_sync::DivisionRateHz(30, 4));
}

}  // namespace
}  // namespace raredazo
