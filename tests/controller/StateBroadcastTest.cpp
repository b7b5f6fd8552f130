/*
 * Checks which JSON messages the controller sends to the page, in what order and with which
 * members. The tests make a controller through the fixture, change its fields or hand it page
 * messages, and read what the fake host recorded in host.sent. Pending requests are turned into
 * messages by OnIdle(), while BroadcastState() and the Send...ToUI() calls put their text in
 * host.sent before they return. That is why the tests clear host.sent right before a step whose
 * output they count. Effect types go into a registry shared by the whole process, so the tests
 * that add types also remove them.
 */
#include <fstream>

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/presets/CompositePresetStorage.h"
#include "engine/presets/PresetStorage.h"
#include "tests/controller/ControllerFixture.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Broadcast = ControllerFixture;

// The default nlohmann object keeps its members sorted by key, so the result is alphabetical
// whatever order the controller wrote them in. The expected lists in the tests are alphabetical
// for the same reason.
std::vector<std::string> Keys(const json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Only scene-2 holds a node, and the top-level graph stays empty. A test can thus tell whether
// making scene-2 active brought its graph to the top level.
Preset ScenePreset() {
    Preset preset;
    preset.id = "user-1";
    preset.name = "Crunch";
    preset.category = "User";
    GraphNode amp;
    amp.id = "amp";
    amp.type = "7ebf3f9a-bf7d-4f1c-b11c-73a4b3c27546";  // a hosted plug-in node
    // Eight characters of text; the narrow state test expects this length in place of the text.
    amp.config["pluginStateBase64"] = "QUJDRA==";
    PresetScene a{"scene-1", "Scene 1", {}};
    PresetScene b{"scene-2", "Scene 2", {}};
    b.graph.nodes.push_back(amp);
    preset.scenes = {a, b};
    return preset;
}

TEST_F(Broadcast, NothingIsSentBeforeThePageIsReadyThenStateListAndCatalogue) {
    PluginController& c = MakeController();
    // An idle tick, a page request and a direct full broadcast are each tried before uiReady. A
    // message sent that early would have no page to receive it, so all three must leave host.sent
    // empty.
    c.OnIdle();
    c.HandleUIMessage(R"({"type":"requestState"})");
    c.OnIdle();
    c.BroadcastState(PluginController::StateScope::Full);
    EXPECT_TRUE(host.sent.empty());

    c.HandleUIMessage(R"({"type":"uiReady"})");
    // The layout library goes at once; the state, lists and catalogue on the next tick.
    EXPECT_EQ(host.SentTypes(), (std::vector<std::string>{"layoutLibraryLoaded"}));
    host.ClearSent();
    c.OnIdle();
    // The third tick is also the telemetry's first diagnostics send (its own tests are in tests/monitoring).
    std::erase_if(host.sent, [](const std::string& text) {
        // The match is on the end of the text: members are written in key order, so "type" closes
        // a message whose other keys sort before it.
        return text.ends_with(R"("type":"sld"})") || text.ends_with(R"("type":"sldRoster"})");
    });
    EXPECT_EQ(host.SentTypes(), (std::vector<std::string>{"state", "compositeLibrary", "effectCatalog"}));
    host.ClearSent();
    // Another tick must stay silent, which shows that the tick before used up the pending request
    // instead of leaving it set.
    c.OnIdle();
    EXPECT_TRUE(host.sent.empty());
}

TEST_F(Broadcast, FullRequestAbsorbsAPendingNarrowOne) {
    PluginController& c = MakeController();
    LoadPage();
    host.ClearSent();
    // Both flags are set by hand, as if a narrow and a full request had come in between two ticks.
    // One state message has to answer both, and the narrow flag must be cleared with it, or the
    // next tick would send the state a second time.
    c.presetStateBroadcastPending = true;
    c.fullStateBroadcastPending = true;
    c.OnIdle();
    EXPECT_EQ(host.SentTypes(), (std::vector<std::string>{"state", "compositeLibrary", "effectCatalog"}));
    EXPECT_FALSE(c.presetStateBroadcastPending);
}

TEST_F(Broadcast, NarrowScopeCarriesExactlyThePresetAndMixerMembers) {
    PluginController& c = MakeController();
    LoadPage();
    c.workingPreset = ScenePreset();
    c.activePresetId = "user-1";
    c.activeSceneId = "scene-2";
    // The baseline is taken once the preset and scene ids are in place, so it describes the same
    // preset that the state message then reports on.
    c.CaptureActivePresetBaseline();
    host.ClearSent();
    c.presetStateBroadcastPending = true;
    c.OnIdle();

    // One message only: the narrow scope does not bring the composite library and the catalogue
    // along, as the full one does.
    ASSERT_EQ(host.sent.size(), 1u);
    const std::string& text = host.sent[0];
    const json state = json::parse(text);
    // Parsing the text and writing it again must give the same bytes, which pins the key order and
    // the number format as well as the missing white space.
    EXPECT_EQ(text, state.dump());  // compact
    EXPECT_EQ(Keys(state), (std::vector<std::string>{"activePresetDirty", "activePresetId", "activePresetIds",
                                                     "activeSceneId", "globalSignalChain", "mixer", "outputMuted",
                                                     "preset", "presetArchiveSession", "type"}));
    // The parsed object sorts its own keys, so Keys() says nothing about the order in the text;
    // these searches do. The closing quote in each pattern keeps "activePresetId" from matching
    // inside "activePresetIds".
    EXPECT_LT(text.find("\"activePresetDirty\""), text.find("\"activePresetId\""));
    EXPECT_LT(text.find("\"activePresetId\""), text.find("\"activePresetIds\""));
    EXPECT_EQ(state["type"], "state");
    EXPECT_EQ(state["activeSceneId"], "scene-2");
    EXPECT_EQ(state["presetArchiveSession"], json::parse(R"({"active":false})"));
    EXPECT_EQ(Keys(state["mixer"]), (std::vector<std::string>{"activePresetIds", "limiterEnabled", "masterGain",
                                                              "mixGainDb", "presetGraphs", "presets"}));
    // The raw text is searched because parsed numbers compare equal as 1 and 1.0. The gain has to
    // be written with its decimal point.
    EXPECT_NE(text.find(R"("masterGain":1.0)"), std::string::npos);

    // The active scene's graph is now the top-level graph; plug-in state is sent as its length.
    EXPECT_EQ(c.workingPreset->graph, c.workingPreset->scenes[1].graph);
    // The document carries scenes only; the active scene holds the scrubbed node.
    const json& scenes = state["preset"]["scenes"];
    const json& active =
        *std::find_if(scenes.begin(), scenes.end(), [](const json& s) { return s["id"] == "scene-2"; });
    const json& nodes = active["graph"]["nodes"];
    // Finding the node by its id keeps the check independent of its place in the node list.
    const json& node = *std::find_if(nodes.begin(), nodes.end(), [](const json& n) { return n["id"] == "amp"; });
    EXPECT_FALSE(node["config"].contains("pluginStateBase64")) << node.dump();
    // The length is a string like the other config values here, so the expected value is "8" and
    // not the number 8.
    EXPECT_EQ(node["config"]["pluginStateBase64Length"], "8");
    // The scrubbing may touch the outgoing document only. If it worked on the preset itself, the
    // plug-in state would be gone from the preset being edited.
    for (const GraphNode& n : c.workingPreset->scenes[1].graph.nodes)
        if (n.id == "amp") {
            EXPECT_EQ(n.config.at("pluginStateBase64"), "QUJDRA==");
        }

    // With no working preset, four members drop out of the message: activePresetDirty,
    // activePresetId, activeSceneId and preset. The test leaves the two ids set on the controller,
    // so it is the missing preset that decides this.
    c.workingPreset.reset();
    host.ClearSent();
    c.BroadcastState(PluginController::StateScope::PresetAndMixer);
    EXPECT_EQ(Keys(json::parse(host.sent.at(0))),
              (std::vector<std::string>{"activePresetIds", "globalSignalChain", "mixer", "outputMuted",
                                        "presetArchiveSession", "type"}));
}

TEST_F(Broadcast, FullScopeCarriesEverythingForThePluginBuild) {
    PluginController& c = MakeController();
    // The session is put in place before the page loads, so that the first full state already
    // carries it.
    c.presetArchiveSession = PluginController::PresetArchiveSessionState{"k", "Pack", "/nonexistent", "/x", 3};
    LoadPage();
    // This relies on LoadPage() leaving the full state as the first recorded text, ahead of the
    // lists and the catalogue.
    const json state = json::parse(host.sent.at(0));
    // No preset was made active, so the members that describe one are absent from the full scope
    // too.
    EXPECT_EQ(Keys(state),
              (std::vector<std::string>{"activePresetIds", "appSettings", "automation", "blendLibrary",
                                        "customEffectLibrary", "demoClips", "environment", "globalSignalChain",
                                        "metronome", "mixer", "outputMuted", "presetArchiveSession", "resourceLibrary",
                                        "riffLibrary", "type", "uiSettings", "uiViewState"}));
    // The whole object is compared, so the expected text holds for one version and one platform
    // and has to change along with them.
    EXPECT_EQ(state["environment"], json::parse(R"({"audioDeviceSettings":false,"cpu":"x64","os":"Linux",
                                                   "standalone":false,"version":"1.6.0"})"));
    // In the plug-in the tempo comes from the host, so the page is told that it cannot edit it.
    EXPECT_EQ(state["metronome"]["editable"], false);
    EXPECT_EQ(state["metronome"]["source"], "host");
    EXPECT_EQ(state["metronome"]["bpm"], 120.0);
    // An empty library still sends its total, but no group for a type without entries.
    EXPECT_EQ(state["resourceLibrary"], json::parse(R"({"totalCount":0})"));
    // Key, name and count are sent; the two paths of the session set above do not appear in the
    // message.
    EXPECT_EQ(state["presetArchiveSession"],
              json::parse(R"({"active":true,"archiveKey":"k","archiveName":"Pack","presetCount":3})"));
    // The made-up session is dropped here, so the controller is not torn down with an archive
    // session whose paths mean nothing.
    c.presetArchiveSession.reset();
}

TEST_F(Broadcast, ResourceLibraryGroupsEntriesByType) {
    PluginController& c = MakeController();
    // Of the three entries only this one gets a real file. The second has an empty path and the
    // third names a file that is never created, and both of those must be reported as missing.
    const fs::path existing = home / "cab.wav";
    std::ofstream(existing) << "RIFF";
    c.resourceLibrary.AddResource({"ir", "a", "Cab A", "cab", "", existing, "h1", {"warm"}, {{"mic", "57"}}});
    c.resourceLibrary.AddResource({"ir", "b", "Cab B", "cab", "", {}, "h2", {}, {}});
    c.resourceLibrary.AddResource({"nam", "m", "Model", "amp", "", home / "gone.nam", "h3", {}, {}});
    LoadPage();
    const json library = json::parse(host.sent.at(0))["resourceLibrary"];
    // Each resource type becomes a member beside totalCount: "ir" holds a and b, "nam" holds m,
    // and the total over both groups is 3.
    EXPECT_EQ(library["totalCount"], 3);
    ASSERT_EQ(library["ir"].size(), 2u);
    EXPECT_EQ(library["ir"][0], json({{"category", "cab"},
                                      {"description", ""},
                                      {"fileMissing", false},
                                      {"filePath", existing.string()},
                                      {"hash", "h1"},
                                      {"id", "a"},
                                      {"metadata", {{"mic", "57"}}},
                                      {"name", "Cab A"},
                                      {"tags", {"warm"}}}));
    // An empty path is sent as an empty string rather than left out, whereas empty metadata is
    // left out altogether.
    EXPECT_EQ(library["ir"][1]["filePath"], "");
    EXPECT_EQ(library["ir"][1]["fileMissing"], true);
    EXPECT_FALSE(library["ir"][1].contains("metadata"));
    EXPECT_EQ(library["nam"][0]["fileMissing"], true);
}

TEST_F(Broadcast, CatalogueListsTypesInIdentifierOrderWithCompositeSlots) {
    PluginController& c = MakeController();
    EffectRegistry& registry = EffectRegistry::Instance();
    // The three composite types differ in what stands behind them: "composite:rig" gets a
    // definition further down, "composite:missing" names one that is never added, and "composite:"
    // has nothing after its prefix.
    EffectTypeInfo composite;
    composite.id = "composite:rig";
    composite.name = "Rig";
    composite.category = "composite";
    registry.Register(composite.id, composite, nullptr);
    EffectTypeInfo lonely = composite;
    lonely.id = "composite:";
    registry.Register(lonely.id, lonely, nullptr);
    EffectTypeInfo missing = composite;
    missing.id = "composite:missing";
    registry.Register(missing.id, missing, nullptr);
    CompositeEffectDefinition rig;
    rig.id = "rig";
    rig.name = "Rig";
    rig.innerGraph.nodes.emplace_back().id = "g";
    // The type registered above stays: the library registers only types the registry lacks.
    c.compositeLibrary.AddDefinition(rig);

    // This call reaches the host although the page was never loaded here; the wait for uiReady
    // checked in the first test does not apply to it.
    c.SendEffectCatalogToUI();
    const json catalog = json::parse(host.sent.at(0))["catalog"];
    // The types are taken out as soon as the text is captured, so later tests in the same process
    // do not find them in their catalogues.
    registry.Unregister(composite.id);
    registry.Unregister(lonely.id);
    registry.Unregister(missing.id);

    std::vector<std::string> ids;
    for (const json& entry : catalog) ids.push_back(entry["type"]);
    // Strings compare byte by byte, so identifiers that begin with a digit come before the
    // "composite:" ones.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    const auto find = [&](const std::string& id) {
        return *std::find_if(catalog.begin(), catalog.end(), [&](const json& e) { return e["type"] == id; });
    };
    // An empty array and an absent member say different things. The rig has a definition that
    // exposes no slots, while the other two composite types have no definition to read slots from.
    EXPECT_EQ(find("composite:rig")["exposedResources"], json::array());
    EXPECT_FALSE(find("composite:").contains("exposedResources"));
    EXPECT_FALSE(find("composite:missing").contains("exposedResources"));
    EXPECT_EQ(find("composite:rig")["parameters"], json::array());
    // This type was not registered by the test and is no composite, so it must not carry the slots
    // member at all.
    const json gain = find("0bcd895e-5d36-4247-a351-6bed1fcb37a8");
    EXPECT_FALSE(gain.contains("exposedResources"));
    EXPECT_FALSE(gain.contains("description"));
}

