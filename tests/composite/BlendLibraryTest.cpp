/*
 * Checks how a plug-in controller keeps blend definitions, which list model ids under a blend id,
 * and how a change to one reaches presets, running voices and composites. The tests mostly send
 * the page's JSON messages and then compare four places: the messages sent back, the library in
 * memory, the store, and the processors in the mixer. A blend node names its blend only in its
 * config. ApplyBlendDefinitions turns that name into model resources, and written presets leave
 * those resources out again. Tests that look at running voices read the mixer under engineMutex
 * and detect a rebuild by a changed processor address or model count.
 */
#include <cmath>
#include <fstream>

#include "engine/composite/BlendDefinitions.h"
#include "engine/composite/CompositeEffectLibrary.h"
#include "engine/composite/CompositeEffectProcessor.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/framework/PassthroughProcessor.h"
#include "engine/effects/neural/MultiModelNAMAmpEffect.h"
#include "engine/foundation/FileIO.h"
#include "engine/graph/SignalGraphExecutor.h"
#include "engine/hosted/JuceHostedPluginEffect.h"
#include "engine/presets/PresetStorage.h"
#include "tests/controller/ControllerFixture.h"
#include "tests/support/NamModelFiles.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using controller_detail::kBlendNodeType;
using nlohmann::json;

GraphNode Node(const std::string& id, const std::string& type) {
    GraphNode node;
    node.id = id;
    node.type = type;
    return node;
}

// The node names its blend only in the config and starts without resources, which is how a stored
// preset holds it. ApplyBlendDefinitions fills in the models later.
GraphNode BlendNode(const std::string& id, const std::string& blendId) {
    GraphNode node = Node(id, kBlendNodeType);
    node.config["blendId"] = blendId;
    return node;
}

// __input__ -> nodes -> __output__.
SignalGraph Chain(std::vector<GraphNode> nodes) {
    SignalGraph graph;
    // The input node takes index 0, so the first node passed in is graph.nodes[1] and the second
    // graph.nodes[2]. The tests below rely on these positions.
    graph.nodes.push_back(Node("__input__", "input"));
    for (GraphNode& node : nodes) graph.nodes.push_back(std::move(node));
    graph.nodes.push_back(Node("__output__", "output"));
    // Joins each node to the one after it. One node passed in gives three nodes and two edges,
    // each with gain 1.0.
    for (std::size_t i = 0; i + 1 < graph.nodes.size(); ++i)
        graph.edges.push_back({graph.nodes[i].id, graph.nodes[i + 1].id, 0, 0, 1.0});
    return graph;
}

// Sets the working graph and leaves scenes alone. A test that needs scenes fills them in itself,
// as SetUpSlots does.
Preset PresetWith(const std::string& id, const std::string& name, std::vector<GraphNode> nodes) {
    Preset preset;
    preset.id = id;
    preset.name = name;
    preset.graph = Chain(std::move(nodes));
    return preset;
}

// The model ids need not exist in the resource library. Tests that only look at definitions and
// resource counts use invented ids, while those that render or count loaded models call
// AddTwoModels first.
json Blend(const std::string& id, std::vector<std::string> models = {"m1"}) {
    return {{"id", id}, {"name", "Blend " + id}, {"models", models}};
}

class BlendLibrary : public ControllerFixture {
protected:
    // Keeps the order in which the messages were sent. Callers that take .at(0) rely on it
    // throwing when nothing of that type was sent, which fails the test.
    std::vector<json> Sent(const std::string& type) const {
        std::vector<json> found;
        for (const json& message : host.SentJson())
            if (message.value("type", "") == type) found.push_back(message);
        return found;
    }

    // Returns the newest error, so two refusals in a row can be checked without clearing between
    // them. With no error the result is "", which never equals the non-empty texts expected here.
    std::string LastErrorDetail() const {
        const std::vector<json> errors = Sent("error");
        return errors.empty() ? std::string() : errors.back().value("detail", "");
    }

    // Reads the library in memory, in its own order. After a blend is saved again this can differ
    // from StoredIds: "other", "mine" here against "mine", "other" in the store.
    std::vector<std::string> LibraryIds() const {
        std::vector<std::string> ids;
        for (const json& blend : controller->blendLibrary) ids.push_back(blend.value("id", ""));
        return ids;
    }

    std::vector<std::string> StoredIds() { return controller->Store().ListIds("blend"); }

