// The controller's custom effect requests, the descriptor refresh of
// WebAssembly nodes, saving a node, importing generated effects and exporting
// bundles, with guests written in WAT.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/foundation/Base64.h"
#include "engine/wasm/WasmEffect.h"
#include "tests/editing/EditingFixture.h"
#include "tests/support/WasmModules.h"

namespace raredazo {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using test::GuestSpec;

// The id under which the type is stored. Requests may say "wasm_host" instead, and a save writes
// this id in its place.
constexpr const char* kWasmType = "b96693c3-b1f4-44f8-99b4-016620f89d95";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a comparison with its expected content fails instead of throwing.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A reference can name its module by library id, by file path or by embedded id. The tests set
// these one at a time, or an unknown id beside a path to see which one is used.
ResourceRef Ref(const std::string& type, const std::string& id = "", const fs::path& file = {},
                const std::string& embedded = "") {
    ResourceRef ref;
    ref.resourceType = type;
    ref.resourceId = id;
    ref.filePath = file;
    ref.embeddedId = embedded;
    return ref;
}

class CustomEffectRequests : public test::EditingFixture {
protected:
    // A graph input → fx (a Custom Effect node) → output.
    static SignalGraph WasmChain() {
        // Chain puts "fx" between the input and the output, hence index 1.
        SignalGraph graph = Chain({"fx"});
        graph.nodes[1].type = "wasm_host";
        graph.nodes[1].label = "Custom Effect";
        graph.nodes[1].category = "utility";
        return graph;
    }

    // Fixes the clock so that the stamps in saved entries can be compared exactly. It has to run
    // before the helpers that use the controller.
    PluginController& StartWasm() {
        PluginController& c = Start(WasmChain());
        c.utcClock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1766000000)); };
        return c;
    }

    // The 1766000000 seconds of StartWasm's clock as an entry stores them; the two must change
    // together.
    static constexpr const char* kNow = "2025-12-17T19:33:20Z";

    // Writes the file and no more: the resource library learns of it through AddModuleResource.
    // The same name used twice replaces the earlier module.
    fs::path Module(const std::string& name, const GuestSpec& g) {
        return test::WriteGuest(home.Path() / "modules" / name, g);
    }

    // A module in the resource library as ("wasm", id).
    void AddModuleResource(const std::string& id, const fs::path& file, const std::string& name = "Module") {
        LibraryResource resource;
        resource.type = "wasm";
        resource.id = id;
        resource.name = name;
        resource.filePath = file;
        controller->AppendUserLibraryResource(resource);
    }

    // A descriptor with one parameter, drive, at a default of 0.5. The base text ends in a line
    // break, so extra lines can be added directly; a further parameter goes on with param.1.
    static GuestSpec DriveGuest(const std::string& extraDescriptor = "") {
        GuestSpec g;
        g.descriptor =
            "effect.name=Warm\neffect.category=drive\nparam.0.id=drive\nparam.0.default=0.5\n" + extraDescriptor;
        return g;
    }

    // Label and category are the type's own, which a refresh may replace with the module's. The
    // node stands alone and is not part of the controller's graph.
    GraphNode WasmNodeWithFile(const fs::path& file) {
        GraphNode node;
        node.id = "w";
        node.type = "wasm_host";
        node.label = "Custom Effect";
        node.category = "utility";
        ResourceRef ref;
        ref.resourceType = "wasm";
        ref.filePath = file;
        node.resources.push_back(ref);
        return node;
    }

    // Holds just the five required keys, so whatever else a saved entry contains was filled in by
    // the controller.
    json EntryJson(const std::string& id, const std::string& moduleId = "mod") {
        return {{"id", id},
                {"name", "Fuzz " + id},
                {"baseEffectType", "wasm_host"},
                {"moduleResourceType", "wasm"},
                {"moduleResourceId", moduleId}};
    }

    // Looks the node up afresh each time, because a request may change the graph and leave an
    // older reference dangling. The graph must contain "fx", since the result is not checked.
    GraphNode& Fx() { return *controller_detail::FindGraphNode(Edited(), "fx"); }
};

