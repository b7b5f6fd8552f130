/*
 * Checks the four delay entries of the catalogue against expected values written out here and
 * against the parameter rows of their families. The fixture registers the types once in the shared
 * registry; the tests then fetch a description by alias and compare its key order, labels and
 * presets. Info() hands back a copy, while FindParam() and FindPreset() return pointers into the
 * copy they are given, so a test keeps the description in a local whenever it uses such a pointer
 * beyond one expression. The preset maker is tested apart from the fixture, as it needs no
 * registration.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/effects/catalog/DelayCatalog.h"
#include "engine/effects/catalog/DelayTables.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/time/DelayParams.h"
#include "tests/effects/catalog/CatalogEntryChecks.h"

namespace raredazo {
namespace {

using catalog_test::EntryExpectation;
using catalog_test::FindParam;
using catalog_test::FindPreset;
using catalog_test::ParamKeys;

class DelayCatalog : public catalog_test::RegisteredCatalog {
protected:
    // GoogleTest calls this static function by its name, once, before the first test of the suite
    // that runs. A single test picked by a filter therefore still finds all four types.
    static void SetUpTestSuite() {
        RegisterDelayEffect();
        RegisterTapeDelayEffect();
        RegisterAnalogDelayEffect();
        RegisterDoublerEffect();
    }
};

TEST_F(DelayCatalog, EntriesMatchTheTypeTable) {
    // The two numbers after the tempo flag are the parameter count and the preset count. For the
    // digital delay they are 14 and 9, the lengths of the key list and the preset id list that
    // later tests spell out, so a new row or preset has to be entered in both places.
    const EntryExpectation rows[] = {
        {&RegisterDelayEffect, "delay_digital", "673d3e7a-e9ef-4c5d-a4c4-619dff3355ed", "Digital Delay", "delay", true,
         14, 9, "dd3"},
        {&RegisterTapeDelayEffect, "delay_tape", "c46cecdc-d800-416e-a9cf-b9a13bd3ab35", "Tape Echo", "delay", true, 17,
         5, "echoplex"},
        {&RegisterAnalogDelayEffect, "delay_analog", "5c3965fc-cf52-4d14-9e5a-8a7120a9aae4", "Analog Delay", "delay",
         true, 16, 5, "dm2"},
        {&RegisterDoublerEffect, "delay_doubler", "778aaef4-40e3-4efa-8782-6a8bfa1d1661", "Doubler", "delay", false, 2,
         0, ""},
    };
    for (const EntryExpectation& row : rows) {
        SCOPED_TRACE(row.alias);
        // This registers the row's type again, on top of SetUpTestSuite(), then compares the entry
        // with the row and applies the shared consistency rules, such as preset values lying
        // inside their parameter's range.
        const EffectTypeInfo info = catalog_test::ExpectRegisteredAsDescribed(row);
        // The shared check compares only the first alias, so the count is what rules out a second
        // one.
        EXPECT_EQ(info.aliases.size(), 1u);
    }
}

// The lists are literals on purpose of comparison: EntriesAreTheirRows takes its expected order
// from the rows, so it cannot notice a row that moved, while this test fails. Other tests here
// lean on the positions, such as syncDivision being at index 2.
TEST_F(DelayCatalog, ParameterOrder) {
    EXPECT_EQ(
        ParamKeys(Info("delay_digital")),
        (std::vector<std::string>{"time", "syncMode", "syncDivision", "feedback", "mix", "highCut", "lowCut", "drive",
                                  "stereoMode", "spread", "modRate", "modDepth", "ducking", "direction"}));
    EXPECT_EQ(ParamKeys(Info("delay_tape")),
              (std::vector<std::string>{"time", "syncMode", "syncDivision", "glide", "feedback", "headMode", "wow",
                                        "flutter", "age", "saturation", "highCut", "lowCut", "headBump", "mix", "level",
                                        "spread", "ducking"}));
    EXPECT_EQ(ParamKeys(Info("delay_analog")),
              (std::vector<std::string>{"time", "syncMode", "syncDivision", "glide", "feedback", "stages", "tone",
                                        "compander", "saturation", "noise", "modRate", "modDepth", "mix", "level",
                                        "spread", "ducking"}));
    EXPECT_EQ(ParamKeys(Info("delay_doubler")), (std::vector<std::string>{"time", "mix"}));
}

// Each entry is its family's rows, so the catalogue and the effects hold the
// same ranges.
TEST_F(DelayCatalog, EntriesAreTheirRows) {
    catalog_test::ExpectRegisteredFromRows(Info("delay_digital"), digital_delay::kParams);
    catalog_test::ExpectRegisteredFromRows(Info("delay_tape"), tape_delay::kParams);
    catalog_test::ExpectRegisteredFromRows(Info("delay_analog"), analog_delay::kParams);
    catalog_test::ExpectRegisteredFromRows(Info("delay_doubler"), doubler::kParams);
}

// ExpectRegisteredFromRows() compares labels only where a row carries them, so the label texts are
// pinned here. A parameter's value is an index into its labels, which makes their order as binding
// as their wording.
TEST_F(DelayCatalog, EnumLabels) {
    const std::vector<std::string> syncModes{"Free", "Tempo"};
    const std::vector<std::string> divisions{"1/1",  "1/2",  "1/2D", "1/2T",  "1/4",   "1/4D", "1/4T", "1/8",
                                             "1/8D", "1/8T", "1/16", "1/16D", "1/16T", "1/32", "1/32T"};
    for (const char* alias : {"delay_digital", "delay_tape", "delay_analog"}) {
        SCOPED_TRACE(alias);
        const EffectTypeInfo info = Info(alias);
        EXPECT_EQ(FindParam(info, "syncMode")->labels, syncModes);
        EXPECT_EQ(FindParam(info, "syncDivision")->labels, divisions);
    }
    const EffectTypeInfo digital = Info("delay_digital");
    EXPECT_EQ(FindParam(digital, "stereoMode")->labels, (std::vector<std::string>{"Normal", "Ping-Pong"}));
    EXPECT_EQ(FindParam(digital, "direction")->labels, (std::vector<std::string>{"Forward", "Reverse"}));
    EXPECT_EQ(
        FindParam(Info("delay_tape"), "headMode")->labels,
        (std::vector<std::string>{"Head 3", "Head 2", "Head 1", "Heads 1+2", "Heads 2+3", "Heads 1+3", "Heads 1+2+3"}));
    EXPECT_EQ(FindParam(Info("delay_analog"), "stages")->labels,
              (std::vector<std::string>{"1024 (MN3007)", "2048 (MN3008)", "3328 (MN3011)", "4096 (MN3005)"}));
    // A parameter that is not an enumeration must stay without labels; the row comparison would
    // skip the field if the row's own labels are empty.
    EXPECT_TRUE(FindParam(Info("delay_tape"), "glide")->labels.empty());
}

// Each head label names exactly the heads of its mask, and each stage label
// starts with its stage count, so the effect and the catalogue agree on indices.
TEST_F(DelayCatalog, HeadAndStageLabelsFollowTheirTables) {
    // The description needs a name of its own because heads is a reference into it, and a
    // temporary would be gone after this statement.
    const EffectTypeInfo tape = Info("delay_tape");
    const auto& heads = FindParam(tape, "headMode")->labels;
    // An assertion that ends the test, since the loop uses one index for both tables.
    ASSERT_EQ(heads.size(), tape_delay::kHeadMasks.size());
    for (std::size_t i = 0; i < heads.size(); ++i) {
        SCOPED_TRACE(heads[i]);
        unsigned mask = 0;
        // Scanning starts after the first space, and each digit from 1 to 3 sets the bit one below
        // its number. "Head 3" gives 1 << 2 = 4, "Heads 1+2" gives 1 | 2 = 3 and "Heads 1+2+3"
        // gives 7; the plus signs are skipped.
        for (char c : heads[i].substr(heads[i].find(' ') + 1)) {
            if (c >= '1' && c <= '3') mask |= 1u << (c - '1');
        }
        EXPECT_EQ(mask, tape_delay::kHeadMasks[i]);
    }
    const EffectTypeInfo analog = Info("delay_analog");
    const auto& stages = FindParam(analog, "stages")->labels;
    ASSERT_EQ(stages.size(), analog_delay::kStageCounts.size());
    for (std::size_t i = 0; i < stages.size(); ++i) {
        // std::stod stops at the first character that cannot belong to the number, so "1024
        // (MN3007)" reads as 1024 and the digits in the brackets play no part.
        EXPECT_EQ(std::stod(stages[i]), analog_delay::kStageCounts[i]) << stages[i];
    }
}

TEST_F(DelayCatalog, DigitalPresetsHoldDefaultsButNotTheDivision) {
    const EffectTypeInfo info = Info("delay_digital");
    std::vector<std::string> ids;
    for (const auto& preset : info.presets) ids.push_back(preset.id);
    // Compares the whole list, so adding, dropping or reordering a preset fails here.
    EXPECT_EQ(ids, (std::vector<std::string>{"dd3", "slapback", "dotted-eighth", "ping-pong", "ducked-lead",
                                             "ambient-wash", "lo-fi-echo", "reverse", "reverse-wash"}));

    const EffectPresetDefinition* dd3 = FindPreset(info, "dd3");
    ASSERT_NE(dd3, nullptr);
    EXPECT_EQ(dd3->name, "DD-3");
    // Thirteen is the 14 parameters less syncDivision, which a preset holds only if it sets one.
    EXPECT_EQ(dd3->parameters.size(), 13u);
    EXPECT_EQ(dd3->parameters.count("syncDivision"), 0u);
    for (const ParameterDef& def : info.parameters) {
        // The key has to be skipped, because at() throws std::out_of_range for a key the map does
        // not hold.
        if (def.key == "syncDivision") continue;
        EXPECT_EQ(dd3->parameters.at(def.key), def.defaultValue) << def.key;
    }
    std::vector<std::string> withoutDivision = ParamKeys(info);
    // Index 2 is syncDivision, after time and syncMode, as the ParameterOrder test pins it.
    withoutDivision.erase(withoutDivision.begin() + 2);
    EXPECT_EQ(dd3->parameterOrder, withoutDivision);

    const EffectPresetDefinition* dotted = FindPreset(info, "dotted-eighth");
    ASSERT_NE(dotted, nullptr);
    EXPECT_EQ(dotted->parameters.size(), 14u);
    // Index 8 in the division labels is "1/8D", and index 1 in the sync modes is "Tempo". This
    // preset names a division, so it holds all 14 keys in the order of the parameter list.
    EXPECT_EQ(dotted->parameters.at("syncDivision"), 8);
    EXPECT_EQ(dotted->parameters.at("syncMode"), 1);
    EXPECT_EQ(dotted->parameterOrder, ParamKeys(info));

    const EffectPresetDefinition* pingPong = FindPreset(info, "ping-pong");
    ASSERT_NE(pingPong, nullptr);
    EXPECT_EQ(pingPong->parameters.at("stereoMode"), 1);
    EXPECT_EQ(pingPong->parameters.at("drive"), 0);  // inherited default

    const EffectPresetDefinition* reverseWash = FindPreset(info, "reverse-wash");
    ASSERT_NE(reverseWash, nullptr);
    // Direction 1 is the label "Reverse".
    EXPECT_EQ(reverseWash->parameters.at("direction"), 1);
    EXPECT_EQ(reverseWash->parameters.at("modDepth"), 1.5);
    EXPECT_EQ(reverseWash->parameters.at("ducking"), 0);
}

// Unlike the digital presets, these do not fill in defaults: the echoplex preset has 9 keys
// although the tape delay has 17 parameters. Each case gives the full key order and one value as a
// probe.
TEST_F(DelayCatalog, TapeAndAnalogPresetsHoldOnlyTheirListedValues) {
    struct Case {
        const char* alias;
        const char* id;
        const char* name;
        std::vector<std::string> order;
        const char* probeKey;
        double probeValue;
    };
    // Probe values for enumerations are label indices: headMode 6 is "Heads 1+2+3" and stages 0 is
    // "1024 (MN3007)". Feedback goes above 1 in two presets, and the shared range check requires
    // the parameters' maxima to allow that.
    const Case cases[] = {
        {"delay_tape",
         "echoplex",
         "Echoplex EP-3",
         {"time", "feedback", "headMode", "wow", "flutter", "age", "saturation", "headBump", "mix"},
         "feedback",
         0.38},
        {"delay_tape",
         "slapback",
         "Slapback",
         {"time", "feedback", "headMode", "wow", "flutter", "age", "saturation", "highCut", "mix"},
         "highCut",
         6000},
        {"delay_tape",
         "three-head",
         "Three Heads",
         {"time", "feedback", "headMode", "wow", "flutter", "age", "saturation", "headBump", "mix"},
         "headMode",
         6},
        {"delay_tape",
         "worn-tape",
         "Worn Tape",
         {"time", "feedback", "headMode", "wow", "flutter", "age", "saturation", "mix"},
         "age",
         0.85},
        {"delay_tape",
         "dub",
         "Dub",
         {"time", "feedback", "headMode", "wow", "flutter", "age", "saturation", "lowCut", "mix"},
         "feedback",
         1.02},
        {"delay_analog",
         "dm2",
         "DM-2",
         {"time", "feedback", "stages", "tone", "compander", "saturation", "noise", "modDepth", "mix"},
         "compander",
         0.8},
        {"delay_analog",
         "memory-man",
         "Memory Man",
         {"time", "feedback", "stages", "tone", "compander", "saturation", "noise", "modRate", "modDepth", "mix"},
         "modDepth",
         6},
        {"delay_analog",
         "short-analog",
         "Short Analog",
         {"time", "feedback", "stages", "tone", "compander", "saturation", "noise", "modDepth", "mix"},
         "stages",
         0},
        {"delay_analog",
         "clean-analog",
         "Clean Analog",
         {"time", "feedback", "stages", "tone", "compander", "saturation", "noise", "modDepth", "mix"},
         "compander",
         0.1},
        {"delay_analog",
         "runaway",
         "Runaway",
         {"time", "feedback", "stages", "tone", "compander", "saturation", "noise", "modRate", "modDepth", "mix"},
         "feedback",
         1.12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const EffectTypeInfo info = Info(c.alias);
        // Preset ids are unique only within a type: "slapback" exists for the digital delay and
        // for the tape delay, so the alias decides which one is meant.
        const EffectPresetDefinition* preset = FindPreset(info, c.id);
        ASSERT_NE(preset, nullptr);
        EXPECT_EQ(preset->name, c.name);
        EXPECT_EQ(preset->parameterOrder, c.order);
        // The order list could match while the map held further keys, so the sizes are compared as
        // well.
        EXPECT_EQ(preset->parameters.size(), c.order.size());
        EXPECT_EQ(preset->parameters.at(c.probeKey), c.probeValue);
    }
}

TEST(DelayPresetMaker, StoresListedValuesInListedOrder) {
    // The maker takes any key, known to a type or not. For the repeated "mix" the map keeps the
    // later value, 0.7, so three pairs leave two stored values.
    const EffectPresetDefinition preset =
        delay_params::MakePreset("x", "X", false, {{"mix", 0.5}, {"unknown", 150}, {"mix", 0.7}});
    EXPECT_TRUE(preset.factory);
    EXPECT_FALSE(preset.isDefault);
    EXPECT_EQ(preset.parameters.size(), 2u);
    EXPECT_EQ(preset.parameters.at("mix"), 0.7);
    EXPECT_EQ(preset.parameters.at("unknown"), 150);
    // A repeated key is listed again, as the maker records every pair.
    EXPECT_EQ(preset.parameterOrder, (std::vector<std::string>{"mix", "unknown", "mix"}));
    // The third argument sets the default flag, and an empty list of values is accepted.
    EXPECT_TRUE(delay_params::MakePreset("y", "Y", true, {}).isDefault);
}

TEST_F(DelayCatalog, RegisteringAgainKeepsTheSameEntries) {
    // A copy taken before the second registration, so the comparison sees any field that the
    // repeat changed.
    const EffectTypeInfo before = Info("delay_tape");
    RegisterTapeDelayEffect();
    EXPECT_EQ(Info("delay_tape"), before);
}

}  // namespace
}  // namespace raredazo
