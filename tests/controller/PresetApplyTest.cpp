/*
 * Checks how a preset becomes the running one: choosing its scene, preparing its graph for the
 * engine, switching fully to it or replacing a single mixer slot. The tests call these controller
 * steps directly and compare the working preset, the mixer and the JSON kept per slot, which have
 * to agree afterwards. The fixture class prepares the controller first, so each test starts with
 * no slot running and adds the ones it needs.
 */
#include <algorithm>

#include "tests/controller/ControllerFixture.h"
#include "tests/controller/PresetTestSupport.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

class PresetApply : public ControllerFixture {
protected:
    // The base SetUp runs first, since the controller is built from what the fixture provides.
    void SetUp() override {
        ControllerFixture::SetUp();
        MakeController();
        controller->Prepare(48000.0, 128);
    }
};

TEST_F(PresetApply, ResolvedSceneFallsBackToTheFirstSceneOrSceneOne) {
    PluginController& c = *controller;
    c.activeSceneId = "scene-9";
    EXPECT_EQ(c.GetResolvedActiveSceneId(), "scene-9");  // no active preset: unchanged

    Preset preset = GainChainPreset("user-a", "A");
    preset.scenes.push_back({"scene-2", "Lead", preset.graph});
    c.workingPreset = preset;
    // The active id is still "scene-9", which neither scene has, so the first scene is chosen.
    EXPECT_EQ(c.GetResolvedActiveSceneId(), "scene-1");
    c.activeSceneId = "scene-2";
    EXPECT_EQ(c.GetResolvedActiveSceneId(), "scene-2");

    // With no scenes left even "scene-2", valid a moment ago, cannot be found, and the fixed id
    // "scene-1" is the last resort.
    c.workingPreset->scenes.clear();
    EXPECT_EQ(c.GetResolvedActiveSceneId(), "scene-1");
    EXPECT_TRUE(c.workingPreset->scenes.empty());  // resolving changes nothing
}

TEST_F(PresetApply, MirrorWritesTheDocumentAndOnlyAnExistingCacheEntry) {
    PluginController& c = *controller;
    c.workingPreset = GainChainPreset("user-a", "A");
    c.activePresetId = "user-a";
    c.MirrorActivePresetJson();
    EXPECT_EQ(c.activePresetJson, PresetStorage::SerializeToJson(*c.workingPreset));
    // Mirroring does not create a cache entry; one appears only if the slot already had it, as the
    // stale "old" text below shows.
    EXPECT_TRUE(c.presetJsonBySlot.empty());

    c.presetJsonBySlot["user-a"] = "old";
    c.workingPreset->name = "Renamed";
    c.MirrorActivePresetJson();
    EXPECT_EQ(c.presetJsonBySlot["user-a"], c.activePresetJson);
    EXPECT_NE(c.activePresetJson.find("Renamed"), std::string::npos);
}

TEST_F(PresetApply, PreparationResetsNeuralLevelsInTheWorkingGraphOnlyAndRecordsTheChain) {
    Preset preset;
    preset.id = "user-nam";
    GraphNode keeps;
    keeps.id = "keeps";
    keeps.type = "amp_nam";
    // This node states useCalibration itself, while the next one leaves it out. That difference
    // decides whether preparation keeps a value or fills one in.
    keeps.params = {{"useCalibration", 0.0}, {"autoLevelInput", 1.0}, {"useAutoLevel", 1.0}};
    GraphNode gets = keeps;
    gets.id = "gets";
    gets.type = "fx_nam";
    gets.params = {{"autoLevelOutput", 1.0}, {"useNamInputMetadata", 1.0}, {"clampAutoGain", 1.0}};
    // The first scene and the preset's own graph stay empty, so the nodes found after preparation
    // can only have come from "scene-2".
    preset.scenes.push_back({"scene-1", "Clean", {}});
    preset.scenes.push_back({"scene-2", "Lead", {}});
    preset.scenes[1].graph.nodes = {keeps, gets};

    GlobalSignalChainConfig chain = GlobalSignalChainConfig::CreateDefault();
    chain.inputGain = -3.0;
    chain.outputGain = 2.0;
    EXPECT_EQ(controller->PreparePresetForEngine(preset, "scene-2", chain), "scene-2");

    ASSERT_EQ(preset.graph.nodes.size(), 4u);  // two boundary nodes added
    // Returns a copy of a node's parameters. The id must exist in the graph, because the search
    // result is dereferenced unchecked.
    const auto params = [&](const std::string& id) {
        return std::find_if(preset.graph.nodes.begin(), preset.graph.nodes.end(),
                            [&](const GraphNode& n) { return n.id == id; })
            ->params;
    };
    // Both levelling parameters are gone, and the explicit 0.0 is not overwritten.
    EXPECT_EQ(params("keeps"), (std::map<std::string, double>{{"useCalibration", 0.0}}));
    // All three original parameters are removed, and the missing useCalibration is added as 1.0.
    EXPECT_EQ(params("gets"), (std::map<std::string, double>{{"useCalibration", 1.0}}));
    // The stored scene keeps its values.
    EXPECT_EQ(preset.scenes[1].graph.nodes[0].params.count("autoLevelInput"), 1u);
    EXPECT_EQ(preset.scenes[1].graph.nodes[1].params.count("useCalibration"), 0u);
    EXPECT_EQ(preset.globalInputGain, -3.0);
    EXPECT_EQ(preset.globalOutputGain, 2.0);
    ASSERT_TRUE(preset.globalSignalChain.has_value());
    EXPECT_EQ(*preset.globalSignalChain, chain);

    Preset other = GainChainPreset("user-b", "B");
    other.scenes.push_back({"scene-7", "Seven", other.graph});
    // The unknown id resolves to the first scene, not to the "scene-7" added last.
    EXPECT_EQ(controller->PreparePresetForEngine(other, "scene-none", chain), "scene-1");
}

