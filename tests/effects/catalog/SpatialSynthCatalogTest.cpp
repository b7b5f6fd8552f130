/*
 * Checks the catalog entries of the 3D panner, the auto arpeggiator and the synth voice: parameter
 * keys in display order, agreement with the kParams tables, and the contents of the factory
 * presets. One parameterized test covers what the three types have in common, and the later tests
 * fetch an entry through Spatial(), Arp() or Synth() for what is particular to it. The types
 * differ in how much a preset stores: the panner's hold every parameter, while the other two leave
 * out two keys each. No audio is processed.
 */
#include "engine/effects/catalog/SpatialSynthCatalog.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/modulation/Spatial3DEffect.h"
#include "engine/effects/pitch/AutoArpEffect.h"
#include "engine/effects/pitch/SynthSawEffect.h"
#include "tests/effects/catalog/CatalogEntryChecks.h"

namespace raredazo {
namespace {

using catalog_test::EntryExpectation;
using catalog_test::FindParam;
using catalog_test::FindPreset;
using catalog_test::PresetValue;
using catalog_test::RegisterAndFetch;

// The numbers are the parameter and preset counts. The parameter counts match the key lists in
// ParameterKeysAreInDisplayOrder, so adding a parameter means changing both places.
const EntryExpectation kSpatialSynthEntries[] = {
    {RegisterSpatial3DEffect, "spatial_3d", "a3196960-a89b-4388-829e-cbf8d8dd91c3", "Spatial 3D", "modulation", true,
     19, 11, ""},
    {RegisterAutoArpEffect, "arp_auto", "e4a7c9d0-3b52-4f16-8a9e-2c7f1d0e5b83", "Auto Arpeggiator", "modulation", true,
     18, 8, "major-arp"},
    {RegisterSynthSawEffect, "synth_saw", "608e846e-0e60-4064-9c83-37c0df573c38", "Synth Voice", "synth", false, 14, 7,
     "classic-saw"},
};

class SpatialSynthCatalogEntry : public ::testing::TestWithParam<EntryExpectation> {};

TEST_P(SpatialSynthCatalogEntry, IsRegisteredAsDescribedAndConsistent) {
    const EntryExpectation& e = GetParam();
    const EffectTypeInfo info = catalog_test::ExpectRegisteredAsDescribed(e);
    // Each of these types has exactly one alias, the one it is fetched by. A second alias would
    // need its own expectation here.
    EXPECT_EQ(info.aliases, std::vector<std::string>{e.alias});
    // This holds for all three types, including the two whose presets omit keys, so a key inserted
    // in the middle of a parameter table has to take the same place in the presets that store it.
    catalog_test::ExpectPresetOrderFollowsParameters(info);
}

// Turns the rows into test instances; a type added to the array is picked up without touching this
// line.
INSTANTIATE_TEST_SUITE_P(AllTypes, SpatialSynthCatalogEntry, ::testing::ValuesIn(kSpatialSynthEntries));

EffectTypeInfo Spatial() {
    return RegisterAndFetch(RegisterSpatial3DEffect, "spatial_3d");
}
EffectTypeInfo Arp() {
    return RegisterAndFetch(RegisterAutoArpEffect, "arp_auto");
}
EffectTypeInfo Synth() {
    return RegisterAndFetch(RegisterSynthSawEffect, "synth_saw");
}

TEST(SpatialSynthCatalog, ParameterKeysAreInDisplayOrder) {
    using Keys = std::vector<std::string>;
    EXPECT_EQ(catalog_test::ParamKeys(Spatial()),
              (Keys{"azimuth", "elevation", "distance", "motionMode", "motionRate", "syncMode", "syncDivision",
                    "motionDepth", "motionElevDepth", "motionDistDepth", "motionDirection", "motionPhase",
                    "motionSmooth", "motionSeed", "roomAmount", "listenMode", "delayMode", "mix", "outputTrim"}));
    // The eight step values are separate parameters, step0 to step7, and make up 8 of the 18 keys.
    // Other tests build these names from an index, so the numbering must start at 0 and have no
    // gaps.
    EXPECT_EQ(catalog_test::ParamKeys(Arp()),
              (Keys{"stepRate", "pattern", "direction", "numSteps", "gate", "attack", "release", "step0", "step1",
                    "step2", "step3", "step4", "step5", "step6", "step7", "pitchMode", "pitchThreshold", "mix"}));
    EXPECT_EQ(catalog_test::ParamKeys(Synth()),
              (Keys{"mix", "attack", "release", "detune", "octaveShift", "glide", "outputGain", "gate",
                    "voice2Semitones", "voice2Mix", "waveShape", "pulseWidth", "voice2WaveShape", "voice2PulseWidth"}));
}

TEST(SpatialSynthCatalog, EntriesAreTheirRows) {
    const EffectTypeInfo spatial = Spatial();
    const EffectTypeInfo arp = Arp();
    catalog_test::ExpectRegisteredFromRows(spatial, spatial3d::kParams);
    catalog_test::ExpectRegisteredFromRows(arp, auto_arp::kParams);
    // The table comparison and the literal key lists guard different things: the first catches a
    // registration that strays from its table, the second a change of the table itself.
    catalog_test::ExpectRegisteredFromRows(Synth(), synth_saw::kParams);
    // Unlike the other tempo-synced types, the panner starts at a whole bar.
    const ParameterDef* division = FindParam(spatial, "syncDivision");
    // Both lookups are asserted before use, so a renamed key ends the test with a message instead
    // of a null dereference.
    ASSERT_NE(division, nullptr);
    EXPECT_EQ(division->defaultValue, 0.0);
    // The step count is enumerated from 2: label i names 2 + i steps.
    const ParameterDef* steps = FindParam(arp, "numSteps");
    ASSERT_NE(steps, nullptr);
    // For example, label 0 must read "2" and label 3 must read "5". An offset between the label
    // index and the step count would show up here.
    for (std::size_t i = 0; i < steps->labels.size(); ++i) {
        EXPECT_EQ(steps->labels[i], std::to_string(2 + i));
    }
}

// The values checked inside the loop are those that do not vary between presets, plus two switches
// that are on in a single preset each. A new preset that breaks one of these patterns needs this
// test changed.
TEST(SpatialSynthCatalog, SpatialPresetsHoldAllNineteenKeysAndNoneIsDefault) {
    const EffectTypeInfo info = Spatial();
    ASSERT_EQ(info.presets.size(), 11u);
    EXPECT_EQ(info.presets.front().id, "static-centre");
    for (const auto& preset : info.presets) {
        SCOPED_TRACE(preset.id);
        EXPECT_FALSE(preset.isDefault);
        // Comparing with the live parameter list, not a copy of it, means a new panner parameter
        // must also be added to the preset maker.
        EXPECT_EQ(preset.parameterOrder, catalog_test::ParamKeys(info));
        EXPECT_EQ(PresetValue(preset, "mix"), 1.0);
        EXPECT_EQ(PresetValue(preset, "delayMode"), 0.0);
        EXPECT_EQ(PresetValue(preset, "outputTrim"), 0.0);
        EXPECT_EQ(PresetValue(preset, "azimuth"), 0.0);
        EXPECT_EQ(PresetValue(preset, "motionSeed"), 1.0);
        // Only the preset built around a bar length runs in sync, and only the speaker one changes
        // listenMode. The expected value is therefore chosen by id, and the other ten presets must
        // hold 0.
        EXPECT_EQ(PresetValue(preset, "syncMode"), preset.id == "tempo-orbit-bar" ? 1.0 : 0.0);
        EXPECT_EQ(PresetValue(preset, "listenMode"), preset.id == "speaker-safe-sway" ? 1.0 : 0.0);
    }
}

TEST(SpatialSynthCatalog, SpatialPresetsTakeTheirRowValues) {
    struct Case {
        const char* preset;
        const char* key;
        double value;
    };
    // Rates are compared exactly with the rounded decimals. 0.0333 is close to 1/30 and 0.0833 to
    // 1/12, but a table that stored the fractions would fail.
    const Case cases[] = {
        {"static-centre", "motionDepth", 0},       {"static-centre", "roomAmount", 0.2},
        {"slow-carousel", "motionRate", 0.0333},   {"slow-carousel", "distance", 2.2},
        {"overhead-arc", "motionMode", 2},         {"overhead-arc", "motionElevDepth", 1},
        {"figure-of-eight", "motionRate", 0.0833}, {"fly-by", "motionMode", 6},
        {"fly-by", "motionDistDepth", 0.7},        {"ambient-drift", "motionSmooth", 0.85},
        {"rising-spiral", "elevation", -20},       {"rising-spiral", "motionMode", 4},
        {"tempo-orbit-bar", "motionRate", 0.5},    {"tempo-orbit-bar", "syncDivision", 0},
        {"speaker-safe-sway", "roomAmount", 0.15},
    };
    const EffectTypeInfo info = Spatial();
    for (const Case& c : cases) {
        const EffectPresetDefinition* preset = FindPreset(info, c.preset);
        // Ends the test at the first missing preset, because the next line dereferences the
        // pointer.
        ASSERT_NE(preset, nullptr) << c.preset;
        EXPECT_EQ(PresetValue(*preset, c.key), c.value) << c.preset << "." << c.key;
    }
    // The escaped bytes are a UTF-8 middle dot. The space before the 1 has to stay, since a digit
    // directly after \xb7 would be read as part of the hex escape.
    EXPECT_EQ(FindPreset(info, "tempo-orbit-bar")->name, "Tempo Orbit \xc2\xb7 1 Bar");
}

TEST(SpatialSynthCatalog, SpatialPresetMakerPlacesEveryArgument) {
    // The argument order is not the display order: after motionDistDepth come smooth, room,
    // listenMode, phase, direction, syncMode, syncDivision and seed. The values 0.2 to 0.7 rise in
    // steps, so two swapped neighbours among them change the result.
    const EffectPresetDefinition preset =
        spatial3d::MakePreset("p", "P", -90, 45, 3, 5, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 1, 180, 1, 1, 9, 42);
    EXPECT_FALSE(preset.isDefault);
    EXPECT_TRUE(preset.factory);
    // Sixteen numbers come from the arguments and three are fixed by the maker: delayMode 0, mix 1
    // and outputTrim 0. That gives the 19 keys of the type.
    EXPECT_EQ(preset.parameters, (std::map<std::string, double>{{"azimuth", -90},
                                                                {"elevation", 45},
                                                                {"distance", 3},
                                                                {"motionMode", 5},
                                                                {"motionRate", 0.2},
                                                                {"motionDepth", 0.3},
                                                                {"motionElevDepth", 0.4},
                                                                {"motionDistDepth", 0.5},
                                                                {"motionSmooth", 0.6},
                                                                {"roomAmount", 0.7},
                                                                {"listenMode", 1},
                                                                {"motionPhase", 180},
                                                                {"motionDirection", 1},
                                                                {"syncMode", 1},
                                                                {"syncDivision", 9},
                                                                {"motionSeed", 42},
                                                                {"delayMode", 0},
                                                                {"mix", 1},
                                                                {"outputTrim", 0}}));
    // A map sorts its keys, so the comparison above says nothing about order and the order needs
    // this separate check.
    EXPECT_EQ(preset.parameterOrder, catalog_test::ParamKeys(Spatial()));
}

// The two keys that must be absent account for the size: 18 parameters less pitchMode and
// pitchThreshold leave 16.
TEST(SpatialSynthCatalog, ArpPresetsLeaveThePitchTriggerAlone) {
    const EffectTypeInfo info = Arp();
    for (const auto& preset : info.presets) {
        EXPECT_EQ(preset.parameters.count("pitchMode"), 0u) << preset.id;
        EXPECT_EQ(preset.parameters.count("pitchThreshold"), 0u) << preset.id;
        EXPECT_EQ(preset.parameters.size(), 16u) << preset.id;
    }
    const EffectPresetDefinition* seventh = FindPreset(info, "minor-seventh");
    ASSERT_NE(seventh, nullptr);
    EXPECT_EQ(seventh->name, "Minor 7th");
    // The preset stores the step count itself, not an index into the labels: 8 here goes with the
    // eight values listed below.
    EXPECT_EQ(PresetValue(*seventh, "numSteps"), 8.0);
    // The pattern climbs to 12 at step4 and comes back through 10, 7 and 3, so the last step leads
    // down to the 0 at step0 when the pattern repeats. 0, 3, 7, 10 is a minor seventh chord in
    // semitones.
    const double steps[] = {0, 3, 7, 10, 12, 10, 7, 3};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(PresetValue(*seventh, "step" + std::to_string(i)), steps[i]) << i;
}

// As with the arpeggiator, the size follows from the omissions: 14 parameters less outputGain and
// gate leave 12.
TEST(SpatialSynthCatalog, SynthPresetsLeaveOutputAndGateAlone) {
    const EffectTypeInfo info = Synth();
    for (const auto& preset : info.presets) {
        EXPECT_EQ(preset.parameters.count("outputGain"), 0u) << preset.id;
        EXPECT_EQ(preset.parameters.count("gate"), 0u) << preset.id;
        EXPECT_EQ(preset.parameters.size(), 12u) << preset.id;
    }
}

TEST(SpatialSynthCatalog, ArpAndSynthPresetsHoldTheirValuesOverTheDefaults) {
    struct Case {
        const char* alias;
        const char* preset;
        const char* key;
        double value;
    };
    // Rows for both types share one table, and the alias in the first column selects the entry.
    // Zeros and negative values are included, such as stepRate 0 and step0 at -12, so a maker that
    // dropped a zero or a sign would be noticed.
    const Case cases[] = {
        {"arp_auto", "major-arp", "step1", 4},
        {"arp_auto", "major-arp", "mix", 0.8},
        {"arp_auto", "minor-up-down", "direction", 2},
        {"arp_auto", "minor-up-down", "step1", 3},
        {"arp_auto", "minor-up-down", "step2", 7},
        {"arp_auto", "power-fifths", "numSteps", 3},
        {"arp_auto", "power-fifths", "mix", 0.9},
        {"arp_auto", "octave-bounce", "step0", -12},
        {"arp_auto", "fifths-ladder", "step1", -5},
        {"arp_auto", "octave-swells", "stepRate", 0},
        {"arp_auto", "octave-swells", "attack", 0.3},
        {"synth_saw", "classic-saw", "release", 100},
        {"synth_saw", "synth-bass", "octaveShift", -1},
        {"synth_saw", "synth-bass", "voice2WaveShape", 0},
        {"synth_saw", "synth-bass", "pulseWidth", 0.5},
        {"synth_saw", "square-lead", "voice2WaveShape", 2},
        {"synth_saw", "sine-flute", "voice2Semitones", -12},
        {"synth_saw", "saw-pad", "release", 900},
        {"synth_saw", "sub-octave-blend", "mix", 0.5},
    };
    // Both entries are fetched once before the loop. A row with an alias missing from this map
    // makes at() throw, which fails the test.
    const std::map<std::string, EffectTypeInfo> infos{{"arp_auto", Arp()}, {"synth_saw", Synth()}};
    for (const Case& c : cases) {
        const EffectPresetDefinition* preset = FindPreset(infos.at(c.alias), c.preset);
        ASSERT_NE(preset, nullptr) << c.preset;
        EXPECT_EQ(PresetValue(*preset, c.key), c.value) << c.alias << "/" << c.preset << "." << c.key;
    }
}

}  // namespace
}  // namespace raredazo
