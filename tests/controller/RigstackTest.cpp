/*
 * Drives saving, loading and removing composite presets, which record the active preset slots with
 * their mixer values and the mix gain. The tests send JSON messages and then compare the replies
 * the host received, the stored composite and the controller's mixer state. Two presets are stored
 * before each test, because slots refer to presets by id and a load skips a slot whose preset is
 * not stored. The last test also replaces the controller, to show that the saved data does not
 * depend on the running one.
 */
#include <chrono>

#include "engine/presets/CompositePresetStorage.h"
#include "tests/controller/ControllerFixture.h"
#include "tests/controller/PresetTestSupport.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

class Rigstacks : public ControllerFixture {
protected:
    // The controller must exist before Prepare and before its store can be filled. The stored
    // names, "Name user-a" and "Name user-b", come back in the slot configs that the load tests
    // compare.
    void SetUp() override {
        ControllerFixture::SetUp();
        MakeController();
        controller->Prepare(48000.0, 128);
        for (const char* id : {"user-a", "user-b"})
            ASSERT_TRUE(
                PresetStorage::SaveToStore(controller->Store(), GainChainPreset(id, std::string("Name ") + id)));
    }

    // Gives the two slots different values, so that a save that swapped slots or fields would show
    // up. A failing ASSERT_TRUE leaves only this helper; the calling test goes on.
    void PlayBoth() {
        ASSERT_TRUE(controller->AddActivePresetById("user-a"));
        ASSERT_TRUE(controller->AddActivePresetById("user-b"));
        controller->SetActivePresetMix("user-b", 0.25);
        controller->SetActivePresetPan("user-b", -0.5);
        controller->SetActivePresetMute("user-b", true);
        controller->SetActivePresetSolo("user-a", true);
        controller->SetMixGainDb(-6.0);
    }

    // Reads the store and not the controller's state, so the checks see what was really persisted.
    // The result is empty once the id has been removed.
    std::optional<CompositePreset> Stored(const std::string& id) {
        return CompositePresetStorage::LoadFromStore(controller->Store(), id);
    }
};

TEST_F(Rigstacks, SaveCapturesTheSlotsAndTheMixGain) {
    PlayBoth();
    // Whole seconds read before the save, as the lower bound for the number in the generated id.
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    Send({{"type", "saveCompositePreset"},
          {"name", "   "},
          {"description", "gig"},
          {"tags", json::array({" rock ", "", 5, "rock"})}});
    const auto saved = SentOfType("compositePresetSaved");
    ASSERT_EQ(saved.size(), 1u);
    const std::string id = saved[0]["id"];
    // Without an id in the message one is generated: the name of three blanks gives four
    // underscores followed by a time in seconds. The ASSERT protects the next check, since
    // substr(4) throws on an id shorter than four characters.
    ASSERT_EQ(id.substr(0, 4), "____");
    EXPECT_GE(std::stoll(id.substr(4)), before);
    EXPECT_EQ(host.SentTypes().back(), "compositePresetList");

    const std::optional<CompositePreset> stored = Stored(id);
    ASSERT_TRUE(stored.has_value());
    // A name of blanks is accepted and stored as sent, while tags are cleaned: " rock " is trimmed
    // to "rock", the empty string and the number 5 are dropped, and the resulting duplicate stays.
    EXPECT_EQ(stored->name, "   ");
    EXPECT_EQ(stored->tags, (std::vector<std::string>{"rock", "rock"}));
    EXPECT_DOUBLE_EQ(stored->mixGainDb, -6.0);
    ASSERT_EQ(stored->slots.size(), 2u);
    // The slot id equals the preset id here; then come mix, pan, mute and solo as PlayBoth set
    // them.
    EXPECT_EQ(stored->slots[1], (CompositePresetSlot{"user-b", "user-b", 0.25, -0.5, true, false}));
    EXPECT_TRUE(stored->slots[0].solo);
}

