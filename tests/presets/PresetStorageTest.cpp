// The preset document, preset files and the store form of presets.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/foundation/FileIO.h"
#include "engine/presets/CompositePresetStorage.h"
#include "engine/presets/PresetStorage.h"
#include "tests/foundation/FoundationTestFolder.h"

namespace raredazo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempFolder;

// Compared as text, so the two-space indent, the key order and the left-out optional members are
// all part of the expectation. Even the least document holds one scene with an input and an output
// node.
constexpr const char* kDefaultDocument = R"({
  "id": "",
  "name": "",
  "scenes": [
    {
      "graph": {
        "edges": [],
        "nodes": [
          {
            "id": "__input__",
            "params": {
              "gainDb": 0.0
            },
            "type": "input"
          },
          {
            "id": "__output__",
            "params": {
              "gainDb": 0.0
            },
            "type": "output"
          }
        ]
      },
      "id": "scene-1",
      "title": "Scene 1"
    }
  ],
  "version": 2
})";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an empty
// string rather than an error.
std::string Slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A document whose first scene holds the given nodes and edges.
std::string SceneDocument(const std::string& nodes, const std::string& edges = "[]") {
    // The arguments are pasted in as raw JSON text, which lets tests pass elements of the wrong
    // type.
    return R"({"id":"p","scenes":[{"id":"s","graph":{"nodes":)" + nodes + R"(,"edges":)" + edges + "}}]}";
}

class PresetDocument : public ::testing::Test {
protected:
    // Effect aliases resolve only once the registry is filled. PresetStore inherits this function,
    // so it is called again for that suite, and registering twice in one process has to work.
    static void SetUpTestSuite() { RegisterAllEffects(); }
};

TEST_F(PresetDocument, DefaultPresetWritesTheLeastDocumentAndRereadsToIt) {
    const std::string text = PresetStorage::SerializeToJson(Preset{});
    EXPECT_EQ(text, kDefaultDocument);
    const auto read = PresetStorage::DeserializeFromJson(text);
    ASSERT_TRUE(read);
    // Reading and writing again must settle on the same text, so that saving an untouched preset
    // does not alter its document.
    EXPECT_EQ(PresetStorage::SerializeToJson(*read), text);
}

// Fractions are cut towards zero, so 4.9 gives 4 and -2.5 gives -2. A string counts by its leading
// integer, after white space and a sign. No digits, or a value beyond the range of int, refuses
// the document, while a boolean falls back to 2. A numeric "formatVersion" beats "version", but as
// a string it is ignored.
TEST_F(PresetDocument, VersionRule) {
    const std::pair<const char*, std::optional<int>> cases[] = {
        {R"({"version":"7"})", 7},
        {R"({"version":4.9})", 4},
        {R"({"version":-2.5})", -2},
        {R"({"version":" +3.5 beta"})", 3},
        {R"({"version":"abc"})", std::nullopt},
        {R"({"version":"99999999999"})", std::nullopt},
        {R"({"version":1e10})", std::nullopt},
        {R"({"version":true})", 2},
        {R"({"version":5,"formatVersion":1})", 1},
        {R"({"formatVersion":"3"})", 2},
        {R"({"formatVersion":3000000000})", std::nullopt},
        {R"({"version":1})", 1},
    };
    for (const auto& [text, version] : cases) {
        const auto read = PresetStorage::DeserializeFromJson(text);
        // An empty expected version means that the whole document is unreadable, not that a
        // default applies.
        ASSERT_EQ(read.has_value(), version.has_value()) << text;
        if (read) {
            EXPECT_EQ(read->version, *version) << text;
            // The version is written back as it was read; saving does not raise it to the current
            // number.
            EXPECT_EQ(json::parse(PresetStorage::SerializeToJson(*read))["version"], *version);
        }
    }
}

