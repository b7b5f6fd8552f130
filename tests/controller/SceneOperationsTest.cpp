/*
 * Drives selecting, adding, renaming and removing scenes of the active preset, by messages and by
 * direct calls. Play sets up a preset whose scenes hold one, two, three and so on gain nodes, so
 * the node count of the working graph tells which scene sounds. A probe counts the engine commits
 * that start, which separates operations that change the sound from those that only edit the scene
 * list. Except where the lack of an active preset is tested, Play must come first, and a test
 * clears the counter or the sent messages when an earlier step would distort its check.
 */
#include "tests/controller/ControllerFixture.h"
#include "tests/controller/PresetTestSupport.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

class SceneOperations : public ControllerFixture {
protected:
    // Leaves the controller without an active preset, which the first test depends on.
    void SetUp() override {
        ControllerFixture::SetUp();
        MakeController();
        controller->Prepare(48000.0, 128);
    }

    // A preset with the given scene ids, scene i holding i + 1 gain nodes,
    // playing in its own slot with the first scene active.
    void Play(const std::vector<std::string>& sceneIds) {
        // One gain node, like the first scene, so that the preset's own graph agrees with the
        // scene made active below. The scene that GainChainPreset filled in is replaced by the
        // ones listed.
        Preset preset = GainChainPreset("user-s", "Scenes", 1);
        preset.scenes.clear();
        for (std::size_t i = 0; i < sceneIds.size(); ++i) {
            Preset chain = GainChainPreset("x", "x", static_cast<int>(i) + 1);
            preset.scenes.push_back({sceneIds[i], "Scene " + std::to_string(i + 1), chain.graph});
        }
        // sceneIds must not be empty, because front() is undefined then. The counter, the probe
        // and the sent messages are reset after ApplyPreset, so that the commits and messages of
        // this setup do not count in the tests.
        controller->activeSceneId = sceneIds.front();
        controller->ApplyPreset(preset);
        controller->activePresetId = "user-s";
        commits = 0;
        controller->engineCommitProbe = [this](bool start) { commits += start ? 1 : 0; };
        host.ClearSent();
    }

    // Dereferences workingPreset, so a preset must be active.
    std::vector<std::string> SceneIds() const {
        std::vector<std::string> ids;
        for (const PresetScene& scene : controller->workingPreset->scenes) ids.push_back(scene.id);
        return ids;
    }

    // The gain nodes of the graph that sounds.
    std::size_t SoundingGains() const { return controller->workingPreset->graph.nodes.size() - 2; }

    // Engine commits started since Play, or since the test last set this to 0.
    int commits = 0;
};

TEST_F(SceneOperations, WithoutAnActivePresetEveryRequestIsIgnored) {
    for (const char* type : {"selectScene", "addScene", "renameScene", "removeScene"})
        Send({{"type", type}, {"sceneId", "scene-1"}});
    EXPECT_TRUE(host.sent.empty());
}

TEST_F(SceneOperations, SelectSwitchesTheSoundingSceneOnce) {
    Play({"scene-1", "scene-2", "scene-3"});
    // The first scene is already active after Play, so selecting it neither sends a message nor
    // touches the engine.
    Send({{"type", "selectScene"}, {"sceneId", "scene-1"}});
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ(commits, 0);

    Send({{"type", "selectScene"}, {"sceneId", "scene-3"}});
    EXPECT_EQ(controller->activeSceneId, "scene-3");
    EXPECT_EQ(SoundingGains(), 3u);
    EXPECT_GT(commits, 0);
    const auto loaded = SentOfType("presetLoaded");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]["sceneId"], "scene-3");
    // Selecting is not an edit, so the message carries no dirty flag, unlike the one sent after a
    // scene is added.
    EXPECT_FALSE(loaded[0].contains("activePresetDirty"));
    EXPECT_EQ(loaded[0]["activePresetIds"], json::array({"user-s"}));
}

TEST_F(SceneOperations, SelectingAnUnknownSceneIsAnError) {
    Play({"scene-1", "scene-2"});
    // Ids are compared with case, so "Scene-2" does not find "scene-2". The error repeats the
    // requested id as its detail, and has no detail when the request named none.
    Send({{"type", "selectScene"}, {"sceneId", "Scene-2"}});
    Send({{"type", "selectScene"}});
    EXPECT_EQ(host.SentJson(),
              std::vector<json>({{{"type", "error"}, {"message", "Scene not found"}, {"detail", "Scene-2"}},
                                 {{"type", "error"}, {"message", "Scene not found"}}}));
}

TEST_F(SceneOperations, SelectByPositionIgnoresPositionsOutOfRange) {
    Play({"scene-1", "scene-2"});
    // Two scenes have the positions 0 and 1, so -1 and 2 lie just outside at either end.
    controller->SelectSceneByIndexDirect(-1);
    controller->SelectSceneByIndexDirect(2);
    EXPECT_TRUE(host.sent.empty());
    controller->SelectSceneByIndexDirect(1);
    EXPECT_EQ(controller->activeSceneId, "scene-2");
}