TEST_F(Broadcast, CompositePresetListCarriesTheStoredDocumentsInIdOrder) {
    PluginController& c = MakeController();
    LoadPage();
    CompositePreset rig;
    rig.id = "rig-b";
    rig.slots = {{"p1", "user-1", 0.5, 0.0, false, false}};
    // "rig-b" is stored before "rig-a", so a list in the order of saving would fail the check for
    // id order.
    ASSERT_TRUE(CompositePresetStorage::SaveToStore(c.Store(), rig));
    rig.id = "rig-a";
    ASSERT_TRUE(CompositePresetStorage::SaveToStore(c.Store(), rig));
    // Text that is not valid JSON is put in the store directly, past CompositePresetStorage. The
    // list has to skip this entry and still send the other two.
    EXPECT_TRUE(c.Store().PutRaw("composite", "rig-c", "{broken"));
    host.ClearSent();
    c.SendCompositePresetListToUI();
    ASSERT_EQ(host.sent.size(), 1u);
    const json message = json::parse(host.sent[0]);
    EXPECT_EQ(host.sent[0], message.dump());
    EXPECT_EQ(message["type"], "compositePresetList");
    ASSERT_EQ(message["compositePresets"].size(), 2u);
    EXPECT_EQ(message["compositePresets"][0]["id"], "rig-a");
    // The element is compared with the preset read back from the store, which shows that the list
    // carries whole documents, slots included, and not just ids and names.
    EXPECT_EQ(message["compositePresets"][1], json(CompositePresetStorage::LoadFromStore(c.Store(), "rig-b").value()));
}

