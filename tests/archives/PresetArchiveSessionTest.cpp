/*
 * Checks the life of a preset archive session, in which an archive's presets, resources, blends
 * and folders are used from a root folder of their own while the user's data stays out of view.
 * Start sends the archive as a base64 message, and the tests then compare controller state, sent
 * messages and the files on disk. Ending a session must remove the root and bring the user's data
 * back unchanged. The last test imitates a process that died with a session open and lets a new
 * controller clean up.
 */
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include "engine/foundation/FileIO.h"
#include "tests/archives/ArchiveRequestsFixture.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class PresetArchiveSession : public ArchiveRequests {
protected:
    // The standard content covers the id mapping: a resource in a subfolder, a blend that names
    // one known and one unknown model, a blend without an id, and a folder that lists preset "a".
    std::vector<std::uint8_t> Bundle(const json& presets, const json& extra = json::object()) {
        json document = {
            {"presets", presets},
            {"resources", json::array({{{"id", "amp"}, {"type", "nam"}, {"fileName", "dir/Amp.nam"}}})},
            {"blends", json::array({{{"id", "bl"}, {"models", json::array({"amp", "unknown"})}}, {{"x", 1}}})},
            {"presetFolders", json::array({{{"name", "Rock"}, {"presetIds", json::array({"a"})}}})}};
        // update replaces whole top-level members, so an extra "resources" list would take the
        // place of the standard one and not add to it.
        document.update(extra);
        return MakePresetArchive(document, false, {{"dir/Amp.nam", "MODEL"}});
    }

    // Passing nullopt leaves fileName out of the message, which changes how the session key
    // begins.
    void Start(const std::vector<std::uint8_t>& bytes, std::optional<std::string> fileName = "Pack.quillmoor.presets") {
        json message = {{"type", "startPresetArchiveSession"}, {"data", Base64(bytes)}};
        if (fileName) message["fileName"] = *fileName;
        Send(message);
    }

    // Every stored item the user owns, as text.
    std::vector<std::string> StoredUserData() {
        // Two state documents are left out, so a change to them does not upset the comparison
        // before and after a session. The JSON text is included, so changed content shows as well
        // as added or lost items.
        std::vector<std::string> texts;
        for (const char* type : {"preset", "resource", "blend", "document"})
            for (const storage::StoreItem& item : controller->Store().List(type))
                if (item.id != "shared-sync-state" && item.id != "factory-archive-state")
                    texts.push_back(item.type + "/" + item.id + "=" + item.json);
        return texts;
    }

    // Saves one preset, one folder and one blend as the user's own, and returns the folders so
    // that a test can compare them after recovery.
    json SeedUserData() {
        EXPECT_TRUE(controller->SaveUserPreset(GainChainPreset("user-1", "Mine")));
        const json folders = {
            {"folders", json::array({{{"id", "f"}, {"name", "Mine"}, {"presetIds", json::array({"user-1"})}}})},
            {"activeFolderId", "f"}};
        controller->SaveUiStorageJson("preset-folders.json", folders);
        controller->blendLibrary = json::array({{{"id", "user-blend"}}});
        EXPECT_TRUE(controller->SaveBlendLibrary());
        return folders;
    }
};

