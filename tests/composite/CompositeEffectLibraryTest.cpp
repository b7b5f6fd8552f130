/*
 * Tests for the composite library: the ordered list of definitions, the effect types registered
 * for them under "composite:" plus the id, and the JSON files they are saved to and loaded from. A
 * test builds definitions with a small helper, runs them through the library, then checks both the
 * library's list and the process-wide effect registry, because the two have to stay in step. The
 * file tests work in a temporary folder with "factory" and "user" subfolders and compare file
 * bytes before and after. Refused input is checked for leaving the list, the registry and the
 * files as they were.
 */
#include "engine/composite/CompositeEffectLibrary.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/composite/BlendDefinitions.h"
#include "engine/composite/CompositeEffectProcessor.h"
#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/graph/SignalGraphExecutor.h"
#include "tests/foundation/FoundationTestFolder.h"

namespace raredazo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds a definition the library accepts: one gain node wired between the boundary ids, with its
// gainDb exposed as "level" over -24..0 dB. The boundary ids appear only in the edges, so clearing
// the nodes leaves a graph without nodes, which the tests use as the invalid case.
CompositeEffectDefinition Valid(const std::string& id, const std::string& name = "Name") {
    CompositeEffectDefinition d;
    d.id = id;
    d.name = name;
    d.category = "drive";
    GraphNode gain;
    gain.id = "g";
    gain.type = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";
    d.innerGraph.nodes.push_back(gain);
    d.innerGraph.edges = {{"__input__", "g", 0, 0, 1.0}, {"g", "__output__", 0, 0, 1.0}};
    ExposedParameter level;
    level.paramId = "level";
    level.nodeId = "g";
    level.nodeParamKey = "gainDb";
    level.minValue = -24.0;
    level.maxValue = 0.0;
    d.exposedParams.push_back(level);
    return d;
}

void WriteText(const fs::path& path, const std::string& text) {
    // An ofstream does not create missing folders; without this the write would fail silently and
    // the test would look at an absent file.
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // library can read the complete file right after.
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string DefinitionText(const std::string& id) {
    return SerializeCompositeEffectDefinition(Valid(id)).dump(2);
}

// Returns copies of the ids in library order, so a test can check places as well as contents.
std::vector<std::string> Ids(const CompositeEffectLibrary& library) {
    std::vector<std::string> ids;
    for (const auto& d : library.GetAll()) ids.push_back(d.id);
    return ids;
}

// Each test works with ids of its own and unregisters them at the end; the
// registry is shared by the whole process.
class CompositeLibrary : public ::testing::Test {
protected:
    // Composites are built from registered effect types, so the catalogue must be in place before
    // a test creates one.
    void SetUp() override { RegisterAllEffects(); }
    void TearDown() override {
        // The loop runs over the copied id list, not over GetAll(), because each removal changes
        // the list GetAll() refers to.
        for (const std::string& id : Ids(library)) library.RemoveDefinition(id);
    }

    EffectRegistry& registry = EffectRegistry::Instance();
    CompositeEffectLibrary library;
    raredazo::testing::TempFolder folder;
};

TEST_F(CompositeLibrary, AddingRegistersAndReplacingKeepsThePlace) {
    // A definition without inner nodes is dropped without an error: neither the list nor the
    // registry gets an entry.
    CompositeEffectDefinition empty = Valid("lib-empty");
    empty.innerGraph.nodes.clear();
    library.AddDefinition(empty);
    EXPECT_TRUE(library.GetAll().empty());
    EXPECT_FALSE(registry.HasType("composite:lib-empty"));

    library.AddDefinition(Valid("lib-a", "First"));
    library.AddDefinition(Valid("lib-b"));
    CompositeEffectDefinition renamed = Valid("lib-a", "Renamed");
    renamed.category = "amp";
    renamed.description = "new";
    renamed.exposedParams[0].curve = "log";
    // Adding an id that is already present replaces the entry where it stands. The order stays
    // lib-a, lib-b instead of becoming lib-b, lib-a, and the registered type info changes with it.
    library.AddDefinition(renamed);

    EXPECT_EQ(Ids(library), (std::vector<std::string>{"lib-a", "lib-b"}));
    EXPECT_EQ(library.GetDefinition("lib-a")->name, "Renamed");
    const auto info = registry.GetTypeInfo("composite:lib-a");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "Renamed");
    EXPECT_EQ(info->category, "amp");
    EXPECT_EQ(info->description, "new");
    ASSERT_EQ(info->parameters.size(), 1u);
    EXPECT_EQ(info->parameters[0].key, "level");
    EXPECT_EQ(info->parameters[0].min, -24.0);
    EXPECT_EQ(info->parameters[0].taper, ParamTaper::Log);
    EXPECT_FALSE(info->requiresResource);
    EXPECT_TRUE(info->exposedResources.empty());
}

