// The controller's side of hosted plug-ins, with a fake processor registered
// under the hosted type: it answers "pluginStateBase64" and the error values
// as a loaded plug-in would, and publishes through the runtime config callback.
#include <gtest/gtest.h>

#include <map>

#include "engine/controller/ControllerUtils.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/framework/PassthroughProcessor.h"
#include "engine/hosted/HostedPluginPresets.h"
#include "engine/hosted/JuceHostedPluginEffect.h"
#include "engine/presets/PresetStorage.h"
#include "tests/editing/EditingFixture.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

// Stands in for a loaded plug-in. Both members are public so that a test can plant the answers the
// controller will read (state, "lastError", "lastErrorCode") and can publish a change as the
// plug-in itself would.
class FakeHostedPlugin : public PassthroughProcessor {
public:
    FakeHostedPlugin() : PassthroughProcessor("plugin_host", "utility") {}
    void SetConfig(const std::string& key, const std::string& value) override { config[key] = value; }
    // An unset key reads as an empty string, so a fake without "lastError" reports no error.
    std::string GetConfig(const std::string& key) const override {
        const auto it = config.find(key);
        return it != config.end() ? it->second : std::string();
    }
    void SetRuntimeConfigChangedCallback(RuntimeConfigChangedCallback callback) override {
        publish = std::move(callback);
    }
    std::map<std::string, std::string> config;
    RuntimeConfigChangedCallback publish;
};

// The node of that id (the working copy also holds the boundary gain nodes).
GraphNode& NodeOf(SignalGraph& graph, const std::string& id) {
    for (GraphNode& node : graph.nodes)
        if (node.id == id) return node;
    // The exception fails the test with the node's name in the message, where a null result would
    // crash it.
    throw std::runtime_error("no node " + id);
}

// With an empty state the key is left out altogether. A key that is present but empty is a
// different case, and tests that need it set it themselves.
GraphNode HostedNode(const std::string& id, const std::string& state = {}) {
    GraphNode node;
    node.id = id;
    node.type = "plugin_host";
    if (!state.empty()) node.config["pluginStateBase64"] = state;
    return node;
}

ResourceRef PluginRef(const std::string& id, const std::string& path = {}) {
    ResourceRef ref;
    ref.resourceType = "plugin";
    ref.resourceId = id;
    ref.filePath = path;
    return ref;
}

// Runs the controller with the fake in place of the hosted plug-in effect. The registry is one
// instance shared by the whole process, so what SetUp replaces must be put back in TearDown, or
// later tests would get the fake too.
class HostedPluginController : public EditingFixture {
protected:
    void SetUp() override {
        EditingFixture::SetUp();
        EffectRegistry& registry = EffectRegistry::Instance();
        registry.Unregister(kJuceHostedPluginTypeId);
        registry.Register(kJuceHostedPluginTypeId, MakeJuceHostedPluginTypeInfo(),
                          [] { return std::make_unique<FakeHostedPlugin>(); });
    }
    void TearDown() override {
        // The controller goes first, while the type its running processors came from is still
        // registered.
        controller.reset();
        EffectRegistry::Instance().Unregister(kJuceHostedPluginTypeId);
        RegisterJuceHostedPluginEffect();
    }

    // input → P (hosted) → output, with the plug-in named by library entry "lib-amp".
    static SignalGraph PluginChain(const std::string& state) {
        // Position 1 lies just behind the input node. The edges are replaced as a whole, so that
        // the only way from input to output leads through P.
        SignalGraph graph = Chain({});
        GraphNode plugin = HostedNode("P", state);
        plugin.resources = {PluginRef("lib-amp")};
        graph.nodes.insert(graph.nodes.begin() + 1, plugin);
        graph.edges = {{"__input__", "P", 0, 0, 1.0}, {"P", "__output__", 0, 0, 1.0}};
        return graph;
    }

    // Takes the engine lock for the lookup only. The returned pointer belongs to the mixer, so
    // fetch it again after anything that rebuilds the slot. It is null when the node has no
    // processor or one of another class.
    FakeHostedPlugin* Running(const std::string& slot, const std::string& node = "P") {
        std::lock_guard lock(controller->engineMutex);
        return dynamic_cast<FakeHostedPlugin*>(controller->mixer.GetNodeProcessor(slot, node));
    }

