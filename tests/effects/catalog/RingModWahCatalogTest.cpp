/*
 * Checks the catalog data behind the ring modulator and the wah: ids, aliases, parameter keys and
 * their order, and the factory presets. Tests fetch a registered entry through RingMod() or Wah()
 * and compare it with literal values or with the source tables, kParams and kFactoryVoicings. Two
 * shared vectors fix the order of the keys inside a preset, and the ring one also serves to build
 * the expected parameter list. Apart from creating wah effects by name, nothing here runs an
 * effect.
 */
#include "engine/effects/catalog/RingModWahCatalog.h"

#include <gtest/gtest.h>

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

// Shared by the catalog row and the alias test, so both check the same string. Resolve and Create
// must accept it as a name too, although it is not one of the listed aliases.
constexpr const char* kWahId = "8ae7a185-8075-466f-a83b-72f8dfa50af0";

// Each row becomes one run of the parameterized test below. The two numbers are the parameter and
// preset counts: the ring modulator's 15 are its 14 preset keys plus syncDivision, and the wah's
// 18 and 34 appear again in the tests further down. A new parameter or preset needs its row
// changed as well as the key lists.
const EntryExpectation kRingModWahEntries[] = {
    {RegisterRingModEffect, "ring_mod", "c13068c1-9c50-4c7c-be9e-eef808990651", "Ring Modulator", "modulation", true,
     15, 9, "classic-ring"},
    {RegisterWahEffect, "wah", kWahId, "Wah", "modulation", false, 18, 34, "cry-baby-gcb95"},
};

class RingModWahCatalogEntry : public ::testing::TestWithParam<EntryExpectation> {};

TEST_P(RingModWahCatalogEntry, IsRegisteredAsDescribedAndConsistent) {
    catalog_test::ExpectRegisteredAsDescribed(GetParam());
}

// Without an instantiation the test above has no rows to run on, and googletest reports the suite
// as uninstantiated. ValuesIn reads the whole array, so a further row needs no change here.
INSTANTIATE_TEST_SUITE_P(AllTypes, RingModWahCatalogEntry, ::testing::ValuesIn(kRingModWahEntries));

// Tests fetch the entry through this helper instead of sharing one, so each can run alone or in
// any order under a filter.
EffectTypeInfo RingMod() {
    return RegisterAndFetch(RegisterRingModEffect, "ring_mod");
}
EffectTypeInfo Wah() {
    return RegisterAndFetch(RegisterWahEffect, "wah");
}

// These are the 14 keys a ring preset stores. ParametersFollowTheTables builds the full parameter
// list from the same vector, so a change of order here alters both expectations.
const std::vector<std::string> kRingPresetOrder{"frequency", "waveform", "mode",    "interval", "fine",
                                                "glide",     "lfoDepth", "lfoRate", "lfoShape", "syncMode",
                                                "tone",      "spread",   "level",   "mix"};

// Twelve of the wah's 18 parameters. Presets hold no value for control, position, autoEngage,
// sensitivity, attack or release.
const std::vector<std::string> kWahPresetOrder{"heelFreq", "toeFreq", "taper",      "q",     "toeQScale", "toeGain",
                                               "lowEnd",   "treble",  "saturation", "level", "response",  "mix"};

TEST(RingModWahCatalog, OldWahNamesResolveToTheWah) {
    RegisterWahEffect();
    auto& registry = EffectRegistry::Instance();
    // Every name, old or current, has to end at the same id and the same type string, so GetType
    // gives "wah" even for an effect created as "auto_wah".
    for (const char* name : {"wah", "auto_wah", "b06c6d84-01b3-4d0a-ad98-40eecb64438e", kWahId}) {
        EXPECT_EQ(registry.Resolve(name), kWahId) << name;
        auto effect = registry.Create(name);
        ASSERT_NE(effect, nullptr);
        EXPECT_EQ(effect->GetType(), "wah") << name;
    }
    // The vector comparison covers order as well as content, and it shows that the current id is
    // not repeated among the aliases.
    EXPECT_EQ(Wah().aliases, (std::vector<std::string>{"wah", "auto_wah", "b06c6d84-01b3-4d0a-ad98-40eecb64438e"}));
}