    // Clears the messages sent during start-up, so that later counts and .at(0) look only at what
    // the test itself caused.
    PluginController& Loaded() {
        MakeController();
        LoadPage();
        host.ClearSent();
        return *controller;
    }

    // Goes through the page's message rather than the library directly, so checking, storing,
    // rebuilding voices and replying all take part.
    void SaveBlend(const json& blend) { Send({{"type", "saveBlendDefinition"}, {"blend", blend}}); }

    // Saves, as the page does, a composite whose inner graph is the page's copy
    // of a preset holding the blend node "b" of the blend (no models on it).
    Preset SaveBlendComposite(const std::string& compositeId, const std::string& blendId) {
        Preset preset = PresetWith("with-" + blendId, "With " + blendId, {BlendNode("b", blendId)});
        const json page = json::parse(PresetStorage::SerializeToJson(preset));
        // Index 1 is the blend node, after "__input__". It must be written without resources,
        // because the definition saved below takes this graph as it is, and its models then have
        // to come from the blend library.
        EXPECT_EQ(page["scenes"][0]["graph"]["nodes"][1].count("resources"), 0u);
        Send({{"type", "saveCompositeDefinition"},
              {"definition",
               {{"id", compositeId},
                {"name", "Stack " + compositeId},
                {"category", "amp"},
                {"innerGraph", page["scenes"][0]["graph"]},
                {"exposedParams", json::array()}}}});
        EXPECT_TRUE(controller->compositeLibrary.HasDefinition(compositeId));
        return preset;
    }

    // Generated models "m1" and "m2" in the user's library.
    void AddTwoModels(PluginController& c) {
        for (int i = 1; i <= 2; ++i) {
            const fs::path file = home.Path() / ("m" + std::to_string(i) + ".nam");
            // The temporary stream is closed at the end of this statement, so the file is complete
            // before the library entry points to it.
            std::ofstream(file) << MakeStandardWaveNetModelText(static_cast<std::uint32_t>(i));
            LibraryResource model;
            model.type = "nam";
            model.id = "m" + std::to_string(i);
            model.name = model.id;
            model.filePath = file;
            c.AppendUserLibraryResource(model);
        }
    }
};

// The tone that the renders below play: 0.3 at 220 Hz.
float Tone(int frame) {
    // The frame is counted from the start of the render and not of the block, so the phase runs on
    // without a jump at block borders.
    return 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(frame) / 48000.0f);
}

// The left output of the graph over 80 blocks of the tone, run as a preset
// voice runs it (with the controller's resource library).
std::vector<float> RenderGraph(PluginController& c, const SignalGraph& graph) {
    SignalGraphExecutor executor;
    executor.SetResourceLibrary(&c.resourceLibrary);
    executor.SetGraph(graph);
    executor.Prepare(48000.0, 128);
    std::vector<float> rendered;
    std::vector<float> left(128), right(128);
    for (int block = 0; block < 80; ++block) {
        // Both channels are refilled for each block because Process gets the same buffers as input
        // and output, so they still hold the previous result. The 80 blocks give 10240 frames,
        // about 0.21 s at 48 kHz.
        for (int i = 0; i < 128; ++i)
            left[static_cast<std::size_t>(i)] = right[static_cast<std::size_t>(i)] = Tone(block * 128 + i);
        float* io[2] = {left.data(), right.data()};
        executor.Process(io, io, 128);
        rendered.insert(rendered.end(), left.begin(), left.end());
    }
    return rendered;
}

