/*
 * Drives the controller's mixer slots through page messages and direct calls, then checks the
 * mixer, the edited preset and the messages sent back. A slot has three parts that must agree: its
 * voice in the mixer's pool, its cached JSON in presetJsonBySlot and, for the focused slot,
 * workingPreset with activePresetId. Adding, focusing, removing and applying each change a
 * different subset of these, and the tests pin down which ones stay untouched. State builds up
 * within a test, so the order of sends matters, and the list of sent messages is cleared before a
 * step whose first reply is checked.
 */
#include <cmath>
#include <limits>

#include "tests/controller/ControllerFixture.h"
#include "tests/controller/PresetTestSupport.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

class MixerSlots : public ControllerFixture {
protected:
    // The controller is prepared before a test adds presets; blocks rendered later use the same
    // 128 frames.
    void SetUp() override {
        ControllerFixture::SetUp();
        MakeController();
        controller->Prepare(48000.0, 128);
    }

    // A missing slot records a failure but does not end the test: the default config is returned
    // so that the remaining comparisons still run and show which slot was absent.
    PresetInstanceConfig Config(const std::string& slot) {
        const auto config = controller->mixer.GetPresetConfig(slot);
        EXPECT_TRUE(config.has_value()) << slot;
        return config.value_or(PresetInstanceConfig{});
    }
};

TEST_F(MixerSlots, SlotSettingsReadValueBeforeTheNamedMemberAndDefaultToSlotP1) {
    controller->ApplyPreset(GainChainPreset("", "Anonymous"));  // runs in "p1"
    ASSERT_TRUE(controller->AddActivePreset(GainChainPreset("b", "B"), "b", "B"));
    struct Case {
        json message;
        std::string slot;
        // The slot's whole expected state after the message, not only the setting the message
        // changes.
        double mix, pan;
        bool mute, solo;
    };
    // The cases run in order on the same two slots, so earlier values carry over. The last case
    // expects mix 0.0 and pan 1.0 on "p1" because the -0.5 mix was limited to 0 and the pan of 3
    // to 1 before it. Likewise "b" goes back to mix 1.0 when a message carries no value, and keeps
    // that through the pan and mute cases.
    const Case cases[] = {
        {{{"type", "setPresetMix"}, {"mix", 0.3}}, "p1", 0.3, 0.0, false, false},
        {{{"type", "setPresetMix"}, {"presetId", "b"}, {"mix", 0.3}, {"value", 0.6}}, "b", 0.6, 0.0, false, false},
        {{{"type", "setPresetMix"}, {"presetId", "b"}}, "b", 1.0, 0.0, false, false},
        {{{"type", "setPresetMix"}, {"mix", -0.5}}, "p1", 0.0, 0.0, false, false},
        {{{"type", "setPresetPan"}, {"value", 3}}, "p1", 0.0, 1.0, false, false},
        {{{"type", "setPresetPan"}, {"presetId", "b"}, {"pan", -0.25}}, "b", 1.0, -0.25, false, false},
        {{{"type", "setPresetMute"}, {"presetId", "b"}, {"mute", false}, {"value", true}},
         "b",
         1.0,
         -0.25,
         true,
         false},
        {{{"type", "setPresetSolo"}, {"solo", true}}, "p1", 0.0, 1.0, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message.dump());
        Send(k.message);
        const PresetInstanceConfig config = Config(k.slot);
        EXPECT_DOUBLE_EQ(config.mix, k.mix);
        EXPECT_DOUBLE_EQ(config.pan, k.pan);
        EXPECT_EQ(config.mute, k.mute);
        EXPECT_EQ(config.solo, k.solo);
    }
    EXPECT_TRUE(host.sent.empty());  // no replies of their own
}

