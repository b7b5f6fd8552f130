/*
 * Pins down how names and identifiers from a preset archive are turned into ones scoped to that
 * archive, and how references to the old identifiers follow. The first tests cover the string
 * rules, the next ones the folder trees and the stored folder document, the last ones presets and
 * effect presets. Throughout, a map from archive id to scoped id drives the rewriting, and what
 * has no entry in it is kept, dropped or reported depending on the function.
 */
#include <gtest/gtest.h>

#include "engine/archives/ArchiveEffectPresets.h"
#include "engine/archives/ArchiveIdentifiers.h"
#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/foundation/JsonStore.h"
#include "tests/foundation/FoundationTestFolder.h"

namespace raredazo::test {
namespace {

using namespace controller_detail;
using nlohmann::json;

TEST(ArchiveIdentifiers, KeysAndScopedIdentifiers) {
    // The key is the file name without its folder and without one known extension, matched in any
    // case, with spaces as underscores. Only the last extension goes, so "pack.presets.preset"
    // keeps ".presets"; a name that is nothing but an extension falls back to "resource", and an
    // unknown extension stays.
    const std::pair<const char*, const char*> keys[] = {{"/f/Lead Tones.quillmoor.presets", "Lead_Tones"},
                                                        {"LEAD.QUILLMOOR.PRESET", "LEAD"},
                                                        {"pack.presets.preset", "pack.presets"},
                                                        {".quillmoor.presets", "resource"},
                                                        {"Rig.zip", "Rig.zip"}};
    for (const auto& [path, key] : keys) EXPECT_EQ(BuildFactoryArchiveKey(path), key) << path;
    EXPECT_TRUE(IsFactoryArchiveExtension("Rig.quillmoor.PRESETS"));
    EXPECT_TRUE(IsFactoryArchiveExtension("a.preset"));
    EXPECT_FALSE(IsFactoryArchiveExtension("Rig.zip"));
    // An extension with no name before it is refused here, although the key builder would still
    // give a bare extension a fallback name.
    EXPECT_FALSE(IsFactoryArchiveExtension(".preset"));

    // Key and id are joined by two underscores after the id is cleaned: "clean 1" becomes
    // "clean_1". An empty id takes the word "resource", so the result never ends at the separator.
    EXPECT_EQ(BuildScopedFactoryArchiveId("Lead_Tones", "clean 1"), "Lead_Tones__clean_1");
    EXPECT_EQ(BuildScopedPresetArchiveSessionId("Lead_Tones", "clean 1"),
              "preset-archive-session__Lead_Tones__clean_1");
    EXPECT_EQ(BuildScopedFactoryArchiveId("Lead_Tones", ""), "Lead_Tones__resource");
    EXPECT_EQ(BuildFactoryArchiveNestedFolderId("K", "Genres/Rock"), "factory-archive-folder::K::Genres_Rock");
    // The literal is two slashes and one backslash. Both kinds count as separators, so nothing is
    // left of this path and the word "folder" stands in.
    EXPECT_EQ(BuildFactoryArchiveNestedFolderId("K", "//\\"), "factory-archive-folder::K::folder");
    EXPECT_EQ(BuildFactoryArchiveNestedFolderId("K", "A\\B"), "factory-archive-folder::K::A_B");
    EXPECT_EQ(BuildPresetArchiveSessionFolderId("K", "Rock"), "preset-archive-session-folder::K::Rock");

    EXPECT_TRUE(IsFactoryArchiveFolderId("factory-archive::x"));
    EXPECT_TRUE(IsFactoryArchiveFolderId("factory-archive-folder::K::A"));
    // The prefix has to be complete, with both colons, and at the very start of the id; one colon
    // or text in front of it is not enough.
    EXPECT_FALSE(IsFactoryArchiveFolderId("factory-archive:"));
    EXPECT_FALSE(IsFactoryArchiveFolderId("factory-archive-folder:"));
    EXPECT_FALSE(IsFactoryArchiveFolderId("factory-archive:x"));
    EXPECT_FALSE(IsFactoryArchiveFolderId("my-factory-archive::x"));
}

TEST(ArchiveIdentifiers, FolderTreesBecomeFolderEntries) {
    // Holds one case for each thing that is left out: 3 is no string, "unknown" has no mapping,
    // the folder without a name takes its child "Lost" with it, and an empty name or a bare 5
    // makes no folder.
    const json tree = json::parse(R"([
        {"name": "Genres", "presetIds": ["a", 3, "unknown"], "children": [
            {"name": "Rock", "presetIds": ["b"]}, {"name": "Rock!", "presetIds": []},
            {"presetIds": ["a"], "children": [{"name": "Lost", "presetIds": ["a"]}]}]},
        {"name": "", "presetIds": ["a"]}, 5])");
    const ArchiveIdMap ids = {{"a", "K__a"}, {"b", "K__b"}};
    const json folders = BuildFactoryArchiveFolders("K", tree, ids);
    // A nested id carries the path from the root, "Genres" then "Rock". The exclamation mark is
    // cleaned away, so both siblings get the same id and only their names differ.
    EXPECT_EQ(folders, json::parse(R"([{"id": "factory-archive-folder::K::Genres", "name": "Genres",
        "presetIds": ["K__a"], "children": [
          {"id": "factory-archive-folder::K::Genres_Rock", "name": "Rock", "presetIds": ["K__b"], "children": []},
          {"id": "factory-archive-folder::K::Genres_Rock", "name": "Rock!", "presetIds": [], "children": []}]}])"));
    EXPECT_EQ(BuildPresetArchiveSessionFolders("K", tree, ids)[0]["id"], "preset-archive-session-folder::K::Genres");
    // A missing name skips the folder, but a name of another type throws, so callers have to
    // expect json::type_error from a malformed tree.
    EXPECT_THROW(BuildFactoryArchiveFolders("K", json::parse(R"([{"name": 4}])"), ids), json::type_error);
}