// The catalogue is some 170 KB of text: it is written once per change of the
// registry or the composite library and sent again as it is.
TEST_F(Broadcast, CatalogueIsWrittenOncePerRegistryOrCompositeLibraryChange) {
    PluginController& c = MakeController();
    LoadPage();
    // Loading the page has already sent a catalogue, so builds are counted from this value and not
    // from zero.
    const std::uint64_t builds = c.effectCatalogBuilds;
    host.ClearSent();
    // The two requests reach the catalogue by different ways: the first asks for it alone, the
    // second gets it after the full state. The tick after each message lets a deferred answer go
    // out before the next request.
    for (const char* message : {R"({"type":"getEffectCatalog"})", R"({"type":"requestState"})"}) {
        c.HandleUIMessage(message);
        c.OnIdle();
    }
    // The texts stay unparsed, so that two catalogues can be compared byte for byte.
    const auto catalogues = [&] {
        std::vector<std::string> texts;
        for (const std::string& text : host.sent)
            if (text.find(R"("type":"effectCatalog")") != std::string::npos) texts.push_back(text);
        return texts;
    };
    ASSERT_EQ(catalogues().size(), 2u);
    EXPECT_EQ(catalogues()[0], catalogues()[1]);
    // Two sends may cost one build at most; writing the text anew for each of them would make it
    // two.
    EXPECT_LE(c.effectCatalogBuilds, builds + 1);

    // A new type, and a composite definition giving its type slots, are in the next one.
    EffectTypeInfo composite;
    composite.id = "composite:cached";
    composite.name = "Cached";
    composite.category = "composite";
    EffectRegistry::Instance().Register(composite.id, composite, nullptr);
    host.ClearSent();
    // The registry has just changed, so this send must include the new type, still without slots
    // because its definition is not there yet.
    c.SendEffectCatalogToUI();
    CompositeEffectDefinition definition;
    definition.id = "cached";
    definition.name = "Cached";
    definition.innerGraph.nodes.emplace_back().id = "g";
    // This changes the composite library alone, as the type is registered already. A cache that
    // watched only the registry would send the earlier text again.
    c.compositeLibrary.AddDefinition(definition);
    c.SendEffectCatalogToUI();
    // The type is removed before the next ASSERT, because a failing ASSERT leaves the test at once
    // and would leave the type behind in the shared registry.
    EffectRegistry::Instance().Unregister(composite.id);
    ASSERT_EQ(catalogues().size(), 2u);
    const auto entry = [](const std::string& text) {
        const json catalog = json::parse(text)["catalog"];
        return *std::find_if(catalog.begin(), catalog.end(),
                             [](const json& e) { return e["type"] == "composite:cached"; });
    };
    EXPECT_FALSE(entry(catalogues()[0]).contains("exposedResources"));
    EXPECT_EQ(entry(catalogues()[1])["exposedResources"], json::array());
}

