/*
 * Checks how the controller decides that the loaded preset has unsaved changes. The idle tick
 * compares the working preset with a baseline copy, and the page hears of it only when the answer
 * flips. Automation changes wait in a queue until a tick folds them into the working preset and,
 * where the user has not changed the value, into the baseline too. Resetting the baseline also
 * updates the list of recent presets. Tests edit the working preset in place and then move the
 * clock with Tick().
 */
#include <memory>

#include "tests/controller/ControllerFixture.h"
#include "tests/controller/PresetTestSupport.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

// A loaded, clean preset with the page open and a clock the test moves.
class DirtyTracking : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        MakeController();
        controller->Prepare(48000.0, 128);
        controller->monotonicSeconds = [this] { return now; };
        Preset preset = GainChainPreset("user-a", "A");
        // The preset must be in the store before the page asks to load it by id.
        ASSERT_TRUE(PresetStorage::SaveToStore(controller->Store(), preset));
        LoadPage();
        controller->HandleUIMessage(json{{"type", "loadPreset"}, {"presetId", "user-a"}}.dump());
        // Lets the first check after loading pass, so that what it sends is cleared below and not
        // counted by a test.
        Tick(0.5);
        host.ClearSent();
    }

    void Tick(double seconds) {
        now += seconds;
        controller->OnIdle();
    }

    std::vector<json> Sent(const std::string& type) const {
        std::vector<json> found;
        for (const json& message : host.SentJson())
            if (message["type"] == type) found.push_back(message);
        return found;
    }

    // A node of the active scene, where the editor's changes land.
    GraphNode& WorkingNode(const std::string& id) {
        // The reference returned points into workingPreset, so it must not be kept once that
        // preset is replaced.
        PresetScene* scene = FindPresetScene(*controller->workingPreset, controller->GetResolvedActiveSceneId());
        for (GraphNode& node : scene->graph.nodes)
            if (node.id == id) return node;
        throw std::runtime_error("no node " + id);
    }

    void PushParam(const std::string& nodeId, const std::string& key, double value) {
        // A parameter change has a key but no type in its binding; the node id travels beside it.
        auto binding = std::make_shared<const NodeAddressBinding>(NodeAddressBinding{"", key});
        controller->automation.nodeChanges.Push(binding, std::make_shared<const std::string>(nodeId), value);
    }

    double now = 100.0;
};

TEST_F(DirtyTracking, AnEditIsReportedOnceAndItsUndoOnceThenNothing) {
    WorkingNode("g0").params["gainDb"] = -4.0;
    // 10 ms after the last check is too soon for another, so the report comes from the next tick.
    Tick(0.01);
    Tick(0.5);
    EXPECT_EQ(Sent("presetDirtyChanged"), (std::vector<json>{{{"type", "presetDirtyChanged"}, {"dirty", true}}}));
    host.ClearSent();
    WorkingNode("g0").params["gainDb"] = 0.0;
    // 40 steps of 16 ms are 0.64 s, enough for one check. The 60 steps further down are 0.96 s,
    // enough for two.
    for (int i = 0; i < 40; ++i) Tick(0.016);
    EXPECT_EQ(Sent("presetDirtyChanged"), (std::vector<json>{{{"type", "presetDirtyChanged"}, {"dirty", false}}}));
    host.ClearSent();
    for (int i = 0; i < 60; ++i) Tick(0.016);
    EXPECT_TRUE(Sent("presetDirtyChanged").empty());
}

TEST_F(DirtyTracking, TheCheckRunsAtMostEveryFourTenthsOfASecond) {
    Tick(0.5);  // checks now; next check 0.4 s later
    WorkingNode("g0").params["gainDb"] = -4.0;
    Tick(0.3);
    EXPECT_TRUE(Sent("presetDirtyChanged").empty());
    // 0.3 + 0.11 is 0.41 s, just past the interval.
    Tick(0.11);
    EXPECT_EQ(Sent("presetDirtyChanged").size(), 1u);
}