TEST(ArchiveIdentifiers, FactoryFoldersReplaceTheArchivesOwnOnly) {
    raredazo::testing::TempFolder folder;
    storage::JsonStore store;
    ASSERT_TRUE(store.Open(folder / "store.db"));
    const json tree = json::parse(R"([{"name": "Rock", "presetIds": ["a"]}])");
    // With no document stored yet, the update creates one whose active folder is "__all__".
    EXPECT_TRUE(UpdateFactoryPresetFolders(store, "K", tree, {{"a", "K__a"}}));
    EXPECT_EQ(*store.Get("document", "preset-folders"),
              json::parse(R"({"activeFolderId": "__all__", "folders": [{"id": "factory-archive-folder::K::Rock",
                  "name": "Rock", "presetIds": ["K__a"], "children": []}]})"));

    // Only the first folder belongs to K. The second has K's prefix but not at its start, and in
    // the third the key KK merely begins with K, so the match must include the "::" after the key.
    EXPECT_TRUE(
        store.Put("document", "preset-folders", json::parse(R"({"activeFolderId": "factory-archive-folder::K::Old",
        "extra": 1, "folders": [
          {"id": "factory-archive-folder::K::Old", "name": "Old"},
          {"id": "mine::factory-archive-folder::K::x", "name": "Mine"},
          {"id": "factory-archive-folder::KK::y", "name": "Other archive"}]})")));
    // The empty map leaves "a" without a scoped id, so the new folder is still made but lists no
    // presets.
    EXPECT_TRUE(UpdateFactoryPresetFolders(store, "K", tree, {}));
    const json document = *store.Get("document", "preset-folders");
    // The active folder id is kept even though its folder has just been replaced; fields the
    // update does not know, like "extra", survive too.
    EXPECT_EQ(document["activeFolderId"], "factory-archive-folder::K::Old");
    EXPECT_EQ(document["extra"], 1);
    ASSERT_EQ(document["folders"].size(), 3u);
    // Folders of others keep their order and the archive's own are appended after them.
    EXPECT_EQ(document["folders"][0]["name"], "Mine");
    EXPECT_EQ(document["folders"][1]["name"], "Other archive");
    EXPECT_EQ(document["folders"][2]["id"], "factory-archive-folder::K::Rock");
    EXPECT_EQ(document["folders"][2]["presetIds"], json::array());
}