// Whether a wrong type is skipped or fatal depends on where it stands. A scene that is no object,
// a parameter that is no number and a "tags" value that is no array are passed over. Wrong
// elements inside "tags", "nodes", "edges" or "embeddedResources" refuse everything, as do wrongly
// typed members of nodes, resources and edges.
TEST_F(PresetDocument, UnreadableAndSkippedMembers) {
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {"[]", false},
        {R"({"id":"a"} x)", false},
        {R"({/*c*/"id":"a"})", false},
        {R"({"id":1})", false},
        {R"({"tags":["a",1]})", false},
        {R"({"tags":"a"})", true},
        {R"({"embeddedResources":[{"id":"e"},3]})", false},
        {R"({"scenes":[3,{"id":"b"}]})", true},
        {R"({"scenes":[{"id":"b","title":4}]})", false},
        {SceneDocument(R"([{"id":"n","params":{"a":"x","b":1}}])"), true},
        {SceneDocument(R"([{"id":2}])"), false},
        {SceneDocument(R"([{"id":"n","displayName":3}])"), false},
        {SceneDocument(R"([{"id":"n","enabled":"yes"}])"), false},
        {SceneDocument(R"([{"id":"n","bypassed":1}])"), false},
        {SceneDocument(R"([{"id":"n","title":3,"config":{"a":1}}])"), true},
        {SceneDocument(R"([{"id":"n","resources":[3,{"filePath":4}]}])"), false},
        {SceneDocument(R"([{"id":"n","resources":[{"type":"ir","resourceType":"nam"}]}])"), true},
        {SceneDocument(R"([{"id":"n","resources":[{"id":5,"resourceId":"x"}]}])"), false},
        {SceneDocument("[7]"), false},
        {SceneDocument("[]", R"([{"from":"a","to":"b","gain":"1"}])"), false},
        {SceneDocument("[]", R"([{"from":"a","to":"b","fromPort":true,"toPort":2.7}])"), true},
        {SceneDocument("[]", R"([{"from":"a","to":"b","toPort":5000000000}])"), false},
        {SceneDocument("[]", "[null]"), false},
    };
    for (const auto& [text, readable] : cases)
        EXPECT_EQ(PresetStorage::DeserializeFromJson(text).has_value(), readable) << text;

    const auto skipped = PresetStorage::DeserializeFromJson(
        R"({"scenes":[3,{"id":"b","graph":{"nodes":[{"id":"n","params":{"a":"x","b":1}}]}}]})");
    ASSERT_TRUE(skipped);
    // The number 3 leaves no gap in the list: scene "b" moves up to index 0.
    ASSERT_EQ(skipped->scenes.size(), 1u);
    EXPECT_EQ(skipped->scenes[0].id, "b");
    // The text value "a" is dropped by itself, while its neighbour "b" survives as 1.0.
    EXPECT_EQ(skipped->scenes[0].graph.nodes[0].params, (std::map<std::string, double>{{"b", 1.0}}));

    const auto ports = PresetStorage::DeserializeFromJson(
        SceneDocument("[]", R"([{"from":"a","to":"b","fromPort":true,"toPort":2.7}])"));
    // Ports follow the number rules of the version: true becomes 1, 2.7 is cut to 2, and
    // 5000000000 refuses the document in the table above.
    EXPECT_EQ(ports->scenes[0].graph.edges[0].fromPort, 1);
    EXPECT_EQ(ports->scenes[0].graph.edges[0].toPort, 2);
}

