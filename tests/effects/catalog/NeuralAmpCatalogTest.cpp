/*
 * Checks three neural amp types: how names resolve, which resource each needs, and how their
 * parameters relate. The fixture registers all three before each test, and Info turns a name into
 * its description. The last test compares two parameter lists row by row, so a change to one of
 * them has to be matched in the other.
 */
#include "engine/effects/catalog/NeuralAmpCatalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "tests/effects/catalog/CatalogEntryChecks.h"

namespace raredazo {
namespace {

class NeuralAmpCatalog : public ::testing::Test {
protected:
    // Runs before each test, not once per suite, so the same types are registered repeatedly
    // within one process.
    void SetUp() override {
        RegisterOptimizedNAMAmpEffect();
        RegisterOptimizedNAMFXEffect();
        RegisterMultiModelNAMAmpEffect();
    }
    // An unknown name gives an empty description, which then fails the comparisons.
    static EffectTypeInfo Info(const std::string& name) {
        return EffectRegistry::Instance().GetTypeInfo(name).value_or(EffectTypeInfo{});
    }
};

TEST_F(NeuralAmpCatalog, OldNamesResolveToTheAmplifier) {
    // Different names must lead to one id, and creating an effect through any of them must give
    // the same type, so data that stores an older name still finds the amplifier.
    for (const char* name : {"amp_nam_optimized", "amp_nam", neural_ids::kAmpOldId}) {
        EXPECT_EQ(EffectRegistry::Instance().Resolve(name), neural_ids::kAmp) << name;
        auto effect = EffectRegistry::Instance().Create(name);
        ASSERT_NE(effect, nullptr);
        EXPECT_EQ(effect->GetType(), "amp_nam_optimized");
        EXPECT_EQ(effect->GetCategory(), "amp");
    }
}

TEST_F(NeuralAmpCatalog, ResourceNeedsPerType) {
    struct Case {
        const char* alias;
        std::vector<std::string> hints;
        std::size_t parameters;
    };
    // The blend type has no filter hint but still requires a nam resource. The effect type is
    // filtered to pedals, yet its category is amp like the others.
    const Case cases[] = {
        {"amp_nam_optimized", {"amp", "full-rig"}, 8},
        {"fx_nam", {"pedal"}, 8},
        {"amp_nam_blend", {}, 5},
    };
    for (const Case& c : cases) {
        const EffectTypeInfo info = Info(c.alias);
        catalog_test::ExpectConsistent(info);
        EXPECT_TRUE(info.requiresResource) << c.alias;
        EXPECT_EQ(info.resourceType, "nam") << c.alias;
        EXPECT_EQ(info.resourceFilterHint, c.hints) << c.alias;
        EXPECT_EQ(info.category, "amp") << c.alias;
        EXPECT_EQ(info.parameters.size(), c.parameters) << c.alias;
        EXPECT_TRUE(info.presets.empty()) << c.alias;
        EXPECT_TRUE(info.exposedResources.empty()) << c.alias;
        for (const ParameterDef& p : info.parameters) {
            // Checked wherever the keys occur; a type without them passes.
            if (p.key == "useCalibration" || p.key == "mix") {
                EXPECT_EQ(p.defaultValue, 1.0) << c.alias;
            }
        }
    }
}

TEST_F(NeuralAmpCatalog, EffectModelDiffersFromAmplifierOnlyInToneAdvancedFlags) {
    const EffectTypeInfo amp = Info("amp_nam_optimized");
    const EffectTypeInfo fx = Info("fx_nam");
    // The loop indexes both lists with one counter, so their lengths must match first.
    ASSERT_EQ(amp.parameters.size(), fx.parameters.size());
    for (std::size_t i = 0; i < amp.parameters.size(); ++i) {
        // A copy, because the flag is overwritten below.
        ParameterDef a = amp.parameters[i];
        const ParameterDef& f = fx.parameters[i];
        const bool tone = a.key == "bass" || a.key == "mid" || a.key == "treble" || a.key == "presence";
        if (tone) {
            EXPECT_FALSE(a.advanced) << a.key;
            EXPECT_TRUE(f.advanced) << a.key;
        }
        // Taking over the flag removes it from the comparison, so equality then judges the
        // remaining fields of the row.
        a.advanced = f.advanced;
        EXPECT_EQ(a, f) << a.key;
    }
    const EffectTypeInfo blend = Info("amp_nam_blend");
    EXPECT_EQ(blend.parameters[0].key, "blend");
    // Rows 2 and 3 mark the boundary where the Advanced group begins.
    EXPECT_EQ(blend.parameters[2].group, "");
    EXPECT_EQ(blend.parameters[3].group, "Advanced");
}

}  // namespace
}  // namespace raredazo