TEST_F(Rigstacks, SaveUnderAnIdKeepsOnlyTheCreationTime) {
    PlayBoth();
    CompositePreset old;
    old.id = "rig";
    old.name = "Old";
    old.createdAt = "2020-01-01T00:00:00Z";
    old.tags = {"old"};
    ASSERT_TRUE(CompositePresetStorage::SaveToStore(controller->Store(), old));
    // The id already exists, so this save overwrites that composite. The tags are sent as a plain
    // string instead of an array, which leaves the result without tags; the old ones are not kept
    // in their place.
    Send({{"type", "saveCompositePreset"}, {"name", "New"}, {"id", "rig"}, {"tags", "single"}});
    const auto stored = Stored("rig");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->createdAt, "2020-01-01T00:00:00Z");
    EXPECT_NE(stored->modifiedAt, old.createdAt);
    EXPECT_EQ(stored->name, "New");
    EXPECT_TRUE(stored->tags.empty());
}

TEST_F(Rigstacks, SaveErrors) {
    // The mixer is empty for both messages, yet the first is answered with the missing name, so
    // the name is checked before the slots. The second has a name and gets as far as the slot
    // check.
    Send({{"type", "saveCompositePreset"}, {"name", ""}});
    Send({{"type", "saveCompositePreset"}, {"name", "Rig"}});
    EXPECT_EQ(
        host.SentJson(),
        std::vector<json>(
            {{{"type", "error"}, {"message", "Save Rigstack failed"}, {"detail", "A name is required"}},
             {{"type", "error"}, {"message", "Save Rigstack failed"}, {"detail", "No active presets in mixer"}}}));
    EXPECT_TRUE(CompositePresetStorage::ListAllFromStore(controller->Store()).empty());
    host.ClearSent();
    // Members of the wrong type are dropped without a message.
    Send({{"type", "saveCompositePreset"}, {"name", nullptr}});
    // A number as id is dropped silently, whereas an absent id on load or an empty one on removal
    // is answered with "Missing preset id".
    Send({{"type", "loadCompositePreset"}, {"id", 42}});
    Send({{"type", "removeCompositePreset"}, {"id", 42}});
    EXPECT_TRUE(host.sent.empty());
}

TEST_F(Rigstacks, LoadReplacesTheSlotsWithTheFirstValuesOfEachPreset) {
    CompositePreset rig;
    rig.id = "rig";
    rig.name = "Rig";
    rig.mixGainDb = 3.0;
    // The second slot names a preset that is not stored and is skipped. The third repeats user-b
    // and is ignored, so one slot remains, with mix 0.5 and pan 0.25 from the first entry and not
    // 0.1 and -1.
    rig.slots = {{"x", "user-b", 0.5, 0.25, false, true},
                 {"y", "missing", 1, 0, false, false},
                 {"z", "user-b", 0.1, -1, true, false}};
    ASSERT_TRUE(CompositePresetStorage::SaveToStore(controller->Store(), rig));
    ASSERT_TRUE(controller->AddActivePresetById("user-a"));
    host.ClearSent();

    Send({{"type", "loadCompositePreset"}, {"id", "rig"}});
    // user-a was playing before the load and is gone now: loading replaces the slots instead of
    // adding to them.
    EXPECT_EQ(controller->SnapshotActivePresetIds(), (std::vector<std::string>{"user-b"}));
    const auto configs = controller->SnapshotActivePresetConfigs();
    // The field order differs from that of CompositePresetSlot: mix, mute and solo come first and
    // the pan is last. The name is taken from the stored preset.
    EXPECT_EQ(configs.at(0), (PresetInstanceConfig{"user-b", "Name user-b", 0.5, false, true, 0.25}));
    EXPECT_DOUBLE_EQ(controller->mixer.GetMixGainDb(), 3.0);
    EXPECT_EQ(SentOfType("compositePresetLoaded").at(0),
              (json{{"type", "compositePresetLoaded"}, {"id", "rig"}, {"name", "Rig"}}));
}