    // Keeps the order of sending, so back() is the latest message of that type.
    std::vector<json> Sent(const std::string& type) const {
        std::vector<json> found;
        for (const json& message : host.SentJson())
            if (message.value("type", "") == type) found.push_back(message);
        return found;
    }
};

TEST_F(HostedPluginController, IdentityKeysSummariesAndScrubbing) {
    using namespace controller_detail;
    GraphNode unknown = HostedNode("u");
    unknown.type = "no-such-type";
    EXPECT_TRUE(IsHostedPluginNode(HostedNode("h")));
    EXPECT_FALSE(IsHostedPluginNode(unknown));
    // Letters become lower case, the inner space becomes a dash, and the punctuation and blanks at
    // the ends disappear. A stable id is two such tokens joined by a dot.
    EXPECT_EQ(NormalizeHostedPluginIdentityToken("  Acme Audio!! "), "acme-audio");
    EXPECT_EQ(NormalizeHostedPluginIdentityToken("--x--"), "x");
    EXPECT_EQ(BuildHostedPluginStableId("Acme Audio", "Amp X"), "acme-audio.amp-x");
    EXPECT_EQ(HashStringForLog(""), "0xcbf29ce484222325");

    // An empty stable id does not count as an identity: the key falls through to the next field,
    // here the identifier.
    GraphNode byId = HostedNode("a");
    byId.config["pluginStableId"] = "";
    byId.config["pluginIdentifier"] = "abc";
    EXPECT_EQ(HostedPluginIdentityKey(byId), "id:abc");
    // A reference without an id is skipped in favour of the next one, giving "res:p2". When no
    // reference has an id, the path serves, with its double slash reduced to one.
    GraphNode byResource = HostedNode("b");
    byResource.resources = {PluginRef(""), PluginRef("p2")};
    EXPECT_EQ(HostedPluginResourceKey(byResource), "res:p2");
    GraphNode byPath = HostedNode("c");
    byPath.resources = {PluginRef("", "/a//b")};
    EXPECT_EQ(HostedPluginResourceKey(byPath), "path:/a/b");
    // Two nodes that name no plug-in at all count as matching, whereas "id:abc" against "res:p2"
    // does not.
    EXPECT_TRUE(HostedPluginIdentityMatches(HostedNode("x"), HostedNode("y")));
    EXPECT_FALSE(HostedPluginIdentityMatches(byId, byResource));

    Preset preset;
    preset.id = "p";
    EXPECT_EQ(SummarizeHostedPluginState(preset), "no hosted plugin nodes");
    preset.graph.nodes = {HostedNode("amp")};
    EXPECT_EQ(SummarizeHostedPluginState(preset), "graph/amp:state=0,hash=<none>,scrubbed=0");
    // The scene holds the same graph again, so the node is listed twice: once under "graph/" and
    // once under "scene:scene-1/".
    preset.scenes.push_back({"scene-1", "One", preset.graph});
    EXPECT_EQ(SummarizeHostedPluginState(preset),
              "graph/amp:state=0,hash=<none>,scrubbed=0; scene:scene-1/amp:state=0,hash=<none>,scrubbed=0");

    // Only hosted nodes lose their state on the way to the page; an empty state counts as scrubbed.
    Preset ui;
    ui.id = "ui";
    GraphNode other = HostedNode("other", "QUJD");
    other.type = kOverdrive;
    ui.graph.nodes = {HostedNode("empty"), HostedNode("full", "QUJDRA=="), other};
    ui.graph.nodes[0].config["pluginStateBase64"] = "";
    const json sent = SerializePresetForUi(ui);
    const std::string text = sent.dump();
    EXPECT_EQ(text.find("QUJDRA=="), std::string::npos);
    // Reads the nodes back from the serialized text, so the checks see what the page would
    // receive, not the preset in memory.
    const auto nodes = PresetStorage::DeserializeFromJson(text)->graph.nodes;
    auto config = [&](const std::string& id) {
        for (const GraphNode& n : nodes)
            if (n.id == id) return n.config;
        return std::map<std::string, std::string>{};
    };
    EXPECT_EQ(config("empty").at("pluginStateBase64Length"), "0");
    // The length counts the characters of the encoded text with its padding: "QUJDRA==" gives 8.
    // It tells the page that a state exists without sending it.
    EXPECT_EQ(config("full").at("pluginStateBase64Length"), "8");
    EXPECT_FALSE(config("full").contains("pluginStateBase64"));
    EXPECT_EQ(config("other").at("pluginStateBase64"), "QUJD");
    SignalGraph scrubbed = ui.graph;
    ScrubHostedPluginStateForUi(scrubbed);
    EXPECT_TRUE(GraphHasScrubbedHostedPluginState(scrubbed));
    // Once both hosted nodes have a state again the graph no longer counts as scrubbed, although
    // this test removes no length keys. The length alone is therefore not the sign; it is the
    // length without a state.
    scrubbed.nodes[1].config["pluginStateBase64"] = "X";
    scrubbed.nodes[0].config["pluginStateBase64"] = "Y";
    EXPECT_FALSE(GraphHasScrubbedHostedPluginState(scrubbed));
}