// Older documents are accepted on reading, but writing uses only the current member names, so a
// load and a save convert them.
TEST_F(PresetDocument, LegacyFormsAreWrittenInTheirCurrentForm) {
    const auto legacy = PresetStorage::DeserializeFromJson(
        R"({"id":"old","graph":{"nodes":[{"id":"n","type":"gain","bypassed":true,"displayName":"Boost",
            "resources":[{"type":"ir","id":"r1"},{"parameterId":"only"}]}],"edges":[]}})");
    ASSERT_TRUE(legacy);
    ASSERT_EQ(legacy->scenes.size(), 1u);
    // A graph at the top level, with no scenes, is wrapped in one scene with this fixed id and
    // title.
    EXPECT_EQ(legacy->scenes[0].id, "scene-1");
    EXPECT_EQ(legacy->scenes[0].title, "Scene 1");
    // In memory the graph is held twice, at the top and in the first scene. Only the scene copy is
    // written, as the check for "graph" below shows.
    EXPECT_EQ(legacy->graph, legacy->scenes[0].graph);
    const json doc = json::parse(PresetStorage::SerializeToJson(*legacy));
    EXPECT_FALSE(doc.contains("graph"));
    const json node = doc["scenes"][0]["graph"]["nodes"][0];
    // The old flag has the opposite sense, so "bypassed": true turns into "enabled": false.
    EXPECT_EQ(node["enabled"], false);
    EXPECT_EQ(node["label"], "Boost");
    EXPECT_FALSE(node.contains("displayName"));
    // "type" and "id" take their longer names, and the second entry, which names no resource, does
    // not appear at all.
    EXPECT_EQ(node["resources"], json::parse(R"([{"resourceId":"r1","resourceType":"ir"}])"));
}

TEST_F(PresetDocument, EdgeGainChannelModeAndTypes) {
    Preset preset;
    GraphNode node;
    node.id = "n";
    node.type = "gain";
    node.channelMode = "monoLeft";
    // Only the top-level graph is filled in here; the writer has to place it in the first scene.
    preset.graph.nodes = {node};
    GraphEdge unity;
    unity.from = "__input__";
    unity.to = "n";
    GraphEdge near = unity;
    // Differs from unity by far less than any audible amount. It must still be written, so the
    // test for leaving out the gain has to be exact and must not use a tolerance.
    near.gain = 1.0 + 1e-13;
    preset.graph.edges = {unity, near};
    const json doc = json::parse(PresetStorage::SerializeToJson(preset));
    const json& edges = doc["scenes"][0]["graph"]["edges"];
    EXPECT_FALSE(edges[0].contains("gain"));
    // The number is written with enough digits to give back the same double.
    EXPECT_EQ(edges[1]["gain"].get<double>(), 1.0 + 1e-13);
    const auto read = PresetStorage::DeserializeFromJson(doc.dump());
    EXPECT_EQ(read->scenes[0].graph.nodes[0].channelMode, "monoLeft");
    EXPECT_EQ(read->scenes[0].graph.edges[1].gain, 1.0 + 1e-13);

    const auto blend = PresetStorage::DeserializeFromJson(SceneDocument(
        R"([{"id":"b","type":"amp_nam_blend","config":{"blendId":""},"resources":[{"resourceType":"nam","resourceId":"m"}]},
            {"id":"c","type":"8a22c0f8-413b-42c1-b9ba-d543cf011d9e","resources":[{"resourceType":"nam","resourceId":"m"}]},
            {"id":"i","type":"input"}])"));
    ASSERT_TRUE(blend);
    const auto& nodes = blend->scenes[0].graph.nodes;
    // The alias is replaced by the registered id, so both blend nodes end up with the same type.
    EXPECT_EQ(nodes[0].type, "8a22c0f8-413b-42c1-b9ba-d543cf011d9e");
    EXPECT_EQ(nodes[0].resources.size(), 1u);  // read for every type
    // The id "i" is replaced by the reserved one, because the node is of type "input".
    EXPECT_EQ(nodes[2].id, "__input__");
    EXPECT_EQ(nodes[2].type, "input");
    const json written = json::parse(PresetStorage::SerializeToJson(*blend))["scenes"][0]["graph"]["nodes"];
    // The two blend nodes have the same type and resource but differ in the "blendId" config key.
    // The node that has this key is written without its resources, the other one keeps them.
    EXPECT_FALSE(written[0].contains("resources"));
    EXPECT_TRUE(written[1].contains("resources"));
}

