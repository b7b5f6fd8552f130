/*
 * Checks the noise gate, the two compressors and the limiter as the catalogue describes them. A
 * local helper registers all of them on each lookup, so the tests can run alone or in any order.
 * The gate is treated apart because it carries legacy keys, which the shared consistency check
 * forbids. The other tests cover which keys the presets leave out, some preset values, and the
 * stereo link parameter shared by the gate and the compressors.
 */
#include "engine/effects/catalog/DynamicsCatalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "tests/effects/catalog/CatalogEntryChecks.h"

namespace raredazo {
namespace {

// Relies on registration being repeatable, as the three calls run again for each lookup. The
// result is a copy; an unknown alias records a failure and yields an empty description.
EffectTypeInfo Info(const char* alias) {
    RegisterNoiseGateEffect();
    RegisterCompressorEffects();
    RegisterLimiterEffect();
    return catalog_test::Registered(alias);
}

TEST(DynamicsCatalog, GateCarriesLegacyKeysAndItsAliasCreatesTheGate) {
    const EffectTypeInfo gate = Info("gate_noise");
    EXPECT_EQ(gate.id, dynamics_ids::kNoiseGate);
    ASSERT_EQ(gate.parameters.size(), 9u);
    // One entry per parameter, by position: the first four each accept one legacy key and the
    // other five accept none.
    const std::vector<std::vector<std::string>> legacy = {
        {"thresholdDb"}, {"attackMs"}, {"holdMs"}, {"releaseMs"}, {}, {}, {}, {}, {}};
    for (std::size_t i = 0; i < gate.parameters.size(); ++i) {
        EXPECT_EQ(gate.parameters[i].legacyKeys, legacy[i]) << gate.parameters[i].key;
    }
    // Compares the whole definition with the one the compressors use, so a change to any compared
    // field of the shared parameter has to reach the gate too.
    EXPECT_EQ(gate.parameters[6], compressor_detail::StereoLinkParameter());
    EXPECT_EQ(gate.parameters[8].key, "swell");
    EXPECT_EQ(gate.parameters[8].taper, ParamTaper::Log);
    EXPECT_EQ(gate.parameters[8].group, "Swell");
    // Zeros written by the table stay zeros (not the struct's default maximum of 1).
    EXPECT_EQ(gate.parameters[0].max, 0.0);
    EXPECT_EQ(gate.parameters[5].max, 0.0);

    auto effect = EffectRegistry::Instance().Create("gate_noise");
    ASSERT_NE(effect, nullptr);
    // The effect was created through "gate_noise" but reports "dynamics_gate", so code that
    // compares types must not expect the alias it passed in.
    EXPECT_EQ(effect->GetType(), "dynamics_gate");
    EXPECT_EQ(effect->GetCategory(), "dynamics");
}

TEST(DynamicsCatalog, PresetsLeaveOutExcludedKeysAndOnlyTheFirstIsDefault) {
    struct Case {
        const char* alias;
        std::size_t presets;
        std::vector<std::string> excluded;
    };
    // The excluded keys are those a preset must not store, so selecting one leaves them out. For
    // the gate, 9 parameters less 2 give 7 stored keys; for the VCA compressor, 9 less 1 give 8.
    // The limiter has no presets, so only its count is checked.
    const Case cases[] = {
        {"dynamics_gate", 8, {"threshold", "stereoLink"}},
        {"compressor_vca", 7, {"stereoLink"}},
        {"compressor_opto", 7, {"stereoLink"}},
        {"limiter_brickwall", 0, {}},
    };
    for (const Case& c : cases) {
        const EffectTypeInfo info = Info(c.alias);
        ASSERT_EQ(info.presets.size(), c.presets) << c.alias;
        std::vector<std::string> order;
        for (const ParameterDef& p : info.parameters) {
            // Keeps the order of the parameter list, which the presets have to follow as well.
            if (std::find(c.excluded.begin(), c.excluded.end(), p.key) == c.excluded.end()) order.push_back(p.key);
        }
        for (std::size_t i = 0; i < info.presets.size(); ++i) {
            const EffectPresetDefinition& preset = info.presets[i];
            EXPECT_EQ(preset.parameterOrder, order) << preset.id;
            EXPECT_EQ(preset.parameters.size(), order.size()) << preset.id;
            EXPECT_EQ(preset.isDefault, i == 0) << preset.id;
        }
    }
}

TEST(DynamicsCatalog, PresetValuesInheritDefaults) {
    const EffectTypeInfo vca = Info("compressor_vca");
    // Positions matter here: at(2) is the third preset, and its id is checked before its values
    // are. A missing key makes at() throw, so each lookup also shows that the preset stores the
    // value.
    const EffectPresetDefinition& funk = vca.presets.at(2);
    EXPECT_EQ(funk.id, "funk-clean");
    EXPECT_EQ(funk.parameters.at("knee"), 6.0);
    EXPECT_EQ(funk.parameters.at("mix"), 1.0);
    EXPECT_EQ(funk.parameters.at("softClip"), 0.0);
    EXPECT_EQ(funk.parameters.at("makeup"), 5.5);

    const EffectTypeInfo gate = Info("dynamics_gate");
    for (const EffectPresetDefinition& preset : gate.presets) {
        // Mode 1 belongs to the two swell presets alone; the remaining gate presets must have 0.
        const bool swell = preset.id == "volume-swell" || preset.id == "slow-swell";
        EXPECT_EQ(preset.parameters.at("mode"), swell ? 1.0 : 0.0) << preset.id;
    }
    EXPECT_EQ(gate.presets.at(7).parameters.at("swell"), 1100.0);

    const EffectTypeInfo opto = Info("compressor_opto");
    EXPECT_EQ(opto.presets.at(5).parameters.at("mix"), 0.5);
}

TEST(DynamicsCatalog, CompressorsEndWithStereoLinkAndOptoHasNoKnee) {
    const EffectTypeInfo vca = Info("compressor_vca");
    const EffectTypeInfo opto = Info("compressor_opto");
    const EffectTypeInfo limiter = Info("limiter_brickwall");
    ASSERT_EQ(vca.parameters.size(), 9u);
    ASSERT_EQ(opto.parameters.size(), 8u);
    ASSERT_EQ(limiter.parameters.size(), 3u);
    // The gate alone carries legacy keys, so it is checked on its own above.
    catalog_test::ExpectConsistent(vca);
    catalog_test::ExpectConsistent(opto);
    catalog_test::ExpectConsistent(limiter);
    EXPECT_EQ(vca.parameters.back(), compressor_detail::StereoLinkParameter());
    EXPECT_EQ(opto.parameters.back(), compressor_detail::StereoLinkParameter());
    // The lookup by alias and key gives an empty optional when the type lacks the parameter. The
    // same lookup succeeding for the VCA compressor shows that the key itself is spelled right.
    EXPECT_FALSE(EffectRegistry::Instance().FindParameter("compressor_opto", "knee").has_value());
    EXPECT_TRUE(EffectRegistry::Instance().FindParameter("compressor_vca", "knee").has_value());

    const ParameterDef link = compressor_detail::StereoLinkParameter();
    EXPECT_EQ(link.labels, (std::vector<std::string>{"Independent", "Linked"}));
    EXPECT_TRUE(link.advanced);
    EXPECT_EQ(link.step, 1.0);
    EXPECT_EQ(link.unit, "");

    // The gate is left out of this loop since its last parameter has the group "Swell" and a
    // logarithmic taper. Pointers avoid copying the descriptions.
    for (const EffectTypeInfo* info : {&vca, &opto, &limiter}) {
        for (const ParameterDef& p : info->parameters) {
            EXPECT_EQ(p.group, p.key == "softClip" ? "Output" : "") << info->id << "." << p.key;
            EXPECT_EQ(p.taper, ParamTaper::None);
        }
    }
    EXPECT_EQ(limiter.parameters[0].defaultValue, -0.1);
    EXPECT_EQ(limiter.parameters[0].max, 0.0);
}

}  // namespace
}  // namespace raredazo