TEST_F(HostedPluginController, PublishedStateReachesTheWorkingCopyOnce) {
    PluginController& c = Start(PluginChain("T0xE"), "user-1");
    FakeHostedPlugin* plugin = Running("user-1");
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->publish);

    plugin->publish("pluginStateBase64", "TkVX");  // from any thread: only posted
    // Until the posted task runs, the old state must stand, because the publishing thread must not
    // touch the working copy.
    EXPECT_EQ(NodeOf(c.workingPreset->graph, "P").config.at("pluginStateBase64"), "T0xE");
    host.RunPendingTasks();
    EXPECT_EQ(NodeOf(c.workingPreset->graph, "P").config.at("pluginStateBase64"), "TkVX");
    // The serialized copies have to follow the working copy: both the active preset's text and the
    // slot's cached text now contain the new state.
    EXPECT_NE(c.activePresetJson.find("TkVX"), std::string::npos);
    EXPECT_NE(c.presetJsonBySlot.at("user-1").find("TkVX"), std::string::npos);
    const auto events = Sent("signalPathNodeConfigUpdated");
    ASSERT_EQ(events.size(), 1u);
    // The event says that a state was captured and how long it is (4 characters), but does not
    // carry the state itself.
    EXPECT_EQ(events[0], json::parse(R"({"type":"signalPathNodeConfigUpdated","presetId":"user-1","nodeId":"P",
        "key":"pluginStateBase64","captured":true,"valueLength":4,"persist":true,"dirty":true,"silent":true})"));
    EXPECT_TRUE(c.fullStateBroadcastPending);

    // Publishing the value the node already has must not send a second event, so the count stays
    // at 1.
    plugin->publish("pluginStateBase64", "TkVX");
    host.RunPendingTasks();
    EXPECT_EQ(Sent("signalPathNodeConfigUpdated").size(), 1u);

    // An identity key lands in the node and in the plug-in's library entry, without an event.
    LibraryResource entry;
    // The id is the one that P's reference names in PluginChain; this is how the controller finds
    // the entry to update.
    entry.type = "plugin";
    entry.id = "lib-amp";
    entry.name = "Amp";
    c.resourceLibrary.AddResource(entry);
    plugin->publish("pluginName", "Big Amp");
    host.RunPendingTasks();
    EXPECT_EQ(NodeOf(c.workingPreset->graph, "P").config.at("pluginName"), "Big Amp");
    EXPECT_EQ(c.resourceLibrary.LookupResource("plugin", "lib-amp")->metadata.at("pluginName"), "Big Amp");
    EXPECT_EQ(Sent("signalPathNodeConfigUpdated").size(), 1u);
    // The state never becomes library metadata; an empty value erases the key.
    EXPECT_FALSE(c.resourceLibrary.LookupResource("plugin", "lib-amp")->metadata.contains("pluginStateBase64"));
    plugin->publish("pluginName", "");
    host.RunPendingTasks();
    EXPECT_FALSE(NodeOf(c.workingPreset->graph, "P").config.contains("pluginName"));
}

