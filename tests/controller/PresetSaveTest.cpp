/*
 * Saves presets through "savePreset" and creates one through "newPreset", then checks the library,
 * the active preset, the mixer's slots and the answers against each other. PlayStored provides the
 * usual start: a preset that is stored, loaded and active, with the sent messages cleared so that
 * later ones belong to the save. A successful save moves the active id, the slot and its cached
 * JSON to the saved id; a failed write leaves all of this as it was. Stored reads the library, so
 * it tells what was written apart from what is only in memory.
 */
#include <algorithm>
#include <regex>

#include "tests/controller/ControllerFixture.h"
#include "tests/controller/PresetTestSupport.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

class PresetSave : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        MakeController();
        controller->Prepare(48000.0, 128);
    }

    // A stored preset playing in its own slot, clean.
    void PlayStored(const Preset& preset) {
        ASSERT_TRUE(PresetStorage::SaveToStore(controller->Store(), preset));
        Send({{"type", "loadPreset"}, {"presetId", preset.id}});
        // Confirms that the load took effect; otherwise a later save would act on some other
        // preset. As in any helper, a failed ASSERT does not stop the calling test.
        ASSERT_EQ(controller->activePresetId, preset.id);
        host.ClearSent();
    }

    std::optional<Preset> Stored(const std::string& id) {
        return PresetStorage::LoadFromStore(controller->Store(), id);
    }
};

bool IsUserPresetId(const std::string& id) {
    // The prefix is followed by a random UUID in lower case: the fixed 4 is its version, and 8, 9,
    // a or b its variant. The expression is static so that it is compiled only once.
    static const std::regex form("user-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(id, form);
}

TEST_F(PresetSave, EmptyNameIsRefusedEvenWithAnInlinePreset) {
    // A preset is active here, so the refusal can only come from the name, which is missing in one
    // message and empty in the other.
    PlayStored(GainChainPreset("user-a", "Crunch"));
    for (const json& message :
         {json{{"type", "savePreset"}},
          json{{"type", "savePreset"}, {"name", ""}, {"preset", PresetDocument(GainChainPreset("x", "Inline"))}}}) {
        host.ClearSent();
        Send(message);
        EXPECT_EQ(host.SentJson(),
                  std::vector<json>(
                      {{{"type", "error"}, {"message", "Cannot save preset"}, {"detail", "Preset name is required"}}}));
    }
    // The inline preset must not reach the library by way of the refused request.
    EXPECT_FALSE(Stored("x").has_value());
}

TEST_F(PresetSave, WithoutAnActivePresetNothingIsSaved) {
    Send({{"type", "savePreset"}, {"name", "Mine"}});
    EXPECT_EQ(SentOfType("error").at(0)["detail"], "No active preset to save");
}

TEST_F(PresetSave, SaveAsStoresANewPresetAndReKeysTheSlot) {
    PlayStored(GainChainPreset("user-a", "Crunch"));
    // Changes only the working copy, so that what is saved differs from what is stored under
    // "user-a".
    controller->workingPreset->graph.nodes[2].params["gainDb"] = -6.0;  // an edit
    // The message names the current preset, but "save-as" still asks for a new id.
    Send({{"type", "savePreset"}, {"name", "Crunch 2"}, {"presetId", "user-a"}, {"saveMode", "save-as"}});

    const std::string newId = controller->activePresetId;
    EXPECT_TRUE(IsUserPresetId(newId)) << newId;
    EXPECT_EQ(controller->workingPreset->id, newId);
    EXPECT_EQ(controller->SnapshotActivePresetIds(), (std::vector<std::string>{newId}));
    EXPECT_EQ(controller->presetJsonBySlot.count("user-a"), 0u);
    // The cached JSON has to move to the new key and also be rewritten: under the new id it
    // already carries the new name.
    EXPECT_EQ(PresetStorage::DeserializeFromJson(controller->presetJsonBySlot.at(newId))->name, "Crunch 2");
    EXPECT_EQ(Stored("user-a")->name, "Crunch");  // the source stays untouched
    const std::optional<Preset> saved = Stored(newId);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->name, "Crunch 2");
    EXPECT_EQ(saved->category, "User");
    EXPECT_NE(SessionLog().find("Mixer slot re-keyed after save from user-a to " + newId), std::string::npos);

    const auto reply = SentOfType("presetSaved");
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0]["preset"]["id"], newId);
    EXPECT_EQ(reply[0]["sceneId"], "scene-1");
    EXPECT_FALSE(controller->activePresetDirty);
    EXPECT_EQ(controller->baselinePresetId, newId);
    EXPECT_TRUE(controller->fullStateBroadcastPending);
}