TEST_F(CustomEffectRequests, SaveEntryResolvesTheTypeFillsGapsAndKeepsThePlace) {
    PluginController& c = StartWasm();
    AddModuleResource("mod", Module("id.wasm", GuestSpec{}));

    // An absent entry is treated as an empty object and fails on its fields, while one that is not
    // an object counts as a missing payload. The next two requests have complete fields and fail
    // on the type and then on the module.
    Send({{"type", "saveCustomEffectEntry"}});
    Send({{"type", "saveCustomEffectEntry"}, {"entry", "text"}});
    json overdrive = EntryJson("x");
    overdrive["baseEffectType"] = kOverdrive;
    Send({{"type", "saveCustomEffectEntry"}, {"entry", overdrive}});
    Send({{"type", "saveCustomEffectEntry"}, {"entry", EntryJson("x", "unknown")}});
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "Custom Effect save failed / Entry is missing required "
                            "id/name/baseEffectType/moduleResourceType/moduleResourceId fields",
                            "Custom Effect save failed / Missing entry payload",
                            "Custom Effect save failed / baseEffectType must resolve to wasm_host",
                            "Custom Effect save failed / Referenced module resource was not found in the local library",
                        }));
    EXPECT_TRUE(c.customEffectLibrary.Entries().empty());
    // A refused save broadcasts nothing.
    EXPECT_EQ(CountSent("state"), 0);

    host.ClearSent();
    json first = EntryJson("a");
    first["origin"] = "generated";
    first["tags"] = {"t"};
    first["description"] = "old";
    Send({{"type", "saveCustomEffectEntry"}, {"entry", first}});
    Send({{"type", "saveCustomEffectEntry"}, {"entry", EntryJson("b")}});
    ASSERT_EQ(c.customEffectLibrary.Entries().size(), 2u);
    const CustomEffectLibraryEntry& a = c.customEffectLibrary.Entries()[0];
    // What the request left out has been filled in: the type's category and both stamps, and the
    // short type name has become the stored id.
    EXPECT_EQ(a.baseEffectType, kWasmType);
    EXPECT_EQ(a.category, "utility");
    EXPECT_EQ(a.createdAt, kNow);
    EXPECT_EQ(a.updatedAt, kNow);
    EXPECT_EQ(CountSent("state"), 2);

    // One hour later, 3600 seconds on, so that a stamp that was kept can be told from a new one.
    c.utcClock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1766003600)); };
    json again = EntryJson("a");
    again["category"] = "";
    Send({{"type", "saveCustomEffectEntry"}, {"entry", again}});
    const CustomEffectLibraryEntry& resaved = c.customEffectLibrary.Entries()[0];
    EXPECT_EQ(resaved.id, "a");
    EXPECT_EQ(resaved.category, "utility");
    // A save under a known id keeps the creation time and the origin of the earlier entry. Tags
    // and description are not carried over: the request has none, so they end up empty.
    EXPECT_EQ(resaved.createdAt, kNow);
    EXPECT_EQ(resaved.updatedAt, "2025-12-17T20:33:20Z");
    EXPECT_EQ(resaved.origin, "generated");
    EXPECT_TRUE(resaved.tags.empty());
    EXPECT_EQ(resaved.description, "");

    // The store holds what memory holds; a new load gives the same library.
    CustomEffectLibrary reloaded;
    reloaded.LoadFromStore(c.Store());
    ASSERT_EQ(reloaded.Entries().size(), 2u);
    EXPECT_EQ(reloaded.GetEntry("a")->origin, "generated");

    host.ClearSent();
    Send({{"type", "deleteCustomEffectEntry"}, {"id", "nope"}});
    Send({{"type", "deleteCustomEffectEntry"}});
    EXPECT_EQ(Errors(), (std::vector<std::string>{"Custom Effect delete failed / Entry not found",
                                                  "Custom Effect delete failed / Missing entry id"}));
    EXPECT_EQ(CountSent("state"), 0);
    Send({{"type", "deleteCustomEffectEntry"}, {"id", "a"}});
    EXPECT_EQ(c.customEffectLibrary.Entries().size(), 1u);
    // The deletion has reached the store as well as memory, without a separate save.
    EXPECT_EQ(c.Store().ListIds("custom-effect"), (std::vector<std::string>{"b"}));
}