TEST_F(HostedPluginController, AnotherSlotOrCompositeEditingKeepsTheWorkingCopy) {
    PluginController& c = Start(PluginChain("T0xE"), "user-1");
    // A non-active slot: only its cached main graph and default scene change.
    Preset other;
    other.id = "user-2";
    other.graph = PluginChain("T1RI");
    other.scenes.push_back({"s1", "One", other.graph});
    other.scenes.push_back({"s2", "Two", other.graph});
    c.presetJsonBySlot["user-2"] = PresetStorage::SerializeToJson(other);
    // Cleared first, so that the check further down proves that this call set the flag, not
    // something during the start.
    c.fullStateBroadcastPending = false;
    // Calls the handler directly, without the posting step. The node is called P in both slots, so
    // only the slot id keeps the change away from the working copy.
    c.HandleRuntimeNodeConfigChanged("user-2", "P", "pluginStateBase64", "U0xPVA==");
    Preset cached = *PresetStorage::DeserializeFromJson(c.presetJsonBySlot.at("user-2"));
    EXPECT_EQ(NodeOf(cached.graph, "P").config.at("pluginStateBase64"), "U0xPVA==");
    // s1 is the first scene and follows the main graph; s2 keeps its own state, although its node
    // has the same id.
    EXPECT_EQ(NodeOf(FindPresetScene(cached, "s1")->graph, "P").config.at("pluginStateBase64"), "U0xPVA==");
    EXPECT_EQ(NodeOf(FindPresetScene(cached, "s2")->graph, "P").config.at("pluginStateBase64"), "T1RI");
    EXPECT_EQ(NodeOf(c.workingPreset->graph, "P").config.at("pluginStateBase64"), "T0xE");
    EXPECT_TRUE(c.fullStateBroadcastPending);
    EXPECT_TRUE(Sent("signalPathNodeConfigUpdated").empty());
    // A slot without a cache entry, and an empty node id, are dropped.
    c.HandleRuntimeNodeConfigChanged("gone", "P", "pluginStateBase64", "WA==");
    c.HandleRuntimeNodeConfigChanged("user-1", "", "pluginStateBase64", "WA==");

    // While a composite is being edited, even a change from the active slot must leave the working
    // copy alone. The same check also covers the two dropped calls above, since any of the three
    // would have written "WA==".
    c.compositeEditTarget.emplace();
    c.HandleRuntimeNodeConfigChanged("user-1", "P", "pluginStateBase64", "WA==");
    EXPECT_EQ(NodeOf(c.workingPreset->graph, "P").config.at("pluginStateBase64"), "T0xE");
    c.compositeEditTarget.reset();
}

// Each copy of a node can find its state in three places: the running plug-in, the stored working
// copy and the preset being saved. Every source gets a different value here, so the result shows
// which one was used.
TEST_F(HostedPluginController, SavingChoosesRuntimeStoredOrPayloadState) {
    PluginController& c = Start(PluginChain("T0xE"), "user-1");
    Running("user-1")->config["pluginStateBase64"] = "TElWRQ==";
    // The working copy: scene s1 plays; s2 holds the same plug-in with its own state.
    c.workingPreset->scenes = {{"s1", "One", c.workingPreset->graph}, {"s2", "Two", PluginChain("U1RPUkVE")}};
    c.activeSceneId = "s1";

    Preset saving = *c.workingPreset;
    // Scene s3 does not exist in the working copy. Q brings its own state; R has just a length, as
    // a node does after its state was scrubbed for the page.
    SignalGraph payload = Chain({});
    payload.nodes.push_back(HostedNode("Q", "UEFZ"));
    payload.nodes.push_back(HostedNode("R"));
    payload.nodes.back().config["pluginStateBase64Length"] = "12";
    saving.scenes.push_back({"s3", "Three", payload});
    // scenes[1] is s2, which is not playing. The incoming value differs from the stored one on
    // purpose: the stored "U1RPUkVE" has to win.
    NodeOf(saving.scenes[1].graph, "P").config["pluginStateBase64"] = "T0xEMg==";
    c.CaptureRuntimePluginStates(saving, "user-1", nullptr);

    // The main graph and the active scene s1 are what the plug-in is playing, so both take the
    // runtime state instead of the older "T0xE".
    EXPECT_EQ(NodeOf(saving.graph, "P").config.at("pluginStateBase64"), "TElWRQ==");
    EXPECT_EQ(NodeOf(FindPresetScene(saving, "s1")->graph, "P").config.at("pluginStateBase64"), "TElWRQ==");
    EXPECT_EQ(NodeOf(FindPresetScene(saving, "s2")->graph, "P").config.at("pluginStateBase64"), "U1RPUkVE");
    SignalGraph& third = FindPresetScene(saving, "s3")->graph;
    EXPECT_EQ(NodeOf(third, "Q").config.at("pluginStateBase64"), "UEFZ");
    // Nothing can supply R's state. Its length marker is removed as well, so the saved preset does
    // not claim a state it lacks, and the log names the node and scene.
    EXPECT_FALSE(NodeOf(third, "R").config.contains("pluginStateBase64"));
    EXPECT_FALSE(NodeOf(third, "R").config.contains("pluginStateBase64Length"));
    const std::string log = SessionLog();
    EXPECT_NE(log.find("nodeId=P, source=runtime, length=8"), std::string::npos);
    EXPECT_NE(log.find("scene=s2, live=false, nodeId=P, source=stored"), std::string::npos);
    EXPECT_NE(log.find("source=payload"), std::string::npos);
    EXPECT_NE(log.find("Hosted plugin state capture unavailable for node R, scene=s3 while saving preset user-1"),
              std::string::npos);

    // A preset back from the page whose node names another plug-in than the running one.
    Preset back = *c.workingPreset;
    back.scenes.clear();
    // The node id is still P, but it now refers to another plug-in. Neither the running state nor
    // the one in the previous graph belongs to it, so the node must end up without a state;
    // matching by node id alone would hand it a foreign one.
    NodeOf(back.graph, "P").resources = {PluginRef("other-plugin")};
    NodeOf(back.graph, "P").config.erase("pluginStateBase64");
    NodeOf(back.graph, "P").config["pluginStateBase64Length"] = "4";
    c.CaptureRuntimePluginStates(back, "user-1", &c.workingPreset->graph);
    EXPECT_FALSE(NodeOf(back.graph, "P").config.contains("pluginStateBase64"));
}