TEST_F(CompositeLibrary, OnlyTheExactLogCurveGivesALogTaper) {
    // The comparison is case-sensitive, and whatever is not exactly "log", such as "Log" or an
    // empty curve, falls back to linear.
    for (const auto& [curve, taper] : {std::pair{"log", ParamTaper::Log}, std::pair{"Log", ParamTaper::Linear},
                                       std::pair{"linear", ParamTaper::Linear}, std::pair{"", ParamTaper::Linear}}) {
        CompositeEffectDefinition d = Valid("lib-taper");
        d.exposedParams[0].curve = curve;
        EXPECT_EQ(BuildCompositeTypeInfo(d).parameters[0].taper, taper) << curve;
    }
}

TEST_F(CompositeLibrary, RegisteringAnExistingTypeKeepsTheOldRegistration) {
    library.AddDefinition(Valid("lib-keep", "Old"));
    // Registering alone does not overwrite a type that exists, so "Old" stays. AddDefinition does
    // replace the type, which is why a change has to go through it.
    library.RegisterDefinition(Valid("lib-keep", "New"));
    EXPECT_EQ(registry.GetTypeInfo("composite:lib-keep")->name, "Old");
}

TEST_F(CompositeLibrary, RemovingUnregistersButRunningInstancesKeepTheirCopy) {
    // A type registered without a library entry. Removal must still unregister it, so it cannot
    // depend on finding the id in the list. The null factory does no harm here, since nothing
    // creates this type.
    registry.Register("composite:lib-stray", EffectTypeInfo{}, nullptr);
    library.RemoveDefinition("lib-stray");
    EXPECT_FALSE(registry.HasType("composite:lib-stray"));

    library.AddDefinition(Valid("lib-gone"));
    // Created before the removal and used after it, so the instance must own what it needs from
    // the definition and not point into the library.
    std::unique_ptr<EffectProcessor> running = registry.Create("composite:lib-gone");
    library.RemoveDefinition("lib-gone");
    EXPECT_TRUE(library.GetAll().empty());
    EXPECT_EQ(running->GetType(), "composite:lib-gone");
    running->Prepare(48000.0, 16);
    running->SetParam("level", -6.0);
    std::vector<float> left(16, 1.0f), right(16, 1.0f);
    float* io[2] = {left.data(), right.data()};
    running->Process(io, io, 16);
    // -6 dB is a factor of 10^(-6/20) = 0.501187, applied to samples of 1.0.
    EXPECT_NEAR(left[3], 0.501187f, 1e-5f);
    // Creating an unknown type yields a passthrough processor, not null, so the type string is
    // what shows that the registration is gone.
    EXPECT_EQ(registry.Create("composite:lib-gone")->GetType(), "passthrough");
}

