// The standalone program's drafts of unsaved edits: kept when it quits without
// being able to ask, offered by the next start, restored as the active preset
// (still unsaved against the stored preset it came from) or discarded.
#include "tests/controller/ControllerFixture.h"
#include "tests/controller/PresetTestSupport.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

// A stored preset "user-a" of two scenes ("scene-2" with three gain nodes),
// loaded in the standalone program with the page open.
class PresetDrafts : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        host.standalone = true;
        Start();
        Preset preset = GainChainPreset("user-a", "Crunch");
        preset.scenes.push_back({"scene-2", "Lead", GainChainPreset("x", "x", 3).graph});
        ASSERT_TRUE(PresetStorage::SaveToStore(controller->Store(), preset));
        Send({{"type", "loadPreset"}, {"presetId", "user-a"}});
        ASSERT_EQ(controller->activePresetId, "user-a");
        Tick(0.5);
    }

    void Start() {
        MakeController();
        controller->Prepare(48000.0, 128);
        controller->monotonicSeconds = [this] { return now; };
        LoadPage();
    }

    // The program quits (after keeping a draft or not) and starts again.
    void Restart() {
        controller.reset();
        host.ForgetRecords();
        Start();
    }

    void Tick(double seconds) {
        now += seconds;
        controller->OnIdle();
    }

    void Edit(const std::string& nodeId, double gainDb) {
        Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", nodeId}, {"paramKey", "gainDb"}, {"value", gainDb}});
    }

    // The gain of a node of the active scene, where edits land.
    double Gain(const std::string& nodeId) {
        const PresetScene* scene = FindPresetScene(*controller->workingPreset, controller->GetResolvedActiveSceneId());
        for (const GraphNode& node : scene->graph.nodes)
            if (node.id == nodeId) return node.params.at("gainDb");
        throw std::runtime_error("no node " + nodeId);
    }

    json FullState() {
        host.ClearSent();
        controller->BroadcastState(PluginController::StateScope::Full);
        return SentOfType("state").back();
    }

    std::optional<json> StoredDraft() { return controller->Store().Get("document", "preset-draft"); }

    double now = 100.0;
};

TEST_F(PresetDrafts, AnUnsavedEditIsKeptOfferedAndRestoredUnsavedAgainstItsStoredPreset) {
    Send({{"type", "selectScene"}, {"sceneId", "scene-2"}});
    Edit("g2", -4.0);
    // Kept at once, though the periodic dirty check has not run since the edit.
    ASSERT_TRUE(controller->KeepActivePresetDraft());
    const std::optional<json> draft = StoredDraft();
    ASSERT_TRUE(draft && draft->is_object());
    EXPECT_EQ((*draft)["presetId"], "user-a");
    EXPECT_EQ((*draft)["activeSceneId"], "scene-2");
    EXPECT_EQ((*draft)["preset"]["name"], "Crunch");
    EXPECT_TRUE((*draft)["savedAt"].is_string());

    Restart();
    // The last session brought the stored preset back, clean, and the page is
    // told of the draft.
    EXPECT_EQ(controller->workingPreset->id, "user-a");
    EXPECT_FALSE(controller->activePresetDirty);
    const json offer = FullState()["presetDraft"];
    EXPECT_EQ(offer["presetId"], "user-a");
    EXPECT_EQ(offer["presetName"], "Crunch");
    EXPECT_EQ(offer["savedAt"], (*draft)["savedAt"]);

    host.ClearSent();
    Send({{"type", "restorePresetDraft"}});
    EXPECT_EQ(controller->activePresetId, "user-a");
    EXPECT_EQ(controller->GetResolvedActiveSceneId(), "scene-2");
    EXPECT_DOUBLE_EQ(Gain("g2"), -4.0);
    EXPECT_TRUE(controller->activePresetDirty);
    EXPECT_EQ(SentOfType("presetDirtyChanged"), (std::vector<json>{{{"type", "presetDirtyChanged"}, {"dirty", true}}}));
    ASSERT_EQ(SentOfType("presetLoaded").size(), 1u);
    EXPECT_EQ(SentOfType("presetLoaded")[0]["preset"]["id"], "user-a");
    EXPECT_FALSE(StoredDraft().has_value());
    EXPECT_TRUE(FullState()["presetDraft"].is_null());

    // It stays unsaved through the checks that follow, and undoing the edit by
    // hand gives the stored preset again: the baseline is the stored preset.
    for (int i = 0; i < 40; ++i) Tick(0.016);
    EXPECT_TRUE(controller->activePresetDirty);
    Edit("g2", 0.0);
    Tick(0.5);
    EXPECT_FALSE(controller->activePresetDirty);

    // A restart after that offers nothing.
    Restart();
    EXPECT_TRUE(FullState()["presetDraft"].is_null());
}