TEST_F(HostedPluginController, StandaloneRestoreTakesOnlyMatchingStateOfTheActivePreset) {
    PluginController& c = Start(PluginChain("T0xE"), "user-1");
    Preset saved = *c.workingPreset;
    NodeOf(saved.graph, "P").config["pluginStateBase64"] = "U0FWRUQ=";
    for (PresetScene& scene : saved.scenes) NodeOf(scene.graph, "P").config["pluginStateBase64"] = "U0FWRUQ=";
    const std::string good =
        json{{"presetId", "user-1"}, {"preset", json::parse(PresetStorage::SerializeToJson(saved))}}.dump();
    // The state in this text is valid, but it is for a preset that is not active.
    const std::string otherPreset =
        json{{"presetId", "user-9"}, {"preset", json::parse(PresetStorage::SerializeToJson(saved))}}.dump();
    // A wrong preset id, broken JSON and a preset of the wrong type must each be ignored without
    // an exception and without a change.
    for (const std::string& text :
         {otherPreset, std::string("{not json"), std::string(R"({"presetId":"user-1","preset":7})")}) {
        c.RestoreStandaloneHostedPluginState(text);
        EXPECT_EQ(NodeOf(c.workingPreset->graph, "P").config.at("pluginStateBase64"), "T0xE") << text;
    }
    // Has to be checked before the good text is restored, since that writes this very log line.
    EXPECT_EQ(SessionLog().find("Standalone session restored"), std::string::npos);

    c.RestoreStandaloneHostedPluginState(good);
    EXPECT_EQ(NodeOf(c.workingPreset->graph, "P").config.at("pluginStateBase64"), "U0FWRUQ=");
    // The count is of nodes, not plug-ins: P is restored in the main graph and again in a scene,
    // which makes 2.
    EXPECT_NE(SessionLog().find("Standalone session restored hosted plugin state presetId=user-1, nodes=2"),
              std::string::npos);
    // The rebuilt slot's plug-in was given the restored state.
    EXPECT_EQ(Running("user-1")->config.at("pluginStateBase64"), "U0FWRUQ=");
}