// RMS level in dB of the last half (past the models' settling).
double LevelDb(const std::vector<float>& x) {
    // Ten times the log of the mean square equals twenty times the log of the RMS. For a sine of
    // amplitude 0.3 the mean square is 0.045, about -13.5 dB. Of 10240 samples the last 5120
    // count, and subtracting the half from the size keeps the divisor right for an odd length too.
    double sum = 0.0;
    for (std::size_t i = x.size() / 2; i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
    return 10.0 * std::log10(sum / static_cast<double>(x.size() - x.size() / 2));
}

TEST_F(BlendLibrary, LoadingSkipsItemsThatAreNotObjects) {
    // The records must be in the store before Initialize runs, as that is the call that reads them
    // here. One bad record is valid JSON of the wrong kind and the other does not parse. Neither
    // may stop the reading, since "d" comes after both.
    MakeController(false);
    EXPECT_TRUE(controller->Store().PutRaw("blend", "a", Blend("a").dump()));
    EXPECT_TRUE(controller->Store().PutRaw("blend", "b", "[1, 2]"));
    EXPECT_TRUE(controller->Store().PutRaw("blend", "c", "{broken"));
    EXPECT_TRUE(controller->Store().PutRaw("blend", "d", Blend("d").dump()));
    controller->Initialize();
    EXPECT_EQ(LibraryIds(), (std::vector<std::string>{"a", "d"}));
}

TEST_F(BlendLibrary, SavingStoresUserBlendsAndReportsRefusals) {
    PluginController& c = Loaded();
    json blend = Blend("mine");
    // The page cannot make a blend a factory one: the flag is dropped on saving, while the unknown
    // member "extra" is kept.
    blend["factory"] = true;
    blend["category"] = "amp";
    blend["extra"] = {{"kept", 1}};
    SaveBlend(blend);
    SaveBlend(Blend("other"));
    EXPECT_EQ(Sent("state").size(), 2u);
    blend.erase("factory");
    // The first check compares the parsed value. The second fixes the stored text itself, which is
    // the compact dump without indentation.
    EXPECT_EQ(c.Store().Get("blend", "mine"), blend);
    EXPECT_EQ(*c.Store().GetRaw("blend", "mine"), blend.dump());

    // A re-save moves the blend to the end.
    SaveBlend(Blend("mine"));
    EXPECT_EQ(LibraryIds(), (std::vector<std::string>{"other", "mine"}));

    json amp = Blend("cased");
    // Categories are matched by case: "amp" was accepted above and "Amp" is refused.
    amp["category"] = "Amp";
    // A blend that is present but not an object is a missing payload, while a message without a
    // blend gets as far as the id check and fails there.
    const struct {
        json message;
        std::string detail;
    } refused[] = {
        {{{"type", "saveBlendDefinition"}, {"blend", "text"}}, "Missing blend payload"},
        {{{"type", "saveBlendDefinition"}}, "Missing blend id"},
        {{{"type", "saveBlendDefinition"}, {"blend", amp}}, "Invalid category"},
        {{{"type", "deleteBlendDefinition"}}, "Missing blend id"},
        {{{"type", "deleteBlendDefinition"}, {"blendId", "nope"}}, "Blend not found"},
    };
    for (const auto& [message, detail] : refused) {
        host.ClearSent();
        Send(message);
        // Comparing the whole list of types shows that a refusal sends one error and no new state.
        EXPECT_EQ(host.SentTypes(), std::vector<std::string>{"error"}) << message;
        EXPECT_EQ(LastErrorDetail(), detail) << message;
    }
    EXPECT_EQ(StoredIds(), (std::vector<std::string>{"mine", "other"}));
}

TEST_F(BlendLibrary, FactoryAndSessionBlendsAreMergedButNeverStored) {
    PluginController& c = Loaded();
    // Factory and session blends are put straight into the controller's lists, so they reach the
    // library only through a merge. Both factory blends carry the flag, which the user's own f2
    // will lack.
    c.factoryArchiveBlends = json::array({Blend("f1"), Blend("f2")});
    for (json& blend : c.factoryArchiveBlends) blend["factory"] = true;
    c.presetArchiveSessionBlends = json::array({Blend("s1")});
    SaveBlend(Blend("f2", {"mine"}));  // hides the factory blend from now on
    c.MergeTransientBlends();
    // User blends come first, then factory blends, then those of the session. The user's f2 takes
    // the place of the factory f2, so f2 appears once and f1 alone counts as a factory blend.
    EXPECT_EQ(LibraryIds(), (std::vector<std::string>{"f2", "f1", "s1"}));
    EXPECT_EQ(c.factoryBlendIds, (std::unordered_set<std::string>{"f1"}));
    // Writing the library while merged blends are in it must store just the user's f2, or f1 and
    // s1 would turn into user blends.
    ASSERT_TRUE(c.SaveBlendLibrary());
    EXPECT_EQ(StoredIds(), (std::vector<std::string>{"f2"}));

    host.ClearSent();
    Send({{"type", "deleteBlendDefinition"}, {"blendId", "f1"}});
    EXPECT_EQ(LastErrorDetail(), "Factory blends come with their preset archive and cannot be deleted");
    Send({{"type", "deleteBlendDefinition"}, {"blendId", "s1"}});
    EXPECT_EQ(LastErrorDetail(), "This blend belongs to the open preset archive");

    // A session blend saved changes the session's copy, not the store.
    SaveBlend(Blend("s1", {"changed"}));
    EXPECT_EQ(c.presetArchiveSessionBlends[0]["models"], json::array({"changed"}));
    EXPECT_EQ(StoredIds(), (std::vector<std::string>{"f2"}));

    // Deleting the user blend that hides a factory one needs no usage test
    // and brings the factory blend back.
    Preset user = PresetWith("p", "Uses f2", {BlendNode("b", "f2")});
    // The stored preset plays f2, which would normally block the deletion. Here the id still
    // resolves afterwards, to the factory blend.
    ASSERT_TRUE(c.SaveUserPreset(user));
    // The two refusals above are still recorded, so without this the check for no errors would
    // fail.
    host.ClearSent();
    Send({{"type", "deleteBlendDefinition"}, {"blendId", "f2"}});
    EXPECT_TRUE(Sent("error").empty());
    EXPECT_TRUE(StoredIds().empty());
    // Blend() writes no "factory" member, so a true flag shows that this is the factory copy and
    // not the deleted user blend.
    EXPECT_EQ(controller_detail::FindBlendDefinition(c.blendLibrary, "f2")->value("factory", false), true);
}

TEST_F(BlendLibrary, ABlendInUseIsNotDeletedAndTheUserIsNamed) {
    PluginController& c = Loaded();
    SaveBlend(Blend("used"));
    // The error names the user by its name, else by its id, else by a fixed text. The three cases
    // take one step each.
    const struct {
        std::string id, name, shown;
    } cases[] = {{"p-named", "Crunch", "Crunch"}, {"p-id", "", "p-id"}, {"", "", "Unnamed preset"}};
    for (const auto& [id, name, shown] : cases) {
        // Just one preset may use the blend in each round, or the error could name the one from
        // the round before.
        c.Store().RemoveAllOfType("preset");
        // Stored raw under a key of its own, because the last case has an empty preset id.
        EXPECT_TRUE(c.Store().PutRaw("preset", "k",
                                     PresetStorage::SerializeToJson(PresetWith(id, name, {BlendNode("b", "used")}))));
        host.ClearSent();
        Send({{"type", "deleteBlendDefinition"}, {"blendId", "used"}});
        EXPECT_EQ(LastErrorDetail(), "Used by preset: " + shown);
    }
    EXPECT_EQ(LibraryIds(), (std::vector<std::string>{"used"}));
    c.Store().RemoveAllOfType("preset");
    // With the last user gone, the same message that was refused three times now succeeds.
    Send({{"type", "deleteBlendDefinition"}, {"blendId", "used"}});
    EXPECT_TRUE(LibraryIds().empty());
}

// A store that cannot be written is not reported as saved: the change stays
// in memory and nothing is announced to other instances.
TEST_F(BlendLibrary, AFailedStoreWriteIsReported) {
    PluginController& c = Loaded();
    // From here on writes to the store fail, while the controller goes on working with its library
    // in memory.
    c.Store().Close();
    SaveBlend(Blend("lost"));
    EXPECT_EQ(
        Sent("error").at(0),
        json({{"type", "error"}, {"message", "Blend save failed"}, {"detail", "Could not write the blend library"}}));
    EXPECT_EQ(LibraryIds(), (std::vector<std::string>{"lost"}));
    EXPECT_NE(SessionLog().find("Failed to save the blend library"), std::string::npos);
}

TEST_F(BlendLibrary, AWronglyTypedBlendEmptiesOnlyItsOwnNodes) {
    PluginController& c = Loaded();
    // The first entry has a number as its id, so the search for "bad" and "good" has to get past
    // it without failing. "bad" is found by its id but has a number as its name, which makes it
    // unusable.
    c.blendLibrary = json::parse(R"([{"id": 4}, {"id": "bad", "name": 7, "models": ["a"]},
                                     {"id": "good", "models": ["a", "b"]}])");
    Preset preset = PresetWith("p", "P", {BlendNode("x", "bad"), BlendNode("y", "good")});
    // Gives node x a resource beforehand, so that the empty list expected below shows it was
    // cleared and not merely left as it was.
    preset.graph.nodes[1].resources.resize(1);
    c.ApplyBlendDefinitions(preset);
    EXPECT_TRUE(preset.graph.nodes[1].resources.empty());
    EXPECT_EQ(preset.graph.nodes[2].resources.size(), 2u);
    EXPECT_NE(SessionLog().find("[Blend] Skipped blend bad for node x"), std::string::npos);

    // A library that is not an array changes nothing.
    c.blendLibrary = json::object();
    Preset untouched = preset;
    c.ApplyBlendDefinitions(untouched);
    EXPECT_EQ(untouched.graph, preset.graph);
    // An empty one clears every blend node.
    c.blendLibrary = json::array();
    c.ApplyBlendDefinitions(untouched);
    EXPECT_TRUE(untouched.graph.nodes[2].resources.empty());
}