// The steps work on one node in turn and each starts from the parameters and cache the last one
// left, so their order matters.
TEST_F(CustomEffectRequests, RefreshFollowsTheModuleAndLeavesWhatTheUserSet) {
    PluginController& c = StartWasm();
    const fs::path drive = Module("drive.wasm", DriveGuest("param.1.id=tone\nparam.1.default=0.1\n"));

    // A node from before the cache: the positional value carries over.
    GraphNode node = WasmNodeWithFile(drive);
    // "param1" is the positional name of the first guest parameter, so drive starts at 0.3 and not
    // at its default of 0.5. There is no "param2", so tone takes its default of 0.1.
    node.params = {{"param1", 0.3}, {"mix", 0.8}};
    c.RefreshWasmNodeDescriptor(node);
    EXPECT_EQ(node.params,
              (std::map<std::string, double>{{"param1", 0.3}, {"mix", 0.8}, {"drive", 0.3}, {"tone", 0.1}}));
    EXPECT_EQ(node.label, "Warm");
    EXPECT_EQ(node.category, "drive");
    ASSERT_TRUE(node.config.contains("wasmGuestDescriptor"));
    const auto cached = WasmEffect::ParseDescriptorConfig(node.config["wasmGuestDescriptor"]);
    ASSERT_TRUE(cached);
    // The cached text must parse to the same descriptor that a direct look at the file gives.
    EXPECT_EQ(*cached, *WasmEffect::InspectModuleFile(drive));

    // With a cache, a missing guest parameter takes its default.
    node.params.erase("drive");
    c.RefreshWasmNodeDescriptor(node);
    // The default 0.5 and not the 0.3 still held by "param1": positional values are taken over
    // just once, while the node has no cache yet.
    EXPECT_EQ(node.params["drive"], 0.5);

    // The module loses "tone": it goes, "mix" and the positional key stay.
    test::WriteGuest(drive, DriveGuest());
    // Differs from both the default 0.5 and the positional 0.3, so the check below can tell that
    // this value was really kept.
    node.params["drive"] = 0.9;
    c.RefreshWasmNodeDescriptor(node);
    EXPECT_EQ(node.params, (std::map<std::string, double>{{"param1", 0.3}, {"mix", 0.8}, {"drive", 0.9}}));

    // A reference that resolves to nothing changes nothing.
    GraphNode unresolved = node;
    unresolved.resources[0].filePath.clear();
    unresolved.resources[0].resourceId = "not-in-the-library";
    const GraphNode before = unresolved;
    // Neither a path nor a known id: the cache stays, since nothing is known about the module. A
    // path to a file that is missing, as tried next, is treated differently.
    c.RefreshWasmNodeDescriptor(unresolved);
    EXPECT_EQ(unresolved.params, before.params);
    EXPECT_EQ(unresolved.config, before.config);
    EXPECT_EQ(unresolved.label, before.label);

    // A file that is gone clears the cache and its parameters, with a log line.
    fs::remove(drive);
    c.RefreshWasmNodeDescriptor(node);
    EXPECT_FALSE(node.config.contains("wasmGuestDescriptor"));
    // Drive goes although its value had been set by hand, because it belonged to the module. The
    // two keys that are not guest parameters stay.
    EXPECT_EQ(node.params, (std::map<std::string, double>{{"param1", 0.3}, {"mix", 0.8}}));
    // Label and category had come from the module, so they fall back to the type's own.
    EXPECT_EQ(node.label, "Custom Effect");
    EXPECT_EQ(node.category, "utility");
    EXPECT_NE(SessionLog().find("WASM descriptor read failed for node w: WASM module file not found: "),
              std::string::npos);

    // A label the user typed stays; another type is never touched.
    GraphNode typed = WasmNodeWithFile(Module("drive2.wasm", DriveGuest()));
    typed.label = "My Drive";
    c.RefreshWasmNodeDescriptor(typed);
    EXPECT_EQ(typed.label, "My Drive");
    // Without a reference the module's parameter is removed, yet the label typed by hand survives
    // this as well.
    typed.resources.clear();
    c.RefreshWasmNodeDescriptor(typed);
    EXPECT_EQ(typed.label, "My Drive");
    EXPECT_FALSE(typed.params.contains("drive"));
    GraphNode other = typed;
    other.type = kOverdrive;
    // Text that would not parse, to show that the refresh leaves the cache of another type alone.
    other.config["wasmGuestDescriptor"] = "not json";
    const GraphNode otherBefore = other;
    c.RefreshWasmNodeDescriptor(other);
    EXPECT_EQ(other.config, otherBefore.config);
}