// The blend nodes of an inner graph are stored without models; the composites
// made from the library play the blend library's models, once it has them,
// while a node whose blend is missing, and the stored definition, keep theirs.
TEST_F(CompositeLibrary, InnerBlendNodesPlayTheBlendLibrary) {
    CompositeEffectDefinition stack = Valid("lib-blend-stack");
    GraphNode blend;
    blend.id = "b";
    blend.type = controller_detail::kBlendNodeType;
    // The node names its blend through this config entry; the id is looked up in the blend
    // library's "id" fields.
    blend.config["blendId"] = "pair";
    ResourceRef stored;
    stored.resourceType = "nam";
    stored.resourceId = "stored";
    blend.resources = {stored};
    stack.innerGraph.nodes.push_back(blend);
    // A composite around it, which also holds itself.
    CompositeEffectDefinition outer = Valid("lib-blend-outer");
    // The gain node becomes the stack, and a copy of it becomes a node of the outer composite's
    // own type. A search through nested composites therefore meets a cycle and has to end all the
    // same.
    outer.innerGraph.nodes[0].type = "composite:lib-blend-stack";
    outer.innerGraph.nodes.push_back(outer.innerGraph.nodes[0]);
    outer.innerGraph.nodes[1].id = "self";
    outer.innerGraph.nodes[1].type = "composite:lib-blend-outer";

    json blends = json::array();
    // The library gets the address of the array, so the entry pushed later is there for it to find
    // when RefreshBlends runs.
    library.UseBlendLibrary(&blends);
    library.AddDefinition(stack);
    library.AddDefinition(outer);
    // Collects the resource ids of a freshly created instance, since the registered type is what
    // carries the blend models. The cast to a reference throws if the registry returned a
    // passthrough instead of a composite.
    const auto models = [this] {
        std::vector<std::string> ids;
        const std::unique_ptr<EffectProcessor> made = registry.Create("composite:lib-blend-stack");
        for (const GraphNode& node :
             dynamic_cast<const CompositeEffectProcessor&>(*made).GetInnerExecutor().GetGraph().nodes)
            for (const ResourceRef& ref : node.resources) ids.push_back(ref.resourceId);
        return ids;
    };
    // The blend array is still empty, so the node falls back to its stored reference.
    EXPECT_EQ(models(), std::vector<std::string>{"stored"});
    blends.push_back({{"id", "pair"}, {"models", {"m1", "m2"}}});
    library.RefreshBlends();
    EXPECT_EQ(models(), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(library.GetDefinition("lib-blend-stack")->innerGraph, stack.innerGraph);

    GraphNode rigNode;
    rigNode.id = "rig";
    rigNode.type = "composite:lib-blend-outer";
    SignalGraph rig;
    rig.nodes = {rigNode};
    // Found two levels down: the rig holds the outer composite, which holds the stack, which holds
    // the blend node.
    EXPECT_TRUE(library.CompositesPlayBlend(rig, "pair"));
    EXPECT_FALSE(library.CompositesPlayBlend(rig, "other"));
    // This graph holds the blend node directly and not inside a composite, so it does not count.
    EXPECT_FALSE(library.CompositesPlayBlend(stack.innerGraph, "pair"));
}

TEST_F(CompositeLibrary, SaveWritesOneIndentedFileNamedAfterTheId) {
    const fs::path dir = folder / "user";
    CompositeEffectDefinition d = Valid("lib-save", "Cr\xc3\xa8me");
    ASSERT_TRUE(library.SaveDefinition(d, dir));
    const std::string text = ReadText(dir / "lib-save.json");
    EXPECT_EQ(text, SerializeCompositeEffectDefinition(d).dump(2, ' ', false));
    EXPECT_NE(text.find("Cr\xc3\xa8me"), std::string::npos);
    EXPECT_TRUE(library.GetAll().empty());  // saving does not add

    // Text that is not UTF-8 is refused and the old file stays as it was.
    d.name = "bad \xff name";
    EXPECT_FALSE(library.SaveDefinition(d, dir));
    EXPECT_EQ(ReadText(dir / "lib-save.json"), text);
    d.name = "x";
    // The name is valid again by now, so the missing nodes are the only reason left for the
    // refusal.
    d.innerGraph.nodes.clear();
    EXPECT_FALSE(library.SaveDefinition(d, dir));
}

TEST_F(CompositeLibrary, IdsUnfitForAFileNameTouchNoFile) {
    const fs::path dir = folder / "user";
    WriteText(folder / "victim.json", "keep");
    WriteText(dir / "a.json", "keep");
    // Covers a climb out of the folder, a separator, an embedded NUL, a newline and the DEL
    // character. The explicit length 3 keeps the NUL inside the string; without it the id would be
    // plain "a", which matches the existing a.json.
    for (const std::string& id :
         std::vector<std::string>{"../victim", "a/b", std::string("a\0b", 3), "a\nb", "a\x7f"}) {
        EXPECT_FALSE(library.SaveDefinition(Valid(id), dir)) << id;
        library.AddDefinition(Valid(id));
        // Deleting still removes the definition from the library and reports success; only the
        // file step is left out for such an id.
        EXPECT_TRUE(library.DeleteDefinition(id, dir)) << id;
        EXPECT_FALSE(library.HasDefinition(id));
    }
    EXPECT_EQ(ReadText(folder / "victim.json"), "keep");
    EXPECT_EQ(ReadText(dir / "a.json"), "keep");
    // The folder holds a.json and nothing else, so no save left a stray file under an altered
    // name.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(CompositeLibrary, DeleteRemovesOnlyTheFileNamedAfterTheId) {
    const fs::path root = folder / "root";
    WriteText(root / "user" / "lib-del.json", DefinitionText("lib-del"));
    WriteText(root / "user" / "other-name.json", DefinitionText("lib-odd"));
    library.LoadFromDirectory(root);
    ASSERT_EQ(library.GetAll().size(), 2u);
    EXPECT_TRUE(library.DeleteDefinition("lib-del", root / "user"));
    EXPECT_TRUE(library.DeleteDefinition("lib-odd", root / "user"));
    // An id that was never there also counts as deleted, so callers need not check for it first.
    EXPECT_TRUE(library.DeleteDefinition("lib-never", root / "user"));
    EXPECT_TRUE(library.GetAll().empty());
    EXPECT_FALSE(fs::exists(root / "user" / "lib-del.json"));
    // The file not named after its id stays, so the definition returns at the next load.
    library.LoadFromDirectory(root);
    EXPECT_EQ(Ids(library), (std::vector<std::string>{"lib-odd"}));
}

TEST_F(CompositeLibrary, LoadReadsJsonFilesOfFactoryThenUser) {
    const fs::path root = folder / "root";
    WriteText(root / "factory" / "shared.json",
              SerializeCompositeEffectDefinition(Valid("lib-shared", "Factory")).dump());
    WriteText(root / "factory" / "x.composite.json", DefinitionText("lib-dotted"));
    // The extension match is case-sensitive, and it looks at the last extension only:
    // "x.composite.json" is read, "upper.JSON" is not. Files in nested folders or directly under
    // the root are passed over too.
    WriteText(root / "factory" / "upper.JSON", DefinitionText("lib-upper"));
    WriteText(root / "factory" / "nested" / "n.json", DefinitionText("lib-nested"));
    WriteText(root / "loose.json", DefinitionText("lib-loose"));
    // Three ways for a file to fail: cut-off JSON, a name of the wrong type, and a definition
    // without nodes. Each is skipped without stopping the load of the others.
    WriteText(root / "user" / "broken.json", "{\"id\": \"lib-broken\", ");
    WriteText(root / "user" / "typed.json", R"({"id": "lib-typed", "name": 3})");
    WriteText(root / "user" / "invalid.json", R"({"id": "lib-invalid", "name": "No nodes"})");
    WriteText(root / "user" / "mine.json", SerializeCompositeEffectDefinition(Valid("lib-shared", "User")).dump());
    // A folder whose name ends in .json must not be taken for a definition file.
    fs::create_directories(root / "user" / "dir.json");
    fs::create_symlink(root / "factory" / "x.composite.json", root / "user" / "link.json");

    library.LoadFromDirectory(root);
    std::vector<std::string> ids = Ids(library);
    // Directory iteration has no specified order, so the ids are sorted before they are compared.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"lib-dotted", "lib-shared"}));
    // The user file replaced the factory one in place.
    EXPECT_EQ(library.GetDefinition("lib-shared")->name, "User");
    EXPECT_EQ(registry.GetTypeInfo("composite:lib-shared")->name, "User");

    // A missing folder neither fails nor clears what was loaded before.
    library.LoadFromDirectory(folder / "missing");  // nothing happens
    EXPECT_EQ(library.GetAll().size(), 2u);
}

}  // namespace
}  // namespace raredazo