TEST_F(PresetArchiveSession, OpenAndEndLeaveTheUsersDataAsItWas) {
    SeedUserData();
    const std::vector<std::string> before = StoredUserData();

    Start(Bundle(
        json::array({PresetDocument(PresetWithModel("a", "Alpha")), PresetDocument(GainChainPreset("b", "Beta"))})));
    ASSERT_TRUE(controller->IsPresetArchiveSessionActive()) << host.sent.back();
    const auto started = SentOfType("presetArchiveSessionStarted");
    ASSERT_EQ(started.size(), 1u);
    const std::string key = started[0]["archiveKey"];
    EXPECT_TRUE(key.starts_with("Pack-"));
    EXPECT_EQ(started[0]["archiveName"], "Pack.quillmoor.presets");
    EXPECT_EQ(started[0]["presetCount"], 2);
    EXPECT_EQ(started[0]["active"], true);

    const fs::path root = SettingsFolder() / "sessions" / "preset-archive" / key;
    EXPECT_EQ(controller->GetEffectiveSettingsDirectory(), root);
    // Session ids carry a prefix and the archive key in front of the original id, which keeps an
    // archive's "a" apart from a user preset of the same id.
    const std::string alpha = "preset-archive-session__" + key + "__a";
    EXPECT_TRUE(fs::exists(root / "presets" / "user" / (alpha + ".json")));
    ASSERT_TRUE(controller->workingPreset);
    EXPECT_EQ(controller->workingPreset->id, alpha);
    const std::string amp = "preset-archive-session__" + key + "__amp";
    // The reference inside the preset must be mapped along with the resource id, or the node would
    // no longer find its model.
    EXPECT_EQ(controller->workingPreset->graph.nodes[0].resources[0].resourceId, amp);
    const auto resource = controller->resourceLibrary.LookupResource("nam", amp);
    ASSERT_TRUE(resource);
    // The separator in "dir/Amp.nam" is dropped, so the file lands directly in the session's
    // content folder as dirAmp.nam.
    EXPECT_EQ(resource->filePath, root / "resources" / "content" / "preset-archive-session" / key / "dirAmp.nam");
    EXPECT_EQ(resource->description, "Session-only preset archive resource");
    EXPECT_EQ(controller->presetArchiveSessionBlends.size(), 1u);
    // Only ids that belong to the archive's resources are mapped; "unknown" stays as it was. The
    // blend without an id was dropped, which leaves one.
    EXPECT_EQ(controller->presetArchiveSessionBlends[0]["models"], json::array({amp, "unknown"}));
    const json sessionFolders = controller->LoadUiStorageJson("preset-folders.json", json::object());
    EXPECT_EQ(sessionFolders["folders"][0]["id"], "preset-archive-session-folder::" + key + "::Rock");
    EXPECT_EQ(sessionFolders["folders"][0]["presetIds"], json::array({alpha}));
    // The user's preset is out of view during the session but not deleted, as the check after the
    // end shows.
    EXPECT_FALSE(controller->UserPresetExists("user-1"));

    host.ClearSent();
    Send({{"type", "endPresetArchiveSession"}});
    EXPECT_FALSE(controller->IsPresetArchiveSessionActive());
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(StoredUserData(), before);
    EXPECT_EQ(SentOfType("presetArchiveSessionEnded").size(), 1u);
    EXPECT_EQ(SentOfType("presetArchiveSessionEnded")[0],
              json({{"type", "presetArchiveSessionEnded"}, {"active", false}}));
    EXPECT_FALSE(controller->resourceLibrary.HasResource("nam", amp));
    EXPECT_TRUE(controller->UserPresetExists("user-1"));

    host.ClearSent();
    Send({{"type", "endPresetArchiveSession"}});
    // Ending when no session is open does nothing and sends no message.
    EXPECT_TRUE(host.sent.empty());
}

TEST_F(PresetArchiveSession, ReopeningMakesANewKeyAndRemovesTheOldRoot) {
    const auto bytes = Bundle(json::array({PresetDocument(GainChainPreset("a", "A"))}));
    Start(bytes, std::nullopt);
    // The key and root are copied because the second Start replaces the session they are read
    // from.
    const std::string first = controller->presetArchiveSession->archiveKey;
    EXPECT_TRUE(first.starts_with("preset-archive-"));
    const fs::path firstRoot = controller->presetArchiveSession->rootDirectory;
    // Both opens use the same bytes and no file name, so neither can make the keys differ. The
    // pause lets the clock move on between them.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Start(bytes, std::nullopt);
    ASSERT_TRUE(controller->IsPresetArchiveSessionActive());
    EXPECT_NE(controller->presetArchiveSession->archiveKey, first);
    EXPECT_FALSE(fs::exists(firstRoot));
    EXPECT_TRUE(fs::exists(controller->presetArchiveSession->rootDirectory));
}

TEST_F(PresetArchiveSession, PresetsWithoutIdsMergeByNameAndGetACategory) {
    Preset one = GainChainPreset("", "Same");
    Preset two = GainChainPreset("", "Same");
    two.category = "Lead";
    Start(Bundle(json::array({PresetDocument(one), PresetDocument(two)})));
    ASSERT_TRUE(controller->IsPresetArchiveSessionActive());
    // The count is taken after merging: two presets without ids but with the same name make one.
    EXPECT_EQ(controller->presetArchiveSession->presetCount, 1u);
    const std::vector<Preset> presets = controller->LoadAllUserPresets();
    ASSERT_EQ(presets.size(), 1u);
    EXPECT_EQ(presets[0].category, "Lead");  // the later file replaced the earlier
    Start(Bundle(json::array({PresetDocument(one)})));
    // This preset has no category of its own, so it gets the default one.
    EXPECT_EQ(controller->LoadAllUserPresets().at(0).category, "Imported");
}