class BlendSlots : public BlendLibrary {
protected:
    // Two slots play "shared" (the active one and a second); a third plays it
    // only in a scene that is not its graph; a fourth plays "other".
    void SetUpSlots() {
        PluginController& c = Loaded();
        // The order matters: "shared" becomes entry 0 of the library and "other" entry 1, and
        // AnOutsideChangeRebuildsOnlyTheSlotsOfChangedBlends edits them by index.
        SaveBlend(Blend("shared"));
        SaveBlend(Blend("other"));
        c.Prepare(48000.0, 128);
        Preset active = PresetWith("active", "Active", {BlendNode("b", "shared")});
        ASSERT_TRUE(c.SaveUserPreset(active));
        Send({{"type", "loadPreset"}, {"presetId", "active"}});
        ASSERT_EQ(c.activePresetId, "active");
        ASSERT_TRUE(c.AddActivePreset(PresetWith("second", "Second", {BlendNode("b", "shared")}), "second", "Second"));
        Preset scened = PresetWith("scened", "Scened", {Node("g", "0bcd895e-5d36-4247-a351-6bed1fcb37a8")});
        // The graph in use equals the first scene and has no blend node. Just the second scene
        // plays "shared", so a change to that blend must leave this slot's voice alone.
        scened.scenes.resize(2);
        scened.scenes[0].id = "scene-1";
        scened.scenes[0].graph = scened.graph;
        scened.scenes[1].id = "other-scene";
        scened.scenes[1].graph = Chain({BlendNode("b", "shared")});
        ASSERT_TRUE(c.AddActivePreset(scened, "scened", "Scened"));
        ASSERT_TRUE(c.AddActivePreset(PresetWith("fourth", "Fourth", {BlendNode("b", "other")}), "fourth", "Fourth"));
    }