TEST_F(Broadcast, PresetListMarksWhereEachPresetCameFrom) {
    PluginController& c = MakeController();
    auto store = [&](const std::string& id, const std::string& name) {
        Preset p;
        p.id = id;
        p.name = name;
        p.category = "User";
        EXPECT_TRUE(c.Store().PutRaw("preset", id, PresetStorage::SerializeToJson(p)));
    };
    store("a", "Mine");
    store("b", "Installed");
    store("f", "Factory copy");
    // The ids cover different origins: "a" is just stored, "b" is stored and recorded as a factory
    // preset, and "f" is stored and active as one. Being recorded does not make the source
    // "factory", as "b" is listed as "user".
    c.activeFactoryPresetIds = {"f"};
    c.recordedFactoryPresetIds = {"b"};
    // The archive has an "f" too, without a name. The list must show it once and with the stored
    // name "Factory copy", so the stored preset wins; "z" exists in the archive alone and is added
    // from there.
    Preset archived;
    archived.id = "f";
    c.factoryArchivePresets["f"] = archived;
    archived.id = "z";
    archived.name = "Archive only";
    c.factoryArchivePresets["z"] = archived;

    c.HandleUIMessage(R"({"type":"getPresetList"})");
    EXPECT_EQ(json::parse(host.sent.back())["presets"],
              json::parse(R"([{"category":"User","id":"a","name":"Mine","source":"user"},
                              {"category":"User","id":"b","name":"Installed","source":"user"},
                              {"category":"User","id":"f","name":"Factory copy","source":"factory"},
                              {"category":"","id":"z","name":"Archive only","source":"factory"}])"));

    c.appSettings["factoryPresets.archiveLoadingEnabled"] = false;
    c.SendPresetListToUI();
    EXPECT_EQ(json::parse(host.sent.back())["presets"].size(), 2u);  // "b" and the archive presets are left out
}