// The mix gain is given in decibels and held to -60..24, with 0 dB when the message has no value.
// The master gain is a linear factor from 0 to the equivalent of 24 dB, about 15.85, with 1.0 as
// its default. Here "gain" wins over "value" (0.5 against 3), the reverse of the slot settings.
TEST_F(MixerSlots, MixGainIsLimitedAndMasterGainIsItsOwnFactor) {
    MultiPresetMixer& mixer = controller->mixer;
    struct MixCase {
        json message;
        double db;
    };
    for (const MixCase& k :
         {MixCase{{{"type", "setMixGain"}, {"gainDb", 30}}, 24.0},
          MixCase{{{"type", "setMixGain"}, {"gainDb", -100}}, -60.0},
          MixCase{{{"type", "setMixGain"}, {"gainDb", -6}}, -6.0}, MixCase{{{"type", "setMixGain"}}, 0.0}}) {
        SCOPED_TRACE(k.message.dump());
        Send(k.message);
        EXPECT_DOUBLE_EQ(mixer.GetMixGainDb(), k.db);
        // The linear gain must follow the limited decibels, not the requested ones: a request for
        // 30 gives 10^(24/20), while -6 gives about 0.501.
        EXPECT_NEAR(mixer.GetMixGain(), std::pow(10.0, k.db / 20.0), 1e-12);
    }
    struct MasterCase {
        json message;
        double gain;
    };
    for (const MasterCase& k :
         {MasterCase{{{"type", "setMasterGain"}, {"gain", 0.5}, {"value", 3}}, 0.5},
          MasterCase{{{"type", "setMasterGain"}, {"value", 2}}, 2.0},
          MasterCase{{{"type", "setMasterGain"}, {"gain", 100}}, std::pow(10.0, 24.0 / 20.0)},
          MasterCase{{{"type", "setMasterGain"}, {"gain", -1}}, 0.0}, MasterCase{{{"type", "setMasterGain"}}, 1.0}}) {
        SCOPED_TRACE(k.message.dump());
        Send(k.message);
        EXPECT_DOUBLE_EQ(mixer.GetMasterGain(), k.gain);
    }
    // After an infinity and a NaN the gain must still read 1.0, the value the last case left; a
    // non-finite factor would spoil every sample it multiplies.
    controller->SetMasterGain(std::numeric_limits<double>::infinity());
    controller->SetMasterGain(std::numeric_limits<double>::quiet_NaN());
    EXPECT_DOUBLE_EQ(mixer.GetMasterGain(), 1.0);

    // A preset switch reloads the global chain's output gain but keeps the master gain.
    controller->SetMasterGain(0.25);
    controller->ApplyPreset(GainChainPreset("a", "A"));
    EXPECT_DOUBLE_EQ(mixer.GetMasterGain(), 0.25);
    EXPECT_DOUBLE_EQ(mixer.GetMixGainDb(), 0.0);
    LoadPage();
    // Without this flag the loop would pass even if no state message had been sent.
    bool reported = false;
    for (const json& message : host.SentJson())
        if (message["type"] == "state") {
            EXPECT_EQ(message["mixer"]["masterGain"], 0.25);
            reported = true;
        }
    EXPECT_TRUE(reported);
}

TEST_F(MixerSlots, MasterGainScalesTheRenderedOutput) {
    controller->ApplyPreset(GainChainPreset("a", "A"));
    std::vector<float> left(128), right(128);
    // Processes in place, so both buffers are refilled before each block; otherwise the output of
    // one block would be the input of the next. Twenty blocks are 2560 samples, about 53 ms, which
    // lets the level settle before the last sample is taken.
    auto render = [&] {
        for (int block = 0; block < 20; ++block) {
            std::fill(left.begin(), left.end(), 0.5f);
            std::fill(right.begin(), right.end(), 0.5f);
            float* io[2] = {left.data(), right.data()};
            EXPECT_TRUE(controller->ProcessAudio(io, io, 128));
        }
        return left[127];
    };
    const float unity = render();
    // Silence would satisfy the halving check below, since half of nothing is nothing.
    ASSERT_GT(unity, 0.1f);
    controller->SetMasterGain(0.5);
    EXPECT_NEAR(render(), 0.5f * unity, 1e-5f);
}

TEST_F(MixerSlots, AddingARunningSlotChangesNothingSaysNothingAndBroadcastsAll) {
    LoadPage();
    controller->ApplyPreset(GainChainPreset("a", "A"));
    // Same id but another name, so the name in the config tells whether the running slot was
    // replaced.
    const json add = {{"type", "addActivePreset"}, {"preset", PresetDocument(GainChainPreset("a", "Other A"))}};
    host.ClearSent();
    Send(add);
    EXPECT_EQ(controller->SnapshotActivePresetIds(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(Config("a").name, "A");
    std::vector<std::string> types = host.SentTypes();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "state");
    EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0);

    host.ClearSent();
    Send({{"type", "addActivePreset"}, {"presetId", ""}});
    types = host.SentTypes();
    EXPECT_EQ(types.front(), "state");
    EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0);

    host.ClearSent();
    Send({{"type", "addActivePreset"}, {"presetId", "missing"}});
    // The error comes first and the state follows it, so the page ends up with the real slot list
    // even after a refused add.
    EXPECT_EQ(
        host.SentJson().at(0),
        (json{{"type", "error"}, {"message", "Cannot add preset to mixer"}, {"detail", "Preset 'missing' not found"}}));
    EXPECT_EQ(host.SentTypes().at(1), "state");
}

