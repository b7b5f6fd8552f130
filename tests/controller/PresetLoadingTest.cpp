/*
 * Drives a PluginController through UI messages and direct calls, then compares its state, the
 * messages the host received and the session log. Presets normally enter through the store, and
 * requests go in through Send or HandleUIMessage. A load shows up in several places that have to
 * agree: the working preset, the active id, the mixer's slots, the JSON cached for each slot and
 * the baseline, so tests check several of them together. Sent messages pile up in the host, which
 * is why ClearSent comes before a step whose replies are counted. Seeded names and states differ
 * on purpose, so that a result tells which source it came from.
 */
#include <algorithm>

#include "engine/presets/PresetManagementUtils.h"
#include "tests/controller/ControllerFixture.h"
#include "tests/controller/PresetTestSupport.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

class PresetLoading : public ControllerFixture {
protected:
    // The base fixture is set up first, and the controller has to exist before Prepare is called
    // through its pointer.
    void SetUp() override {
        ControllerFixture::SetUp();
        MakeController();
        controller->Prepare(48000.0, 128);
    }

    // A failed ASSERT returns from this helper only: the test is marked as failed, but its body
    // runs on.
    void Store(const Preset& preset) { ASSERT_TRUE(PresetStorage::SaveToStore(controller->Store(), preset)); }
};

// A loose factory preset file in the assets folder's "presets/factory" (the
// factory folder when there is no "ui/presets/factory") is found by the
// lookups and listed with the factory presets alike.
TEST_F(PresetLoading, ALooseFactoryFileIsListedFromTheFolderTheLookupsUse) {
    // The file is written after SetUp has built the controller, so both the lookup and the list
    // have to find a preset that was not there at start-up.
    host.assetsPath = home.Path() / "assets";
    const std::filesystem::path folder = host.assetsPath / "presets" / "factory";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(PresetStorage::SaveToFile(GainChainPreset("loose", "Loose Rig"), folder / "loose.json"));
    ASSERT_TRUE(controller->LoadPresetById("loose"));

    host.ClearSent();
    Send({{"type", "getPresetList"}});
    const auto lists = SentOfType("presetList");
    ASSERT_EQ(lists.size(), 1u);
    const json& presets = lists[0]["presets"];
    const auto loose = std::find_if(presets.begin(), presets.end(), [](const json& p) { return p["id"] == "loose"; });
    // Fatal on purpose, because the next line dereferences the iterator and must not do so at the
    // end position.
    ASSERT_NE(loose, presets.end());
    EXPECT_EQ((*loose)["source"], "factory");
}

TEST_F(PresetLoading, ByIdentifierPlaysTheStoredPresetCleanAndRemembersIt) {
    // The tests that look at "lastPresetId" in the app settings set this flag before they load.
    host.standalone = true;
    Store(GainChainPreset("user-a", "Crunch"));
    // Starting from another preset with the dirty flag set means the checks below cannot pass on
    // leftover values, and gives the load a real change from dirty to clean to announce.
    controller->workingPreset = GainChainPreset("user-z", "Before");
    controller->activePresetDirty = true;

    Send({{"type", "loadPreset"}, {"presetId", "user-a"}});
    ASSERT_TRUE(controller->workingPreset.has_value());
    EXPECT_EQ(controller->workingPreset->name, "Crunch");
    EXPECT_EQ(controller->activePresetId, "user-a");
    EXPECT_EQ(controller->SnapshotActivePresetIds(), (std::vector<std::string>{"user-a"}));
    // The baseline moves with a load by identifier; a document sent by the page leaves it alone,
    // as the next test shows.
    EXPECT_EQ(controller->baselinePresetId, "user-a");
    EXPECT_EQ(controller->appSettings["lastPresetId"], "user-a");
    // The wider state broadcast is only marked as pending at this point, while "presetLoaded" has
    // already gone out.
    EXPECT_TRUE(controller->presetStateBroadcastPending);

    const auto loaded = SentOfType("presetLoaded");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]["activePresetDirty"], false);
    EXPECT_EQ(loaded[0]["activePresetIds"], json::array({"user-a"}));
    EXPECT_EQ(loaded[0]["sceneId"], "scene-1");
    EXPECT_EQ(loaded[0]["preset"]["name"], "Crunch");
    // This member belongs to the answer to "newPreset", where it is true; an ordinary load leaves
    // it out altogether.
    EXPECT_FALSE(loaded[0].contains("created"));
    // Members in key order, compact.
    const std::vector<std::string> types = host.SentTypes();
    // The raw text is needed here, since a parsed json object sorts its keys and would hide the
    // order in which they were sent. Types and texts share their indices, so the position of the
    // type finds the text; the size check above ensures that there is one.
    const std::string text = host.sent[std::find(types.begin(), types.end(), "presetLoaded") - types.begin()];
    EXPECT_LT(text.find("\"activePresetDirty\""), text.find("\"activePresetIds\""));
    EXPECT_LT(text.find("\"preset\""), text.find("\"sceneId\""));
    EXPECT_EQ(SentOfType("presetDirtyChanged").size(), 1u);  // the flag cleared at once
}

