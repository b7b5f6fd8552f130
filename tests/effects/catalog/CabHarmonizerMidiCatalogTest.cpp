/*
 * Checks the catalog entries of three effects: the simple cabinet, the harmonizer and the
 * guitar-to-MIDI converter. Each entry is registered, fetched by its type name and compared with
 * fixed counts, keys, defaults and labels. Many rows and presets are addressed by position, so
 * inserting or reordering one makes these tests fail even if its values are right. For the two
 * effects with presets, the parameter table also supplies the expected key order, less the keys
 * that presets leave out.
 */
#include "engine/effects/catalog/CabHarmonizerMidiCatalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "tests/effects/catalog/CatalogEntryChecks.h"

namespace raredazo {
namespace {

// Returns the keys in table order, skipping those in left. The order matters, because the result
// is compared with the parameterOrder of the presets.
std::vector<std::string> KeysWithout(const std::vector<ParameterDef>& params, std::vector<std::string> left) {
    std::vector<std::string> keys;
    for (const ParameterDef& p : params) {
        if (std::find(left.begin(), left.end(), p.key) == left.end()) keys.push_back(p.key);
    }
    return keys;
}

TEST(SimpleCabCatalog, PresetMakerClampsAndSnapsToTheRow) {
    using simple_cab::Param;
    // Holds one input and the value the preset should store for it under the given key.
    struct Case {
        Param param;
        const char* key;
        double in;
        double stored;
    };
    // With a step of 1 a value becomes floor(v + 0.5): 1.6 gives floor(2.1) = 2, 0.5 gives
    // floor(1.0) = 1 and 2.49 gives floor(2.99) = 2. Values outside the range end at its nearest
    // limit.
    const Case cases[] = {
        {Param::Cabinet, "cabinet", 7.0, 4.0},      // above the maximum
        {Param::Cabinet, "cabinet", -2.0, 0.0},     // below the minimum
        {Param::MicType, "micType", 1.6, 2.0},      // snapped to the step
        {Param::MicType, "micType", 0.5, 1.0},      // halves round up
        {Param::AutoLevel, "autoLevel", 0.4, 0.0},  // toggle with step 1
        {Param::Size, "size", 0.37, 0.37},          // continuous: kept
        {Param::Mic2Type, "mic2Type", 2.49, 2.0},  {Param::MicPosition, "micPosition", 1.5, 1.0},
    };
    for (const Case& c : cases) {
        const EffectPresetDefinition preset = simple_cab::MakeFactoryPreset("p", "P", false, {{c.param, c.in}});
        EXPECT_DOUBLE_EQ(preset.parameters.at(c.key), c.stored) << c.key << " " << c.in;
    }

    // A later pair for the same row wins, and the output level is never stored.
    const EffectPresetDefinition preset = simple_cab::MakeFactoryPreset(
        "p", "P", true, {{Param::Size, 0.2}, {Param::OutputGain, 6.0}, {Param::Size, 0.9}});
    EXPECT_EQ(preset.parameters.at("size"), 0.9);
    EXPECT_EQ(preset.parameters.count("outputGain"), 0u);
    // The third argument, true here, comes back as isDefault.
    EXPECT_TRUE(preset.isDefault);
    EXPECT_TRUE(preset.factory);
}

TEST(SimpleCabCatalog, PresetsHoldEighteenValuesWithoutOutputGain) {
    const EffectTypeInfo cab = catalog_test::RegisterAndFetch(RegisterSimpleCabEffect, "cab_simple");
    catalog_test::ExpectConsistent(cab);
    ASSERT_EQ(cab.parameters.size(), 19u);
    // These sizes are asserted, not just expected, because the code below reads presets by index
    // and would run past the end of a shorter list.
    ASSERT_EQ(cab.presets.size(), 27u);
    EXPECT_EQ(cab.presets.front().id, "closed-4x12");
    EXPECT_EQ(cab.presets.back().id, "svt-8x10-bass");

    // The 19 rows less outputGain leave the 18 keys each preset must hold, in this order.
    const std::vector<std::string> order = KeysWithout(cab.parameters, {"outputGain"});
    for (const EffectPresetDefinition& preset : cab.presets) {
        EXPECT_EQ(preset.parameters.size(), 18u) << preset.id;
        EXPECT_EQ(preset.parameters.count("outputGain"), 0u) << preset.id;
        EXPECT_EQ(preset.parameterOrder, order) << preset.id;
        // Comparing the two conditions makes closed-4x12 the default and also rules out a second
        // one.
        EXPECT_EQ(preset.isDefault, preset.id == "closed-4x12") << preset.id;
        // Every stored value is inside its row's range and on its grid.
        for (const ParameterDef& p : cab.parameters) {
            // The key is absent from the presets, so looking it up with at would throw.
            if (p.key == "outputGain") continue;
            const double v = preset.parameters.at(p.key);
            EXPECT_GE(v, p.min) << preset.id << "." << p.key;
            EXPECT_LE(v, p.max) << preset.id << "." << p.key;
            if (p.step > 0) {
                // Rounding a value that is already on the grid must return it unchanged: with min
                // 0 and step 1, 2 gives 2, but 1.6 would give 2 and fail. A step of 0 marks a
                // continuous row, which has no grid.
                EXPECT_EQ(v, p.min + std::floor((v - p.min) / p.step + 0.5) * p.step);
            }
        }
    }

    // Closed 4x12 is the defaults; one preset spot-checked.
    for (const ParameterDef& p : cab.parameters) {
        if (p.key != "outputGain") {
            EXPECT_EQ(cab.presets[0].parameters.at(p.key), p.defaultValue) << p.key;
        }
    }
    const EffectPresetDefinition& twin = cab.presets[9];
    // The id is checked first, so a moved preset is recognised as such and not mistaken for wrong
    // values.
    EXPECT_EQ(twin.id, "twin-2x12");
    EXPECT_EQ(twin.parameters.at("mic2Blend"), 0.23);
    EXPECT_EQ(twin.parameters.at("mic2Type"), 0.0);
    EXPECT_EQ(twin.parameters.at("brightness"), 1.0);
    EXPECT_EQ(twin.parameters.at("mix"), 1.0);
}

TEST(HarmonizerCatalog, ParametersFollowTheVoiceLayout) {
    const EffectTypeInfo h = catalog_test::RegisterAndFetch(RegisterHarmonizerEffect, "harmonizer");
    catalog_test::ExpectConsistent(h);
    // Six shared rows, four voices of seven rows and four closing rows make 38.
    ASSERT_EQ(h.parameters.size(), 38u);
    EXPECT_EQ(h.category, "pitch");

    struct Voice {
        double on, interval, semitones;
    };
    // Interval counts scale steps and semitones the matching chromatic distance: 2 steps up are a
    // third of 4 semitones, 7 steps an octave of 12. Only the first voice is on by default.
    const Voice voices[] = {{1, 2, 4}, {0, 4, 7}, {0, -7, -12}, {0, 7, 12}};
    const char* suffixes[] = {"On", "Interval", "Semitones", "Level", "Pan", "Detune", "Delay"};
    for (int v = 0; v < 4; ++v) {
        const std::string prefix = "voice" + std::to_string(v + 1);
        for (int r = 0; r < 7; ++r) {
            // Voice v starts at row 6 + 7 * v, and r picks the row inside it: the pan of voice 3
            // (v = 2, r = 4) is row 24.
            const ParameterDef& p = h.parameters[6 + 7 * v + r];
            EXPECT_EQ(p.key, prefix + suffixes[r]);
            EXPECT_EQ(p.group, "Voice " + std::to_string(v + 1));
        }
        EXPECT_EQ(h.parameters[6 + 7 * v].defaultValue, voices[v].on);
        EXPECT_EQ(h.parameters[7 + 7 * v].defaultValue, voices[v].interval);
        EXPECT_EQ(h.parameters[8 + 7 * v].defaultValue, voices[v].semitones);
        EXPECT_EQ(h.parameters[7 + 7 * v].labels.size(), 29u);
        // Row 10 + 7 * v is the pan, which has no unit.
        EXPECT_EQ(h.parameters[10 + 7 * v].unit, "");
    }
    // Label i names min + i * step: the third-up default of voice 1 reads "3rd Up".
    const ParameterDef& interval = h.parameters[7];
    // The difference is used as the index without dividing by the step, which works for a step of
    // 1.
    EXPECT_EQ(interval.labels[static_cast<std::size_t>(interval.defaultValue - interval.min)], "3rd Up");
    EXPECT_EQ(h.parameters[36].key, "highCut");
    EXPECT_EQ(h.parameters[36].taper, ParamTaper::Log);
    EXPECT_EQ(h.parameters[37].key, "humanize");
}

TEST(HarmonizerCatalog, PresetsNeverHoldKeyOrLowestNote) {
    const EffectTypeInfo h = catalog_test::RegisterAndFetch(RegisterHarmonizerEffect, "harmonizer");
    ASSERT_EQ(h.presets.size(), 9u);
    // Leaving out these two keys turns the 38 rows into the 36 values expected of each preset.
    const std::vector<std::string> order = KeysWithout(h.parameters, {"key", "lowestNote"});
    for (const EffectPresetDefinition& preset : h.presets) {
        EXPECT_EQ(preset.parameters.size(), 36u) << preset.id;
        EXPECT_EQ(preset.parameters.count("key"), 0u) << preset.id;
        EXPECT_EQ(preset.parameters.count("lowestNote"), 0u) << preset.id;
        EXPECT_EQ(preset.parameterOrder, order) << preset.id;
        EXPECT_EQ(preset.isDefault, preset.id == "third-up") << preset.id;
    }
    const EffectPresetDefinition& doubled = h.presets[8];
    EXPECT_EQ(doubled.id, "double-tracked");
    EXPECT_EQ(doubled.parameters.at("voice2Pan"), -1.0);
    EXPECT_EQ(doubled.parameters.at("dry"), 0.8);
    // This preset is found by position alone, so a changed order would show up here as a wrong or
    // missing level.
    EXPECT_EQ(h.presets[5].parameters.at("voice4Level"), -12.0);
}

TEST(GuitarToMidiCatalog, EntryHasEightParametersAndNoPresets) {
    const EffectTypeInfo g = catalog_test::RegisterAndFetch(RegisterGuitarToMidiEffect, "guitar_to_midi");
    catalog_test::ExpectConsistent(g);
    ASSERT_EQ(g.parameters.size(), 8u);
    EXPECT_TRUE(g.presets.empty());
    EXPECT_EQ(g.category, "synth");
    const ParameterDef& channel = g.parameters[2];
    EXPECT_EQ(channel.key, "channel");
    EXPECT_EQ(channel.unit, "");
    EXPECT_EQ(channel.step, 1.0);
    // The whole list is compared, order included, because the position of a label decides which
    // value it names.
    EXPECT_EQ(g.parameters[6].labels,
              (std::vector<std::string>{"E2 (standard)", "D2 (drop D)", "B1 (7-string)", "F#1 (8-string)"}));
}

}  // namespace
}  // namespace raredazo