TEST_F(DirtyTracking, HostedPluginStateAndTheModificationTimeDoNotCount) {
    WorkingNode("g1").config["pluginStateBase64"] = "QUJD";
    WorkingNode("g1").config["pluginStateBase64Length"] = "4";
    controller->workingPreset->modifiedAt = "2030-01-01T00:00:00Z";
    for (PresetScene& scene : controller->workingPreset->scenes)
        scene.graph.nodes[1].config["pluginStateBase64"] = "QUJD";
    Tick(0.5);
    EXPECT_TRUE(Sent("presetDirtyChanged").empty());
    EXPECT_FALSE(controller->activePresetDirty);
}

TEST_F(DirtyTracking, EmbeddedResourceDataCounts) {
    EmbeddedResource blob{"ir-1", "ir", "Room", "h", std::string(1 << 20, 'A'), {}};
    controller->workingPreset->embeddedResources.push_back(blob);
    // Makes the blob part of the baseline; otherwise its mere presence would count as a change.
    controller->ResetActivePresetBaseline();
    // Only the last of 1048576 characters differs and the size is the same, so the comparison has
    // to reach the end of the data.
    controller->workingPreset->embeddedResources[0].data.back() = 'B';
    Tick(0.5);
    EXPECT_TRUE(controller->activePresetDirty);
    controller->workingPreset->embeddedResources[0].data.back() = 'A';
    Tick(0.5);
    EXPECT_FALSE(controller->activePresetDirty);
    EXPECT_EQ(controller->workingPreset->embeddedResources[0].data.size(), 1u << 20);  // lent out and back
    EXPECT_EQ(controller->baselinePreset->embeddedResources[0].data.size(), 1u << 20);
    controller->workingPreset->embeddedResources[0].name = "Hall";
    Tick(0.5);
    EXPECT_TRUE(controller->activePresetDirty);
}

TEST_F(DirtyTracking, AutomationMovesTheBaselineUnlessTheUserChangedTheValue) {
    PushParam("g0", "gainDb", -8.0);
    Tick(0.5);
    EXPECT_EQ(WorkingNode("g0").params["gainDb"], -8.0);
    EXPECT_EQ(Sent("signalPathNodeParamUpdated"),
              (std::vector<json>{
                  {{"type", "signalPathNodeParamUpdated"}, {"nodeId", "g0"}, {"key", "gainDb"}, {"value", -8.0}}}));
    // A further check confirms that the baseline took the value over as well.
    Tick(0.5);
    EXPECT_TRUE(Sent("presetDirtyChanged").empty());

    // The user edits g1; automation then moves it too: still dirty, the baseline keeps its value.
    WorkingNode("g1").params["gainDb"] = 5.0;
    Tick(0.5);
    ASSERT_EQ(Sent("presetDirtyChanged").size(), 1u);
    PushParam("g1", "gainDb", 2.0);
    PushParam("g1", "mix", 0.5);  // a key no node had: added to both
    Tick(0.5);
    Tick(0.5);
    EXPECT_TRUE(controller->activePresetDirty);
    const SignalGraph& saved = controller->baselinePreset->scenes[0].graph;
    // For g1 the working value was 5.0 against 0.0 in the baseline, so automation's 2.0 left the
    // baseline alone. "mix" was missing from both, which counts as unchanged, so both received
    // 0.5.
    EXPECT_EQ(saved.nodes[1].params.at("gainDb"), 0.0);
    EXPECT_EQ(saved.nodes[1].params.at("mix"), 0.5);
    EXPECT_EQ(saved.nodes[0].params.at("gainDb"), -8.0);
    // A node the preset does not hold changes nothing but is still reported.
    host.ClearSent();
    PushParam("ghost", "gainDb", 1.0);
    Tick(0.016);
    EXPECT_EQ(Sent("signalPathNodeParamUpdated").size(), 1u);
}

