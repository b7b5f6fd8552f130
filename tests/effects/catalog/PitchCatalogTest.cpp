/*
 * Checks the catalogue entries of the five pitch types against values written out here: ids,
 * names, preset counts, parameter order and the presets of pitch_shift. The suite registers the
 * types in the shared EffectRegistry before its first test, and each test then fetches entries by
 * alias through Info. The tests lean on one another's facts: the preset table is read by position,
 * so it means something only while the parameter order holds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/effects/catalog/PitchCatalog.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/pitch/PitchParams.h"
#include "tests/effects/catalog/CatalogEntryChecks.h"

namespace raredazo {
namespace {

using catalog_test::EntryExpectation;
using catalog_test::ParamKeys;

class PitchCatalog : public catalog_test::RegisteredCatalog {
protected:
    // GoogleTest runs this once before the first test of the suite, so a single test picked by a
    // filter still finds its entries registered. A pitch type added to the tests below needs its
    // registration call here too.
    static void SetUpTestSuite() {
        RegisterPitchShiftEffect();
        RegisterTransposeEffect();
        RegisterStftTransposeEffect();
        RegisterHybridTransposeEffect();
        RegisterOctaveEffect();
    }
};

TEST_F(PitchCatalog, EntriesMatchTheTypeTable) {
    const EntryExpectation rows[] = {
        {&RegisterPitchShiftEffect, "pitch_shift", "0c15f065-8335-4932-9d2f-366d436ec30a", "Pitch Shift", "pitch",
         false, 6, 7, "full-range"},
        {&RegisterTransposeEffect, "transpose", "9b89cc46-e05b-4f06-981e-1d74d1f628cf", "Transpose", "pitch", false, 3,
         0, ""},
        {&RegisterStftTransposeEffect, "transpose_stft", "66b3a43a-72eb-4c7a-9c47-50e9ab24b718", "Transpose (STFT)",
         "pitch", false, 6, 0, ""},
        {&RegisterHybridTransposeEffect, "transpose_hybrid", "1e14d6b1-16b3-49fe-9a43-60dbd7f8cc0f",
         "Transpose (Hybrid)", "pitch", false, 5, 0, ""},
        {&RegisterOctaveEffect, "octave", "2e4d5380-5a79-412f-bfc0-bf84ef74d561", "Octave", "pitch", false, 4, 0, ""},
    };
    for (const EntryExpectation& row : rows) {
        SCOPED_TRACE(row.alias);
        const EffectTypeInfo info = catalog_test::ExpectRegisteredAsDescribed(row);
        // The readable name is the one alias of these types, so an extra alias added to any of
        // them fails here.
        EXPECT_EQ(info.aliases.size(), 1u);
        for (const ParameterDef& def : Info(row.alias).parameters) {
            EXPECT_EQ(def.group, "") << def.key;
            EXPECT_EQ(def.taper, ParamTaper::None) << def.key;
            // Only transpose_hybrid may flag parameters as advanced. Of its five keys, semitones
            // and mix must stay basic, while transientAssist, transientHoldMs and brightness must
            // be flagged; in the other four types the left side is false for each key.
            EXPECT_EQ(def.advanced,
                      std::string(row.alias) == "transpose_hybrid" && def.key != "semitones" && def.key != "mix")
                << def.key;
        }
    }
}

TEST_F(PitchCatalog, ParameterOrder) {
    using Keys = std::vector<std::string>;
    EXPECT_EQ(ParamKeys(Info("pitch_shift")),
              (Keys{"semitones", "mix", "engine", "stepMode", "minSemitones", "maxSemitones"}));
    EXPECT_EQ(ParamKeys(Info("transpose")), (Keys{"semitones", "mix", "engine"}));
    EXPECT_EQ(ParamKeys(Info("transpose_stft")),
              (Keys{"semitones", "mix", "mode", "quefrencyMs", "timbre", "normalize"}));
    EXPECT_EQ(ParamKeys(Info("transpose_hybrid")),
              (Keys{"semitones", "mix", "transientAssist", "transientHoldMs", "brightness"}));
    EXPECT_EQ(ParamKeys(Info("octave")), (Keys{"octaveUp", "octaveDown", "tone", "mix"}));
}

TEST_F(PitchCatalog, EntriesAreTheirRows) {
    catalog_test::ExpectRegisteredFromRows(Info("pitch_shift"), pitch_shift::kParams);
    catalog_test::ExpectRegisteredFromRows(Info("transpose"), transpose::kParams);
    catalog_test::ExpectRegisteredFromRows(Info("transpose_stft"), stft_transpose::kParams);
    catalog_test::ExpectRegisteredFromRows(Info("transpose_hybrid"), hybrid_transpose::kParams);
    catalog_test::ExpectRegisteredFromRows(Info("octave"), octave::kParams);
}

TEST_F(PitchCatalog, PitchShiftPresets) {
    const EffectTypeInfo info = Info("pitch_shift");
    // Values in parameter order: semitones, mix, engine, stepMode, minSemitones, maxSemitones.
    const std::vector<std::pair<std::string, std::vector<double>>> expected = {
        {"full-range", {0, 1, 0, 1, -12, 12}},       {"octave-down", {-12, 1, 1, 1, -12, 0}},
        {"octave-up-blend", {12, 0.4, 0, 1, 0, 12}}, {"fifth-harmony", {7, 0.5, 1, 1, 0, 12}},
        {"whammy-up", {0, 1, 1, 0, 0, 12}},          {"dive-bomb", {0, 1, 1, 0, -12, 0}},
        {"step-whammy", {0, 1, 1, 1, 0, 12}},
    };
    const std::vector<std::string> names = {"Full Range", "Octave Down", "Octave Up Blend", "Fifth Harmony",
                                            "Whammy Up",  "Dive Bomb",   "Step Whammy"};
    // Fatal on a mismatch, because the loop uses p to index info.presets as well as expected and
    // names. The two local lists run in parallel, so a new preset needs an entry in both at the
    // same position.
    ASSERT_EQ(info.presets.size(), expected.size());
    for (std::size_t p = 0; p < expected.size(); ++p) {
        const EffectPresetDefinition& preset = info.presets[p];
        SCOPED_TRACE(preset.id);
        EXPECT_EQ(preset.id, expected[p].first);
        EXPECT_EQ(preset.name, names[p]);
        EXPECT_EQ(preset.isDefault, p == 0);
        EXPECT_EQ(preset.parameterOrder, ParamKeys(info));
        ASSERT_EQ(preset.parameters.size(), 6u);
        for (std::size_t i = 0; i < info.parameters.size(); ++i) {
            // Pairs value i with the key of parameter i. For octave-up-blend, i = 1 is mix and
            // must equal 0.4 exactly.
            EXPECT_EQ(preset.parameters.at(info.parameters[i].key), expected[p].second[i]) << info.parameters[i].key;
        }
    }
}

}  // namespace
}  // namespace raredazo