// The migration has to see the type and parameters as stored. "model" proves that the drive
// conversion ran, and the type still ends up as the registered id.
TEST_F(PresetDocument, MigratesNodesBeforeResolvingTheirType) {
    const auto read = PresetStorage::DeserializeFromJson(
        SceneDocument(R"([{"id":"od","type":"overdrive","params":{"drive":0.25}},{"id":"w","type":"wah"}])"));
    ASSERT_TRUE(read);
    const GraphNode& od = read->scenes[0].graph.nodes[0];
    EXPECT_EQ(od.type, "fa9e05a8-168a-4293-aa91-6b770de3da1d");
    EXPECT_EQ(od.params.at("model"), 0.0);
    // A wah without any parameters holds no old key, so it is not converted.
    EXPECT_FALSE(read->scenes[0].graph.nodes[1].params.contains("control"));
    // Reading again changes nothing.
    const std::string once = PresetStorage::SerializeToJson(*read);
    // The "model" key stops the drive conversion from running a second time. Without it the level
    // would shift with every load and save.
    EXPECT_EQ(PresetStorage::SerializeToJson(*PresetStorage::DeserializeFromJson(once)), once);
}

TEST_F(PresetDocument, RelativePathsWithoutABaseRoundTripAsText) {
    Preset preset;
    GraphNode node;
    node.id = "cab";
    node.type = "ir_cab";
    ResourceRef ref;
    ref.filePath = "ir/a.wav";
    node.resources = {ref};
    preset.graph.nodes = {node};
    const auto read = PresetStorage::DeserializeFromJson(PresetStorage::SerializeToJson(preset));
    // The string form knows no folder to resolve against, so a relative path must come back
    // unchanged.
    EXPECT_EQ(read->scenes[0].graph.nodes[0].resources[0].filePath, fs::path("ir/a.wav"));
}

// ---- Files ----

Preset ResourcePreset(const fs::path& inside, const fs::path& outside) {
    // Builds a preset with one of each kind of path: one the caller places below the preset
    // folder, one outside it and one that is already relative. The embedded resource repeats the
    // inside path so that its original path can be checked as well.
    Preset preset;
    preset.id = "files";
    preset.designedPeakInputDbfs = -6.0;
    GraphNode node;
    node.id = "cab";
    node.type = "resource_test";  // no alias, so the type reads back as written
    ResourceRef a;
    a.filePath = inside;
    ResourceRef b;
    b.filePath = outside;
    ResourceRef c;
    c.filePath = "../b.wav";
    node.resources = {a, b, c};
    preset.graph.nodes = {node};
    // Filled by position, with the data fifth and the original path last.
    preset.embeddedResources = {{"e1", "ir", "Embedded", "h", "UklGRg==", inside}};
    return preset;
}

TEST_F(PresetDocument, FilesStoreResourcePathsBelowTheirFolderRelative) {
    TempFolder folder;
    const fs::path presets = folder.Path() / "p" / "presets";
    const fs::path inside = presets / "ir" / "a.wav";
    const fs::path outside = folder.Path() / "p" / "other" / "b.wav";
    const fs::path file = presets / "x.json";
    ASSERT_TRUE(PresetStorage::SaveToFile(ResourcePreset(inside, outside), file));  // creates the folders

    const json doc = json::parse(Slurp(file));
    const json& resources = doc["scenes"][0]["graph"]["nodes"][0]["resources"];
    // Stored relative to the folder of the preset file, with forward slashes, so the folder can be
    // moved as a whole together with its resources.
    EXPECT_EQ(resources[0]["filePath"], "ir/a.wav");
    // A path outside that folder stays absolute, as UTF-8 text.
    EXPECT_EQ(resources[1]["filePath"], util::PathToUtf8(outside));
    EXPECT_EQ(resources[2]["filePath"], "../b.wav");
    EXPECT_EQ(doc["embeddedResources"][0]["originalPath"], "ir/a.wav");
    // The file form leaves the designed peak out, although the preset had it set to -6. The store
    // form keeps it, as a later test shows.
    EXPECT_FALSE(doc.contains("designedPeakInputDbfs"));

    const auto read = PresetStorage::LoadFromFile(file);
    ASSERT_TRUE(read);
    const auto& refs = read->scenes[0].graph.nodes[0].resources;
    // Loading joins the stored "ir/a.wav" to the folder of the file and gives the full path again.
    EXPECT_EQ(refs[0].filePath, inside);
    EXPECT_EQ(refs[1].filePath, outside);
    // A path that climbs out of the folder with ".." is neither joined nor rewritten, in either
    // direction.
    EXPECT_EQ(refs[2].filePath, fs::path("../b.wav"));
    EXPECT_EQ(read->embeddedResources[0].originalPath, inside);
    EXPECT_EQ(read->embeddedResources[0].data, "UklGRg==");
    EXPECT_FALSE(read->designedPeakInputDbfs);
}