TEST(RingModWahCatalog, ParametersFollowTheTables) {
    catalog_test::ExpectRegisteredFromRows(RingMod(), ring_mod::kParams);
    catalog_test::ExpectRegisteredFromRows(Wah(), wah::kParams);
    EXPECT_EQ(catalog_test::ParamKeys(Wah()),
              (std::vector<std::string>{"control", "position", "response", "autoEngage", "sensitivity", "attack",
                                        "release", "heelFreq", "toeFreq", "taper", "q", "toeQScale", "toeGain",
                                        "lowEnd", "treble", "saturation", "level", "mix"}));
    std::vector<std::string> ringKeys = kRingPresetOrder;
    // Index 10 is the slot straight after syncMode (index 9) and before tone. Inserting the one
    // key that presets omit turns the 14 preset keys into the 15 parameter keys.
    ringKeys.insert(ringKeys.begin() + 10, "syncDivision");
    EXPECT_EQ(catalog_test::ParamKeys(RingMod()), ringKeys);
}

TEST(RingModWahCatalog, RingPresetsHoldFourteenKeysWithFixedGlideSyncAndLevel) {
    const EffectTypeInfo info = RingMod();
    // This must stop the test on a mismatch, because the loop uses one index for both the presets
    // and the voicing table.
    ASSERT_EQ(info.presets.size(), ring_mod::kFactoryVoicings.size());
    for (std::size_t i = 0; i < info.presets.size(); ++i) {
        const auto& preset = info.presets[i];
        SCOPED_TRACE(preset.id);
        EXPECT_EQ(preset.id, ring_mod::kFactoryVoicings[i].id);
        EXPECT_EQ(preset.parameterOrder, kRingPresetOrder);
        EXPECT_EQ(preset.parameters.size(), 14u);
        EXPECT_EQ(PresetValue(preset, "glide"), 15.0);
        EXPECT_EQ(PresetValue(preset, "syncMode"), 0.0);
        EXPECT_EQ(PresetValue(preset, "level"), 0.0);
        // A ring preset fixes syncMode at 0 and stores no syncDivision at all, so the key must be
        // absent and not merely zero.
        EXPECT_EQ(preset.parameters.count("syncDivision"), 0u);
    }
}

TEST(RingModWahCatalog, RingPresetsTakeTheirVoicingValues) {
    struct Case {
        const char* preset;
        const char* key;
        double value;
    };
    // The comparison below is exact. A value such as 0.8 that passed through a float on its way
    // into the preset would come back as about 0.80000001 and fail, while 1.5 and 0.5 would
    // survive.
    const Case cases[] = {
        {"sub-octave-ring", "mode", 1},     {"sub-octave-ring", "interval", 7},  {"sub-octave-ring", "fine", 2},
        {"robot-voice", "frequency", 30},   {"computer-chatter", "waveform", 2}, {"computer-chatter", "lfoShape", 3},
        {"computer-chatter", "lfoRate", 8}, {"stereo-warble", "spread", 1},      {"sci-fi-sweep", "lfoDepth", 1.5},
        {"octave-shimmer", "interval", 12}, {"octave-shimmer", "mix", 0.5},      {"bell-tones", "tone", 0.8},
    };
    const EffectTypeInfo info = RingMod();
    for (const Case& c : cases) {
        const EffectPresetDefinition* preset = FindPreset(info, c.preset);
        ASSERT_NE(preset, nullptr) << c.preset;
        EXPECT_EQ(PresetValue(*preset, c.key), c.value) << c.preset << "." << c.key;
    }
}

TEST(RingModWahCatalog, RingPresetMakerConvertsIndicesAndMarksOnlyClassicRing) {
    // The initialiser is positional: id, name, then frequency, waveform, mode, interval, fine,
    // lfoDepth, lfoRate, lfoShape, tone, spread and mix. Those 11 numbers and the fixed glide,
    // syncMode and level make up the 14 keys.
    const ring_mod::Voicing voicing{"classic-ring", "Mine", 100, 2, 1, -3, 5, 0.5, 2, 3, 0.4, 0.6, 0.7};
    const EffectPresetDefinition preset = ring_mod::MakePreset(voicing);
    EXPECT_TRUE(preset.isDefault);
    EXPECT_TRUE(preset.factory);
    EXPECT_EQ(preset.name, "Mine");
    // Comparing whole maps also catches a key that should not be there, which single lookups would
    // miss.
    EXPECT_EQ(preset.parameters, (std::map<std::string, double>{{"frequency", 100},
                                                                {"waveform", 2},
                                                                {"mode", 1},
                                                                {"interval", -3},
                                                                {"fine", 5},
                                                                {"glide", 15},
                                                                {"lfoDepth", 0.5},
                                                                {"lfoRate", 2},
                                                                {"lfoShape", 3},
                                                                {"syncMode", 0},
                                                                {"tone", 0.4},
                                                                {"spread", 0.6},
                                                                {"level", 0},
                                                                {"mix", 0.7}}));
    ring_mod::Voicing other = voicing;
    // The id decides the default flag and has to match in full: this one only begins with the
    // default's id.
    other.id = "classic-ring-2";
    EXPECT_FALSE(ring_mod::MakePreset(other).isDefault);
}