    // The processor of each slot's node "b" or "g", to tell a rebuilt voice.
    std::map<std::string, const EffectProcessor*> Processors() {
        std::map<std::string, const EffectProcessor*> processors;
        std::lock_guard lock(controller->engineMutex);
        for (const char* slot : {"active", "second", "scened", "fourth"})
            processors[slot] = controller->mixer.GetNodeProcessor(slot, slot == std::string("scened") ? "g" : "b");
        return processors;
    }

    // Names come out in alphabetical order because std::map sorts its keys, so expected lists must
    // be written that way: "active", "fourth", "scened", "second".
    std::vector<std::string> Rebuilt(const std::map<std::string, const EffectProcessor*>& before) {
        std::vector<std::string> rebuilt;
        for (const auto& [slot, processor] : Processors())
            if (processor != before.at(slot)) rebuilt.push_back(slot);
        return rebuilt;
    }
};

TEST_F(BlendSlots, SavingABlendRebuildsTheSlotsThatPlayIt) {
    SetUpSlots();
    const auto before = Processors();
    SaveBlend(Blend("shared", {"m1", "m2"}));
    // "scened" is missing although its second scene plays the blend, and "fourth" plays another
    // one.
    EXPECT_EQ(Rebuilt(before), (std::vector<std::string>{"active", "second"}));
    // The rebuilt voices carry the new blend.
    EXPECT_EQ(controller->workingPreset->graph.nodes[1].resources.size(), 2u);
}

TEST_F(BlendSlots, AnOutsideChangeRebuildsOnlyTheSlotsOfChangedBlends) {
    SetUpSlots();
    PluginController& c = *controller;
    const json previous = c.blendLibrary;
    // The library is edited directly, as if another instance had changed it, so nothing is rebuilt
    // until the call below compares it with the previous copy. The added blend is played by no
    // slot and must cause no rebuild.
    c.blendLibrary[1]["name"] = "Renamed other";  // "other" changed
    c.blendLibrary.push_back(Blend("added"));
    auto before = Processors();
    c.RebuildSlotsForChangedBlends(previous);
    EXPECT_EQ(Rebuilt(before), (std::vector<std::string>{"fourth"}));

    // A removed blend counts as changed too.
    const json withShared = c.blendLibrary;
    // Entry 0 is "shared". The copy to compare with already holds the renamed "other", so "fourth"
    // is not rebuilt a second time.
    c.blendLibrary.erase(0);
    before = Processors();
    c.RebuildSlotsForChangedBlends(withShared);
    EXPECT_EQ(Rebuilt(before), (std::vector<std::string>{"active", "second"}));
}