TEST_F(CustomEffectRequests, SavingTheNodeTakesEachFieldFromTheFirstSourceThatHasIt) {
    PluginController& c = StartWasm();
    const fs::path file = Module("plain.wasm", GuestSpec{});

    // Refusals, in the order the steps test them; none changes anything.
    Send({{"type", "saveCurrentCustomEffect"}});
    // Each request gets one step further than the one before. "__input__" exists but has another
    // type, and 3 is no usable entry. The request after it has no entry at all and passes that
    // step, so the entry is optional here.
    Send({{"type", "saveCurrentCustomEffect"}, {"nodeId", "missing"}});
    Send({{"type", "saveCurrentCustomEffect"}, {"nodeId", "__input__"}});
    Send({{"type", "saveCurrentCustomEffect"}, {"nodeId", "fx"}, {"entry", 3}});
    Send({{"type", "saveCurrentCustomEffect"}, {"nodeId", "fx"}});
    // From here on the node has a reference: first of another resource type, then an embedded one,
    // then a path where no file exists.
    Fx().resources = {Ref("nam")};
    Send({{"type", "saveCurrentCustomEffect"}, {"nodeId", "fx"}});
    Fx().resources = {Ref("wasm", "", {}, "embedded-1")};
    Send({{"type", "saveCurrentCustomEffect"}, {"nodeId", "fx"}});
    Fx().resources = {Ref("wasm", "", home.Path() / "nowhere.wasm")};
    Send({{"type", "saveCurrentCustomEffect"}, {"nodeId", "fx"}});
    EXPECT_EQ(Errors(),
              (std::vector<std::string>{
                  "Custom Effect save failed / Missing node id",
                  "Custom Effect save failed / Selected node was not found",
                  "Custom Effect save failed / Selected node is not a Custom Effect",
                  "Custom Effect save failed / Missing entry payload",
                  "Custom Effect save failed / Select a WASM module before saving this Custom Effect",
                  "Custom Effect save failed / The selected node is missing a WASM module resource",
                  "Custom Effect save failed / Embedded module resources are not supported by this save flow yet",
                  "Custom Effect save failed / Selected file does not exist",
              }));
    EXPECT_TRUE(c.customEffectLibrary.Entries().empty());
    EXPECT_EQ(CountSent("state"), 0);

    // A module file path: stored as a "Local" resource; no name anywhere but the
    // node's label, which is the type's own.
    host.ClearSent();
    // The id is not in the library, so the file path decides where the module comes from.
    Fx().resources = {Ref("wasm", "unknown-id", file)};
    Fx().label = "";
    // The tags are a text and not a list; they are ignored and do not make the save fail.
    Send({{"type", "saveCurrentCustomEffect"}, {"nodeId", "fx"}, {"entry", {{"tags", "solo"}}}});
    ASSERT_EQ(c.customEffectLibrary.Entries().size(), 1u);
    // A copy, because the saves further down add entries and may move those already held.
    const CustomEffectLibraryEntry first = c.customEffectLibrary.Entries()[0];
    const auto stored = c.resourceLibrary.LookupResource(first.moduleResourceType, first.moduleResourceId);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->category, "Local");
    EXPECT_EQ(stored->metadata.at("provider"), "local");
    // The file's stem, "plain" from plain.wasm. The entry's name and id both follow from it.
    EXPECT_EQ(stored->name, "plain");
    EXPECT_EQ(first.name, "plain") << "the stored resource's name";
    EXPECT_EQ(first.id, "plain");
    EXPECT_EQ(first.origin, "imported");
    EXPECT_TRUE(first.tags.empty());
    EXPECT_EQ(CountSent("state"), 1) << "applyToNode false still broadcasts";
    EXPECT_EQ(Fx().resources[0].filePath, file) << "the node is left as it was";
    EXPECT_FALSE(Fx().config.contains("customEffectId"));
    const auto saved = SentOfType("customEffectSaved");
    ASSERT_EQ(saved.size(), 1u);
    // The whole message is compared. It reports applyToNode as false although the request did not
    // mention it.
    EXPECT_EQ(saved[0], (json{{"type", "customEffectSaved"},
                              {"id", "plain"},
                              {"name", "plain"},
                              {"applyToNode", false},
                              {"nodeId", "fx"}}));

    // No usable name: "custom-effect", then "-2", "-3".
    AddModuleResource("described", Module("described.wasm", DriveGuest("effect.description=From the module\n")));
    Fx().resources = {Ref("wasm", "described")};
    for (int i = 0; i < 3; ++i)
        Send({{"type", "saveCurrentCustomEffect"},
              {"nodeId", "fx"},
              {"entry", {{"name", i == 0 ? "Custom Effect" : "???"}}}});
    std::vector<std::string> ids;
    for (const auto& e : c.customEffectLibrary.Entries()) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"plain", "custom-effect", "custom-effect-2", "custom-effect-3"}));
    const CustomEffectLibraryEntry& described = c.customEffectLibrary.Entries()[1];
    EXPECT_EQ(described.description, "From the module");
    EXPECT_EQ(described.category, "drive");
    // A short form of the module's descriptor: its name, its category and the counts, here one
    // parameter and no resources.
    EXPECT_EQ(described.descriptorSummary,
              (json{{"displayName", "Warm"}, {"category", "drive"}, {"parameterCount", 1}, {"resourceCount", 0}}));
    EXPECT_EQ(described.defaultParams.at("drive"), 0.5);

    // Linked to "plain", saved under the request's id: the linked entry fills the gaps.
    Fx().config["customEffectId"] = "plain";
    Send({{"type", "saveCurrentCustomEffect"},
          {"nodeId", "fx"},
          {"applyToNode", true},
          {"entry", {{"id", "chosen"}, {"description", ""}, {"tags", {"a", 1, "b"}}}}});
    const CustomEffectLibraryEntry* chosen = c.customEffectLibrary.GetEntry("chosen");
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->name, "plain") << "from the linked entry";
    // The key is there, so its empty value counts. In the saves above it was absent, and the
    // module's description was used.
    EXPECT_EQ(chosen->description, "") << "an empty request description wins over the module's";
    EXPECT_EQ(chosen->tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(chosen->origin, "imported");
    EXPECT_EQ(c.customEffectLibrary.GetEntry("plain")->name, "plain") << "the linked entry itself is left";
    // With applyToNode the node is linked to the new entry and takes its name as label, while its
    // module reference remains the same.
    EXPECT_EQ(Fx().config.at("customEffectId"), "chosen");
    EXPECT_EQ(Fx().label, "plain");
    EXPECT_EQ(Fx().resources[0].resourceId, "described");
}