TEST_F(Rigstacks, LoadAndRemoveErrorsAndRemovalLeavesTheMixer) {
    Send({{"type", "loadCompositePreset"}});
    Send({{"type", "loadCompositePreset"}, {"id", "nope"}});
    Send({{"type", "removeCompositePreset"}, {"id", ""}});
    EXPECT_EQ(host.SentJson(),
              std::vector<json>(
                  {{{"type", "error"}, {"message", "Load Rigstack failed"}, {"detail", "Missing preset id"}},
                   {{"type", "error"}, {"message", "Load Rigstack failed"}, {"detail", "Preset not found: nope"}},
                   {{"type", "error"}, {"message", "Remove Rigstack failed"}, {"detail", "Missing preset id"}}}));
    host.ClearSent();
    // Removing an id that is not stored is no error; the reply is the current list, as after a
    // real removal.
    Send({{"type", "removeCompositePreset"}, {"id", "unknown"}});
    EXPECT_EQ(host.SentJson(),
              std::vector<json>({{{"type", "compositePresetList"}, {"compositePresets", json::array()}}}));

    PlayBoth();
    Send({{"type", "saveCompositePreset"}, {"name", "Rig"}, {"id", "rig"}});
    Send({{"type", "removeCompositePreset"}, {"id", "rig"}});
    EXPECT_FALSE(Stored("rig").has_value());
    // Removal deletes the stored composite only; the slots it was saved from keep playing.
    EXPECT_EQ(controller->SnapshotActivePresetIds(), (std::vector<std::string>{"user-a", "user-b"}));
}

// What the user keeps survives the controller: a new one on the same folder finds it all.
TEST_F(Rigstacks, EverythingSavedSurvivesANewController) {
    Send({{"type", "loadPreset"}, {"presetId", "user-a"}});
    Send({{"type", "savePreset"}, {"name", "Kept"}});
    // The id under which the saved preset is now active. The mute, the rating, the favorite and
    // the checks on the second controller all refer to it.
    const std::string savedId = controller->activePresetId;
    ASSERT_TRUE(controller->AddActivePresetById("user-b"));
    controller->SetActivePresetMix("user-b", 0.3);
    controller->SetActivePresetPan("user-b", 0.6);
    controller->SetActivePresetMute(savedId, true);
    controller->SetActivePresetSolo("user-b", true);
    controller->SetMixGainDb(-4.5);
    Send({{"type", "saveCompositePreset"}, {"name", "Rig"}, {"id", "rig"}});
    Send({{"type", "setPresetRating"}, {"presetId", savedId}, {"rating", 4}});
    // With nothing but the preset id, the message marks the preset as a favorite.
    Send({{"type", "setPresetFavorite"}, {"presetId", savedId}});
    Send({{"type", "setPresetFolders"}, {"folders", json::array({{{"id", "f"}}})}, {"activeFolderId", "f"}});
    Send({{"type", "setSetlists"}, {"setlists", json::array({{{"id", "s"}}})}, {"activeSetlistId", "s"}});
    // The first controller is gone before the second is made, so what is found later must come
    // from storage and not from memory.
    controller.reset();

    MakeController();
    // The Prepare call in SetUp applied to the old controller, so the new one needs its own.
    controller->Prepare(48000.0, 128);
    host.ClearSent();
    Send({{"type", "loadPreset"}, {"presetId", savedId}});
    ASSERT_TRUE(controller->workingPreset.has_value());
    EXPECT_EQ(controller->workingPreset->name, "Kept");

    Send({{"type", "loadCompositePreset"}, {"id", "rig"}});
    const auto configs = controller->SnapshotActivePresetConfigs();
    ASSERT_EQ(configs.size(), 2u);
    // Mix and pan of this slot were never changed, so 1.0 and 0.0 are the defaults that were saved
    // along with the mute.
    EXPECT_EQ(configs[0], (PresetInstanceConfig{savedId, "Kept", 1.0, true, false, 0.0}));
    EXPECT_EQ(configs[1], (PresetInstanceConfig{"user-b", "Name user-b", 0.3, false, true, 0.6}));
    EXPECT_DOUBLE_EQ(controller->mixer.GetMixGainDb(), -4.5);

    host.ClearSent();
    // Each request gets one reply, in the order sent, so the indices 0 to 3 below follow this
    // list.
    for (const char* type : {"getPresetRatings", "getPresetFavorites", "getPresetFolders", "getSetlists"})
        Send({{"type", type}});
    const auto sent = host.SentJson();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["ratings"][savedId], 4);
    EXPECT_EQ(sent[1]["favorites"], json::array({savedId}));
    EXPECT_EQ(sent[2]["activeFolderId"], "f");
    EXPECT_EQ(sent[3]["activeSetlistId"], "s");
}

}  // namespace
}  // namespace raredazo::test