// Stands in for a hosted plug-in: its state is a configuration value it may
// change by itself while it runs.
class FakeHostedPlugin : public PassthroughProcessor {
public:
    // Keeps just the one key that carries the plug-in's state and ignores the others, for which
    // GetConfig returns "".
    void SetConfig(const std::string& key, const std::string& value) override {
        if (key == "pluginStateBase64") state = value;
    }
    std::string GetConfig(const std::string& key) const override { return key == "pluginStateBase64" ? state : ""; }
    std::string state;
};

// A second slot rebuilt for a blend keeps the state its running plug-in holds.
TEST_F(BlendSlots, ARebuiltSlotKeepsItsRunningPluginState) {
    // The type must be free, since the guard below unregisters it at the end and would otherwise
    // take away a registration that is not this test's own.
    ASSERT_FALSE(EffectRegistry::Instance().HasType(kJuceHostedPluginTypeId));
    EffectRegistry::Instance().Register(kJuceHostedPluginTypeId, EffectTypeInfo{},
                                        [] { return std::make_unique<FakeHostedPlugin>(); });
    // A destructor does the clean-up so that it also runs when a failed ASSERT leaves the test
    // early. Otherwise the fake type would stay in the process-wide registry for later tests.
    struct Unregister {
        ~Unregister() { EffectRegistry::Instance().Unregister(kJuceHostedPluginTypeId); }
    } unregister;
    PluginController& c = Loaded();
    SaveBlend(Blend("shared"));
    c.Prepare(48000.0, 128);
    ASSERT_TRUE(c.AddActivePreset(
        PresetWith("second", "Second", {BlendNode("b", "shared"), Node("h", kJuceHostedPluginTypeId)}), "second",
        "Second"));
    {
        std::lock_guard lock(c.engineMutex);
        // Sets the state on the running processor alone. The preset does not hold "live", so the
        // new voice can have it only if the rebuild carries it over from the old one.
        c.mixer.GetNodeProcessor("second", "h")->SetConfig("pluginStateBase64", "live");
    }
    const EffectProcessor* before = nullptr;
    {
        std::lock_guard lock(c.engineMutex);
        before = c.mixer.GetNodeProcessor("second", "h");
    }
    SaveBlend(Blend("shared", {"m1", "m2"}));
    std::string state;
    const EffectProcessor* after = nullptr;
    {
        std::lock_guard lock(c.engineMutex);
        after = c.mixer.GetNodeProcessor("second", "h");
        state = after->GetConfig("pluginStateBase64");
    }
    // Shows that the voice really was rebuilt. Without this, the old processor would pass the
    // state check simply by still being there.
    EXPECT_NE(after, before);
    EXPECT_EQ(state, "live");
}