TEST_F(MixerSlots, AddingByIdentifierUsesTheResolvedIdAndKeepsTheEditedPreset) {
    ASSERT_TRUE(PresetStorage::SaveToStore(controller->Store(), GainChainPreset("user-b", "B", 3)));
    // The alias leads to a stored preset; the new slot and its cache entry must carry the resolved
    // id, not the one asked for.
    controller->factoryPresetIdAliases["factory-b"] = "user-b";
    controller->ApplyPreset(GainChainPreset("a", "A"));
    controller->activePresetId = "a";
    EXPECT_TRUE(controller->AddActivePresetById("factory-b"));
    EXPECT_EQ(controller->SnapshotActivePresetIds(), (std::vector<std::string>{"a", "user-b"}));
    EXPECT_EQ(controller->presetJsonBySlot.count("user-b"), 1u);
    EXPECT_EQ(controller->activePresetId, "a");
    EXPECT_EQ(controller->workingPreset->name, "A");

    // An id recorded as a factory preset but not in the store: with archive loading off, the
    // refusal names that setting instead of saying the preset was not found.
    controller->recordedFactoryPresetIds.insert("user-c");
    controller->appSettings["factoryPresets.archiveLoadingEnabled"] = false;
    host.ClearSent();
    EXPECT_FALSE(controller->AddActivePresetById("user-c"));
    EXPECT_EQ(host.SentJson().at(0)["detail"], "Factory preset archive loading is disabled in Advanced settings");
}

TEST_F(MixerSlots, FocusMakesTheCachedPresetTheEditedOneWithoutTouchingTheMixer) {
    PluginController& c = *controller;
    c.ApplyPreset(GainChainPreset("a", "A"));
    c.activePresetId = "a";
    ASSERT_TRUE(c.AddActivePreset(GainChainPreset("b", "B", 3), "b", "B"));
    // An edit that exists only in workingPreset. Moving the focus must write it to the cache of
    // "a", or it would be lost.
    c.workingPreset->name = "A edited";
    // Compared by address after the focus change: the same object means the voice was not rebuilt,
    // so its sound is not interrupted.
    const PresetInstance* voiceB = c.mixer.Pool().Find("b");

    Send({{"type", "focusMixerPreset"}, {"presetId", "b"}});
    EXPECT_EQ(c.activePresetId, "b");
    EXPECT_EQ(c.workingPreset->name, "B");
    EXPECT_EQ(c.activeSceneId, "scene-1");
    EXPECT_EQ(c.mixer.Pool().Find("b"), voiceB);
    EXPECT_EQ(c.presetJsonBySlot["b"], c.activePresetJson);
    // The preset left behind was written into its cache entry.
    EXPECT_NE(c.presetJsonBySlot["a"].find("A edited"), std::string::npos);
    EXPECT_TRUE(c.presetStateBroadcastPending);
    for (const std::string& type : host.SentTypes()) EXPECT_NE(type, "presetLoaded");

    // Cleared by hand so that a repeated focus on the same slot can be seen to schedule no
    // broadcast.
    c.presetStateBroadcastPending = false;
    Send({{"type", "focusMixerPreset"}, {"presetId", "b"}});  // already focused
    EXPECT_FALSE(c.presetStateBroadcastPending);
    // The voice of "a" still runs, but without cached JSON there is nothing to edit, so the focus
    // stays on "b" and the refusal is logged.
    c.presetJsonBySlot.erase("a");
    Send({{"type", "focusMixerPreset"}, {"presetId", "a"}});
    EXPECT_EQ(c.activePresetId, "b");
    EXPECT_NE(SessionLog().find("FocusMixerPreset: no cached preset data for slot=a"), std::string::npos);
}

