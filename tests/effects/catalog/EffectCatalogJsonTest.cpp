/*
 * Checks the conversion of effect descriptions to JSON and back. One test sends the whole
 * registered catalogue through message text, others use small hand-made descriptions to pin which
 * members are written and to carry values at the edges of what the format must hold. The last test
 * changes a valid entry in one place at a time and expects the reader to refuse it with a reason.
 */
#include "engine/effects/catalog/EffectCatalogJson.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"

namespace raredazo {
namespace {

using nlohmann::json;
using namespace effect_catalog;

// What the message carries of a description: everything except the
// description text, aliases, tempo flag, legacy keys and default-preset flag.
EffectTypeInfo Carried(EffectTypeInfo info) {
    // The parameter is taken by value, so the caller's description stays whole. The cleared fields
    // get the state a decoded entry has to show, which lets the comparison cover the full structs;
    // a field added to the message must be removed from this list.
    info.description.clear();
    info.aliases.clear();
    info.tempoSync = false;
    for (ParameterDef& p : info.parameters) p.legacyKeys.clear();
    for (EffectPresetDefinition& preset : info.presets) preset.isDefault = false;
    return info;
}

TEST(EffectCatalogJson, WholeCatalogueRoundTripsThroughMessageText) {
    RegisterAllEffects();
    const std::vector<EffectTypeInfo> types = EffectRegistry::Instance().GetAllTypes();
    ASSERT_FALSE(types.empty());

    // Dumping to text and parsing it again brings number formatting and string escaping into the
    // test, which passing the JSON value straight on would miss.
    const std::string text = CatalogMessage(types).dump();
    std::string error;
    const auto back = CatalogFromMessage(json::parse(text), &error);
    ASSERT_TRUE(back.has_value()) << error;
    // Sizes come first because the loop indexes both lists together.
    ASSERT_EQ(back->size(), types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        EXPECT_EQ((*back)[i], Carried(types[i])) << types[i].id;
    }
    // Compact, members in ascending key order.
    EXPECT_EQ(text.rfind("{\"catalog\":[{\"category\":", 0), 0u);
}

TEST(EffectCatalogJson, OptionalMembersAppearOnlyWhenSet) {
    ParameterDef plain;
    plain.key = "k";
    plain.name = "K";
    plain.min = -1;
    plain.max = 2;
    plain.defaultValue = 0.5;
    // Set here although the expected object below has no member for it, which shows that legacy
    // keys are not written.
    plain.legacyKeys = {"old"};
    EXPECT_EQ(ParameterToJson(plain),
              json({{"key", "k"}, {"name", "K"}, {"min", -1.0}, {"max", 2.0}, {"default", 0.5}, {"unit", ""}}));

    ParameterDef full = plain;
    full.group = "G";
    full.advanced = true;
    full.step = 1;
    full.labels = {"a", "b"};
    // The plain parameter shows that no taper member is written for the default; the two other
    // tapers appear as lower-case words.
    full.taper = ParamTaper::Linear;
    const json fullJson = ParameterToJson(full);
    EXPECT_EQ(fullJson.at("taper"), "linear");
    EXPECT_EQ(fullJson.at("advanced"), true);
    EXPECT_EQ(fullJson.at("labels"), json({"a", "b"}));
    full.taper = ParamTaper::Log;
    EXPECT_EQ(ParameterToJson(full).at("taper"), "log");

    EffectTypeInfo bare;
    bare.id = "x";
    const json entry = TypeEntryToJson(bare);
    // These five members are written even when empty or false, the parameters as an empty array.
    // Presets and exposed resources are left out when there are none.
    EXPECT_EQ(entry, json({{"type", "x"},
                           {"name", ""},
                           {"category", ""},
                           {"requiresResource", false},
                           {"parameters", json::array()}}));

    ExposedResource slot;
    slot.resourceId = "module";
    EXPECT_FALSE(ExposedResourceToJson(slot).contains("parameterId"));
    EXPECT_FALSE(ExposedResourceToJson(slot).contains("parameterValue"));
    slot.parameterId = "sel";
    // Zero is a real value here and has to be written, so the writer cannot use it as a sign that
    // nothing was set.
    slot.parameterValue = 0.0;
    EXPECT_EQ(ExposedResourceToJson(slot).at("parameterValue"), 0.0);
}

TEST(EffectCatalogJson, ValuesTheCatalogueDoesNotUseStillRoundTrip) {
    EffectTypeInfo info;
    info.id = "composite:abc";
    info.name = "Rig \"quoted\" \u00e9";
    info.category = "utility";
    info.requiresResource = true;
    info.resourceType = "plugin";
    info.resourceFilterHint = {"a", "b"};
    ParameterDef p;
    p.key = "tiny";
    p.name = "Tiny";
    // Doubles must survive exactly: 1e-300 is far below what fixed decimals would keep, and
    // 0.30000000000000004 differs from 0.3 only in its last digits.
    p.defaultValue = 1e-300;
    p.min = -0.1;
    p.max = 0.30000000000000004;
    p.step = 0.01;
    p.taper = ParamTaper::Linear;
    info.parameters = {p};
    EffectPresetDefinition custom;
    custom.id = "mine";
    custom.name = "Mine";
    custom.factory = false;
    // The key "extra" is neither a parameter of the type nor in the order list. The conversion
    // must carry it all the same, as matching presets to parameters is checked elsewhere.
    custom.parameters = {{"tiny", 0.1}, {"extra", -5}};
    custom.parameterOrder = {"tiny"};
    info.presets = {custom};
    ExposedResource slot;
    slot.resourceId = "s";
    slot.nodeId = "inner";
    slot.resourceIndex = -3;
    slot.allowBrowseFile = false;
    slot.parameterId = "sel";
    slot.parameterValue = 2.5;
    info.exposedResources = {slot};

    std::string error;
    const auto back = TypeEntryFromJson(json::parse(TypeEntryToJson(info).dump()), &error);
    ASSERT_TRUE(back.has_value()) << error;
    // No call to Carried() is needed, because none of the fields it clears is set above.
    EXPECT_EQ(*back, info);
}

TEST(EffectCatalogJson, MalformedEntriesAreRejectedWithAReason) {
    // One parameter and one resource are enough for the changes below, which reach into element 0
    // of each array.
    const json good = TypeEntryToJson([] {
        EffectTypeInfo info;
        info.id = "t";
        ParameterDef p;
        p.key = "k";
        info.parameters = {p};
        ExposedResource slot;
        info.exposedResources = {slot};
        return info;
    }());
    // The unchanged entry has to be accepted, or the rejections below would prove nothing about
    // the single change made.
    ASSERT_TRUE(TypeEntryFromJson(good).has_value());

    struct Case {
        const char* what;
        json entry;
    };
    std::vector<Case> cases;
    // Applies a change to a fresh copy of the valid entry, so the cases do not build on one
    // another. The parameter is auto because each lambda has its own type.
    auto with = [&](const char* what, auto change) {
        json copy = good;
        change(copy);
        cases.push_back({what, copy});
    };
    with("not an object", [](json& j) { j = json::array(); });
    with("missing type", [](json& j) { j.erase("type"); });
    with("missing parameters", [](json& j) { j.erase("parameters"); });
    with("requiresResource as text", [](json& j) { j["requiresResource"] = "yes"; });
    with("parameter min as text", [](json& j) { j["parameters"][0]["min"] = "0"; });
    with("parameter without key", [](json& j) { j["parameters"][0].erase("key"); });
    with("unknown taper", [](json& j) { j["parameters"][0]["taper"] = "cubic"; });
    with("label not a string", [](json& j) { j["parameters"][0]["labels"] = json::array({1}); });
    // The valid entry has no presets, so a whole one is added whose source is the only odd member.
    // The next case uses "factory" and puts the text "1" where a number belongs.
    with("preset source", [](json& j) {
        j["presets"] = json::array({{{"id", "p"},
                                     {"name", "P"},
                                     {"source", "other"},
                                     {"parameters", json::object()},
                                     {"parameterOrder", json::array()}}});
    });
    with("preset value as text", [](json& j) {
        j["presets"] = json::array({{{"id", "p"},
                                     {"name", "P"},
                                     {"source", "factory"},
                                     {"parameters", {{"k", "1"}}},
                                     {"parameterOrder", json::array()}}});
    });
    with("resource index fractional", [](json& j) { j["exposedResources"][0]["resourceIndex"] = 1.5; });
    // 4294967296 is 2 to the power of 32. Cut down to 32 bits, it and its negative would both
    // become 0, a believable index, so the range has to be checked before converting.
    with("resource index too large", [](json& j) { j["exposedResources"][0]["resourceIndex"] = 4294967296LL; });
    with("resource index too small", [](json& j) { j["exposedResources"][0]["resourceIndex"] = -4294967296LL; });
    with("null number", [](json& j) { j["parameters"][0]["default"] = nullptr; });

    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(TypeEntryFromJson(c.entry, &error).has_value()) << c.what;
        // A refusal must also fill in the reason, which is declared inside the loop so that text
        // from an earlier case cannot satisfy this.
        EXPECT_FALSE(error.empty()) << c.what;
    }

    std::string error;
    // Its catalogue is a valid empty array, so only the message type can cause the refusal. The
    // next message has the right type but no catalogue, and the last shows that an empty catalogue
    // is accepted.
    EXPECT_FALSE(CatalogFromMessage(json({{"type", "presetList"}, {"catalog", json::array()}}), &error));
    EXPECT_FALSE(CatalogFromMessage(json({{"type", "effectCatalog"}}), &error));
    EXPECT_TRUE(CatalogFromMessage(json({{"type", "effectCatalog"}, {"catalog", json::array()}}), &error));
}

}  // namespace
}  // namespace raredazo