TEST(ArchiveIdentifiers, ReferencesFollowTheMaps) {
    Preset preset;
    GraphNode node;
    node.config["blendId"] = "b";
    ResourceRef typed;
    typed.resourceType = "nam";
    typed.resourceId = "m";
    ResourceRef untyped;
    // Has the same id as the typed reference but no resource type, and so is not remapped.
    untyped.resourceId = "m";
    node.resources = {typed, untyped};
    GraphNode other = node;
    other.config["blendId"] = "unknown";
    preset.graph.nodes = {node, other};
    // The scene holds its own copy of the graph, so the remapping has to visit it separately.
    preset.scenes.push_back({"s", "S", preset.graph});
    preset.globalSignalChain = GlobalSignalChainConfig{};
    preset.globalSignalChain->preChainGraph = preset.graph;
    RemapPresetArchiveReferences(preset, {{"m", "K__m"}}, {{"b", "K__b"}});
    for (const SignalGraph* graph : {&preset.graph, &preset.scenes[0].graph}) {
        EXPECT_EQ(graph->nodes[0].config.at("blendId"), "K__b");
        EXPECT_EQ(graph->nodes[0].resources[0].resourceId, "K__m");
        EXPECT_EQ(graph->nodes[0].resources[1].resourceId, "m");
        EXPECT_EQ(graph->nodes[1].config.at("blendId"), "unknown");
    }
    // The global signal chain is left alone: its copy of the same node still names "b".
    EXPECT_EQ(preset.globalSignalChain->preChainGraph.nodes[0].config.at("blendId"), "b");
}

TEST(ArchiveEffectPresets, ScopingResolvesAliasesAndDropsWhatIsMissing) {
    // The effects have to be registered first, or "gain" could not be resolved to the identifier
    // it is an alias of.
    RegisterAllEffects();
    const json cleaned = json::parse(R"({
        "gain": [{"id": "g1", "name": "Soft", "parameters": {"gainDb": -3}}],
        "0bcd895e-5d36-4247-a351-6bed1fcb37a8": [{"id": "g2", "name": "Loud", "parameters": {}, "resources": []}],
        "amp": [{"id": "a1", "name": "Missing model", "parameters": {}, "resources": [{"resourceType": "nam", "resourceId": "gone"}]},
                {"id": "a1", "name": "Same id", "parameters": {}},
                {"id": "a2", "name": "With model", "parameters": {}, "resources": [{"resourceType": "nam", "resourceId": "m"}]},
                {"id": "a3", "name": "Blend", "parameters": {}, "config": {"blendId": "b", "x": "y"}},
                {"id": "a4", "name": "Unknown blend", "parameters": {}, "config": {"blendId": "zz"}}]})");
    std::vector<std::string> skipped;
    const json scoped = ScopeFactoryArchiveEffectPresets(cleaned, "K", {{"m", "K__m"}}, {{"b", "K__b"}}, skipped);
    // An effect preset is skipped when its model or blend has no mapping, and is reported by name,
    // not id. The second entry with the id "a1" is not reported.
    EXPECT_EQ(skipped, (std::vector<std::string>{"Missing model", "Unknown blend"}));
    const json& gains = scoped.at("0bcd895e-5d36-4247-a351-6bed1fcb37a8");
    ASSERT_EQ(gains.size(), 2u);
    // JSON objects iterate in key order and "0bcd..." sorts before "gain", so g2 comes ahead of g1
    // once both lists are merged under one type.
    EXPECT_EQ(gains[0]["id"], "K__g2");
    EXPECT_EQ(gains[1]["id"], "K__g1");
    EXPECT_FALSE(scoped.contains("gain"));
    json target = json::object();
    AppendEffectPresetsByType(target, scoped);
    AppendEffectPresetsByType(target, scoped);
    // Appending does not look for equal ids: two presets added twice make four.
    EXPECT_EQ(target.at("0bcd895e-5d36-4247-a351-6bed1fcb37a8").size(), 4u);
    for (const auto& [type, list] : scoped.items())
        for (const json& preset : list) {
            if (preset["id"] == "K__a2") {
                EXPECT_EQ(preset["resources"][0]["resourceId"], "K__m");
            }
            if (preset["id"] == "K__a3") {
                // Only the blend id in the config is rewritten; "x" passes through as it was.
                EXPECT_EQ(preset["config"], json({{"blendId", "K__b"}, {"x", "y"}}));
            }
        }
}

}  // namespace
}  // namespace raredazo::test