TEST_F(Broadcast, CompositeEditStateSendsTheWorkingDefinition) {
    PluginController& c = MakeController();
    // While no composite is being edited there is nothing to describe, so the call sends no
    // message.
    c.BroadcastCompositeEditState();
    EXPECT_TRUE(host.sent.empty());

    CompositeEffectDefinition definition;
    definition.id = "rig";
    definition.name = "Rig";
    definition.tags = {"a"};
    GraphNode bare;
    bare.id = "n1";
    bare.type = "t";
    bare.enabled = false;
    GraphNode loaded = bare;
    loaded.id = "n2";
    loaded.enabled = true;
    loaded.title = "Cab";
    loaded.params["level"] = 0.5;
    loaded.resources.push_back(ResourceRef{"ir", "x", {}, "", "", std::nullopt, {}, {}});
    definition.innerGraph.nodes = {bare, loaded};
    definition.innerGraph.edges.push_back({"n1", "n2", 0, 0, 1.0});
    c.compositeEditTarget = definition;
    c.BroadcastCompositeEditState();

    const std::string text = host.sent.at(0);
    const json message = json::parse(text);
    EXPECT_EQ(Keys(message), (std::vector<std::string>{"author", "category", "compositeId", "definition", "description",
                                                       "graph", "name", "tags", "type"}));
    const json& nodes = message["graph"]["nodes"];
    // The node's enabled flag is sent reversed, as "bypassed". Empty texts and maps are written
    // out, but an empty title or resource list is left out, which is why the bare node has
    // neither.
    EXPECT_EQ(nodes[0], json::parse(R"({"bypassed":true,"category":"","config":{},"displayName":"","id":"n1",
                                        "params":{},"type":"t"})"));
    EXPECT_EQ(nodes[1]["title"], "Cab");
    // A parameter value that is not set becomes null and keeps its member, as the page sees all
    // six members of a resource.
    EXPECT_EQ(nodes[1]["resources"][0], json::parse(R"({"embeddedId":"","filePath":"","parameterId":"",
                                                      "parameterValue":null,"resourceId":"x","resourceType":"ir"})"));
    EXPECT_NE(text.find(R"({"from":"n1","fromPort":0,"gain":1.0,"to":"n2","toPort":0})"), std::string::npos);

    // An empty graph must be sent as two empty arrays. A default nlohmann value would be written
    // as null, which the page could not walk through as a list.
    c.compositeEditTarget->innerGraph = {};
    host.ClearSent();
    c.BroadcastCompositeEditState();
    EXPECT_NE(host.sent.at(0).find(R"("graph":{"edges":[],"nodes":[]})"), std::string::npos);
}