TEST_F(DirtyTracking, AnEnableChangeSwitchesEveryNodeOfItsTypeAndBroadcastsTheState) {
    // A type without a parameter key or a node id makes this an enable change, and the value 0.0
    // means off.
    auto binding = std::make_shared<const NodeAddressBinding>(NodeAddressBinding{kGainType, ""});
    controller->automation.nodeChanges.Push(binding, nullptr, 0.0);
    ASSERT_TRUE(controller->automation.HasNodeChanges());
    host.ClearSent();
    // Called directly instead of through a tick, so that the pending broadcast can be seen before
    // it is sent.
    controller->FoldAutomationNodeChanges();
    EXPECT_FALSE(WorkingNode("g0").enabled);
    EXPECT_FALSE(WorkingNode("g1").enabled);
    EXPECT_FALSE(controller->workingPreset->scenes[0].graph.nodes[0].enabled);
    EXPECT_TRUE(controller->fullStateBroadcastPending);
    EXPECT_EQ(controller->activePresetJson, PresetStorage::SerializeToJson(*controller->workingPreset));
    EXPECT_TRUE(host.sent.empty());  // no parameter message for it
    Tick(0.5);
    // The baseline's nodes were switched off too, so the two copies still agree.
    EXPECT_TRUE(Sent("presetDirtyChanged").empty());
    EXPECT_FALSE(controller->automation.HasNodeChanges());
}

TEST_F(DirtyTracking, ChangesWithNoRoomAreCountedInOneLogLine) {
    // There is room for 128 changes, so 131 leave 3 to be counted in the log.
    for (int i = 0; i < 131; ++i) PushParam("node" + std::to_string(i), "gainDb", 1.0);
    Tick(0.016);
    EXPECT_EQ(Sent("signalPathNodeParamUpdated").size(), 128u);
    EXPECT_NE(SessionLog().find("[Automation] 3 node changes arrived with no room to report them; the editor "
                                "may show old values"),
              std::string::npos);
}

TEST_F(DirtyTracking, RecentPresetsKeepFourAndAPresetUsedAgainKeepsItsPlace) {
    // The empty string, the number and the repeated id must all be dropped. Then B, C and D go in
    // front of "user-a", and E pushes it out as the fifth.
    controller->uiSettings["presetRecents"] = json::array({"user-a", "", 7, "user-a"});
    for (const char* id : {"B", "C", "D", "E"}) {
        controller->activePresetId = id;
        controller->ResetActivePresetBaseline();
    }
    const json expected = json::array({"E", "D", "C", "B"});
    EXPECT_EQ(controller->uiSettings["presetRecents"], expected);
    EXPECT_EQ(controller->appSettings["uiSettings"]["presetRecents"], expected);
    EXPECT_EQ(Sent("presetRecents").back(), (json{{"type", "presetRecents"}, {"presetIds", expected}}));
    host.ClearSent();
    controller->activePresetId = "C";
    controller->ResetActivePresetBaseline();
    // C stays third instead of moving to the front, and an unchanged list is not sent.
    EXPECT_EQ(controller->uiSettings["presetRecents"], expected);
    EXPECT_TRUE(Sent("presetRecents").empty());
}

TEST_F(DirtyTracking, AFocusedSlotStartsCleanAndBecomesRecent) {
    ASSERT_TRUE(controller->AddActivePreset(GainChainPreset("user-b", "B"), "user-b", "B"));
    WorkingNode("g0").params["gainDb"] = -4.0;
    Tick(0.5);
    ASSERT_TRUE(controller->activePresetDirty);
    host.ClearSent();
    controller->FocusMixerPreset("user-b");
    // 16 ms is well short of the check interval, so the clean state does not wait for the next
    // comparison.
    Tick(0.016);
    EXPECT_FALSE(controller->activePresetDirty);
    EXPECT_EQ(Sent("presetDirtyChanged"), (std::vector<json>{{{"type", "presetDirtyChanged"}, {"dirty", false}}}));
    EXPECT_EQ(controller->uiSettings["presetRecents"].at(0), "user-b");
    EXPECT_EQ(controller->baselinePresetId, "user-b");
}

TEST_F(DirtyTracking, APresetThatCannotBeWrittenNeverEndsTheTick) {
    // These bytes are not valid UTF-8, so the preset cannot be turned into JSON. The tick has to
    // catch that failure and log it.
    controller->workingPreset->name = std::string("\xff\xfe bad", 6);
    EXPECT_NO_THROW(Tick(0.5));
    EXPECT_NE(SessionLog().find("Dirty check failed"), std::string::npos);
}

}  // namespace
}  // namespace raredazo::test