TEST_F(PresetApply, AFullSwitchLeavesOneSlotOneCacheEntryAndResetsTheMixGain) {
    PluginController& c = *controller;
    ASSERT_TRUE(c.AddActivePreset(GainChainPreset("user-a", "A"), "user-a", "A"));
    ASSERT_TRUE(c.AddActivePreset(GainChainPreset("user-b", "B"), "user-b", "B"));
    // A value other than 0 dB is needed for the reset below to be visible.
    c.SetMixGainDb(-6.0);

    c.ApplyPreset(GainChainPreset("", "Untitled"));
    // Both earlier slots are gone, and a preset with an empty id runs in a slot named "p1".
    EXPECT_EQ(c.SnapshotActivePresetIds(), (std::vector<std::string>{"p1"}));
    ASSERT_EQ(c.presetJsonBySlot.size(), 1u);
    EXPECT_EQ(c.presetJsonBySlot.begin()->first, "p1");
    EXPECT_EQ(c.presetJsonBySlot["p1"], c.activePresetJson);
    EXPECT_EQ(c.mixer.GetMixGainDb(), 0.0);
    // The linear gain must follow the decibel value: 0 dB is a factor of 1.0.
    EXPECT_EQ(c.mixer.GetMixGain(), 1.0);
    EXPECT_EQ(c.activePresetId, "");  // the full switch leaves the slot to its callers
    ASSERT_TRUE(c.workingPreset.has_value());
    EXPECT_EQ(c.workingPreset->name, "Untitled");
}

TEST_F(PresetApply, TheStandaloneTakesItsInputModeFromAppSettings) {
    struct Case {
        json settings;
        bool mono;
        int channel;
        bool dualMono;
    };
    // Channel 5 ends as 2 and -1 as 0. A value of the wrong type is ignored: 1.5 leaves channel 0,
    // and "yes" leaves mono on while the valid channel 1 beside it still counts. Settings that are
    // not an object give the defaults.
    const Case cases[] = {
        {json{{"inputChannel.mono", 5}}, true, 2, false},
        {json{{"inputChannel.mono", -1}}, true, 0, false},
        {json{{"inputChannel.mono", 1.5}}, true, 0, false},
        {json{{"inputChannel.mono", 1}, {"inputChannel.monoMode", "yes"}}, true, 1, false},
        {json{{"inputChannel.monoMode", false}, {"inputChannel.dualMono", true}}, false, 0, true},
        {json::array(), true, 0, false},
    };
    host.standalone = true;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.settings.dump());
        // The settings must be in place before ApplyPreset, which carries them into the mixer's
        // chain.
        controller->appSettings = k.settings;
        controller->ApplyPreset(GainChainPreset("user-a", "A"));
        const GlobalSignalChainConfig& chain = controller->mixer.GetGlobalChainConfig();
        EXPECT_EQ(chain.monoMode, k.mono);
        EXPECT_EQ(chain.inputChannel, k.channel);
        EXPECT_EQ(chain.dualMono, k.dualMono);
    }
}

TEST_F(PresetApply, ASlotReplacementNeedsARunningSlotAndKeepsTheOthers) {
    PluginController& c = *controller;
    EXPECT_FALSE(c.ReplaceMixerSlotInstance(GainChainPreset("x", "X"), "x", "X"));
    ASSERT_TRUE(c.AddActivePreset(GainChainPreset("a", "A"), "a", "A"));
    ASSERT_TRUE(c.AddActivePreset(GainChainPreset("b", "B"), "b", "B"));
    // The address is kept to show later that slot "b" still holds the same instance and was not
    // rebuilt.
    const PresetInstance* before = c.mixer.Pool().Find("b");

    // Same id, but a new name and a chain of three gain nodes, so the replacement differs from
    // what is running.
    Preset changed = GainChainPreset("a", "A2", 3);
    EXPECT_TRUE(c.ReplaceActiveMixerPresetInPlace(changed, "a", "A2"));
    // The replaced slot moves to the end: "a" was added first and now follows "b".
    EXPECT_EQ(c.SnapshotActivePresetIds(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(c.mixer.Pool().Find("b"), before);
    EXPECT_EQ(c.presetJsonBySlot["a"], PresetStorage::SerializeToJson(changed));
    EXPECT_EQ(c.mixer.GetPresetConfig("a")->name, "A2");
}

}  // namespace
}  // namespace raredazo::test