TEST_F(CustomEffectRequests, ImportStoresTheModuleArtifactsAndEntry) {
    PluginController& c = StartWasm();
    // The module travels as Base64 inside the JSON request, so no file is needed beforehand.
    const std::string data = util::EncodeBase64(test::Assemble(test::GuestWat(DriveGuest())));

    // The first has no module, the second has an entry that is a text, and the third has a module
    // without data. The first two share one message.
    Send({{"type", "importGeneratedCustomEffect"}, {"nodeId", "fx"}});
    Send({{"type", "importGeneratedCustomEffect"}, {"nodeId", "fx"}, {"entry", "x"}, {"module", {{"data", data}}}});
    Send({{"type", "importGeneratedCustomEffect"}, {"nodeId", "fx"}, {"module", json::object()}});
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "Generated Custom Effect import failed / Missing entry or module payload",
                            "Generated Custom Effect import failed / Missing entry or module payload",
                            "Generated Custom Effect import failed / Generated module data is missing",
                        }));

    // No companion texts: no artifacts; the resource is named by default.
    host.ClearSent();
    // Without an entry the import still works, and the fields come from the module's descriptor.
    Send({{"type", "importGeneratedCustomEffect"}, {"nodeId", "fx"}, {"module", {{"data", data}}}});
    ASSERT_EQ(c.customEffectLibrary.Entries().size(), 1u);
    const CustomEffectLibraryEntry plain = c.customEffectLibrary.Entries()[0];
    const LibraryResource resource = *c.resourceLibrary.LookupResource("wasm", plain.moduleResourceId);
    EXPECT_EQ(resource.name, "Generated Custom Effect");
    EXPECT_EQ(resource.category, "Custom Effects");
    EXPECT_EQ(resource.metadata.at("customEffectOrigin"), "generated");
    EXPECT_FALSE(resource.metadata.contains("customEffectManifestPath"));
    EXPECT_EQ(plain.name, "Warm") << "the descriptor's name";
    EXPECT_EQ(plain.origin, "generated");
    EXPECT_EQ(plain.defaultParams, (std::map<std::string, double>{{"drive", 0.5}}));
    EXPECT_EQ(SentOfType("customEffectSaved").size(), 1u);

    // A manifest whose "validation" is text: manifest.json only.
    json module = {{"data", data},
                   {"name", "Gen"},
                   {"descriptorText", "effect.name=Warm\n"},
                   {"manifest", {{"validation", "passed"}, {"version", 2}}},
                   {"subfolder", "gen"}};
    // Of the three parameters only the number is kept; the text and the boolean are dropped. The
    // origin replaces "generated" in the entry and in the resource's metadata alike.
    json entry = {{"defaultParams", {{"drive", 0.7}, {"label", "x"}, {"on", true}}}, {"origin", "ai"}};
    Send({{"type", "importGeneratedCustomEffect"},
          {"nodeId", "fx"},
          {"applyToNode", true},
          {"sessionId", "s-1"},
          {"module", module},
          {"entry", entry}});
    ASSERT_EQ(c.customEffectLibrary.Entries().size(), 2u);
    const CustomEffectLibraryEntry gen = c.customEffectLibrary.Entries()[1];
    // The import above took its name from the same descriptor, so the plain id is in use.
    EXPECT_EQ(gen.id, "warm-2") << "named after the descriptor, next free id";
    EXPECT_EQ(gen.origin, "ai");
    EXPECT_EQ(gen.defaultParams, (std::map<std::string, double>{{"drive", 0.7}}));
    const LibraryResource genResource = *c.resourceLibrary.LookupResource("wasm", gen.moduleResourceId);
    EXPECT_EQ(genResource.metadata.at("customEffectSessionId"), "s-1");
    EXPECT_EQ(genResource.metadata.at("customEffectOrigin"), "ai");
    const fs::path manifestPath = genResource.metadata.at("customEffectManifestPath");
    // The manifest is written whole, with its "validation" text still inside; that text just gets
    // no report file.
    EXPECT_EQ(json::parse(ReadText(manifestPath)), module["manifest"]);
    EXPECT_EQ(ReadText(genResource.metadata.at("customEffectDescriptorPath")), "effect.name=Warm\n");
    EXPECT_FALSE(genResource.metadata.contains("customEffectValidationPath"));
    EXPECT_FALSE(fs::exists(manifestPath.parent_path() / "validation-report.json"));
    // The artifacts sit in a folder of their own beside the module file, which keeps those of two
    // modules apart.
    EXPECT_EQ(manifestPath.parent_path().parent_path(), genResource.filePath.parent_path());
    // The node receives the entry's 0.7, not the 0.5 of the module's descriptor.
    EXPECT_EQ(Fx().params, (std::map<std::string, double>{{"drive", 0.7}}));
    EXPECT_EQ(Fx().config.at("customEffectId"), gen.id);
    EXPECT_EQ(Fx().label, "Warm");

    // An object "validation" gets its own file.
    module["manifest"]["validation"] = {{"ok", true}};
    module["fileName"] = "second.wasm";
    // The node is still linked to the entry of the last import and the request gives no id, so
    // that entry is updated. Looking it up by gen.id therefore leads to the new module.
    Send({{"type", "importGeneratedCustomEffect"}, {"nodeId", "fx"}, {"module", module}});
    const LibraryResource third =
        *c.resourceLibrary.LookupResource("wasm", c.customEffectLibrary.GetEntry(gen.id)->moduleResourceId);
    EXPECT_EQ(json::parse(ReadText(third.metadata.at("customEffectValidationPath"))), (json{{"ok", true}}));
    EXPECT_NE(third.metadata.at("customEffectManifestPath"), genResource.metadata.at("customEffectManifestPath"))
        << "another module file, another artifact folder";
}