TEST_F(PresetDocument, FileFailuresLeaveTheOldFileAndNeverThrow) {
    TempFolder folder;
    const fs::path file = folder.Path() / "keep.json";
    Preset good;
    good.id = "keep";
    ASSERT_TRUE(PresetStorage::SaveToFile(good, file));
    const std::string before = Slurp(file);
    Preset bad = good;
    // The byte 0xff can never occur in UTF-8, so the JSON library throws while writing the text.
    // SaveToFile has to turn that into false.
    bad.name = "bad \xff name";
    EXPECT_FALSE(PresetStorage::SaveToFile(bad, file));
    // The old file must be intact byte for byte, so it must not be opened for writing before the
    // new text exists.
    EXPECT_EQ(Slurp(file), before);

    // A missing file, malformed text and well-formed JSON with an array as root all give an empty
    // result instead of an exception.
    EXPECT_FALSE(PresetStorage::LoadFromFile(folder.Path() / "missing.json"));
    std::ofstream(folder.Path() / "broken.json") << "{not json";
    std::ofstream(folder.Path() / "array.json") << "[1,2]";
    EXPECT_FALSE(PresetStorage::LoadFromFile(folder.Path() / "broken.json"));
    EXPECT_FALSE(PresetStorage::LoadFromFile(folder.Path() / "array.json"));
}

TEST_F(PresetDocument, FoldersOfPresetFiles) {
    TempFolder folder;
    const fs::path dir = folder.Path() / "set";
    std::vector<Preset> presets(5);
    // The last three ids cannot serve as file names: one holds a separator, one is the parent
    // folder and one contains a control character. They are skipped without keeping the other
    // presets from being saved.
    const char* ids[] = {"p1", "p2", "a/b", "..", "c\x01"};
    for (int i = 0; i < 5; ++i) presets[i].id = ids[i];
    PresetStorage::SaveAllToDirectory(presets, dir);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"p1.json", "p2.json"}));

    fs::copy_file(dir / "p1.json", dir / "p1.txt");
    // Both copies hold a readable preset, so only their names can keep them from being loaded: the
    // extension must be exactly ".json", in lower case.
    fs::copy_file(dir / "p1.json", dir / "P3.JSON");
    // A directory with a matching name must not be taken for a preset file.
    fs::create_directory(dir / "sub.json");
    fs::remove(dir / "p2.json");
    const auto loaded = PresetStorage::LoadAllFromDirectory(dir);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].id, "p1");
    EXPECT_TRUE(PresetStorage::LoadAllFromDirectory(folder.Path() / "nowhere").empty());
}

// ---- Store ----

class PresetStore : public PresetDocument {
protected:
    // Declared before the store, so that the store is destroyed first, while its folder object
    // still exists.
    TempFolder folder;
    storage::JsonStore store;

    // Each test opens its own new database, so no items carry over from one test to the next.
    void SetUp() override { ASSERT_TRUE(store.Open(folder.Path() / "quillmoor.db")); }
};