TEST_F(PresetSave, IdentifierAndCategoryRules) {
    struct Case {
        json members;
        bool sameId;  // saved under "user-a"
        std::string category;
    };
    // An explicit "requireNewPresetId" of false outweighs "save-as", so the first row keeps its
    // id. A missing category becomes "User", while an empty one is a value of its own and is
    // stored as empty.
    const Case cases[] = {
        {{{"presetId", "user-a"}, {"saveMode", "save-as"}, {"requireNewPresetId", false}}, true, "User"},
        {{{"presetId", "user-a"}}, true, "User"},
        {{{"category", ""}}, false, ""},  // no "presetId": always a new one
        {{{"presetId", "user-a"}, {"category", "Lead"}}, true, "Lead"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members.dump());
        // Stores and loads "user-a" again for each row, which undoes the name and category that an
        // earlier row saved under the same id.
        PlayStored(GainChainPreset("user-a", "Crunch"));
        json message = c.members;
        message["type"] = "savePreset";
        message["name"] = "Saved";
        Send(message);
        const std::string id = controller->activePresetId;
        EXPECT_EQ(id == "user-a", c.sameId);
        if (!c.sameId) {
            EXPECT_TRUE(IsUserPresetId(id));
        }
        ASSERT_TRUE(Stored(id).has_value());
        EXPECT_EQ(Stored(id)->category, c.category);
        EXPECT_EQ(Stored(id)->name, "Saved");
    }
}

TEST_F(PresetSave, AFailedWriteChangesNothing) {
    PlayStored(GainChainPreset("user-a", "Crunch"));
    // An edit and a set dirty flag give the failed save something to lose: a reset to the stored
    // preset or a cleared flag would show below.
    controller->workingPreset->name = "Edited";
    controller->activePresetDirty = true;
    const Preset before = *controller->workingPreset;
    // Closing the store makes the write fail after the request itself has been accepted.
    controller->store.Close();
    Send({{"type", "savePreset"}, {"name", "Mine"}});
    EXPECT_EQ(SentOfType("error"), std::vector<json>({{{"type", "error"},
                                                       {"message", "Failed to save preset"},
                                                       {"detail", "Could not write the preset to the library"}}}));
    EXPECT_EQ(*controller->workingPreset, before);
    EXPECT_TRUE(controller->activePresetDirty);
    EXPECT_EQ(controller->activePresetId, "user-a");
    EXPECT_EQ(controller->SnapshotActivePresetIds(), (std::vector<std::string>{"user-a"}));
    EXPECT_TRUE(SentOfType("presetSaved").empty());
}

TEST_F(PresetSave, AMissingSlotSkipsTheReKeyAndTheSaveCompletes) {
    PlayStored(GainChainPreset("user-a", "Crunch"));
    // Only the slot goes; the active id stays "user-a", which is why the log can still name it as
    // the source of the re-key.
    controller->RemoveActivePreset("user-a");
    Send({{"type", "savePreset"}, {"name", "Alone"}});
    const std::string id = controller->activePresetId;
    EXPECT_TRUE(IsUserPresetId(id));
    EXPECT_NE(SessionLog().find("Mixer slot re-key skipped after save from user-a to " + id), std::string::npos);
    EXPECT_EQ(SentOfType("presetSaved").size(), 1u);
}