TEST_F(SceneOperations, AddPicksTheNextFreeIdAndACountedTitle) {
    Play({"scene-1", "scene-3"});
    Send({{"type", "addScene"}});
    // The gap at scene-2 is not filled: the new id is scene-4, past the taken scene-3. The title
    // counts scenes instead, and this is the third, hence "Scene 3".
    EXPECT_EQ(SceneIds(), (std::vector<std::string>{"scene-1", "scene-3", "scene-4"}));
    EXPECT_EQ(controller->workingPreset->scenes.back().title, "Scene 3");
    EXPECT_EQ(controller->activeSceneId, "scene-4");
    EXPECT_EQ(SoundingGains(), 1u);  // a copy of the active scene
    EXPECT_EQ(commits, 0);           // what sounds did not change
    const auto loaded = SentOfType("presetLoaded");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(loaded[0].contains("activePresetDirty"));
    EXPECT_FALSE(loaded[0].contains("created"));

    // An unknown source scene does not prevent the addition, and the title keeps its blanks, which
    // a rename would trim.
    Send({{"type", "addScene"}, {"title", "  Lead  "}, {"fromSceneId", "none"}});
    EXPECT_EQ(controller->workingPreset->scenes.back().id, "scene-5");
    EXPECT_EQ(controller->workingPreset->scenes.back().title, "  Lead  ");
}

TEST_F(SceneOperations, AddFromAnotherSceneMakesThatCopySound) {
    Play({"scene-1", "scene-2"});
    // The source has two gain nodes and the active scene has one, so the count of two below shows
    // which was copied. Here the sound does change, so a commit has to start.
    Send({{"type", "addScene"}, {"fromSceneId", "scene-2"}});
    EXPECT_EQ(controller->activeSceneId, "scene-3");
    EXPECT_EQ(SoundingGains(), 2u);
    EXPECT_GT(commits, 0);
}

TEST_F(SceneOperations, RenameTrimsAndFallsBackToScene) {
    Play({"scene-1", "scene-2"});
    // Trimming covers spaces, tabs and newlines but not the vertical tab, so "\vX" stays as it is.
    // A title with nothing left after trimming becomes "Scene".
    Send({{"type", "renameScene"}, {"sceneId", "scene-2"}, {"title", " \t Lead\n"}});
    EXPECT_EQ(controller->workingPreset->scenes[1].title, "Lead");
    Send({{"type", "renameScene"}, {"sceneId", "scene-2"}, {"title", "   "}});
    EXPECT_EQ(controller->workingPreset->scenes[1].title, "Scene");
    Send({{"type", "renameScene"}, {"sceneId", "scene-2"}, {"title", "\vX"}});
    EXPECT_EQ(controller->workingPreset->scenes[1].title, "\vX");
    host.ClearSent();
    Send({{"type", "renameScene"}, {"sceneId", "nope"}, {"title", "x"}});
    EXPECT_TRUE(host.sent.empty());
    // Titles do not affect the sound, so none of the renames started a commit.
    EXPECT_EQ(commits, 0);
}

TEST_F(SceneOperations, AOneScenePresetKeepsItsScene) {
    Play({"scene-1"});
    // The id names no scene, yet the error is about the last scene: the number of scenes is
    // checked before the id is looked up.
    Send({{"type", "removeScene"}, {"sceneId", "missing"}});
    EXPECT_EQ(host.SentJson(), std::vector<json>({{{"type", "error"},
                                                   {"message", "Cannot remove scene"},
                                                   {"detail", "A preset must keep at least one scene"}}}));
}

TEST_F(SceneOperations, RemovingTheActiveSceneActivatesItsSuccessor) {
    Play({"scene-1", "scene-2", "scene-3"});
    Send({{"type", "selectScene"}, {"sceneId", "scene-2"}});
    // The selection above started commits of its own; without this reset the check below would
    // pass even if the removal started none.
    commits = 0;
    Send({{"type", "removeScene"}, {"sceneId", "scene-2"}});
    EXPECT_EQ(SceneIds(), (std::vector<std::string>{"scene-1", "scene-3"}));
    EXPECT_EQ(controller->activeSceneId, "scene-3");
    // Three gain nodes belong to the original third scene, so its graph sounds and not just its id
    // was made active.
    EXPECT_EQ(SoundingGains(), 3u);
    EXPECT_GT(commits, 0);

    // The active last scene: the new last one.
    Send({{"type", "removeScene"}, {"sceneId", "scene-3"}});
    EXPECT_EQ(controller->activeSceneId, "scene-1");
}

TEST_F(SceneOperations, RemovingAnInactiveSceneKeepsTheSlot) {
    Play({"scene-1", "scene-2", "scene-3"});
    Send({{"type", "removeScene"}, {"sceneId", "scene-2"}});
    EXPECT_EQ(SceneIds(), (std::vector<std::string>{"scene-1", "scene-3"}));
    EXPECT_EQ(controller->activeSceneId, "scene-1");
    // What sounds is unchanged, so the engine is left alone, but one presetLoaded message still
    // reports the shorter scene list.
    EXPECT_EQ(commits, 0);
    EXPECT_EQ(SentOfType("presetLoaded").size(), 1u);
}

}  // namespace
}  // namespace raredazo::test