TEST_F(PresetDrafts, ACleanPresetKeepsNoDraftAndLeavesAnEarlierOneOffered) {
    EXPECT_FALSE(controller->KeepActivePresetDraft());
    EXPECT_FALSE(StoredDraft().has_value());

    Edit("g0", -2.0);
    ASSERT_TRUE(controller->KeepActivePresetDraft());
    Restart();
    // Nothing edited since the start: a quit that cannot ask leaves the offer for the next start.
    EXPECT_FALSE(controller->KeepActivePresetDraft());
    Restart();
    EXPECT_EQ(FullState()["presetDraft"]["presetId"], "user-a");
}

TEST_F(PresetDrafts, DiscardRemovesTheDraftAndLeavesTheActivePresetAsItIs) {
    Edit("g0", -2.0);
    ASSERT_TRUE(controller->KeepActivePresetDraft());
    Restart();
    Send({{"type", "discardPresetDraft"}});
    EXPECT_FALSE(StoredDraft().has_value());
    EXPECT_DOUBLE_EQ(Gain("g0"), 0.0);
    EXPECT_FALSE(controller->activePresetDirty);
    EXPECT_TRUE(FullState()["presetDraft"].is_null());
    // A restore after that finds nothing and changes nothing.
    host.ClearSent();
    Send({{"type", "restorePresetDraft"}});
    EXPECT_TRUE(SentOfType("error").empty());
    EXPECT_TRUE(SentOfType("presetLoaded").empty());
    EXPECT_DOUBLE_EQ(Gain("g0"), 0.0);
}

TEST_F(PresetDrafts, ADraftOfANeverSavedPresetStaysUnsavedUntilItIsSaved) {
    Send({{"type", "newPreset"}});
    const std::string id = controller->activePresetId;
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "amp_0"}, {"paramKey", "inputGain"}, {"value", 3.0}});
    ASSERT_TRUE(controller->KeepActivePresetDraft());
    Restart();
    Send({{"type", "restorePresetDraft"}});
    EXPECT_EQ(controller->activePresetId, id);
    EXPECT_TRUE(controller->activePresetDirty);
    for (int i = 0; i < 40; ++i) Tick(0.016);
    EXPECT_TRUE(controller->activePresetDirty);
    Send({{"type", "savePreset"}, {"name", "Kept"}, {"presetId", id}});
    EXPECT_FALSE(controller->activePresetDirty);
    EXPECT_TRUE(PresetStorage::LoadFromStore(controller->Store(), id).has_value());
}

TEST_F(PresetDrafts, AnUnreadableDraftIsNotOfferedAndARestoreRemovesIt) {
    for (const json& stored : {json{{"preset", 5}}, json("text"), json{{"presetId", "user-a"}}}) {
        SCOPED_TRACE(stored.dump());
        ASSERT_TRUE(controller->Store().Put("document", "preset-draft", stored));
        Restart();
        EXPECT_TRUE(FullState()["presetDraft"].is_null());
        EXPECT_NE(SessionLog().find("The draft kept at the last quit cannot be read"), std::string::npos);
        Send({{"type", "restorePresetDraft"}});
        EXPECT_FALSE(StoredDraft().has_value());
        EXPECT_DOUBLE_EQ(Gain("g0"), 0.0);
    }
}

// The plug-in's host owns its process and its session: it is never offered a
// draft, and a restore request from its page leaves the draft alone.
TEST_F(PresetDrafts, ThePlugInIsNotOfferedADraft) {
    Edit("g0", -2.0);
    ASSERT_TRUE(controller->KeepActivePresetDraft());
    host.standalone = false;
    Restart();
    EXPECT_FALSE(FullState().contains("presetDraft"));
    Send({{"type", "restorePresetDraft"}});
    Send({{"type", "discardPresetDraft"}});
    EXPECT_TRUE(StoredDraft().has_value());
}

}  // namespace
}  // namespace raredazo::test