TEST_F(PresetSave, AReKeyOntoATakenSlotLeavesTheActiveSlotPlayingTheSavedPreset) {
    // "user-b" plays in its own slot; the active preset "user-a" is saved over "user-b".
    PlayStored(GainChainPreset("user-a", "Crunch"));
    ASSERT_TRUE(PresetStorage::SaveToStore(controller->Store(), GainChainPreset("user-b", "Clean", 1)));
    ASSERT_TRUE(controller->AddActivePresetById("user-b"));
    // Both slots are running when "user-a" is saved as "user-b". Two slots cannot share a key, so
    // one remains, and it has to be the one with the saved preset.
    Send({{"type", "savePreset"}, {"name", "Crunch over Clean"}, {"presetId", "user-b"}});

    EXPECT_EQ(controller->activePresetId, "user-b");
    EXPECT_EQ(controller->SnapshotActivePresetIds(), (std::vector<std::string>{"user-b"}));
    // The mixer is read under the engine mutex that preset commits also take. The lock lasts to
    // the end of the test, so no message may be sent after this point.
    std::lock_guard lock(controller->engineMutex);
    const auto config = controller->mixer.GetPresetConfig("user-b");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->name, "Crunch over Clean");
}

TEST_F(PresetSave, AnInlinePresetIsSavedAndBecomesActive) {
    // Nothing was loaded before, so the inline preset is the only source, and it takes the place
    // of the active preset that a save otherwise needs.
    json message = {
        {"type", "savePreset"}, {"name", "From page"}, {"preset", PresetDocument(GainChainPreset("p", "Page", 3))}};
    Send(message);
    ASSERT_TRUE(controller->workingPreset.has_value());
    // The name in the message replaces "Page", the name inside the inline preset.
    EXPECT_EQ(controller->workingPreset->name, "From page");
    EXPECT_EQ(Stored(controller->activePresetId)->graph.nodes.size(), 5u);
}

TEST_F(PresetSave, NewPresetIsTheDefaultChainAndIsNotStored) {
    PlayStored(GainChainPreset("user-a", "Crunch"));
    Send({{"type", "newPreset"}});
    ASSERT_TRUE(controller->workingPreset.has_value());
    const Preset& preset = *controller->workingPreset;
    EXPECT_TRUE(IsUserPresetId(preset.id));
    EXPECT_EQ(preset.name, "New Preset");
    ASSERT_EQ(preset.graph.nodes.size(), 6u);
    // Input and output are left out, as they are always part of the chain; of the nodes between
    // them, only the amp starts enabled.
    std::vector<std::string> enabled;
    for (const GraphNode& node : preset.graph.nodes)
        if (node.enabled && node.type != "input" && node.type != "output") enabled.push_back(node.id);
    EXPECT_EQ(enabled, std::vector<std::string>{"amp_0"});
    // Six nodes joined in one line need five edges.
    EXPECT_EQ(preset.graph.edges.size(), 5u);
    ASSERT_EQ(preset.scenes.size(), 1u);
    EXPECT_EQ(preset.scenes[0].id, "scene-1");
    EXPECT_EQ(preset.scenes[0].title, "Scene 1");
    EXPECT_EQ(controller->SnapshotActivePresetIds(), (std::vector<std::string>{preset.id}));
    // A new preset plays at once but exists only in memory until it is saved.
    EXPECT_FALSE(Stored(preset.id).has_value());

    const auto loaded = SentOfType("presetLoaded");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]["created"], true);
    EXPECT_EQ(loaded[0]["activePresetDirty"], false);
    EXPECT_EQ(loaded[0]["sceneId"], "scene-1");
}

}  // namespace
}  // namespace raredazo::test