TEST_F(PresetLoading, AMessageWithAGraphIsTheDocumentAndKeepsTheBaseline) {
    // Three names tell the sources apart: "Stored" is in the library, "Before" is in memory and in
    // the baseline, and "From page" comes with the message.
    Store(GainChainPreset("user-z", "Stored"));
    controller->ApplyPreset(GainChainPreset("user-z", "Before"));
    controller->activePresetId = "user-z";
    // Captured after ApplyPreset, so that the baseline holds "Before" and the later check can show
    // that it was kept.
    controller->CaptureActivePresetBaseline();

    // The page sends its copy of the edited preset back: read as a document, not looked up.
    json message = PresetDocument(GainChainPreset("user-z", "From page", 3));
    message["type"] = "loadPreset";
    message["presetId"] = "user-z";
    // The "graph" member turns the message itself into the document, even though its "presetId"
    // names a preset that the store could supply. The graph may be empty.
    message["graph"] = {{"nodes", json::array()}, {"edges", json::array()}};
    host.ClearSent();
    Send(message);
    ASSERT_TRUE(controller->workingPreset.has_value());
    EXPECT_EQ(controller->workingPreset->name, "From page");
    EXPECT_EQ(controller->baselinePreset->name, "Before");  // not reset
    // The loaded document is measured against the kept baseline: "From page" is not "Before", so
    // the preset counts as edited straight after loading.
    EXPECT_EQ(SentOfType("presetLoaded").at(0)["activePresetDirty"], true);
    EXPECT_EQ(controller->SnapshotActivePresetIds(), (std::vector<std::string>{"user-z"}));
    EXPECT_EQ(controller->activePresetId, "user-z");
}

