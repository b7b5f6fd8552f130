/*
 * Pins down the catalogue entries of two equalizers by comparing what the registry hands back with
 * literal tables. The fixture registers both types once. The tests built on it then fetch an
 * EffectTypeInfo by alias and check its parameters first, then the presets that give values to
 * those parameters. The last test skips the registry and calls the graphic preset maker directly
 * with made-up bands, so its ordering rules are checked apart from the built-in layouts. Order is
 * part of the contract throughout: keys, labels and presets are compared by position.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/effects/catalog/EqualizerCatalog.h"
#include "engine/effects/dynamics/EqualizerParams.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "tests/effects/catalog/CatalogEntryChecks.h"

namespace raredazo {
namespace {

using catalog_test::EntryExpectation;
using catalog_test::FindParam;
using catalog_test::FindPreset;
using catalog_test::ParamKeys;

class EqualizerCatalog : public catalog_test::RegisteredCatalog {
protected:
    // GoogleTest runs this once before the first test of the suite, so each fixture test finds
    // both aliases even when it is filtered to run alone.
    static void SetUpTestSuite() {
        RegisterParametricEQEffect();
        RegisterGraphicEQEffect();
    }
};

TEST_F(EqualizerCatalog, EntriesMatchTheTypeTable) {
    // The two numbers in a row are the parameter and preset counts. The graphic 42 is 2 general
    // keys plus 10 bands of 4 keys each. The last field is the id of the default preset, so
    // renaming a preset or adding a band means editing this table too.
    const EntryExpectation rows[] = {
        {&RegisterParametricEQEffect, "eq_parametric", "4b4025ca-64cd-4180-be79-81873b618dba", "Parametric EQ", "eq",
         false, 12, 8, "flat"},
        {&RegisterGraphicEQEffect, "eq_graphic", "ef8240ba-c973-4e09-ab65-4faf56a8ecbf", "Graphic Equalizer", "eq",
         false, 42, 6, "general-5"},
    };
    for (const EntryExpectation& row : rows) {
        // The helper's failures point at lines shared by both rows, so the trace adds the alias to
        // tell which row failed.
        SCOPED_TRACE(row.alias);
        const EffectTypeInfo info = catalog_test::ExpectRegisteredAsDescribed(row);
        EXPECT_EQ(info.aliases.size(), 1u);
    }
}

TEST_F(EqualizerCatalog, ParametricParameters) {
    const EffectTypeInfo info = Info("eq_parametric");
    // A vector comparison makes the order count as well as the names: four bands from low to high,
    // each as gain, frequency, Q.
    EXPECT_EQ(ParamKeys(info),
              (std::vector<std::string>{"lowGain", "lowFreq", "lowQ", "lowMidGain", "lowMidFreq", "lowMidQ",
                                        "highMidGain", "highMidFreq", "highMidQ", "highGain", "highFreq", "highQ"}));
    catalog_test::ExpectRegisteredFromRows(info, parametric_eq::kParams);
}

// Every parametric preset holds all twelve keys: its listed values, and the
// defaults everywhere else.
TEST_F(EqualizerCatalog, ParametricPresetsFillEveryKey) {
    const EffectTypeInfo info = Info("eq_parametric");
    // A vector of pairs keeps the presets in catalogue order, which a map would lose. The inner
    // maps name just the values to look for explicitly; the empty one for flat means all twelve
    // keys must equal their defaults.
    const std::vector<std::pair<std::string, std::map<std::string, double>>> expected = {
        {"flat", {}},
        {"mud-cut", {{"lowMidGain", -4}, {"lowMidFreq", 300}, {"lowMidQ", 1.2}}},
        {"fizz-tamer",
         {{"highMidGain", -4}, {"highMidFreq", 6000}, {"highMidQ", 2}, {"highGain", -5}, {"highFreq", 9000}}},
        {"mid-hump",
         {{"lowGain", -3},
          {"lowFreq", 120},
          {"lowMidGain", 5},
          {"lowMidFreq", 720},
          {"lowMidQ", 0.8},
          {"highGain", -2},
          {"highFreq", 6000}}},
        {"scoop",
         {{"lowGain", 2},
          {"lowMidGain", -5},
          {"lowMidFreq", 500},
          {"lowMidQ", 0.7},
          {"highGain", 2},
          {"highFreq", 4000}}},
        {"presence-lift", {{"highMidGain", 3}, {"highMidFreq", 3000}, {"highGain", 2}, {"highFreq", 8000}}},
        {"tight-low-end",
         {{"lowGain", -6}, {"lowFreq", 150}, {"lowMidGain", 1.5}, {"lowMidFreq", 900}, {"lowMidQ", 0.8}}},
        {"glassy-clean",
         {{"lowMidGain", -2},
          {"lowMidFreq", 250},
          {"highMidGain", 2},
          {"highMidFreq", 2500},
          {"highMidQ", 0.8},
          {"highGain", 4},
          {"highFreq", 6000}}},
    };
    // This must stop the test on a mismatch, because the loop below indexes info.presets with the
    // size of the expected list.
    ASSERT_EQ(info.presets.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const EffectPresetDefinition& preset = info.presets[i];
        SCOPED_TRACE(preset.id);
        EXPECT_EQ(preset.id, expected[i].first);
        EXPECT_EQ(preset.parameterOrder, ParamKeys(info));
        // Twelve entries here, plus a successful lookup of each of the twelve parameter keys
        // below, leave no room for an unknown extra key.
        ASSERT_EQ(preset.parameters.size(), 12u);
        for (const ParameterDef& def : info.parameters) {
            const auto listed = expected[i].second.find(def.key);
            // For mud-cut, lowMidGain is listed and must be -4, while lowGain is not listed and
            // must equal the default in its own parameter row. Changing a default therefore
            // changes what the presets are expected to hold.
            const double want = listed == expected[i].second.end() ? def.defaultValue : listed->second;
            EXPECT_EQ(preset.parameters.at(def.key), want) << def.key;
        }
    }
    EXPECT_EQ(FindPreset(info, "mud-cut")->name, "Mud Cut");
    EXPECT_EQ(FindPreset(info, "glassy-clean")->name, "Glassy Clean");
}

TEST_F(EqualizerCatalog, GraphicParametersRunBandAfterBand) {
    const EffectTypeInfo info = Info("eq_graphic");
    // Builds preset, bandCount, band1Enabled, band1Gain, band1Freq, band1Q, band2Enabled and so on
    // up to band10Q, 42 keys in all. The assertion after it also covers the direct use of
    // parameters[0].
    std::vector<std::string> keys{"preset", "bandCount"};
    for (int band = 1; band <= 10; ++band) {
        for (const char* suffix : {"Enabled", "Gain", "Freq", "Q"}) {
            keys.push_back("band" + std::to_string(band) + suffix);
        }
    }
    ASSERT_EQ(ParamKeys(info), keys);

    const ParameterDef& profile = info.parameters[0];
    EXPECT_EQ(profile.name, "Profile");
    EXPECT_EQ(profile.group, "Profile");
    // Values run from 0 to 5 in whole steps, one for each of the six presets, so the value doubles
    // as an index into the labels.
    EXPECT_EQ(profile.max, 5);
    EXPECT_EQ(profile.step, 1);
    EXPECT_FALSE(profile.advanced);
    ASSERT_EQ(profile.labels.size(), 6u);
    // Label i has to be the name of preset i. GraphicLayouts checks the other half, that preset i
    // stores i under "preset"; together they make the profile shown match the preset applied.
    // Reordering the presets means reordering the labels.
    for (std::size_t i = 0; i < info.presets.size(); ++i) {
        EXPECT_EQ(profile.labels[i], info.presets[i].name);
    }
    // The middle dot is U+00B7 in UTF-8, one blank either side.
    EXPECT_EQ(profile.labels[0], "Bass \xC2\xB7 5 Band");
    // The blank after \xB7 also ends the hex escape. A digit placed directly behind it would be
    // read as part of the escape.
    EXPECT_EQ(profile.labels[5], "General Purpose \xC2\xB7 10 Band");

    const ParameterDef* bands = FindParam(info, "bandCount");
    // The default of 5 agrees with general-5, the default preset, which also stores a band count
    // of 5.
    EXPECT_EQ(bands->defaultValue, 5);
    EXPECT_EQ(bands->min, 5);
    EXPECT_EQ(bands->max, 10);
    EXPECT_TRUE(bands->advanced);

    struct Case {
        const char* key;
        const char* name;
        double defaultValue, min, max, step;
        const char* unit;
        const char* group;
    };
    // Samples from the first, middle and last bands. The default frequencies double from band to
    // band: 31.25 for band 1, six doublings to 2000 for band 7, nine to 16000 for band 10.
    const Case cases[] = {
        {"band1Enabled", "Enabled", 0, 0, 1, 1, "toggle", "Band 1"},
        {"band1Freq", "Frequency", 31.25, 20, 20000, 1, "Hz", "Band 1"},
        {"band4Gain", "Gain", 0, -18, 18, 0.1, "dB", "Band 4"},
        {"band7Freq", "Frequency", 2000, 20, 20000, 1, "Hz", "Band 7"},
        {"band10Freq", "Frequency", 16000, 20, 20000, 1, "Hz", "Band 10"},
        {"band10Q", "Q", 1, 0.2, 8, 0.01, "amount", "Band 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const ParameterDef* def = FindParam(info, c.key);
        // Ends the test on a missing key, since the checks below dereference the pointer.
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->name, c.name);
        EXPECT_EQ(def->defaultValue, c.defaultValue);
        EXPECT_EQ(def->min, c.min);
        EXPECT_EQ(def->max, c.max);
        EXPECT_EQ(def->step, c.step);
        EXPECT_EQ(def->unit, c.unit);
        EXPECT_EQ(def->group, c.group);
        EXPECT_TRUE(def->advanced);
    }
    for (int band = 1; band <= 10; ++band) {
        // Keys count bands from 1 and the table from 0, so band7Freq is compared with entry 6.
        EXPECT_EQ(FindParam(info, "band" + std::to_string(band) + "Freq")->defaultValue,
                  graphic_eq::kDefaultFrequencies[band - 1]);
    }
}

TEST_F(EqualizerCatalog, GraphicLayouts) {
    const EffectTypeInfo info = Info("eq_graphic");
    struct Layout {
        const char* id;
        int bandCount;
        double firstFreq, fifthFreq, firstQ;
    };
    const Layout layouts[] = {
        {"bass-5", 5, 55, 3500, 0.8},     {"bass-10", 10, 45, 150, 2},
        {"guitar-5", 5, 80, 10000, 1},    {"guitar-10", 10, 70, 400, 1},
        {"general-5", 5, 60, 10000, 0.9}, {"general-10", 10, 31.25, 500, 1.4142135623730951},
    };
    ASSERT_EQ(info.presets.size(), std::size(layouts));
    for (std::size_t i = 0; i < info.presets.size(); ++i) {
        const EffectPresetDefinition& preset = info.presets[i];
        const Layout& layout = layouts[i];
        SCOPED_TRACE(layout.id);
        EXPECT_EQ(preset.id, layout.id);
        EXPECT_EQ(preset.parameters.size(), 42u);
        // The preset stores its own position in the list, so general-5 at index 4 holds 4.
        // Inserting a preset before it would shift that number.
        EXPECT_EQ(preset.parameters.at("preset"), static_cast<double>(i));
        EXPECT_EQ(preset.parameters.at("bandCount"), layout.bandCount);
        EXPECT_EQ(preset.parameters.at("band1Freq"), layout.firstFreq);
        EXPECT_EQ(preset.parameters.at("band5Freq"), layout.fifthFreq);
        EXPECT_EQ(preset.parameters.at("band1Q"), layout.firstQ);
        for (int band = 1; band <= 10; ++band) {
            const std::string n = std::to_string(band);
            // Bands past the count stay in the preset but are switched off: with a count of 5,
            // bands 6 to 10 store 0. This is why even the five-band layouts hold 42 values.
            EXPECT_EQ(preset.parameters.at("band" + n + "Enabled"), band <= layout.bandCount ? 1 : 0) << band;
            EXPECT_EQ(preset.parameters.at("band" + n + "Gain"), 0) << band;
        }
    }
    // A new node starts from general-5: profile 4, bands 1-5 on at these frequencies.
    const EffectPresetDefinition* start = FindPreset(info, "general-5");
    ASSERT_NE(start, nullptr);
    EXPECT_TRUE(start->isDefault);
    EXPECT_EQ(start->parameters.at("preset"), 4);
    // The layout table covers bands 1 and 5 alone; this fills in the three between them for the
    // default preset.
    const double frequencies[] = {60, 250, 1000, 4000, 10000};
    for (int band = 1; band <= 5; ++band) {
        EXPECT_EQ(start->parameters.at("band" + std::to_string(band) + "Freq"), frequencies[band - 1]);
    }
    const EffectPresetDefinition* general10 = FindPreset(info, "general-10");
    for (int band = 1; band <= 10; ++band) {
        EXPECT_EQ(general10->parameters.at("band" + std::to_string(band) + "Q"), 1.4142135623730951);
    }
}

TEST(GraphicEQPresetMaker, OrdersFrequenciesFirstThenByteOrder) {
    GraphicEQBandValues frequencies{};
    GraphicEQBandValues qs{};
    GraphicEQBandValues gains{};
    // Each band gets its own value in each array, so a shifted index shows up. Band 3 is i = 2
    // with Q 2.5, and band 10 is i = 9 with gain 6.
    for (int i = 0; i < 10; ++i) {
        frequencies[i] = 100.0 * (i + 1);
        qs[i] = 0.5 + i;
        gains[i] = -3.0 + i;
    }
    // The three arrays share one type, so the compiler cannot catch a swap of Q and gain. The
    // checks below can: swapped, band3Q would read -1 instead of 2.5 and band10Gain 9.5 instead of
    // 6.
    const EffectPresetDefinition preset = MakeGraphicEQFactoryPreset("custom", "Custom", 2, 7, frequencies, qs, gains);
    EXPECT_EQ(preset.id, "custom");
    EXPECT_EQ(preset.name, "Custom");
    EXPECT_TRUE(preset.factory);
    EXPECT_FALSE(preset.isDefault);
    EXPECT_EQ(preset.parameters.at("preset"), 2);
    EXPECT_EQ(preset.parameters.at("bandCount"), 7);
    EXPECT_EQ(preset.parameters.at("band7Enabled"), 1);
    EXPECT_EQ(preset.parameters.at("band8Enabled"), 0);
    EXPECT_EQ(preset.parameters.at("band3Q"), 2.5);
    EXPECT_EQ(preset.parameters.at("band10Gain"), 6);

    std::vector<std::string> order;
    for (int band = 1; band <= 10; ++band) order.push_back("band" + std::to_string(band) + "Freq");
    // The other 32 keys follow in byte order, not band order. The character 0 sorts before E, so
    // band10Enabled precedes band1Enabled, and C sorts after the digits, so bandCount follows
    // band9Q. This differs from the parameter order of the type itself, which starts with preset
    // and bandCount.
    const std::vector<std::string> rest = {
        "band10Enabled", "band10Gain",   "band10Q",      "band1Enabled", "band1Gain",    "band1Q",       "band2Enabled",
        "band2Gain",     "band2Q",       "band3Enabled", "band3Gain",    "band3Q",       "band4Enabled", "band4Gain",
        "band4Q",        "band5Enabled", "band5Gain",    "band5Q",       "band6Enabled", "band6Gain",    "band6Q",
        "band7Enabled",  "band7Gain",    "band7Q",       "band8Enabled", "band8Gain",    "band8Q",       "band9Enabled",
        "band9Gain",     "band9Q",       "bandCount",    "preset"};
    order.insert(order.end(), rest.begin(), rest.end());
    EXPECT_EQ(preset.parameterOrder, order);
}

}  // namespace
}  // namespace raredazo