TEST_F(CustomEffectRequests, ExportWritesTheDecodedBundleWhereTheDialogSays) {
    StartWasm();
    // Without data the request fails before a dialog is asked for.
    Send({{"type", "exportGeneratedCustomEffectBundle"}});
    EXPECT_TRUE(host.dialogs.empty());
    const fs::path target = home.Path() / "bundle.zip";
    // Answers are used up in order: the first dialog is cancelled, the other two give the target.
    host.dialogAnswers = {BrowseFileResult{false, {}}, BrowseFileResult{true, target}, BrowseFileResult{true, target}};
    // Begins like a zip but is not a complete one: the export writes the decoded bytes without
    // reading them as an archive.
    const std::string data = util::EncodeBase64({'P', 'K', 3, 4, 0, 1});
    Send({{"type", "exportGeneratedCustomEffectBundle"}, {"data", data}});
    Send({{"type", "exportGeneratedCustomEffectBundle"}, {"data", "***"}});
    Send({{"type", "exportGeneratedCustomEffectBundle"}, {"data", data}, {"fileName", "mine.zip"}});
    // The dialogs wait as tasks until they are run here, one for each request that had data. The
    // bad Base64 is among them, because decoding comes after the dialog.
    EXPECT_EQ(host.RunPendingTasks(), 3);
    ASSERT_EQ(host.dialogs.size(), 3u);
    EXPECT_EQ(host.dialogs[0].defaultName, "custom-effect.custom-effect.zip");
    EXPECT_EQ(host.dialogs[0].title, "Download Custom Effect Bundle");
    EXPECT_EQ(host.dialogs[0].type, BrowseFileType::PresetArchive);
    std::vector<std::string> messages;
    for (const json& m : SentOfType("generatedCustomEffectBundleExportFailed")) messages.push_back(m["message"]);
    EXPECT_EQ(messages, (std::vector<std::string>{"Missing export data", "Export cancelled", "Invalid export data"}));
    const auto saved = SentOfType("generatedCustomEffectBundleExportSaved");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["path"], target.string());
    // The length is given because the bytes contain a zero, at which a plain literal would end.
    EXPECT_EQ(ReadText(target), std::string("PK\x03\x04\x00\x01", 6));
    // Failures of the export travel in their own message type and do not appear as general errors.
    EXPECT_TRUE(Errors().empty());
}