TEST_F(PresetLoading, RequestsThatCannotLoadReportAndChangeNothing) {
    controller->ApplyPreset(GainChainPreset("user-z", "Playing"));
    struct Case {
        json message;
        json error;  // null: no reply at all
    };
    // An unknown id is named in "detail", an empty id gives the same error without that member,
    // and a "preset" that is a string instead of an object is dropped without a reply.
    const Case cases[] = {
        {{{"type", "loadPreset"}, {"presetId", "user-missing"}},
         {{"type", "error"}, {"message", "Preset not found"}, {"detail", "user-missing"}}},
        {{{"type", "loadPreset"}, {"presetId", ""}}, {{"type", "error"}, {"message", "Preset not found"}}},
        {{{"type", "loadPreset"}, {"preset", "not a document"}}, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message.dump());
        host.ClearSent();
        Send(k.message);
        if (k.error.is_null())
            EXPECT_TRUE(host.sent.empty());
        else
            EXPECT_EQ(host.SentJson(), std::vector<json>{k.error});
        // Checked after every case: a refused request must leave both the working preset and the
        // running slot as they were.
        EXPECT_EQ(controller->workingPreset->name, "Playing");
        EXPECT_EQ(controller->SnapshotActivePresetIds(), (std::vector<std::string>{"user-z"}));
    }
    host.ClearSent();
    // A number where a string is expected makes the JSON library throw, and the error passes the
    // exception's text on as "detail". Only a fragment of that text is compared, so the rest of
    // its wording does not matter.
    Send({{"type", "loadPreset"}, {"presetId", 42}});
    const auto errors = SentOfType("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], "Failed to load preset");
    EXPECT_NE(errors[0]["detail"].get<std::string>().find("type must be string"), std::string::npos);
}

TEST_F(PresetLoading, OneOfThreeRunningSlotsIsRebuiltAloneAnyOtherPresetBecomesTheWholeMixer) {
    PluginController& c = *controller;
    for (const char* id : {"user-a", "user-b", "user-c"})
        ASSERT_TRUE(c.AddActivePreset(GainChainPreset(id, id), id, id));
    // The stored "user-b" differs from the running one in name and chain, so the check for "B
    // stored" proves that the slot was rebuilt from the store and not from memory.
    Store(GainChainPreset("user-b", "B stored", 4));
    // These pointers serve as identities and are never dereferenced: an unchanged address for
    // "user-a" means its voice was left running, and a changed one for "user-b" means a new voice
    // was put in.
    const PresetInstance* a = c.mixer.Pool().Find("user-a");
    const PresetInstance* b = c.mixer.Pool().Find("user-b");
    // A copy of the text, not a reference into the map, so that it still holds the old value if
    // the load rewrites the entry.
    const std::string cacheA = c.presetJsonBySlot["user-a"];

    Send({{"type", "loadPreset"}, {"presetId", "user-b"}});
    EXPECT_EQ(c.SnapshotActivePresetIds().size(), 3u);
    EXPECT_EQ(c.mixer.Pool().Find("user-a"), a);
    EXPECT_NE(c.mixer.Pool().Find("user-b"), b);
    EXPECT_EQ(c.presetJsonBySlot.size(), 3u);
    EXPECT_EQ(c.presetJsonBySlot["user-a"], cacheA);
    EXPECT_EQ(c.activePresetId, "user-b");
    EXPECT_EQ(c.workingPreset->name, "B stored");
    // Prepared like a full switch: it carries the chain it runs with.
    EXPECT_TRUE(c.workingPreset->globalSignalChain.has_value());
    // The cached text has to be made after the global chain was added to the working preset. If it
    // were taken earlier, the two would differ by that chain.
    EXPECT_EQ(c.activePresetJson, PresetStorage::SerializeToJson(*c.workingPreset));

    // "user-d" has no running slot, so there is nothing to replace in place: the mixer goes from
    // three slots to one, and the cached JSON of the others goes with them.
    Store(GainChainPreset("user-d", "D"));
    Send({{"type", "loadPreset"}, {"presetId", "user-d"}});
    EXPECT_EQ(c.SnapshotActivePresetIds(), (std::vector<std::string>{"user-d"}));
    EXPECT_EQ(c.presetJsonBySlot.size(), 1u);
}

TEST_F(PresetLoading, APresetWithoutIdentityRunsInSlotP1) {
    host.standalone = true;
    // With an empty id the mixer still needs a key, so the slot and its cached JSON share "p1".
    // The active id and the remembered id stay empty and do not take over that key.
    Preset anonymous = GainChainPreset("", "Scratch");
    Send({{"type", "loadPreset"}, {"preset", PresetDocument(anonymous)}});
    EXPECT_EQ(controller->SnapshotActivePresetIds(), (std::vector<std::string>{"p1"}));
    EXPECT_EQ(controller->presetJsonBySlot.size(), 1u);
    EXPECT_EQ(controller->presetJsonBySlot.count("p1"), 1u);
    EXPECT_EQ(controller->activePresetId, "");
    EXPECT_EQ(controller->appSettings["lastPresetId"], "");
    EXPECT_NE(SessionLog().find("Hosted plugin load request presetId=<none>, scrubbed=false"), std::string::npos);
}

TEST_F(PresetLoading, ASceneThatDoesNotExistSelectsTheFirst) {
    Preset preset = GainChainPreset("user-s", "Scenes");
    preset.scenes.push_back({"scene-2", "Lead", GainChainPreset("x", "x", 3).graph});
    Store(preset);
    Send({{"type", "loadPreset"}, {"presetId", "user-s"}, {"sceneId", "scene-2"}});
    EXPECT_EQ(controller->GetResolvedActiveSceneId(), "scene-2");
    // The scene's graph was built with 3 and counts 5 nodes. Finding 5 in the working graph shows
    // that the scene's content was selected, not just its id.
    EXPECT_EQ(controller->workingPreset->graph.nodes.size(), 5u);
    host.ClearSent();
    Send({{"type", "loadPreset"}, {"presetId", "user-s"}, {"sceneId", "scene-9"}});
    // An unknown scene is not an error, and the load goes through. "scene-2" was active before, so
    // the answer also shows that the fallback is the first scene and not the previous one.
    EXPECT_EQ(SentOfType("presetLoaded").at(0)["sceneId"], "scene-1");
}

TEST_F(PresetLoading, AMappedFactoryIdentifierRunsUnderThePresetsOwnId) {
    host.standalone = true;
    Store(GainChainPreset("user-installed", "Installed"));
    // The requested identifier and the preset's own id part here: the slot and the active id use
    // "user-installed", while the app settings remember "factory-a" as it was asked for.
    controller->factoryPresetIdAliases["factory-a"] = "user-installed";
    Send({{"type", "loadPreset"}, {"presetId", "factory-a"}});
    EXPECT_EQ(controller->SnapshotActivePresetIds(), (std::vector<std::string>{"user-installed"}));
    EXPECT_EQ(controller->activePresetId, "user-installed");
    EXPECT_EQ(controller->appSettings["lastPresetId"], "factory-a");
    // The alias leads to the slot that is running; an identifier without a slot or an alias gives
    // nullopt instead of being returned unchanged.
    EXPECT_EQ(controller->ResolveActivePresetSlotId("factory-a"), "user-installed");
    EXPECT_EQ(controller->ResolveActivePresetSlotId("other"), std::nullopt);
}

TEST_F(PresetLoading, GetPresetByIdAnswersDataOrErrorsWithTheRequestId) {
    Store(GainChainPreset("user-a", "A"));
    Preset archived = GainChainPreset("arch-1", "Archived");
    controller->factoryArchivePresets["arch-1"] = archived;
    controller->recordedFactoryPresetIds.insert("arch-1");

    Send({{"type", "getPresetById"}});
    // A missing or empty "presetId" is ignored without an error, even when a "requestId" is
    // waiting for an answer.
    Send({{"type", "getPresetById"}, {"presetId", ""}, {"requestId", "r0"}});
    EXPECT_TRUE(host.sent.empty());

    Send({{"type", "getPresetById"}, {"presetId", "user-a"}, {"requestId", "r1"}});
    Send({{"type", "getPresetById"}, {"presetId", "nope"}, {"requestId", "r2"}});
    // An empty "requestId" counts as none, so the error below must not carry the member at all.
    Send({{"type", "getPresetById"}, {"presetId", "nope"}, {"requestId", ""}});
    Send({{"type", "getPresetById"}, {"presetId", "arch-1"}});
    // Switched off between two requests for the same preset, so "arch-1" is answered with data the
    // first time and with an error the second time.
    controller->appSettings["factoryPresets.archiveLoadingEnabled"] = false;
    Send({{"type", "getPresetById"}, {"presetId", "arch-1"}, {"requestId", "r3"}});

    const std::vector<json> sent = host.SentJson();
    // Five requests followed the two ignored ones, and each has one reply in the order sent, so
    // the indices below match the requests.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0]["type"], "presetData");
    EXPECT_EQ(sent[0]["requestedPresetId"], "user-a");
    EXPECT_EQ(sent[0]["requestId"], "r1");
    EXPECT_EQ(sent[0]["preset"]["name"], "A");
    EXPECT_EQ(sent[1], (json{{"type", "error"},
                             {"message", "Preset not found"},
                             {"detail", "nope"},
                             {"presetId", "nope"},
                             {"requestId", "r2"}}));
    EXPECT_FALSE(sent[2].contains("requestId"));
    EXPECT_EQ(sent[3]["preset"]["name"], "Archived");
    EXPECT_EQ(sent[4], (json{{"type", "error"},
                             {"message", "Preset unavailable"},
                             {"detail", "Factory preset archive loading is disabled in Advanced settings"},
                             {"presetId", "arch-1"},
                             {"requestId", "r3"}}));
    // Hidden from loading too.
    host.ClearSent();
    // A load reports plain "Preset not found" here, not the "Preset unavailable" that
    // "getPresetById" gives for the same preset.
    Send({{"type", "loadPreset"}, {"presetId", "arch-1"}});
    EXPECT_EQ(SentOfType("error").at(0)["message"], "Preset not found");
}

TEST_F(PresetLoading, TitlesMatchIgnoringCaseAndOuterSpaceAndTheDefaultPresetLoadsSilently) {
    Store(GainChainPreset("user-rig", "Black Album (Full Rig)"));
    Store(GainChainPreset("user-other", "Clean"));
    // Two leading spaces and a trailing tab are trimmed and the case is ignored. Space inside the
    // title is significant, so the doubled space in the next lookup finds nothing.
    EXPECT_EQ(controller->FindPresetIdByTitle("  black album (FULL rig)\t"), "user-rig");
    EXPECT_EQ(controller->FindPresetIdByTitle("Black  Album (Full Rig)"), std::nullopt);
    // A title that is blank after trimming matches no preset.
    EXPECT_EQ(controller->FindPresetIdByTitle("   "), std::nullopt);

    host.ClearSent();
    // The title to load is not passed in: it is the configured one, which the first stored preset
    // carries. Unlike a load requested by message, this one sends nothing and captures no
    // baseline.
    EXPECT_TRUE(controller->TryLoadConfiguredDefaultPreset());
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ(controller->activePresetId, "user-rig");
    EXPECT_EQ(controller->SnapshotActivePresetIds(), (std::vector<std::string>{"user-rig"}));
    EXPECT_FALSE(controller->baselinePreset.has_value());
    EXPECT_NE(SessionLog().find("Loaded configured default preset: Black Album (Full Rig)"), std::string::npos);
}

TEST_F(PresetLoading, AStoredPresetLoadsByteIdenticalInAnotherControllerAndDeletingItKeepsItPlaying) {
    Preset stored = GainChainPreset("user-shared", "Shared", 3);
    stored.author = "Jo";
    stored.tags = {"crunch", "live"};
    Store(stored);
    // Serialised before the store is closed and reopened, as the reference for the byte comparison
    // below.
    const std::string document = PresetStorage::SerializeToJson(stored);
    controller.reset();  // the first instance closes its store

    PluginController second(host);
    second.Initialize();
    second.Prepare(48000.0, 128);
    const std::optional<Preset> found = second.LoadPresetById("user-shared");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(PresetStorage::SerializeToJson(*found), document);
    second.HandleUIMessage(json{{"type", "loadPreset"}, {"presetId", "user-shared"}}.dump());
    EXPECT_EQ(second.SnapshotActivePresetIds(), (std::vector<std::string>{"user-shared"}));

    host.ClearSent();
    second.HandleUIMessage(json{{"type", "deletePreset"}, {"presetId", "user-shared"}}.dump());
    // Deleting takes the preset out of the library only. The slot, the working preset and the
    // cached JSON stay, and the sole message is the new list, so playback is not disturbed.
    EXPECT_FALSE(second.UserPresetExists("user-shared"));
    EXPECT_EQ(second.SnapshotActivePresetIds(), (std::vector<std::string>{"user-shared"}));
    EXPECT_EQ(second.workingPreset->id, "user-shared");
    EXPECT_EQ(second.presetJsonBySlot.count("user-shared"), 1u);
    EXPECT_EQ(host.SentTypes(), (std::vector<std::string>{"presetList"}));

    host.ClearSent();
    // The preset is still playing, yet a second delete fails, because the deletion looks in the
    // library and not in the mixer.
    second.HandleUIMessage(json{{"type", "deletePreset"}, {"presetId", "user-shared"}}.dump());
    EXPECT_EQ(host.SentJson(),
              (std::vector<json>{{{"type", "error"}, {"message", "Preset not found"}, {"detail", "user-shared"}}}));
}

// A page copy of a preset carries its hosted plug-ins' state only as a length.
TEST_F(PresetLoading, AScrubbedHostedPluginStateIsTakenFromTheRunningSlotOrTheStoreElseLeftAsItCame) {
    auto withPlugin = [](const std::string& id, const std::string& state) {
        Preset preset = GainChainPreset(id, "Plug " + id);
        GraphNode plugin;
        plugin.id = "vst";
        plugin.type = "7ebf3f9a-bf7d-4f1c-b11c-73a4b3c27546";
        plugin.config["pluginStateBase64"] = state;
        preset.scenes[0].graph.nodes.push_back(plugin);
        // The top-level graph repeats the first scene's graph, so the plug-in has to be added to
        // both for the preset to agree with itself.
        preset.graph = preset.scenes[0].graph;
        return preset;
    };
    auto pluginState = [&] {
        for (const GraphNode& node : controller->workingPreset->scenes[0].graph.nodes)
            if (node.id == "vst") {
                const auto it = node.config.find("pluginStateBase64");
                return it == node.config.end() ? std::string("<none>") : it->second;
            }
        return std::string("<no node>");
    };
    // Sends the preset in the form made for the page, so the state passed to withPlugin does not
    // travel with the message and has to be found elsewhere.
    auto loadPageCopy = [&](const Preset& preset) {
        Send({{"type", "loadPreset"},
              {"presetId", preset.id},
              {"preset", controller_detail::SerializePresetForUi(preset)}});
    };

    Store(withPlugin("user-stored", "U1RPUkVE"));
    loadPageCopy(withPlugin("user-stored", "U1RPUkVE"));  // not running: the stored form
    EXPECT_EQ(pluginState(), "U1RPUkVE");
    EXPECT_NE(SessionLog().find("Hosted plugin load rehydrated presetId=user-stored from authoritative source"),
              std::string::npos);

    // Changes the running copy but not the store, so the two now hold different states and the
    // next load shows which one wins. The plug-in is the last node because withPlugin appends it.
    controller->workingPreset->scenes[0].graph.nodes.back().config["pluginStateBase64"] = "TElWRQ==";
    controller->workingPreset->graph = controller->workingPreset->scenes[0].graph;
    loadPageCopy(withPlugin("user-stored", "U1RPUkVE"));  // running: the working copy's state
    EXPECT_EQ(pluginState(), "TElWRQ==");
    EXPECT_NE(SessionLog().find("onto its payload from the working copy"), std::string::npos);

    // Neither running nor stored, so there is no source for the state. The load still completes,
    // with the node in place and no state in it, and the log records it.
    loadPageCopy(withPlugin("user-nowhere", "WA=="));
    EXPECT_EQ(pluginState(), "<none>");
    EXPECT_NE(SessionLog().find("Hosted plugin load could not rehydrate presetId=user-nowhere"), std::string::npos);
}

TEST_F(PresetLoading, ArchiveSessionPresetsAreFilesAndIdentifiersNeverLeaveTheFolder) {
    PluginController& c = *controller;
    PluginController::PresetArchiveSessionState session;
    session.presetDirectory = home.Path() / "session" / "presets";
    // With a session set, user presets become files named after their id in its folder. Nothing in
    // this test creates that folder, so the first save has to.
    c.presetArchiveSession = session;
    EXPECT_TRUE(c.SaveUserPreset(GainChainPreset("user-s1", "Session one")));
    EXPECT_TRUE(std::filesystem::exists(session.presetDirectory / "user-s1.json"));
    EXPECT_TRUE(c.UserPresetExists("user-s1"));
    // Path separators of either kind and the two dot names are refused by saving, lookup, loading
    // and deleting alike, since the id would become part of a path.
    for (const char* bad : {"../escape", "a\\b", ".", ".."}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(c.SaveUserPreset(GainChainPreset(bad, "Bad")));
        EXPECT_FALSE(c.UserPresetExists(bad));
        EXPECT_FALSE(c.LoadUserPreset(bad).has_value());
        EXPECT_FALSE(c.DeleteUserPreset(bad));
    }
    // Only "user-s1" is listed, so none of the refused saves left a file in the folder.
    EXPECT_EQ(c.LoadAllUserPresets().size(), 1u);
    EXPECT_TRUE(c.DeleteUserPreset("user-s1"));
    EXPECT_FALSE(c.DeleteUserPreset("user-s1"));
    EXPECT_FALSE(c.UserPresetExists("user-s1"));
}

}  // namespace
}  // namespace raredazo::test