TEST_F(HostedPluginController, MissingPluginIdsAreRemappedByIdentity) {
    PluginController& c = Start(Chain({}), "user-1");
    auto add = [&](const std::string& id, const std::string& name, std::map<std::string, std::string> metadata) {
        LibraryResource entry;
        entry.type = "plugin";
        entry.id = id;
        entry.name = name;
        entry.metadata = std::move(metadata);
        c.resourceLibrary.AddResource(entry);
    };
    // Three entries share the name "Verb", one as AU and two as VST3 in different spelling, so a
    // name alone is ambiguous. "Drive" has a manufacturer but no format.
    add("a-stable", "Stable", {{"pluginStableId", "acme-amp"}});
    add("b-verb-au", "Verb", {{"pluginFormat", "AU"}});
    add("c-verb-vst3", "Verb", {{"pluginFormat", "VST3"}});
    add("d-verb-vst3", "Verb", {{"pluginFormat", "vst3"}});
    add("e-drive", "Drive", {{"pluginManufacturer", "Zeta"}});
    add("f-kept", "Kept", {});

    struct Case {
        std::map<std::string, std::string> config;
        std::string expected;
    };
    // "acme.amp" finds "acme-amp", so the separators do not matter. A name must be unique unless a
    // format narrows it; then the first match wins, whatever the case of the format. A
    // manufacturer that differs rules out a match by name, and a manufacturer with a format but no
    // name is not enough.
    const Case cases[] = {
        {{{"pluginStableId", "acme.amp"}}, "a-stable"},
        {{{"pluginName", "Verb"}}, "missing"},                                // two of that name, no format
        {{{"pluginName", "Verb"}, {"pluginFormat", "VST3"}}, "c-verb-vst3"},  // the first vst3 one
        {{{"pluginName", "Drive"}, {"pluginManufacturer", "Acme"}}, "missing"},
        {{{"pluginName", "Drive"}}, "e-drive"},
        {{{"pluginManufacturer", "Zeta"}, {"pluginFormat", "vst3"}}, "missing"},
    };
    for (const Case& test : cases) {
        SignalGraph graph;
        GraphNode node = HostedNode("P");
        node.config = test.config;
        node.resources = {PluginRef("missing", "/old/place/Amp.vst3")};
        graph.nodes.push_back(node);
        c.TryRemapHostedPluginResourcesInGraph(graph);
        EXPECT_EQ(graph.nodes[0].resources[0].resourceId, test.expected) << json(test.config).dump();
        // A remapped reference loses its old path, which belonged to the missing entry; a
        // reference that was not remapped keeps it.
        EXPECT_EQ(graph.nodes[0].resources[0].filePath.empty(), test.expected != "missing");
    }
    // A reference the library knows stays as it is, also one found through its id fallbacks.
    add("pack__g-scoped", "Scoped", {});
    for (const char* id : {"f-kept", "g-scoped"}) {
        SignalGraph known;
        known.nodes.push_back(HostedNode("P"));
        // This identity would lead to "a-stable", as in the first case above, so the test shows
        // that a known reference takes precedence over it.
        known.nodes[0].config["pluginStableId"] = "acme.amp";
        known.nodes[0].resources = {PluginRef(id, "/x")};
        c.TryRemapHostedPluginResourcesInGraph(known);
        EXPECT_EQ(known.nodes[0].resources[0].resourceId, id);
        EXPECT_EQ(known.nodes[0].resources[0].filePath, "/x");
    }
    EXPECT_NE(SessionLog().find("Hosted plugin resource remapped nodeId=P, missingId=missing, resolvedId=a-stable"),
              std::string::npos);

    // Stale state goes only with a changed key, and only when there is state.
    GraphNode node = HostedNode("P", "U1Q=");
    node.config["pluginName"] = "Amp";
    node.resources = {PluginRef("a")};
    // The second argument is the node's key before the change. The node still refers to "a", so
    // the key is the same and the state stays.
    EXPECT_FALSE(PluginController::ClearStaleHostedPluginState(node, "res:a"));
    node.resources = {PluginRef("b")};
    // Now the key is "res:b". The state belonged to the former plug-in and goes, together with the
    // name that described it.
    EXPECT_TRUE(PluginController::ClearStaleHostedPluginState(node, "res:a"));
    EXPECT_FALSE(node.config.contains("pluginStateBase64"));
    EXPECT_FALSE(node.config.contains("pluginName"));
    node.config["pluginName"] = "Amp";
    // The key differs again, but the state is already gone, so the call reports false and leaves
    // the name in place.
    EXPECT_FALSE(PluginController::ClearStaleHostedPluginState(node, "res:c"));
    EXPECT_TRUE(node.config.contains("pluginName"));
}