TEST(RingModWahCatalog, WahPresetsHoldTheVoicingResponseAndMixOnly) {
    const EffectTypeInfo info = Wah();
    ASSERT_EQ(info.presets.size(), 34u);
    for (std::size_t i = 0; i < info.presets.size(); ++i) {
        const auto& preset = info.presets[i];
        const auto& row = wah::kFactoryVoicings[i];
        SCOPED_TRACE(preset.id);
        EXPECT_EQ(preset.id, row.id);
        EXPECT_EQ(preset.name, row.name);
        // response comes after level here, although it is third in the parameter list.
        EXPECT_EQ(preset.parameterOrder, kWahPresetOrder);
        // Ten voicing values and response come from the row, while mix is 1.0 for every preset.
        // The map ignores order, which is why parameterOrder has its own check above.
        EXPECT_EQ(preset.parameters, (std::map<std::string, double>{{"heelFreq", row.heelFreq},
                                                                    {"toeFreq", row.toeFreq},
                                                                    {"taper", row.taper},
                                                                    {"q", row.q},
                                                                    {"toeQScale", row.toeQScale},
                                                                    {"toeGain", row.toeGain},
                                                                    {"lowEnd", row.lowEnd},
                                                                    {"treble", row.treble},
                                                                    {"saturation", row.saturation},
                                                                    {"level", row.level},
                                                                    {"response", row.response},
                                                                    {"mix", 1.0}}));
    }
}

TEST(RingModWahCatalog, WahResponseTimesFollowTheModels) {
    // Lists the exceptions only. A preset whose id is not found here is expected to respond at 12,
    // so a new voicing with another time needs an entry.
    const std::map<std::string, double> slower{
        {"morley-power-wah", 45},  {"kestrine-bad-horsie", 35}, {"kestrine-bad-horsie-2-contour", 35},
        {"lunmere-power-wah", 35}, {"mordasse-dragon-2", 35},   {"ibanez-weeping-demon", 25}};
    // The loop binds to a data member of the temporary entry, which keeps that temporary alive
    // until the loop ends. If presets became an accessor returning a reference, the entry would
    // have to be stored in a local first, as the other tests do.
    for (const auto& preset : Wah().presets) {
        const auto it = slower.find(preset.id);
        EXPECT_EQ(PresetValue(preset, "response"), it == slower.end() ? 12.0 : it->second) << preset.id;
    }
}

TEST(RingModWahCatalog, DefaultWahVoicingIsTheParameterDefaults) {
    const EffectTypeInfo info = Wah();
    const EffectPresetDefinition* preset = FindPreset(info, "cry-baby-gcb95");
    ASSERT_NE(preset, nullptr);
    EXPECT_EQ(preset->name, "Cry Baby GCB-95");
    // Each key of the default preset must also be a parameter key, since the FindParam result is
    // dereferenced directly. Together with the response test this ties the default of response to
    // 12.
    for (const auto& [key, value] : preset->parameters) EXPECT_EQ(value, FindParam(info, key)->defaultValue) << key;
}

TEST(RingModWahCatalog, WahVoicingNamesKeepTheirPunctuation) {
    const EffectTypeInfo info = Wah();
    // The two escaped bytes are the UTF-8 form of a middle dot. The space after them matters: a
    // hex escape takes in every hex digit that follows, so a C placed directly after \xb7 would
    // become part of it.
    EXPECT_EQ(FindPreset(info, "kestrine-bad-horsie-2-contour")->name, "Kestrine Bad Horsie 2 \xc2\xb7 Contour");
    EXPECT_EQ(FindPreset(info, "vox-harlune-67")->name, "Vox Harlune '67");
    EXPECT_EQ(FindPreset(info, "quorren-qr01")->name, "Quorren Cry Baby From Hell");
    // Pins the end of the list, so a voicing appended after this one fails here as well as in the
    // count.
    EXPECT_EQ(info.presets.back().id, "mission-rewah-pro");
}

}  // namespace
}  // namespace raredazo
