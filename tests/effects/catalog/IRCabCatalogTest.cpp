/*
 * Checks the ir_cab entry from both sides: the description in the registry and an effect created
 * from it. Each test gets the description through IrCab, which registers the type first, so
 * neither depends on the other having run. The second test fixes the order of the keys and then
 * reads rows by position, so its indices hold only as long as that order does.
 */
#include "engine/effects/catalog/IRCabCatalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "tests/effects/catalog/CatalogEntryChecks.h"

namespace raredazo {
namespace {

// An unknown alias gives an empty description instead of an exception, and the comparisons in the
// tests then fail.
EffectTypeInfo IrCab() {
    RegisterIRCabEffect();
    return EffectRegistry::Instance().GetTypeInfo("ir_cab").value_or(EffectTypeInfo{});
}

TEST(IRCabCatalog, ExposesSlotsAAndB) {
    const EffectTypeInfo info = IrCab();
    catalog_test::ExpectConsistent(info);
    EXPECT_EQ(info.id, ir_cab::kTypeId);
    EXPECT_TRUE(info.requiresResource);
    EXPECT_EQ(info.resourceType, "ir");
    EXPECT_TRUE(info.resourceFilterHint.empty());
    EXPECT_TRUE(info.presets.empty());

    ExposedResource a;
    a.resourceId = "irA";
    a.displayName = "IR A";
    a.resourceType = "ir";
    a.resourceIndex = 0;
    // Copying keeps resourceType the same for both slots; just the id, the name and the index
    // differ. The comparison below also fixes the order, A before B, and rules out a third slot.
    ExposedResource b = a;
    b.resourceId = "irB";
    b.displayName = "IR B";
    b.resourceIndex = 1;
    EXPECT_EQ(info.exposedResources, (std::vector<ExposedResource>{a, b}));

    auto effect = EffectRegistry::Instance().Create("ir_cab");
    ASSERT_NE(effect, nullptr);
    // The instance reports cab_ir although it was created as ir_cab. The two strings are not
    // interchangeable.
    EXPECT_EQ(effect->GetType(), "cab_ir");
    EXPECT_EQ(effect->GetCategory(), "cab");
}

TEST(IRCabCatalog, ParameterOrderAndTheRowsEasyToGetWrong) {
    const EffectTypeInfo info = IrCab();
    // The slots are not mirrored: A lists gain, pan, polarity, while B lists polarity first.
    EXPECT_EQ(catalog_test::ParamKeys(info),
              (std::vector<std::string>{
                  "mix",           "irBlend",       "outputGain",    "lowCutHz",      "highCutHz", "air",
                  "speakerDrive",  "airMode",       "micEmulation",  "lrSplit",       "slotAGain", "slotAPan",
                  "slotAPolarity", "micRadialA",    "micProximityA", "slotBPolarity", "slotBGain", "slotBPan",
                  "micRadialB",    "micProximityB", "slotBOffset",   "lowLatency",    "quality"}));

    for (const ParameterDef& p : info.parameters) {
        // Comparing with the expected taper for each key catches both a missing Log on the two cut
        // frequencies and a stray one elsewhere.
        const bool log = p.key == "lowCutHz" || p.key == "highCutHz";
        EXPECT_EQ(p.taper, log ? ParamTaper::Log : ParamTaper::None) << p.key;
        EXPECT_TRUE(p.legacyKeys.empty()) << p.key;
    }
    // Index 7 is airMode in the key list above. A maximum of 2 in steps of 1 gives the values 0, 1
    // and 2, one for each label.
    const ParameterDef& airMode = info.parameters[7];
    EXPECT_EQ(airMode.max, 2.0);
    EXPECT_EQ(airMode.step, 1.0);
    EXPECT_EQ(airMode.labels, (std::vector<std::string>{"Shelf", "Presence", "Both"}));
    const ParameterDef& quality = info.parameters[22];
    // Used as an index into the labels below, the default of 1 means Standard.
    EXPECT_EQ(quality.defaultValue, 1.0);
    EXPECT_EQ(quality.labels, (std::vector<std::string>{"Economy", "Standard", "High", "Full"}));
    EXPECT_EQ(info.parameters[1].unit, "blend");
    // Row 9 is lrSplit, which sits under IR A although its key names no slot.
    EXPECT_EQ(info.parameters[9].group, "IR A");
    const ParameterDef& offset = info.parameters[20];
    EXPECT_EQ(offset.min, -10.0);
    EXPECT_EQ(offset.max, 10.0);
    EXPECT_EQ(offset.group, "Alignment");
}

}  // namespace
}  // namespace raredazo
