/*
 * Holds six modulation effects to their catalogue data, from ids and counts down to single preset
 * values. One table, kEntries, drives the work: the parameterized test checks each row as a whole,
 * and Fetch looks up a row by alias to register and read that type for the detailed tests. Those
 * compare keys, labels, presets and shared row tables with literals. The tremolo step masks and
 * the chorus preset maker are tested directly, without going through a registered type.
 */
#include "engine/effects/catalog/ModulationCatalog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "engine/effects/catalog/CatalogRegistrations.h"
#include "tests/effects/catalog/CatalogEntryChecks.h"

namespace raredazo {
namespace {

using catalog_test::EntryExpectation;
using catalog_test::FindParam;
using catalog_test::FindPreset;
using catalog_test::PresetValue;
using catalog_test::RegisterAndFetch;

// Phaser has no presets, hence the 0 and the empty default id. The flag is true in the five rows
// whose parameters include syncMode and syncDivision and false for rotary, which has neither. A
// new parameter or preset changes the counts here as well as the lists further down.
const EntryExpectation kEntries[] = {
    {RegisterChorusEffect, "chorus", "decdd132-029a-46a5-a362-edcde007a450", "Chorus", "modulation", true, 7, 7,
     "studio-chorus"},
    {RegisterFlangerEffect, "flanger", "1a3f3793-7e80-4e3d-ab7b-3ce3ce032fe7", "Flanger", "modulation", true, 7, 7,
     "classic-flanger"},
    {RegisterPhaserEffect, "phaser", "3aa9dc81-31c2-40d5-9b1b-b0b9d1295e9b", "Phaser", "modulation", true, 6, 0, ""},
    {RegisterTremoloEffect, "tremolo", "c9debb02-d7e7-43e3-8330-b387be46dcf4", "Tremolo", "modulation", true, 9, 10,
     "classic-tremolo"},
    {RegisterRotaryEffect, "rotary", "b1d69469-4d71-47df-8404-d25bdc29a577", "Rotary", "modulation", false, 10, 7,
     "cabinet-122"},
    {RegisterVibeEffect, "vibe", "fa81f9aa-5bd6-4726-baff-bb3df65a77da", "Vibe", "modulation", true, 7, 7,
     "classic-vibe"},
};

class ModulationCatalogEntry : public ::testing::TestWithParam<EntryExpectation> {};

TEST_P(ModulationCatalogEntry, IsRegisteredAsDescribedAndConsistent) {
    const EntryExpectation& e = GetParam();
    const EffectTypeInfo info = catalog_test::ExpectRegisteredAsDescribed(e);
    // Whole-vector equality means the alias in the row must be the only one.
    EXPECT_EQ(info.aliases, std::vector<std::string>{e.alias});
    catalog_test::ExpectPresetOrderFollowsParameters(info);
}

// Creates one test per table row, so a new row is covered by the checks above without further
// code.
INSTANTIATE_TEST_SUITE_P(AllTypes, ModulationCatalogEntry, ::testing::ValuesIn(kEntries));

// Registers the type on each call, so tests need no shared setup and can run in any order. The
// alias is wrapped in std::string because comparing two char pointers would compare addresses. An
// alias outside the table records a failure and returns an empty description.
EffectTypeInfo Fetch(const char* alias) {
    for (const auto& e : kEntries)
        if (std::string(e.alias) == alias) return RegisterAndFetch(e.registerFn, alias);
    ADD_FAILURE() << alias;
    return {};
}

TEST(ModulationCatalog, ParameterKeysAreInDisplayOrder) {
    // The outer map only pairs an alias with its list; display order lives in the vectors, where a
    // swap of two keys fails the comparison.
    const std::map<std::string, std::vector<std::string>> expected{
        {"chorus", {"rate", "syncMode", "syncDivision", "depth", "delay", "feedback", "mix"}},
        {"flanger", {"rate", "syncMode", "syncDivision", "depth", "delay", "feedback", "mix"}},
        {"phaser", {"rate", "syncMode", "syncDivision", "depth", "feedback", "mix"}},
        {"tremolo", {"mode", "rate", "syncMode", "syncDivision", "depth", "shape", "mix", "pattern", "crossover"}},
        {"rotary", {"speed", "slowRate", "fastRate", "ramp", "drive", "balance", "spread", "depth", "level", "mix"}},
        {"vibe", {"mode", "rate", "syncMode", "syncDivision", "intensity", "throb", "level"}},
    };
    for (const auto& [alias, keys] : expected) EXPECT_EQ(catalog_test::ParamKeys(Fetch(alias.c_str())), keys) << alias;
}

TEST(ModulationCatalog, OnlyTremoloCrossoverAndVibeThrobAreAdvanced) {
    for (const auto& e : kEntries) {
        for (const auto& p : RegisterAndFetch(e.registerFn, e.alias).parameters) {
            const std::string name = std::string(e.alias) + "." + p.key;
            // Comparing two booleans tests both directions: a named parameter must have the
            // property, and the others must not. The lists differ on purpose of the data:
            // crossover is in both, throb is advanced without a Log taper, and the vibe rate is
            // Log without being advanced.
            EXPECT_EQ(p.advanced, name == "tremolo.crossover" || name == "vibe.throb") << name;
            EXPECT_EQ(p.taper == ParamTaper::Log, name == "tremolo.crossover" || name == "vibe.rate") << name;
        }
    }
}

TEST(ModulationCatalog, EnumeratedParametersCarryTheirLabels) {
    using Labels = std::vector<std::string>;
    // A label's position is the value it stands for. Pattern 1 is Gallop and 6 is Half Time, the
    // numbers that gallop-slicer and half-time-chop store in the value table below.
    EXPECT_EQ(FindParam(Fetch("tremolo"), "mode")->labels, (Labels{"Classic", "Harmonic", "Pan", "Slicer"}));
    EXPECT_EQ(FindParam(Fetch("tremolo"), "pattern")->labels,
              (Labels{"Pulse", "Gallop", "Reverse Gallop", "Offbeat", "Tresillo", "Syncopated", "Half Time", "Build"}));
    EXPECT_EQ(FindParam(Fetch("rotary"), "speed")->labels, (Labels{"Slow", "Fast", "Brake"}));
    EXPECT_EQ(FindParam(Fetch("vibe"), "mode")->labels, (Labels{"Chorus", "Vibrato"}));
    // The label functions and the registered rows must agree, and each pattern needs exactly one
    // label. Adding a pattern therefore touches both the mask table and the names.
    EXPECT_EQ(tremolo::ModeLabels(), FindParam(Fetch("tremolo"), "mode")->labels);
    EXPECT_EQ(tremolo::PatternLabels(), FindParam(Fetch("tremolo"), "pattern")->labels);
    EXPECT_EQ(tremolo::PatternLabels().size(), tremolo::kPatterns.size());
}

TEST(ModulationCatalog, DefaultPresetsHoldExactlyTheDefaults) {
    // Phaser is absent because it has no preset to compare.
    const std::map<std::string, std::string> defaults{{"chorus", "studio-chorus"},
                                                      {"flanger", "classic-flanger"},
                                                      {"tremolo", "classic-tremolo"},
                                                      {"rotary", "cabinet-122"},
                                                      {"vibe", "classic-vibe"}};
    for (const auto& [alias, presetId] : defaults) {
        const EffectTypeInfo info = Fetch(alias.c_str());
        const EffectPresetDefinition* preset = FindPreset(info, presetId);
        ASSERT_NE(preset, nullptr) << presetId;
        std::map<std::string, double> expected;
        // Default presets leave syncDivision out, so it is left out of the expected map too.
        // Chorus has seven parameters, yet studio-chorus must hold exactly six values. Map
        // equality also fails on a surplus key.
        for (const auto& p : info.parameters)
            if (alias == "rotary" || p.key != "syncDivision") expected[p.key] = p.defaultValue;
        EXPECT_EQ(preset->parameters, expected) << presetId;
    }
}

// Only the tempo presets store a division; the others leave the node's own.
TEST(ModulationCatalog, SyncDivisionIsStoredOnlyByTempoPresets) {
    const std::map<std::string, double> tempoPresets{{"flanger/tempo-sweep", 0},     {"tremolo/tempo-pan", 1},
                                                     {"tremolo/gallop-slicer", 10},  {"tremolo/half-time-chop", 10},
                                                     {"tremolo/tresillo-pulse", 10}, {"vibe/tempo-vibe", 4}};
    // Chorus is in the list although it has no tempo preset, which proves that none of its presets
    // stores a division. Rotary has no such parameter and phaser no presets.
    for (const char* alias : {"chorus", "flanger", "tremolo", "vibe"}) {
        for (const auto& preset : Fetch(alias).presets) {
            // The alias is needed in the name because preset ids repeat between effects: vibrato
            // exists for chorus and vibe, slow-throb for tremolo and vibe.
            const std::string name = std::string(alias) + "/" + preset.id;
            const auto it = tempoPresets.find(name);
            if (it == tempoPresets.end()) {
                // Counts the key instead of reading a value, because 0 is a valid division:
                // flanger/tempo-sweep stores it. Absent and zero must stay distinct.
                EXPECT_EQ(preset.parameters.count("syncDivision"), 0u) << name;
            } else {
                EXPECT_EQ(PresetValue(preset, "syncDivision"), it->second) << name;
                // A stored division goes together with syncMode 1 in each tempo preset.
                EXPECT_EQ(PresetValue(preset, "syncMode"), 1.0) << name;
            }
        }
    }
}

TEST(ModulationCatalog, PresetsHoldTheirValuesOverTheDefaults) {
    struct Case {
        const char* alias;
        const char* preset;
        const char* key;
        double value;
    };
    // A sample of values, not the full presets. Some rows check a setting that an effect switches
    // off or leaves at zero, such as syncMode for ce2 or speed for chorale, where the key must
    // still be present.
    const Case cases[] = {
        {"chorus", "ce2", "delay", 7},
        {"chorus", "ce2", "syncMode", 0},
        {"chorus", "lush-chorus", "mix", 0.45},
        {"chorus", "vibrato", "rate", 5.5},
        {"flanger", "mxr-117", "feedback", 0.75},
        {"flanger", "tempo-sweep", "depth", 4},
        {"tremolo", "deep-harmonic", "crossover", 900},
        {"tremolo", "surf", "crossover", 650},
        {"tremolo", "gallop-slicer", "pattern", 1},
        {"tremolo", "half-time-chop", "pattern", 6},
        {"tremolo", "tresillo-pulse", "shape", 0.4},
        {"tremolo", "auto-pan", "mix", 1},
        {"rotary", "chorale", "speed", 0},
        {"rotary", "chorale", "slowRate", 0.7},
        {"rotary", "chorale", "fastRate", 6.7},
        {"rotary", "chorale", "mix", 1},
        {"rotary", "guitar-rotor", "spread", 0.5},
        {"rotary", "bright-horn", "level", 3},
        {"vibe", "seasick", "mode", 1},
        {"vibe", "fast-chorus", "level", 3},
        {"vibe", "tempo-vibe", "intensity", 0.75},
    };
    for (const Case& c : cases) {
        const EffectTypeInfo info = Fetch(c.alias);
        const EffectPresetDefinition* preset = FindPreset(info, c.preset);
        // A missing preset ends the whole test here, since the next line dereferences the pointer;
        // later cases are then not reached.
        ASSERT_NE(preset, nullptr) << c.preset;
        EXPECT_EQ(PresetValue(*preset, c.key), c.value) << c.alias << "/" << c.preset << "." << c.key;
    }
}

TEST(ModulationCatalog, RotaryPresetsHoldAllTenKeys) {
    // Rotary has no division to leave out, so its presets carry one value for each of its ten
    // parameters.
    for (const auto& preset : Fetch("rotary").presets) EXPECT_EQ(preset.parameters.size(), 10u) << preset.id;
}

TEST(ModulationCatalog, PresetListsKeepTheirOrder) {
    // Reduces each description to its preset ids, so one comparison covers count, names and order.
    // The first id in each list is also the default preset named in kEntries.
    auto ids = [](const EffectTypeInfo& info) {
        std::vector<std::string> out;
        for (const auto& p : info.presets) out.push_back(p.id);
        return out;
    };
    using Ids = std::vector<std::string>;
    EXPECT_EQ(ids(Fetch("chorus")),
              (Ids{"studio-chorus", "ce2", "small-clone", "lush-chorus", "double-track", "vibrato", "warble"}));
    EXPECT_EQ(ids(Fetch("flanger")), (Ids{"classic-flanger", "mxr-117", "bf2", "electric-mistress", "metallic-comb",
                                          "fast-swirl", "tempo-sweep"}));
    EXPECT_EQ(ids(Fetch("tremolo")),
              (Ids{"classic-tremolo", "slow-throb", "surf", "brown-harmonic", "deep-harmonic", "auto-pan", "tempo-pan",
                   "gallop-slicer", "half-time-chop", "tresillo-pulse"}));
    EXPECT_EQ(ids(Fetch("rotary")), (Ids{"cabinet-122", "chorale", "tremolo-rotor", "bright-horn", "dirty-cabinet",
                                         "slow-ramp", "guitar-rotor"}));
    EXPECT_EQ(ids(Fetch("vibe")),
              (Ids{"classic-vibe", "slow-throb", "fast-chorus", "vibrato", "seasick", "subtle-shimmer", "tempo-vibe"}));
}

TEST(ModulationCatalog, SlicerPatternsPlayTheirSteps) {
    // Row i lists the steps, counted from 0 to 15, on which pattern i sounds. The rows follow the
    // order of the pattern labels, so row 1 is Gallop and row 3 Offbeat.
    const std::vector<std::vector<int>> fullSteps{
        {0, 2, 4, 6, 8, 10, 12, 14},
        {0, 2, 3, 4, 6, 7, 8, 10, 11, 12, 14, 15},
        {0, 1, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15},
        {1, 3, 5, 7, 9, 11, 13, 15},
        {0, 3, 6, 8, 11, 14},
        {0, 2, 3, 5, 6, 8, 9, 11, 13, 14},
        {0, 1, 4, 5, 8, 9, 12, 13},
        {0, 4, 8, 10, 12, 13, 14, 15},
    };
    // Both tables are indexed by the same counter below, so unequal sizes must stop the test.
    ASSERT_EQ(tremolo::kPatterns.size(), fullSteps.size());
    for (std::size_t i = 0; i < fullSteps.size(); ++i) {
        std::vector<int> steps;
        // Step 0 is the highest of the 16 bits and step 15 the lowest. Row 0, with the even steps
        // on, needs bits 15, 13 and so on down to 1, which is 0xAAAA; row 3 with the odd steps is
        // 0x5555. Reading from the low end would play each pattern backwards.
        for (int k = 0; k < 16; ++k)
            if (tremolo::kPatterns[i] & (1u << (15 - k))) steps.push_back(k);
        EXPECT_EQ(steps, fullSteps[i]) << tremolo::PatternLabels()[i];
    }
}

TEST(ModulationCatalog, SharedTablesDescribeTheCatalogueRows) {
    // Ties each registered type to the kParams table of its own namespace, so the two cannot drift
    // apart unnoticed.
    catalog_test::ExpectRegisteredFromRows(Fetch("chorus"), chorus::kParams);
    catalog_test::ExpectRegisteredFromRows(Fetch("flanger"), flanger::kParams);
    catalog_test::ExpectRegisteredFromRows(Fetch("phaser"), phaser::kParams);
    catalog_test::ExpectRegisteredFromRows(Fetch("tremolo"), tremolo::kParams);
    catalog_test::ExpectRegisteredFromRows(Fetch("rotary"), rotary::kParams);
    catalog_test::ExpectRegisteredFromRows(Fetch("vibe"), vibe::kParams);
}

TEST(ModulationCatalog, PresetMakersBuildAgainstTheGivenList) {
    // The makers take whatever list they are given: against a list without
    // "rate", the chorus presets keep "rate" but drop it from their order.
    ParameterDef mix;
    mix.key = "mix";
    mix.defaultValue = 0.25;
    // A list of one parameter is enough to show where each value comes from: the list or the
    // preset itself.
    const auto presets = modulation_presets::Chorus({mix});
    ASSERT_EQ(presets.size(), 7u);
    EXPECT_TRUE(presets[0].isDefault);
    // The first preset adds nothing of its own, so it holds just the default from the given list.
    EXPECT_EQ(presets[0].parameters, (std::map<std::string, double>{{"mix", 0.25}}));
    // Preset 1 is ce2. Its own rate of 0.8 survives although the list has no such key, while the
    // order below names only what the list contains.
    EXPECT_EQ(PresetValue(presets[1], "rate"), 0.8);
    EXPECT_EQ(presets[1].parameterOrder, std::vector<std::string>{"mix"});
}

}  // namespace
}  // namespace raredazo