// The whole road: an import that plays, a second controller that finds it,
// a running one that reloads it, and a store that refuses the write.
TEST_F(CustomEffectRequests, RoundTripThroughPlayingStoreAndAnotherInstance) {
    PluginController& c = StartWasm();
    // Plays a constant 0.25 for 40 blocks of 128 frames, 5120 in all, and returns the last left
    // sample, so a change of graph has time to settle. If no block is processed the result is 0.
    auto level = [&c] {
        std::vector<float> inL(128, 0.25f), inR(128, 0.25f), outL(128), outR(128);
        float* in[2] = {inL.data(), inR.data()};
        float* out[2] = {outL.data(), outR.data()};
        float last = 0.0f;
        for (int block = 0; block < 40; ++block)
            if (c.ProcessAudio(in, out, 128)) last = outL[127];
        return last;
    };
    const float before = level();
    // The ratio below divides by this level, so silence has to fail here.
    ASSERT_GT(before, 0.0f);

    GuestSpec half = DriveGuest();
    // Halves both channels and keeps DriveGuest's descriptor, so the same import can be checked by
    // its sound and by its cached description.
    half.process = "(f32.mul (local.get 0) (f32.const 0.5)) (f32.mul (local.get 1) (f32.const 0.5))";
    Send({{"type", "importGeneratedCustomEffect"},
          {"nodeId", "fx"},
          {"applyToNode", true},
          {"module", {{"data", util::EncodeBase64(test::Assemble(test::GuestWat(half)))}}},
          {"entry", {{"name", "Half"}}}});
    ASSERT_TRUE(Errors().empty()) << Errors().front();
    EXPECT_NEAR(level() / before, 0.5f, 1e-3f);
    const std::string cache = Fx().config.at("wasmGuestDescriptor");

    // Another controller on the same folder lists the entry and refreshes to the same descriptor.
    test::FakePluginHost otherHost;
    // The shared folder is the one link between the two controllers; the second has its own host
    // and its own memory.
    otherHost.userDataPath = host.userDataPath;
    PluginController other(otherHost);
    other.Initialize();
    ASSERT_NE(other.customEffectLibrary.GetEntry("half"), nullptr);
    GraphNode node;
    node.type = "wasm_host";
    // Refers to the module by id alone, so the second controller has to find the file through its
    // own library.
    node.resources.push_back(Ref("wasm", other.customEffectLibrary.GetEntry("half")->moduleResourceId));
    other.RefreshWasmNodeDescriptor(node);
    EXPECT_EQ(node.config.at("wasmGuestDescriptor"), cache);

    // The running one catches up when this one changes the library.
    Send({{"type", "deleteCustomEffectEntry"}, {"id", "half"}});
    // The second controller keeps the deleted entry in memory until it is told to reload.
    other.ReloadSharedSyncSourcesFromDisk();
    EXPECT_EQ(other.customEffectLibrary.GetEntry("half"), nullptr);

    // A store that refuses the write: the error, and no stamp for the others.
    sqlite3* db = nullptr;
    // A second connection to the same database. The trigger is stored in the file, so it still
    // acts after this connection is closed, and it stops inserts of this one item type and no
    // others.
    ASSERT_EQ(sqlite3_open(c.ResolveDocumentStorePath().string().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse_custom_effects BEFORE INSERT ON items "
                           "WHEN NEW.type = 'custom-effect' BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    AddModuleResource("mod", Module("id.wasm", GuestSpec{}));
    // Read after the setup and before the request, so that a difference could come from the failed
    // save alone.
    const std::uint64_t version = c.ReadSharedSyncVersion();
    host.ClearSent();
    Send({{"type", "saveCustomEffectEntry"}, {"entry", EntryJson("kept")}});
    EXPECT_EQ(Errors(),
              (std::vector<std::string>{"Custom Effect save failed / Could not write the custom effect library"}));
    EXPECT_EQ(c.ReadSharedSyncVersion(), version);
    EXPECT_NE(c.customEffectLibrary.GetEntry("kept"), nullptr) << "memory keeps the change for the next save";
}

}  // namespace
}  // namespace raredazo
