/*
 * Checks how loose meter text becomes a bar plan. ParseGrouping and the Normalise functions turn
 * input into one fixed form or a default, and BuildBarPlan combines meter, grouping, pattern and
 * subdivision into beats with a gain, a voice and a level. Most cases are table rows, and a
 * failing row prints its input. Beat counts outside 1 to 16 are clamped, and input that does not
 * fit gives an empty result or a default instead of an error.
 */
#include "engine/monitoring/BarPlan.h"

#include <gtest/gtest.h>

using namespace raredazo::controller_detail;

TEST(BarPlan, ParseGroupingTable) {
    struct Case {
        const char* text;
        int beats;
        std::vector<std::int32_t> expected;
    };
    // Plus, comma, minus and space separate groups, and a run of them counts as one; another
    // character such as a dot, slash or tab empties the result. The groups must add up to the
    // clamped beat count: 8+8 fits 20 because 20 becomes 16, and 1 fits -3 because -3 becomes 1.
    const std::vector<Case> cases = {
        {"2+2+3", 7, {2, 2, 3}},
        {"2,2,3", 7, {2, 2, 3}},
        {"2-2-3", 7, {2, 2, 3}},
        {" 2 + 2 + 3 ", 7, {2, 2, 3}},
        {"2++2 3", 7, {2, 2, 3}},
        {"2.2.3", 7, {}},
        {"2/2/3", 7, {}},
        {"2\t2\t3", 7, {}},
        {"2+0+2", 4, {}},
        {"3+3", 7, {}},
        {"", 4, {}},
        {"+++", 4, {}},
        {"8+8+4", 20, {}},
        {"8+8", 20, {8, 8}},
        {"4", 0, {}},
        {"1", -3, {1}},
        {"123456789012345678901234567890", 16, {}},
        {"4294967300+1", 16, {}},
        {"000000000000000000000004", 4, {4}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseGrouping(c.text, c.beats), c.expected) << '"' << c.text << "\" in " << c.beats;
}

// A grouping that misses the beat count is dropped, as 3+3 makes 6 and not 5. Subdivision ids are
// case-sensitive, and an unknown one becomes 1/4.
TEST(BarPlan, NormalisesGroupingAndSubdivision) {
    EXPECT_EQ(NormaliseGrouping("3 , 2", 5), "3+2");
    EXPECT_EQ(NormaliseGrouping("", 5), "");
    EXPECT_EQ(NormaliseGrouping("3+3", 5), "");
    EXPECT_EQ(NormaliseSubdivisionId("1/16T"), "1/16T");
    EXPECT_EQ(NormaliseSubdivisionId("1/32"), "1/32");
    EXPECT_EQ(NormaliseSubdivisionId("1/16t"), "1/4");
    EXPECT_EQ(NormaliseSubdivisionId("1/12"), "1/4");
    EXPECT_EQ(NormaliseSubdivisionId(""), "1/4");
}

TEST(BarPlan, BeatPatternTable) {
    struct Case {
        const char* pattern;
        int beats;
        int den;
        const char* grouping;
        const char* expected;
    };
    // An empty or unreadable pattern gets the default, H first and M at each later group start;
    // without a grouping, 6/8 and 12/8 split into threes while 6/4 does not. A given pattern is
    // upper-cased, has - and . read as S, and is repeated or cut to the bar, so h-m over four
    // beats gives HSMH.
    const std::vector<Case> cases = {
        {"", 4, 4, "", "HLLL"},
        {"", 3, 8, "", "HLL"},
        {"", 6, 8, "", "HLLMLL"},
        {"", 12, 8, "", "HLLMLLMLLMLL"},
        {"", 7, 8, "2+2+3", "HLMLMLL"},
        {"", 5, 4, "3+2", "HLLML"},
        {"", 1, 4, "", "H"},
        {"", 6, 8, "2+2+2", "HLMLML"},
        {"", 6, 4, "", "HLLLLL"},
        {"xyz", 4, 4, "", "HLLL"},
        {"h-m", 4, 4, "", "HSMH"},
        {"H-L.m", 5, 4, "", "HSLSM"},
        {"HL", 5, 4, "", "HLHLH"},
        {"HMLLLL", 4, 4, "", "HMLL"},
        {"L", 3, 4, "", "LLL"},
        {"", 7, 4, "2+2", "HLLLLLL"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NormaliseBeatPattern(c.pattern, c.beats, c.den, c.grouping), c.expected)
            << '"' << c.pattern << "\" " << c.beats << '/' << c.den << " \"" << c.grouping << '"';
}

TEST(BarPlan, CompoundPlanWithTripletSubdivision) {
    const auto plan = BuildBarPlan(6, 8, "", "", "1/8T");
    EXPECT_EQ(plan.beatsPerBar, 6);
    // Beat length is counted in quarter notes, so an eighth is 0.5.
    EXPECT_DOUBLE_EQ(plan.beatLength, 0.5);
    EXPECT_EQ(plan.ticksPerBeat, 3);
    EXPECT_FLOAT_EQ(plan.subdivisionGain, 0.3f);
    ASSERT_EQ(plan.beats.size(), 6u);
    const float gains[] = {1.0f, 0.55f, 0.55f, 0.7f, 0.55f, 0.55f};
    // A medium beat shares the high voice with the accent and differs from it by gain, 0.7 against
    // 1.0.
    const ClickVoice voices[] = {ClickVoice::High, ClickVoice::Low, ClickVoice::Low,
                                 ClickVoice::High, ClickVoice::Low, ClickVoice::Low};
    const BeatLevel levels[] = {BeatLevel::Accent, BeatLevel::Normal, BeatLevel::Normal,
                                BeatLevel::Medium, BeatLevel::Normal, BeatLevel::Normal};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(plan.beats[i].gain, gains[i]) << i;
        EXPECT_EQ(plan.beats[i].voice, voices[i]) << i;
        EXPECT_EQ(plan.beats[i].level, levels[i]) << i;
        EXPECT_FALSE(plan.beats[i].silent);
    }
}

TEST(BarPlan, ClampsBeatsAndToleratesOddMeters) {
    const auto one = BuildBarPlan(0, 4, "", "", "1/4");
    ASSERT_EQ(one.beats.size(), 1u);
    EXPECT_EQ(one.beats[0].level, BeatLevel::Accent);
    EXPECT_EQ(BuildBarPlan(40, 4, "", "", "1/4").beats.size(), 16u);

    // A denominator of 3 is tolerated and gives the beat length of a quarter note.
    const auto odd = BuildBarPlan(4, 3, "", "", "1/8");
    EXPECT_DOUBLE_EQ(odd.beatLength, 1.0);
    EXPECT_EQ(odd.ticksPerBeat, 2);
    EXPECT_EQ(BuildBarPlan(4, 4, "", "", "1/8t").ticksPerBeat, 1);

    const auto silent = BuildBarPlan(4, 4, "", "SSSS", "1/4");
    ASSERT_EQ(silent.beats.size(), 4u);
    for (const auto& beat : silent.beats) {
        EXPECT_TRUE(beat.silent);
        EXPECT_EQ(beat.gain, 0.0f);
        EXPECT_EQ(beat.level, BeatLevel::Silent);
    }
}