TEST_F(HostedPluginController, LoadFailuresAreReportedAndTheirSelectionDiscarded) {
    PluginController& c = Start(PluginChain(""), "user-1");
    const std::filesystem::path file = home.Path() / "Amp.lv2";
    // A directory, because an LV2 plug-in is a bundle, not a single file.
    std::filesystem::create_directories(file);
    LibraryResource entry;
    entry.type = "plugin";
    entry.id = "lib-amp";
    entry.name = "Amp";
    entry.filePath = file;
    entry.metadata["provider"] = "local";
    c.resourceLibrary.AddResource(entry);
    // The entry is put into the library in memory and into the store, since discarding it later
    // must remove both.
    EXPECT_TRUE(ResourceLibrary::PutInStore(c.Store(), entry, c.ResolveResourcesRoot()));

    FakeHostedPlugin* plugin = Running("user-1");
    EXPECT_FALSE(c.ReportHostedPluginResourceLoadFailure("P", PluginRef("lib-amp"), -1));  // no error: no event
    plugin->config["lastError"] = "Plugin file was not found";
    EXPECT_TRUE(c.ReportHostedPluginResourceLoadFailure("P", PluginRef("lib-amp"), -1));
    auto failed = Sent("hostedPluginResourceLoadFailed");
    ASSERT_EQ(failed.size(), 1u);
    // The reference given has no path, so the one in the event comes from the library entry. Index
    // -1 leaves out "resourceIndex", and without an error code there is no "errorCode"; the next
    // report, with index 0 and a code, has both.
    EXPECT_EQ(failed[0], (json{{"type", "hostedPluginResourceLoadFailed"},
                               {"nodeId", "P"},
                               {"resourceType", "plugin"},
                               {"message", "Plugin file was not found"},
                               {"resourceId", "lib-amp"},
                               {"filePath", file.string()}}));
    plugin->config["lastErrorCode"] = "file-not-found";
    c.ReportHostedPluginResourceLoadFailure("P", PluginRef("lib-amp"), 0);
    failed = Sent("hostedPluginResourceLoadFailed");
    EXPECT_EQ(failed.back()["errorCode"], "file-not-found");
    EXPECT_EQ(failed.back()["resourceIndex"], 0);

    // A load that could not be scheduled keeps its selection.
    plugin->config["lastErrorCode"] = "thread-scheduling";
    c.DiscardFailedHostedPluginResourceSelection("P", PluginRef("lib-amp"), -1);
    EXPECT_EQ(NodeOf(c.workingPreset->graph, "P").resources[0].resourceId, "lib-amp");

    // A stored preset still names the entry: only the node's reference goes.
    plugin->config["lastErrorCode"] = "file-not-found";
    Preset keeper;
    keeper.id = "keeper";
    keeper.name = "Keeper";
    keeper.graph = PluginChain("");
    ASSERT_TRUE(PresetStorage::SaveToStore(c.Store(), keeper));
    c.DiscardFailedHostedPluginResourceSelection("P", PluginRef("lib-amp"), -1);
    // The reference itself remains as an empty plug-in slot with its type kept, so the node can be
    // given another plug-in.
    EXPECT_EQ(NodeOf(c.workingPreset->graph, "P").resources[0].resourceId, "");
    EXPECT_EQ(NodeOf(c.workingPreset->graph, "P").resources[0].resourceType, "plugin");
    EXPECT_TRUE(c.resourceLibrary.HasResource("plugin", "lib-amp"));

    // Used nowhere else: a local entry leaves the library and the store.
    for (const auto& item : c.Store().List("preset")) EXPECT_TRUE(c.Store().Remove("preset", item.id));
    // A leftover preset that names the entry would protect it, as the keeper did, and the checks
    // below would fail for the wrong reason.
    ASSERT_TRUE(PresetStorage::LoadAllFromStore(c.Store()).empty());
    // The earlier discard emptied the reference, so it is set again and applied. Applying may
    // replace the processor, which is why the fake is looked up anew instead of using the pointer
    // from above.
    NodeOf(c.workingPreset->graph, "P").resources = {PluginRef("lib-amp")};
    c.ApplyActivePresetInItsSlot();
    Running("user-1")->config["lastError"] = "x";
    c.DiscardFailedHostedPluginResourceSelection("P", PluginRef("lib-amp"), 0);
    EXPECT_FALSE(c.resourceLibrary.HasResource("plugin", "lib-amp"));
    EXPECT_TRUE(c.Store().List("resource").empty());

    // The entry has left the library and the reference has no path, so the event has no
    // "filePath"; index -1 again leaves out "resourceIndex".
    c.NotifyHostedPluginResourceLoadCompleted("P", PluginRef("lib-amp"), -1);
    EXPECT_EQ(Sent("hostedPluginResourceLoadCompleted").back(), (json{{"type", "hostedPluginResourceLoadCompleted"},
                                                                      {"nodeId", "P"},
                                                                      {"resourceType", "plugin"},
                                                                      {"resourceId", "lib-amp"}}));
}

}  // namespace
}  // namespace raredazo::test