TEST_F(PresetArchiveSession, RefusalsKeepAnOpenSession) {
    Start(Bundle(json::array({PresetDocument(GainChainPreset("a", "A"))})));
    const std::string key = controller->presetArchiveSession->archiveKey;
    struct Case {
        json message;
        std::string failure;
    };
    const json tones = {{"tone3000Resources", json::array({json::object()})}};
    // Each message fails at a different stage, from absent data to an archive that reads well but
    // cannot be used. The list holding only the number 1 passes the reader with zero presets and
    // is refused by the session.
    const Case cases[] = {
        {{{"type", "startPresetArchiveSession"}}, "Missing archive data"},
        {{{"type", "startPresetArchiveSession"}, {"data", "!!!"}}, "Invalid archive payload"},
        {{{"type", "startPresetArchiveSession"}, {"data", Base64({'z', 'i', 'p'})}}, "Invalid zip archive"},
        {{{"type", "startPresetArchiveSession"},
          {"data", Base64(MakePresetArchive({{"presets", json::array({1})}}, false))}},
         "Archive contains no presets"},
        {{{"type", "startPresetArchiveSession"},
          {"data", Base64(Bundle(json::array({PresetDocument(GainChainPreset("t", "T"))}), tones))}},
         "Archive session mode does not support Tone3000-linked resources yet"},
    };
    for (const Case& c : cases) {
        host.ClearSent();
        Send(c.message);
        const auto failed = SentOfType("presetArchiveSessionFailed");
        ASSERT_EQ(failed.size(), 1u) << c.failure;
        EXPECT_EQ(failed[0]["message"], c.failure);
        // A refused archive must leave the earlier session in place, so its key is compared after
        // each case.
        EXPECT_EQ(controller->presetArchiveSession->archiveKey, key);
    }
}

TEST_F(PresetArchiveSession, AFailedOpenLeavesNoRootNoBlendsAndNoSession) {
    // A file name longer than the file system allows cannot be written.
    const std::string longName(300, 'n');
    const json document = {{"presets", json::array({PresetDocument(GainChainPreset("a", "A"))})},
                           {"resources", json::array({{{"id", "m"}, {"type", "nam"}, {"fileName", longName}}})},
                           {"blends", json::array({{{"id", "bl"}}})}};
    Start(MakePresetArchive(document, false, {{longName, "M"}}));
    EXPECT_FALSE(controller->IsPresetArchiveSessionActive());
    ASSERT_EQ(SentOfType("presetArchiveSessionFailed").size(), 1u);
    EXPECT_EQ(SentOfType("presetArchiveSessionFailed")[0]["message"],
              "Failed to extract archive resource: " + longName);
    EXPECT_TRUE(controller->presetArchiveSessionBlends.empty());
    std::error_code ec;
    // With an error code, is_empty returns false for a folder that does not exist. The check
    // therefore needs the parent folder to be there with the failed session's root removed from
    // it.
    EXPECT_TRUE(fs::is_empty(SettingsFolder() / "sessions" / "preset-archive", ec));
}

TEST_F(PresetArchiveSession, AProcessKilledMidSessionIsRecoveredAtTheNextStart) {
    const json folders = SeedUserData();
    Start(Bundle(json::array({PresetDocument(GainChainPreset("a", "A"))})));
    ASSERT_TRUE(controller->IsPresetArchiveSessionActive());
    const fs::path root = controller->presetArchiveSession->rootDirectory;

    // The process "dies": its session is never ended, and its id is one no
    // running process has.
    const pid_t child = ::fork();
    // The child leaves at once through _exit, so it runs no more of the test and no exit handlers.
    // Once the parent has waited for it, its id belongs to no process.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    const fs::path kept = SettingsFolder() / "sessions" / "preset-archive-folders.json";
    // Only the pid is replaced; the folders set aside in this file stay as the session wrote them,
    // since recovery has to restore them.
    json keptDocument = json::parse(std::ifstream(kept));
    keptDocument["pid"] = child;
    util::WriteTextFileAtomic(kept, keptDocument.dump());
    util::WriteTextFileAtomic(root / ".owner", std::to_string(child));
    // The session is cleared in memory first, so that destroying the controller finds none to end
    // and the files stay behind as after a crash.
    controller->presetArchiveSession.reset();
    controller->presetArchiveSessionKeptFolders.reset();
    controller.reset();

    // Creating the controller stands for the next start. By the time it returns, the dead
    // session's root and the kept file must be gone and the user's folders restored.
    MakeController();
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(controller->LoadUiStorageJson("preset-folders.json", json::object()), folders);
}

}  // namespace
}  // namespace raredazo::test
