/*
 * Checks the drive pedals and the built-in amplifier as the catalogue describes them. Each test
 * registers the types it needs and works on the returned copy, so no test depends on another
 * having run. The pedals are held to their key order, labels and lack of presets, the amplifier to
 * its presets and some details of its table. Several checks reach parameters and presets by index,
 * so they rely on the orders pinned by the tests that list the keys and preset ids.
 */
#include "engine/effects/catalog/DriveAmpCatalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "tests/effects/catalog/CatalogEntryChecks.h"

namespace raredazo {
namespace {

using catalog_test::ParamKeys;

TEST(DriveAmpCatalog, PedalsListTheirKeysInOrderAndHaveNoPresets) {
    struct Case {
        void (*registration)();
        const char* alias;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {RegisterOverdriveEffect, "overdrive", {"model", "drive", "tone", "bass", "clipping", "level", "mix"}},
        {RegisterDistortionEffect,
         "distortion",
         {"model", "drive", "tone", "tight", "clipping", "low", "mid", "midFreq", "high", "level", "mix"}},
        {RegisterFuzzEffect, "fuzz", {"model", "drive", "tone", "bias", "bass", "level", "mix"}},
    };
    // ExpectConsistent() covers the rules shared by the catalogue, such as unique keys and
    // defaults inside their ranges; the lines after it hold what is particular to the pedals.
    for (const Case& c : cases) {
        const EffectTypeInfo info = catalog_test::RegisterAndFetch(c.registration, c.alias);
        EXPECT_EQ(ParamKeys(info), c.keys) << c.alias;
        catalog_test::ExpectConsistent(info);
        EXPECT_TRUE(info.presets.empty()) << c.alias;
        EXPECT_FALSE(info.requiresResource) << c.alias;
        EXPECT_FALSE(info.tempoSync) << c.alias;
        for (const ParameterDef& p : info.parameters) {
            EXPECT_TRUE(p.legacyKeys.empty()) << c.alias << "." << p.key;
            // The alias is a C string, so it is turned into a std::string to compare text and not
            // addresses. The distortion's midFreq is the one pedal parameter with a logarithmic
            // taper.
            const bool isMidFreq = std::string(c.alias) == "distortion" && p.key == "midFreq";
            EXPECT_EQ(p.taper, isMidFreq ? ParamTaper::Log : ParamTaper::None) << c.alias << "." << p.key;
        }
    }
}

TEST(DriveAmpCatalog, EnumRowsCarryTheirLabels) {
    const EffectTypeInfo overdrive = catalog_test::RegisterAndFetch(RegisterOverdriveEffect, "overdrive");
    const EffectTypeInfo distortion = catalog_test::RegisterAndFetch(RegisterDistortionEffect, "distortion");
    const EffectTypeInfo fuzz = catalog_test::RegisterAndFetch(RegisterFuzzEffect, "fuzz");

    // Index 0 is model and index 4 is clipping in both the overdrive and the distortion, as their
    // key lists above show. The clipping labels are shared, so a change to one pedal's list alone
    // fails.
    EXPECT_EQ(overdrive.parameters[0].labels, (std::vector<std::string>{"TS-808", "Centaur", "Bluesbreaker", "Timmy",
                                                                        "Fulldrive", "LPB-1", "Rangemaster"}));
    const std::vector<std::string> clip = {"Stock", "Silicon", "Asymmetric", "LED", "Germanium", "MOSFET", "Open"};
    EXPECT_EQ(overdrive.parameters[4].labels, clip);
    EXPECT_EQ(distortion.parameters[4].labels, clip);
    EXPECT_EQ(distortion.parameters[0].labels, (std::vector<std::string>{"RAT", "DS-1", "Distortion+", "Metal Zone"}));
    // The displayed name differs from the key here: index 1 is the key "drive", shown as "Fuzz".
    EXPECT_EQ(fuzz.parameters[1].name, "Fuzz");
    // Maximum and label count belong together: the shared rule wants (max - min) / step + 1
    // labels, which is 5 for a range of 0 to 4 in steps of 1.
    EXPECT_EQ(fuzz.parameters[0].max, 4.0);
    EXPECT_EQ(fuzz.parameters[0].labels.size(), 5u);
}

TEST(DriveAmpCatalog, AmplifierPresetsHoldAllNineteenKeysAndOnlyCleanChannelIsDefault) {
    const EffectTypeInfo amp = catalog_test::RegisterAndFetch(RegisterBuiltinAmpEffect, "amp_builtin");
    catalog_test::ExpectConsistent(amp);
    ASSERT_EQ(amp.parameters.size(), 19u);
    // Ends the test on a wrong count, because the loop below indexes the eight ids by preset
    // position.
    ASSERT_EQ(amp.presets.size(), 8u);

    const std::vector<std::string> ids = {"clean-channel",       "edge-of-breakup", "classic-crunch",
                                          "tight-modern-rhythm", "tight-djent",     "scooped-thrash",
                                          "vintage-high-gain",   "singing-lead"};
    const std::vector<std::string> keys = ParamKeys(amp);
    for (std::size_t i = 0; i < amp.presets.size(); ++i) {
        const EffectPresetDefinition& preset = amp.presets[i];
        EXPECT_EQ(preset.id, ids[i]);
        EXPECT_TRUE(preset.factory);
        EXPECT_EQ(preset.isDefault, i == 0) << preset.id;
        // An amplifier preset stores a value for each of the 19 parameters, in list order, so
        // choosing one leaves no setting over from the preset before it.
        EXPECT_EQ(preset.parameters.size(), 19u) << preset.id;
        EXPECT_EQ(preset.parameterOrder, keys) << preset.id;
    }

    // Clean Channel is the parameter defaults, exactly.
    for (const ParameterDef& p : amp.parameters) {
        EXPECT_EQ(amp.presets[0].parameters.at(p.key), p.defaultValue) << p.key;
    }
}

TEST(DriveAmpCatalog, AmplifierPresetValuesSpotChecks) {
    const EffectTypeInfo amp = catalog_test::RegisterAndFetch(RegisterBuiltinAmpEffect, "amp_builtin");
    ASSERT_EQ(amp.presets.size(), 8u);
    struct Case {
        std::size_t preset;
        const char* key;
        double value;
    };
    // The first number is the preset's position in the id list of the previous test: 1 is
    // edge-of-breakup, 4 is tight-djent and 7 is singing-lead. Inserting a preset shifts these
    // cases.
    const Case cases[] = {
        {1, "bright", 1.0}, {1, "output", -0.5},      {2, "stageGain", 3.0},  {2, "stageCount", 3.0},
        {3, "voice", 1.0},  {3, "contour", 0.5},      {4, "character", 1.0},  {4, "powerDrive", 0.0},
        {5, "middle", 0.3}, {5, "contour", 0.75},     {6, "bias", 0.25},      {6, "damping", 0.6},
        {7, "sag", 0.7},    {7, "preEmphasis", 0.25}, {7, "stageCount", 4.0}, {7, "contour", 0.05},
    };
    for (const Case& c : cases) {
        // at() throws for a key the preset lacks, so a renamed parameter shows up as an exception
        // and not as a wrong value.
        EXPECT_EQ(amp.presets[c.preset].parameters.at(c.key), c.value) << amp.presets[c.preset].id << "." << c.key;
    }
}

TEST(DriveAmpCatalog, AmplifierTableDetails) {
    const EffectTypeInfo amp = catalog_test::RegisterAndFetch(RegisterBuiltinAmpEffect, "amp_builtin");
    EXPECT_EQ(amp.name, "Heavy American");
    EXPECT_EQ(amp.category, "amp");
    const ParameterDef& voice = amp.parameters[0];
    // The voice is a toggle with step 0, and the shared check on steps dividing the range runs
    // only for steps above 0.
    EXPECT_EQ(voice.unit, "toggle");
    EXPECT_EQ(voice.step, 0.0);
    const ParameterDef& stages = amp.parameters[5];
    // The key is compared first, so a row that moved is reported as such and not only as odd
    // values. The count moves in whole steps yet has no labels, which the shared rules allow
    // unless the unit is "enum".
    EXPECT_EQ(stages.key, "stageCount");
    EXPECT_EQ(stages.step, 1.0);
    EXPECT_TRUE(stages.labels.empty());
    const ParameterDef& bias = amp.parameters[15];
    EXPECT_EQ(bias.key, "bias");
    EXPECT_EQ(bias.min, -1.0);
    EXPECT_TRUE(bias.advanced);
}

}  // namespace
}  // namespace raredazo