TEST_F(Broadcast, ListRequestsSendWholeLists) {
    PluginController& c = MakeController();
    // These requests are answered directly, with no page load and no idle tick, in the order they
    // came. The extra member "x" does not stop the first one from being understood.
    c.HandleUIMessage(R"({"type":"requestCompositeLibrary","x":1})");
    c.HandleUIMessage(R"({"type":"requestCustomEffectLibrary"})");
    c.HandleUIMessage(R"({"type":"getGlobalChain"})");
    const auto sent = host.SentJson();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], json::parse(R"({"type":"compositeLibrary","definitions":[]})"));
    EXPECT_EQ(sent[1], json::parse(R"({"type":"customEffectLibrary","entries":[]})"));
    EXPECT_EQ(sent[2]["type"], "globalChain");
    EXPECT_TRUE(sent[2]["config"].is_object());
}

}  // namespace
}  // namespace raredazo::test

namespace raredazo::test {
namespace {

TEST_F(Broadcast, MixerSlotsAreListedAndOnlyReadableCachedPresetsBecomeGraphs) {
    PluginController& c = MakeController();
    c.Prepare(48000.0, 64);
    Preset preset;
    preset.id = "p";
    {
        // The mixer is changed under engineMutex, and the braces release the lock before the page
        // is loaded and the state is sent.
        std::lock_guard lock(c.engineMutex);
        // The same preset goes into two slots, so the ids expected below must be slot ids; the
        // preset id "p" would not tell the two apart.
        ASSERT_TRUE(c.mixer.AddActivePreset(preset, "slot-a", "A"));
        ASSERT_TRUE(c.mixer.AddActivePreset(preset, "slot-b", "B"));
        c.mixer.SetPresetMix("slot-b", 0.25);
    }
    c.presetJsonBySlot["slot-a"] = R"({"id":"p","name":"A"})";
    // Cached text that cannot be parsed costs this slot its graph only: it is still listed, with
    // its mix of 0.25, while "slot-a" appears in presetGraphs.
    c.presetJsonBySlot["slot-b"] = "{not json";
    LoadPage();
    host.ClearSent();
    c.BroadcastState(PluginController::StateScope::PresetAndMixer);

    const json state = json::parse(host.sent.at(0));
    EXPECT_EQ(state["activePresetIds"], json::array({"slot-a", "slot-b"}));
    EXPECT_EQ(state["mixer"]["activePresetIds"], state["activePresetIds"]);
    EXPECT_EQ(state["mixer"]["presets"]["slot-b"],
              json::parse(R"({"mix":0.25,"mute":false,"name":"B","pan":0.0,"solo":false})"));
    EXPECT_EQ(state["mixer"]["presetGraphs"], json::parse(R"({"slot-a":{"id":"p","name":"A"}})"));
}

}  // namespace
}  // namespace raredazo::test
