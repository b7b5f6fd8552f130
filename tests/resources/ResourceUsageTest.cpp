/*
 * Checks how the controller answers whether a library resource is in use, and by what. Uses are
 * gathered from the edited preset, the global chain, blends, a composite being edited, stored
 * presets and effect presets, and are matched by the key "type:id". A query reports one use, with
 * the edited preset ahead of stored ones. What is stored also feeds an index that has to be
 * rebuilt after a preset is deleted.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/presets/PresetStorage.h"
#include "tests/resources/ResourceOpsFixture.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

class ResourceUsage : public ResourceOpsFixture {
protected:
    // The result is null when the controller sends no reply of this type.
    json Query(const std::string& type, const std::string& id) {
        return SendFor({{"type", "queryResourceUsage"}, {"resourceType", type}, {"resourceId", id}},
                       "resourceUsageInfo");
    }

    // Writes straight to the store, past the controller's preset operations. It returns nothing
    // because ASSERT_TRUE needs a void function.
    void StorePreset(const std::string& id, const std::string& name, std::vector<ResourceRef> refs) {
        Preset preset;
        preset.id = id;
        preset.name = name;
        preset.graph = ChainOf({Node("n", kNamAmpType, std::move(refs))});
        ASSERT_TRUE(PresetStorage::SaveToStore(controller->Store(), preset));
    }
};

TEST_F(ResourceUsage, TheActivePresetComesFirstAndADeletedStoredPresetStopsCounting) {
    // Both presets use "lead" but only this one uses "clean", so "clean" shows what happens to a
    // stored use on its own.
    StorePreset("stored-1", "Stored Lead", {LibraryRef("nam", "lead"), LibraryRef("nam", "clean")});
    StartPreset(ChainOf({Node("amp", kNamAmpType, {LibraryRef("nam", "lead")})}), "Live Preset");

    EXPECT_EQ(Query("nam", "lead"), (json{{"type", "resourceUsageInfo"},
                                          {"resourceType", "nam"},
                                          {"id", "lead"},
                                          {"inUse", true},
                                          {"presetName", "Live Preset"},
                                          {"blendName", ""},
                                          {"usageKind", "preset"},
                                          {"usageName", "Live Preset"},
                                          {"detail", "Used by preset: Live Preset"}}));
    EXPECT_EQ(Query("nam", "clean")["presetName"], "Stored Lead");

    // Deleted through the preset operations: the next query rebuilds the index.
    Send({{"type", "deletePreset"}, {"presetId", "stored-1"}});
    // With stored-1 gone nothing uses "clean", while "lead" is still held by the live preset.
    EXPECT_EQ(Query("nam", "clean")["inUse"], false);
    EXPECT_EQ(Query("nam", "lead")["inUse"], true);
}

TEST_F(ResourceUsage, GlobalChainBlendAndIncompleteQueries) {
    // The configuration is changed in a copy and handed back whole, so the engine lock is held
    // just for the one call that sets it.
    GlobalSignalChainConfig chain = controller->mixer.GetGlobalChainConfig();
    chain.postChainGraph.nodes.push_back(Node("post-ir", kIrCabinetType, {LibraryRef("ir", "room")}));
    {
        std::lock_guard lock(controller->engineMutex);
        controller->mixer.SetGlobalChainConfig(chain);
    }
    // The added node has no edges, so a use counts by its presence in the graph and not by being
    // connected. The preset and blend names stay empty for this kind.
    EXPECT_EQ(Query("ir", "room"), (json{{"type", "resourceUsageInfo"},
                                         {"resourceType", "ir"},
                                         {"id", "room"},
                                         {"inUse", true},
                                         {"presetName", ""},
                                         {"blendName", ""},
                                         {"usageKind", "globalChain"},
                                         {"usageName", "post-chain"},
                                         {"detail", "Used by global chain: post-chain"}}));

    controller->blendLibrary = json::array(
        {{{"id", "b1"}, {"name", "Crunch Blend"}, {"modelMappings", {{{"id", "m1"}}}}, {"models", {"m2", "m1"}}}});
    // The id "m2" appears under "models" and not in the mappings, so that list has to be searched
    // as well.
    const json blend = Query("nam", "m2");
    EXPECT_EQ(blend["usageKind"], "blend");
    EXPECT_EQ(blend["blendName"], "Crunch Blend");
    EXPECT_EQ(blend["usageName"], "Crunch Blend");
    EXPECT_EQ(blend["detail"], "Used by blend: Crunch Blend");

    // A query without an id gets a short reply that leaves out the usage fields instead of sending
    // them empty.
    EXPECT_EQ(Query("nam", ""),
              (json{{"type", "resourceUsageInfo"}, {"resourceType", "nam"}, {"id", ""}, {"inUse", false}}));
}

TEST_F(ResourceUsage, KeysAreExactAndNamesFallBack) {
    Preset unnamed;
    // Next to one complete reference stand some that lack an id or a type, one of them with a
    // file. None of these may count as a use.
    unnamed.graph = ChainOf({Node("a", kIrCabinetType, {LibraryRef("ir", ""), LibraryRef("nam", "abc")}),
                             Node("b", kIrCabinetType, {LibraryRef("", "typeless"), LibraryRef("ir", "", "/x.wav")})});
    controller->workingPreset = unnamed;
    CompositeEffectDefinition composite;
    composite.id = "comp-1";
    composite.innerGraph = ChainOf({Node("c", kIrCabinetType, {LibraryRef("ir", "inner")})});
    controller->compositeEditTarget = composite;

    using Source = PluginController::StoredUseSource;
    struct Case {
        std::string type, id;
        std::optional<PluginController::ResourceUse> use;
    };
    // A preset with no name or id is reported as "Unnamed preset", and the composite, given no
    // name, by its id. The scoped id finds nothing, because usage does not drop the scope prefix
    // as the library's lookup does.
    const Case cases[] = {
        {"nam", "abc", PluginController::ResourceUse{"preset", "Unnamed preset"}},
        {"nam", "factory-archive-x__abc", std::nullopt},  // another key
        {"ir", "", std::nullopt},
        {"", "typeless", std::nullopt},
        {"ir", "inner", PluginController::ResourceUse{"composite", "comp-1"}},
    };
    for (const Case& c : cases) {
        // Scanning the stored presets and reading the index must give the same answer for each
        // case.
        EXPECT_EQ(controller->FindFirstResourceUse(c.type, c.id, Source::Scan), c.use) << c.type << ":" << c.id;
        EXPECT_EQ(controller->FindFirstResourceUse(c.type, c.id, Source::DiskIndex), c.use) << c.type << ":" << c.id;
    }
    const auto keys = controller->CollectResourceKeysInUse();
    EXPECT_EQ(keys.count("nam:abc"), 1u);
    EXPECT_EQ(keys.count("ir:inner"), 1u);
    // Without the check for empty ids, the incomplete references above would show up as this bare
    // "ir:".
    EXPECT_EQ(keys.count("ir:"), 0u);
}

TEST_F(ResourceUsage, StoredPresetsAndEffectPresetsAreWalkedInOrder) {
    // The empty name makes the reported name fall back to the id "a".
    StorePreset("a", "", {LibraryRef("nam", "shared")});
    StorePreset("b", "Second", {LibraryRef("nam", "shared"), LibraryRef("ir", "only-b")});
    // The first effect preset has an empty name and is reported by its id. The second has no
    // resources and must be passed over without adding a use.
    controller->SaveUiStorageJson(
        "effect-presets.json",
        {{"byEffectType",
          {{"cab_ir",
            {{{"id", "efp-1"}, {"name", ""}, {"resources", {{{"resourceType", "ir"}, {"resourceId", "fx-ir"}}}}},
             {{"id", "efp-2"}, {"name", "No resources"}}}}}}});
    std::vector<std::string> seen;
    // The callback runs for repeated uses too, so the list shows both the order of the walk and
    // its duplicates.
    controller->ForEachStoredResourceUse([&](const std::string& key, const PluginController::ResourceUse& use) {
        seen.push_back(key + "|" + use.kind + "|" + use.name);
    });
    // A stored preset's main graph, then its scene's (the same nodes once normalised).
    EXPECT_EQ(seen, (std::vector<std::string>{"nam:shared|preset|a", "nam:shared|preset|a", "nam:shared|preset|Second",
                                              "ir:only-b|preset|Second", "nam:shared|preset|Second",
                                              "ir:only-b|preset|Second", "ir:fx-ir|effectPreset|efp-1"}));
    controller->EnsureResourceUsageDiskIndex();
    // The walk reports nam:shared four times, and the index keeps the first, from preset "a", not
    // the later "Second".
    EXPECT_EQ(controller->resourceUsageIndex.at("nam:shared"), (PluginController::ResourceUse{"preset", "a"}));
    EXPECT_TRUE(controller->resourceUsageIndexValid);
}

TEST_F(ResourceUsage, AMalformedBlendDropsTheQueryWithoutAReply) {
    // A number stands where the blend's id should be text. That one entry stops the whole query,
    // so the sender gets no reply and the log is the only trace.
    controller->blendLibrary = json::array({{{"id", 5}, {"models", {"m"}}}});
    EXPECT_TRUE(Send({{"type", "queryResourceUsage"}, {"resourceType", "nam"}, {"resourceId", "m"}}).empty());
    EXPECT_NE(SessionLog().find("Dropped UI message type=queryResourceUsage"), std::string::npos);
}

}  // namespace
}  // namespace raredazo::test