TEST_F(BlendLibrary, TheArchiveGoesOnlyWhereTheUserChose) {
    Loaded();
    // Empty data is refused before the user is asked for a place, so no dialog may open.
    Send({{"type", "saveBlendArchive"}, {"data", ""}});
    EXPECT_TRUE(host.dialogs.empty());
    EXPECT_EQ(Sent("blendExportFailed").at(0)["message"], "Missing export data");

    const fs::path target = home.Path() / "out.namz";
    // The order matters: the first two cases check that the target does not exist, so the case
    // that writes it must come last. The checks after the loop also read the messages of that last
    // round.
    const struct {
        json message;
        BrowseFileResult answer;
        std::string reply;
    } cases[] = {
        {{{"type", "saveBlendArchive"}, {"data", "AAEC"}}, {false, {}}, "Save cancelled"},
        {{{"type", "saveBlendArchive"}, {"data", "!!!"}}, {true, target}, "Invalid export data"},
        {{{"type", "saveBlendArchive"}, {"data", "AAEC"}, {"fileName", "tone.namz"}}, {true, target}, ""},
    };
    for (const auto& [message, answer, reply] : cases) {
        host.ClearSent();
        host.dialogs.clear();
        // The answer is queued before the message is sent, so it is ready when the dialog opens.
        // The pending tasks must then run before the outcome is checked.
        host.dialogAnswers.push_back(answer);
        Send(message);
        host.RunPendingTasks();
        ASSERT_EQ(host.dialogs.size(), 1u);
        EXPECT_EQ(host.dialogs[0].type, BrowseFileType::PresetArchive);
        EXPECT_EQ(host.dialogs[0].title, "Save Blend Archive");
        // The name offered is the page's "fileName", or "blend.namz" when the message has none, as
        // in the first two cases.
        EXPECT_EQ(host.dialogs[0].defaultName, message.value("fileName", "blend.namz"));
        if (!reply.empty()) {
            EXPECT_EQ(Sent("blendExportFailed").at(0)["message"], reply) << message;
            EXPECT_FALSE(fs::exists(target));
        }
    }
    EXPECT_EQ(Sent("blendExportSaved").at(0)["path"], util::PathToUtf8(target));
    EXPECT_EQ(util::ReadFileBytes(target), (std::vector<std::uint8_t>{0, 1, 2}));

    // A name that is not UTF-8 is written as chosen and reported by text that names it.
    const fs::path odd = home.Path() / "bad\xff.namz";
    host.ClearSent();
    host.dialogAnswers.push_back({true, odd});
    Send({{"type", "saveBlendArchive"}, {"data", "AAEC"}});
    host.RunPendingTasks();
    EXPECT_EQ(util::ReadFileBytes(odd), (std::vector<std::uint8_t>{0, 1, 2}));
    // The reported text is turned back into a path and compared as a path, since the file name
    // itself is not valid UTF-8.
    EXPECT_EQ(util::PathFromUtf8(Sent("blendExportSaved").at(0)["path"].get<std::string>()), odd);
}

// Two generated models in the library, a blend of them saved, and a preset
// whose blend node is stored without resources: a new controller on the same
// folder fills the node again and both models load and sound.
TEST_F(BlendLibrary, ANewControllerRefillsABlendNodeFromTheLibrary) {
    PluginController& c = Loaded();
    AddTwoModels(c);
    SaveBlend(Blend("pair", {"m1", "m2"}));
    Preset preset = PresetWith("with-blend", "With blend", {BlendNode("b", "pair")});
    c.ApplyBlendDefinitions(preset);
    ASSERT_EQ(preset.graph.nodes[1].resources.size(), 2u);
    // The node holds two resources in memory at this point, yet the written preset has none, so
    // the models have to come from the blend library after loading.
    EXPECT_EQ(json::parse(PresetStorage::SerializeToJson(preset))["graph"]["nodes"][1].count("resources"), 0u);
    ASSERT_TRUE(c.SaveUserPreset(preset));
    // Ends the first controller before the next one starts, so the blend can come only from what
    // was stored. The reference c is invalid from here on.
    controller.reset();

    PluginController& next = MakeController();
    next.Prepare(48000.0, 128);
    next.HandleUIMessage(R"({"type":"loadPreset","presetId":"with-blend"})");
    const EffectProcessor* processor = nullptr;
    {
        std::lock_guard lock(next.engineMutex);
        processor = next.mixer.GetNodeProcessor("with-blend", "b");
    }
    const auto* blend = dynamic_cast<const MultiModelNAMAmpEffect*>(processor);
    // The cast gives null both when the slot has no such processor and when the node is of another
    // type, so this one check covers both.
    ASSERT_NE(blend, nullptr);
    EXPECT_EQ(blend->ModelCount(), 2u);
    std::array<float, 128> left{}, right{};
    float peak = 0.0f;
    // The tone is written again for each block because ProcessAudio works in place. 200 blocks are
    // 25600 frames, about half a second, and the peak is taken over all of them.
    for (int block = 0; block < 200; ++block) {
        for (int i = 0; i < 128; ++i)
            left[static_cast<std::size_t>(i)] = right[static_cast<std::size_t>(i)] =
                0.3f * std::sin(0.05f * static_cast<float>(block * 128 + i));
        float* io[2] = {left.data(), right.data()};
        ASSERT_TRUE(next.ProcessAudio(io, io, 128));
        for (float sample : left) peak = std::max(peak, std::fabs(sample));
    }
    EXPECT_GT(peak, 1e-3f);
}