TEST_F(MixerSlots, RemovingTheEditedSlotKeepsItsPresetUntilTheNextStructuralEditSwitchesAll) {
    PluginController& c = *controller;
    c.ApplyPreset(GainChainPreset("a", "A"));
    c.activePresetId = "a";
    ASSERT_TRUE(c.AddActivePreset(GainChainPreset("b", "B"), "b", "B"));
    LoadPage();
    host.ClearSent();
    Send({{"type", "removeActivePreset"}, {"presetId", "a"}});
    EXPECT_EQ(c.SnapshotActivePresetIds(), (std::vector<std::string>{"b"}));
    EXPECT_EQ(c.presetJsonBySlot.count("a"), 0u);
    // The slot and its cache entry are gone, yet the edited preset survives in memory without a
    // voice.
    EXPECT_EQ(c.workingPreset->name, "A");
    EXPECT_EQ(host.SentTypes().at(0), "state");

    // The edited preset has no slot to be replaced in, so this becomes a full switch: "b" is
    // dropped and "a" runs alone.
    c.ApplyActivePresetInItsSlot();
    EXPECT_EQ(c.SnapshotActivePresetIds(), (std::vector<std::string>{"a"}));

    // In its slot, a re-application replaces only that voice and keeps what preparation added.
    ASSERT_TRUE(c.AddActivePreset(GainChainPreset("b", "B"), "b", "B"));
    const PresetInstance* voiceB = c.mixer.Pool().Find("b");
    c.workingPreset->graph.nodes[0].params["gainDb"] = -3.0;
    c.ApplyActivePresetInItsSlot();
    // The order was a, b. The replaced voice goes to the end, while "b" keeps its voice object.
    EXPECT_EQ(c.SnapshotActivePresetIds(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(c.mixer.Pool().Find("b"), voiceB);
    EXPECT_EQ(c.presetJsonBySlot["a"], c.activePresetJson);
    EXPECT_TRUE(c.workingPreset->globalSignalChain.has_value());

    // Empties the voices and the cache together but leaves the edited preset in place.
    c.ClearActivePresetMixerState();
    EXPECT_TRUE(c.SnapshotActivePresetIds().empty());
    EXPECT_TRUE(c.presetJsonBySlot.empty());
    EXPECT_TRUE(c.workingPreset.has_value());
}

TEST_F(MixerSlots, ApplyingByIdentifierSwitchesTheWholeMixerFromTheFirstScene) {
    PluginController& c = *controller;
    host.standalone = true;
    Preset stored = GainChainPreset("user-s", "Setlist song");
    stored.scenes.push_back({"scene-2", "Solo", stored.graph});
    ASSERT_TRUE(PresetStorage::SaveToStore(c.Store(), stored));
    // Starts away from the first scene and with another slot running, so that both the scene reset
    // and the clearing of "b" are visible.
    c.activeSceneId = "scene-2";
    ASSERT_TRUE(c.AddActivePreset(GainChainPreset("b", "B"), "b", "B"));

    EXPECT_TRUE(c.ApplyActivePresetById("user-s"));
    EXPECT_EQ(c.SnapshotActivePresetIds(), (std::vector<std::string>{"user-s"}));
    EXPECT_EQ(c.activePresetId, "user-s");
    EXPECT_EQ(c.activeSceneId, "scene-1");
    EXPECT_EQ(c.appSettings["lastPresetId"], "user-s");
    const json loaded = host.SentJson().back();
    EXPECT_EQ(loaded["type"], "presetLoaded");
    EXPECT_EQ(loaded["sceneId"], "scene-1");
    EXPECT_FALSE(loaded.contains("activePresetDirty"));
    EXPECT_FALSE(loaded.contains("created"));

    // Known to no source but the running slot: re-applied from its first scene.
    ASSERT_TRUE(PresetStorage::RemoveFromStore(c.Store(), "user-s"));
    // Moved off the first scene again, as the previous apply had already reset it.
    c.activeSceneId = "scene-2";
    EXPECT_TRUE(c.ApplyActivePresetById("user-s"));
    EXPECT_EQ(c.activeSceneId, "scene-1");

    host.ClearSent();
    EXPECT_FALSE(c.ApplyActivePresetById("nowhere"));
    EXPECT_EQ(host.SentJson().at(0),
              (json{{"type", "error"}, {"message", "Cannot load preset"}, {"detail", "Preset 'nowhere' not found"}}));
    EXPECT_FALSE(c.ApplyActivePresetById(""));
}

TEST_F(MixerSlots, SetlistNavigationLoadsTheSlotsPresetThroughApplyById) {
    // Only the second song is stored. Index 1 counts from zero and so must pick "user-2"; taking
    // the first entry would look for "user-1", which this test never saves.
    ASSERT_TRUE(PresetStorage::SaveToStore(controller->Store(), GainChainPreset("user-2", "Second song")));
    controller->SaveUiStorageJson(
        "setlists.json",
        json{{"setlists",
              json::array(
                  {{{"id", "gig"}, {"slots", json::array({{{"presetId", "user-1"}}, {{"presetId", "user-2"}}})}}})}});
    controller->ApplySetlistPresetByIndex(1);
    EXPECT_EQ(controller->activePresetId, "user-2");
    EXPECT_EQ(controller->SnapshotActivePresetIds(), (std::vector<std::string>{"user-2"}));
    EXPECT_EQ(controller->setlistCursor.load(), 1);
    const std::vector<std::string> types = host.SentTypes();
    EXPECT_NE(std::find(types.begin(), types.end(), "presetLoaded"), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), "setlistCursorChanged"), types.end());
}

}  // namespace
}  // namespace raredazo::test