TEST_F(PresetStore, StoreKeepsTheDesignedPeakAndOneItemPerId) {
    Preset preset;
    preset.id = "user-1";
    preset.designedPeakInputDbfs = -6.0;
    EXPECT_TRUE(PresetStorage::SaveToStore(store, preset));
    EXPECT_EQ(PresetStorage::LoadFromStore(store, "user-1")->designedPeakInputDbfs, -6.0);
    preset.name = "second";
    EXPECT_TRUE(PresetStorage::SaveToStore(store, preset));
    // Saving under the same id replaces the item, and the name read back below is the later one.
    EXPECT_EQ(store.List("preset").size(), 1u);
    EXPECT_EQ(PresetStorage::LoadFromStore(store, "user-1")->name, "second");

    Preset anonymous;
    // An empty id is refused, since the id is the key of the item; the count below confirms that
    // nothing was written.
    EXPECT_FALSE(PresetStorage::SaveToStore(store, anonymous));
    EXPECT_EQ(store.List("preset").size(), 1u);

    // Removing an unknown id succeeds, so the result cannot tell whether an item existed.
    // ExistsInStore answers that.
    EXPECT_TRUE(PresetStorage::RemoveFromStore(store, "never-stored"));
    EXPECT_FALSE(PresetStorage::ExistsInStore(store, "never-stored"));
    EXPECT_TRUE(PresetStorage::ExistsInStore(store, "user-1"));
    EXPECT_FALSE(PresetStorage::LoadFromStore(store, "never-stored"));
}

TEST_F(PresetStore, ReopenedStoreListsByteIdenticalDocumentsAndKeepsCorruptItems) {
    Preset rich = ResourcePreset("/abs/ir/a.wav", "/abs/b.wav");
    rich.id = "a-first";
    rich.tags = {"clean", "\xc3\xa9t\xc3\xa9"};
    // Two scenes, the second with an empty graph, make sure that more than the first scene
    // survives the store.
    rich.scenes = {{"s1", "Verse", rich.graph}, {"s2", "Chorus", {}}};
    Preset second;
    second.id = "c-third";
    ASSERT_TRUE(PresetStorage::SaveToStore(store, rich));
    // Truncated JSON written past the serialiser. Its key sorts between the two valid ones, so
    // listing has to carry on after a failure and not stop there.
    ASSERT_TRUE(store.PutRaw("preset", "b-corrupt", "{\"id\": \"b\", "));
    ASSERT_TRUE(PresetStorage::SaveToStore(store, second));
    CompositePreset composite;
    composite.id = "rig";
    composite.slots = {{"p1", "a-first", 0.5, -0.25, false, true}};
    ASSERT_TRUE(CompositePresetStorage::SaveToStore(store, composite));
    // Closed first, so that the second store object can only see what reached the database file.
    store.Close();

    storage::JsonStore reopened;
    ASSERT_TRUE(reopened.Open(folder.Path() / "quillmoor.db"));
    // The raw item equals the serialised text exactly, so the store must not reformat documents.
    EXPECT_EQ(reopened.GetRaw("preset", "a-first"), PresetStorage::SerializeToJson(rich));
    const auto presets = PresetStorage::LoadAllFromStore(reopened);
    ASSERT_EQ(presets.size(), 2u);
    // Compared as written text because a preset read back can differ in memory, for example by
    // holding its first scene's graph at the top level too.
    EXPECT_EQ(PresetStorage::SerializeToJson(presets[0]), PresetStorage::SerializeToJson(rich));
    EXPECT_EQ(PresetStorage::SerializeToJson(presets[1]), PresetStorage::SerializeToJson(second));
    EXPECT_EQ(presets[0].embeddedResources, rich.embeddedResources);
    // Listing leaves out the unreadable item but must not delete it, so its content is not lost.
    EXPECT_TRUE(reopened.Has("preset", "b-corrupt"));
    const auto composites = CompositePresetStorage::ListAllFromStore(reopened);
    // Composites lie in the same database under their own collection, so presets do not show up
    // among them.
    ASSERT_EQ(composites.size(), 1u);
    EXPECT_EQ(composites[0], composite);
    EXPECT_EQ(reopened.GetRaw("composite", "rig"), CompositePresetStorage::SerializeToJson(composite));
}

}  // namespace
}  // namespace raredazo