// A preset holding a blend node, saved as a composite from the page's copy of
// the preset (whose blend node carries its "blendId" but no models): the
// composite plays the blend, not the dry tone.
TEST_F(BlendLibrary, ACompositeMadeFromAPresetWithABlendPlaysTheBlend) {
    PluginController& c = Loaded();
    AddTwoModels(c);
    SaveBlend(Blend("pair", {"m1", "m2"}));
    const Preset preset = SaveBlendComposite("blend-stack", "pair");

    // The preset's node has no models yet. They are filled in on a copy, which serves as the
    // reference for how the blend sounds outside a composite.
    Preset alone = preset;
    c.ApplyBlendDefinitions(alone);
    const std::vector<float> blend = RenderGraph(c, alone.graph);
    const std::vector<float> composite = RenderGraph(c, Chain({Node("stack", "composite:blend-stack")}));
    std::vector<float> dry(blend.size());
    for (std::size_t i = 0; i < dry.size(); ++i) dry[i] = Tone(static_cast<int>(i));
    // The blend must differ clearly in level from the dry tone. Otherwise a composite that just
    // passed its input through could also come close to the reference.
    EXPECT_GT(std::fabs(LevelDb(blend) - LevelDb(dry)), 3.0);
    float largest = 0.0f;
    for (std::size_t i = 0; i < blend.size(); ++i) largest = std::max(largest, std::fabs(composite[i] - blend[i]));
    EXPECT_LT(largest, 1e-6f) << "composite " << LevelDb(composite) << " dB, blend alone " << LevelDb(blend)
                              << " dB, dry " << LevelDb(dry) << " dB";
    // Takes the definition away again, so that this test leaves no "composite:blend-stack" type
    // behind.
    c.compositeLibrary.RemoveDefinition("blend-stack");
}

// A changed blend reaches the composites that play it, as it reaches the
// presets that do: the slot running the composite is rebuilt with it.
TEST_F(BlendLibrary, ABlendChangeRebuildsTheSlotsWhoseCompositesPlayIt) {
    PluginController& c = Loaded();
    AddTwoModels(c);
    SaveBlend(Blend("pair", {"m1"}));
    SaveBlendComposite("pair-stack", "pair");
    c.ApplyPreset(PresetWith("rig", "Rig", {Node("stack", "composite:pair-stack")}));
    // Looks the processors up anew on each call, because a rebuild replaces them. A missing slot,
    // composite or blend node counts as 0, which matches neither expected value. The lock lasts
    // for one call, so it is not held while SaveBlend rebuilds the slot.
    const auto innerModels = [&c] {
        std::lock_guard lock(c.engineMutex);
        const auto* composite = dynamic_cast<const CompositeEffectProcessor*>(c.mixer.GetNodeProcessor("rig", "stack"));
        const auto* blend =
            composite == nullptr
                ? nullptr
                : dynamic_cast<const MultiModelNAMAmpEffect*>(composite->GetInnerExecutor().GetNodeProcessor("b"));
        return blend == nullptr ? std::size_t{0} : blend->ModelCount();
    };
    EXPECT_EQ(innerModels(), 1u);
    SaveBlend(Blend("pair", {"m1", "m2"}));
    // The preset itself has no blend node. The rebuild has to find the blend inside the composite
    // that the slot plays.
    EXPECT_EQ(innerModels(), 2u);
    // The stored definition keeps the blend node as the page sent it.
    EXPECT_TRUE(c.compositeLibrary.GetDefinition("pair-stack")->innerGraph.nodes[1].resources.empty());
    c.compositeLibrary.RemoveDefinition("pair-stack");
}

TEST_F(BlendLibrary, ASecondRunningControllerReloadsOnABlendChange) {
    PluginController& a = Loaded();
    FakePluginHost otherHost;
    // Both hosts point to the same user folder, which is what the two controllers share. It has to
    // be set before the second controller is created and initialized.
    otherHost.userDataPath = host.userDataPath;
    PluginController b(otherHost);
    b.Initialize();
    b.OnWebContentLoaded();
    a.HandleUIMessage(json({{"type", "saveBlendDefinition"}, {"blend", Blend("shared-change")}}).dump());
    // The second controller was initialized before the blend was saved, so its library was read
    // without it. This request from its page is what makes it notice the change and read the
    // library again.
    b.HandleUIMessage(R"({"type":"getSharedSyncState"})");
    ASSERT_EQ(b.blendLibrary.size(), 1u);
    EXPECT_EQ(b.blendLibrary[0]["id"], "shared-change");
}

}  // namespace
}  // namespace raredazo::test
