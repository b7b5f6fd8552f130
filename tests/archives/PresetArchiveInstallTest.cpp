/*
 * Sends preset archives to the controller as a client would and checks both its replies and what
 * it leaves behind: stored presets, library files, blends, the record of installed packs, folders,
 * favorites and ratings. Archives are built in memory, encoded as Base64 and installed through one
 * helper that returns the reply; removal goes by the entry id given at install. The fixture's
 * controller and host are shared by the steps of a test, so later installs see what earlier ones
 * stored, and sent messages pile up until they are cleared. The last test calls the folder pruning
 * directly.
 */
#include <algorithm>

#include "engine/archives/PresetArchiveInstall.h"
#include "engine/foundation/FileIO.h"
#include "engine/presets/PresetStorage.h"
#include "tests/archives/ArchiveRequestsFixture.h"
#include "tests/support/NamModelFiles.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The two blends test different rules: the first names the archive's model "amp" and an unknown
// "x" and carries a factory flag, the second has no id and is not taken in. With the default model
// text, two archives from here hold a file with identical bytes, which the duplicate checks rely
// on.
std::vector<std::uint8_t> SinglePresetArchive(const Preset& preset, const std::string& model = "MODEL") {
    const json document = {
        {"preset", PresetDocument(preset)},
        {"resources", json::array({{{"id", "amp"}, {"type", "nam"}, {"fileName", "Amp.nam"}, {"name", "Amp"}}})},
        {"blends",
         json::array({{{"id", "bl"}, {"factory", true}, {"models", json::array({"amp", "x"})}}, {{"name", "no id"}}})}};
    return MakePresetArchive(document, true, {{"Amp.nam", model}});
}

class PresetArchiveInstall : public ArchiveRequests {
protected:
    // Clears the sent messages first, so the reply found belongs to this request and not to an
    // earlier install. Returns the success reply if there is one, else the failure reply, else a
    // null value. Messages sent during the install stay in the host for the caller to inspect.
    json Install(const json& entry, const json& archives, const std::string& folder = "") {
        host.ClearSent();
        json request = {
            {"type", "installPresetArchives"}, {"requestId", "r1"}, {"entry", entry}, {"archives", archives}};
        // The key is left out altogether when no folder is wanted, so most installs here run
        // without one.
        if (!folder.empty()) request["folder"] = folder;
        Send(request);
        const auto done = SentOfType("presetArchivesInstalled");
        if (!done.empty()) return done.back();
        const auto failed = SentOfType("presetArchivesInstallFailed");
        return failed.empty() ? json() : failed.back();
    }

    // Falls back to an empty array when the setting was never written, so "no packs" compares
    // equal whether the record is absent or empty.
    json Packs() { return controller->appSettings.value(controller_detail::kInstalledPacksSettingKey, json::array()); }
};

TEST_F(PresetArchiveInstall, RefusalsChangeNothing) {
    const std::string good = Base64(SinglePresetArchive(PresetWithModel("p", "P")));
    // Of the three tone entries the number 7 is skipped, the first is reported by its name and the
    // last, which has no name, by its modelId. That gives "Amp Name, model-2" in the expected
    // detail.
    const json bundleWithTones = {
        {"presets", json::array({PresetDocument(GainChainPreset("t", "T"))})},
        {"tone3000Resources",
         json::array(
             {{{"id", "a"}, {"toneId", "1"}, {"name", "Amp Name"}}, 7, {{"id", "b"}, {"modelId", "model-2"}}})}};
    struct Case {
        const char* what;
        json entry;
        json archives;
        std::string title;
        std::string detail;
    };
    // The cases run one after another on the same controller, so anything a refused install left
    // behind would also fail the cases after it. In the case with a second archive that is no zip,
    // the first archive is good: nothing of it may be stored, which requires all archives to be
    // read before the first is installed.
    const Case cases[] = {
        {"no entry id", {{"title", "T"}}, json::array({{{"data", good}}}), "Install failed", "Nothing to install"},
        {"no archives", {{"id", "e"}}, json::array(), "Install failed", "Nothing to install"},
        {"a second archive that is no zip",
         {{"id", "e"}},
         json::array({{{"data", good}}, {{"data", Base64({'n', 'o'})}, {"title", "Second"}}}),
         "Install failed",
         "\"Second\" could not be read: Invalid zip archive"},
        {"no data and no title",
         {{"id", "e"}},
         json::array({json::object()}),
         "Install failed",
         "A download could not be read: not a preset archive"},
        {"missing tone models",
         {{"id", "e"}},
         json::array({{{"data", Base64(MakePresetArchive(bundleWithTones, false))}}}),
         "Needs Tone3000 models",
         "This tone uses Tone3000 models that are not in your library (Amp Name, model-2). Install it in Quillmoor "
         "Guitar, which can download them."},
        {"a number packId",
         {{"id", "e"}, {"packId", 12}},
         json::array({{{"data", good}}}),
         "Install failed",
         "Invalid install request: \"entry.packId\" has the wrong type"},
        {"a number source",
         {{"id", "e"}, {"source", false}},
         json::array({{{"data", good}}}),
         "Install failed",
         "Invalid install request: \"entry.source\" has the wrong type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const json reply = Install(c.entry, c.archives);
        EXPECT_EQ(reply["type"], "presetArchivesInstallFailed");
        EXPECT_EQ(reply["requestId"], "r1");
        EXPECT_EQ(reply["message"], c.title);
        EXPECT_EQ(reply["detail"], c.detail);
        // A refusal is announced twice, as the reply to the request and as one general error with
        // the same detail.
        ASSERT_EQ(SentOfType("error").size(), 1u);
        EXPECT_EQ(SentOfType("error")[0]["detail"], c.detail);
        EXPECT_TRUE(StoredPresetIds().empty());
        EXPECT_TRUE(controller->resourceLibrary.GetAllResources().empty());
        EXPECT_EQ(Packs(), json::array());
    }
}

// What is installed while an archive is only being tried would land in the
// session's folders and vanish when it ends, leaving a record of presets that
// no longer exist: the install is refused until the session is over.
TEST_F(PresetArchiveInstall, IsRefusedWhileAnArchiveIsTriedAndWorksOnceTheSessionEnds) {
    Send({{"type", "startPresetArchiveSession"}, {"data", Base64(SinglePresetArchive(PresetWithModel("s", "Tried")))}});
    ASSERT_TRUE(controller->IsPresetArchiveSessionActive());
    // The same archives are sent during the session and after it, so the session is the only
    // difference between the refusal and the success.
    const json archives = json::array({{{"data", Base64(SinglePresetArchive(PresetWithModel("p", "Kept")))}}});
    const json refused = Install({{"id", "item-1"}, {"title", "Pack"}}, archives);
    EXPECT_EQ(refused["type"], "presetArchivesInstallFailed") << refused.dump();
    EXPECT_EQ(refused["detail"], "End the archive you are trying before installing one");
    EXPECT_EQ(Packs(), json::array());

    Send({{"type", "endPresetArchiveSession"}});
    ASSERT_FALSE(controller->IsPresetArchiveSessionActive());
    const json installed = Install({{"id", "item-1"}, {"title", "Pack"}}, archives);
    ASSERT_EQ(installed["type"], "presetArchivesInstalled") << installed.dump();
    ASSERT_EQ(installed["presetIds"].size(), 1u);
    // The id in the reply has to be the one in the user's store, not one from the session's
    // folders.
    const auto stored = StoredPresetIds();
    EXPECT_NE(std::find(stored.begin(), stored.end(), installed["presetIds"][0].get<std::string>()), stored.end());
    EXPECT_EQ(Packs().size(), 1u);
}

TEST_F(PresetArchiveInstall, InstallsTwoArchivesWithTheirRecordAndFolder) {
    // An empty name makes the install find one: its archive has no title either, so the entry's
    // title "Pack" is used.
    Preset nameless = GainChainPreset("n", "");
    const json bundle = {
        {"presets", json::array({PresetDocument(PresetWithModel("a", "Kept name")), PresetDocument(nameless)})},
        {"resources", json::array({{{"id", "amp"}, {"type", "nam"}, {"fileName", "Amp.nam"}}})}};
    const json archives =
        json::array({{{"data", Base64(SinglePresetArchive(PresetWithModel("p", "Own name")))}, {"title", "Crunch Rig"}},
                     {{"data", Base64(MakePresetArchive(bundle, false, {{"Amp.nam", "MODEL"}}))}}});
    const json reply = Install({{"id", "item-1"}, {"title", "Pack"}, {"packId", "pk"}}, archives, "Shared");
    ASSERT_EQ(reply["type"], "presetArchivesInstalled") << reply.dump();
    EXPECT_EQ(reply["entryId"], "item-1");
    EXPECT_EQ(reply["resourceCount"], 1);  // the second archive's model has the same bytes
    ASSERT_EQ(reply["presetIds"].size(), 3u);

    std::vector<Preset> presets;
    for (const json& id : reply["presetIds"]) presets.push_back(*controller->LoadUserPreset(id.get<std::string>()));
    // The first archive's title replaces the preset's own name "Own name". The second archive has
    // no title, so its named preset keeps its name.
    EXPECT_EQ(presets[0].name, "Crunch Rig");
    EXPECT_EQ(presets[1].name, "Kept name");
    EXPECT_EQ(presets[2].name, "Pack");
    EXPECT_EQ(presets[0].category, "User");
    EXPECT_TRUE(presets[0].id.starts_with("user-"));
    // Both archives bring their own copy of the model, yet the two presets must refer to one
    // library entry, because the bytes are equal.
    const std::string libraryId = presets[0].graph.nodes[0].resources[0].resourceId;
    EXPECT_EQ(presets[1].graph.nodes[0].resources[0].resourceId, libraryId);
    const auto entry = controller->resourceLibrary.LookupResource("nam", libraryId);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->metadata.at("archiveProvider"), "presetArchive");
    EXPECT_EQ(entry->metadata.at("sourceFile"), "Amp.nam");
    EXPECT_TRUE(entry->filePath.string().find("preset-imports") != std::string::npos);

    // Looks the blend up by its models, as its id in the library is not known here. The size check
    // below then shows that the entry without an id was not added.
    const auto blend = std::find_if(controller->blendLibrary.begin(), controller->blendLibrary.end(),
                                    [](const json& b) { return b.contains("models"); });
    ASSERT_NE(blend, controller->blendLibrary.end());
    EXPECT_FALSE(blend->contains("factory"));
    // Model ids in a blend are translated like those in presets: "amp" becomes the library's id,
    // while "x", for which the archive has no resource, stays as written.
    EXPECT_EQ((*blend)["models"], json::array({libraryId, "x"}));
    EXPECT_EQ(controller->blendLibrary.size(), 1u);

    const json packs = Packs();
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_EQ(packs[0]["title"], "Pack");
    EXPECT_EQ(packs[0]["packId"], "pk");
    // The entry named no source, so this is the default the record gets.
    EXPECT_EQ(packs[0]["source"], "toneSharingApi");
    EXPECT_EQ(packs[0]["presetIds"], reply["presetIds"]);
    EXPECT_EQ(packs[0]["resources"], json::array({{{"type", "nam"}, {"id", libraryId}}}));
    EXPECT_EQ(packs[0]["presetSignatures"].size(), 3u);
    const json folders = controller->LoadUiStorageJson("preset-folders.json", json::object());
    // The folder's id is made from the entry's packId "pk", not from the folder name "Shared" sent
    // with the request.
    EXPECT_EQ(folders["folders"][0]["id"], "tone-sharing::pk");
    EXPECT_EQ(folders["folders"][0]["presetIds"], reply["presetIds"]);
    // The last setting message must carry the same list as the stored setting, or a client
    // following the messages would show an outdated one.
    EXPECT_EQ(SentOfType("appSettingChanged").back()["value"], packs);

    // A reinstall of the same item reuses every file and moves its record to the front.
    Install({{"id", "other"}, {"title", "Other"}}, json::array({archives[0]}));
    const json again = Install({{"id", "item-1"}}, json::array({archives[0]}));
    EXPECT_EQ(again["resourceCount"], 0);
    // Three installs leave two records, because the second install of "item-1" replaces its
    // earlier record instead of adding another.
    ASSERT_EQ(Packs().size(), 2u);
    EXPECT_EQ(Packs()[0]["id"], "item-1");
    EXPECT_EQ(Packs()[0]["title"], "Crunch Rig");  // one preset, no entry title: the archive's title
    EXPECT_EQ(Packs()[1]["id"], "other");
}

TEST_F(PresetArchiveInstall, AFailureWhileInstallingKeepsWhatCameBeforeAndItsBlends) {
    // A file name of 300 characters is longer than common file systems allow (255), so the archive
    // itself can be read but writing its model fails. The failure thus comes in the middle of the
    // install, after the first archive is done.
    const std::string longName(300, 'n');
    const json unwritable = {
        {"preset", PresetDocument(GainChainPreset("q", "Q"))},
        {"resources", json::array({{{"id", "m"}, {"type", "nam"}, {"fileName", longName}, {"name", "Long"}}})}};
    const json reply = Install(
        {{"id", "e"}}, json::array({{{"data", Base64(SinglePresetArchive(PresetWithModel("p", "P")))}},
                                    {{"data", Base64(MakePresetArchive(unwritable, true, {{longName, "M"}}))}}}));
    EXPECT_EQ(reply["type"], "presetArchivesInstallFailed");
    // The message names the resource by its "name" field, "Long", not by the file name that could
    // not be written.
    EXPECT_EQ(reply["detail"], "Could not add \"Long\" to the library: Failed to write file");
    EXPECT_EQ(StoredPresetIds().size(), 1u);                     // the first archive's preset stays
    EXPECT_EQ(controller->Store().ListIds("blend").size(), 1u);  // and its blend is saved
    // No record is written for an install that broke off, so the preset that stays does not belong
    // to any pack.
    EXPECT_EQ(Packs(), json::array());
    EXPECT_TRUE(SentOfType("presetArchivesInstalled").empty());
}

TEST_F(PresetArchiveInstall, DuplicateFilesAreFoundByTypeAndContentOnly) {
    const json first =
        Install({{"id", "a"}}, json::array({{{"data", Base64(SinglePresetArchive(PresetWithModel("p", "P")))}}}));
    ASSERT_EQ(first["resourceCount"], 1);
    // Taken while the library holds just this one resource, so index 0 is certain to be it; its
    // path is needed below to delete the file.
    const LibraryResource imported = controller->resourceLibrary.GetAllResources()[0];

    // The same bytes as an impulse response are another resource.
    const json asIr = {{"preset", PresetDocument(GainChainPreset("q", "Q"))},
                       {"resources", json::array({{{"id", "amp"}, {"type", "ir"}, {"fileName", "Amp.nam"}}})}};
    EXPECT_EQ(
        Install(
            {{"id", "b"}},
            json::array({{{"data", Base64(MakePresetArchive(asIr, true, {{"Amp.nam", "MODEL"}}))}}}))["resourceCount"],
        1);
    // A library entry whose file vanished never matches.
    fs::remove(imported.filePath);
    // With the file in place this install would count 0, as a reinstall does. The entry alone is
    // not enough, since its content can no longer be compared, so the model is imported again.
    EXPECT_EQ(
        Install({{"id", "c"}},
                json::array({{{"data", Base64(SinglePresetArchive(PresetWithModel("p", "P")))}}}))["resourceCount"],
        1);
}

TEST_F(PresetArchiveInstall, RemovalUndoesTheInstallAndKeepsWhatIsStillUsed) {
    const json installed =
        Install({{"id", "item"}, {"packId", "pk"}},
                json::array({{{"data", Base64(SinglePresetArchive(PresetWithModel("p", "P")))}}}), "Shared");
    const std::string presetId = installed["presetIds"][0];
    const LibraryResource model = controller->resourceLibrary.GetAllResources()[0];
    const std::string blendId = Packs()[0]["blends"][0];
    // A user preset still plays the blend in its second scene.
    Preset mine = GainChainPreset("user-mine", "Mine");
    // The blend is set in the copied second scene only, so a search for users of a blend that
    // stopped at the first scene would miss it and delete the blend.
    PresetScene second = mine.scenes[0];
    second.id = "scene-2";
    second.graph.nodes[1].config["blendId"] = blendId;
    mine.scenes.push_back(second);
    ASSERT_TRUE(controller->SaveUserPreset(mine));
    // Adds a folder that was empty before the removal and an entry that is no folder at all. The
    // removal must drop the pack's folder, which it empties, keep the one that was already empty,
    // and discard the stray string.
    json folders = controller->LoadUiStorageJson("preset-folders.json", json::object());
    folders["folders"].push_back({{"id", "empty"}, {"name", "Empty"}, {"presetIds", json::array()}});
    folders["folders"].push_back("stray");
    controller->SaveUiStorageJson("preset-folders.json", folders);
    // The number 4 is not a preset id; unlike the stray folder entry it survives, since only the
    // removed preset's id is taken out of the favorites.
    controller->SaveUiStorageJson("preset-favorites.json", {{"favorites", json::array({presetId, "user-mine", 4})}});
    controller->SaveUiStorageJson("preset-ratings.json", {{"ratings", {{presetId, 5}, {"user-mine", 3}}}});

    host.ClearSent();
    Send({{"type", "deleteInstalledPresetArchive"}, {"id", "item"}});
    EXPECT_FALSE(controller->UserPresetExists(presetId));
    EXPECT_TRUE(controller->UserPresetExists("user-mine"));
    EXPECT_EQ(controller->LoadUiStorageJson("preset-folders.json", json::object())["folders"],
              json::array({{{"id", "empty"}, {"name", "Empty"}, {"presetIds", json::array()}}}));
    EXPECT_EQ(controller->LoadUiStorageJson("preset-favorites.json", json::object())["favorites"],
              json::array({"user-mine", 4}));
    EXPECT_EQ(controller->LoadUiStorageJson("preset-ratings.json", json::object())["ratings"],
              json({{"user-mine", 3}}));
    EXPECT_EQ(controller->blendLibrary.size(), 1u);  // still used
    // The kept blend still names the model, so the library's clean-up keeps it.
    EXPECT_TRUE(controller->resourceLibrary.HasResource("nam", model.id));
    EXPECT_TRUE(fs::exists(model.filePath));
    EXPECT_EQ(Packs(), json::array());
    // Exactly one confirmation, listing the presets that went, so the preset the user made is not
    // among them.
    const auto deleted = SentOfType("installedPresetArchiveDeleted");
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0]["presetIds"], json::array({presetId}));
    EXPECT_EQ(SentOfType("resourceCleanupResult").size(), 1u);

    host.ClearSent();
    // The record is gone after the first removal, so repeating the request gives an error with the
    // unknown id as its detail and no second clean-up.
    Send({{"type", "deleteInstalledPresetArchive"}, {"id", "item"}});
    ASSERT_EQ(SentOfType("error").size(), 1u);
    EXPECT_EQ(SentOfType("error")[0]["message"], "Not installed");
    EXPECT_EQ(SentOfType("error")[0]["detail"], "item");
}

// An archive saved by "savePresetArchive", installed into a real store, played
// by a new controller and removed again.
TEST_F(PresetArchiveInstall, SavedArchiveRoundTrip) {
    // A model already in the library, which the archive's second model equals.
    const json seed =
        Install({{"id", "seed"}},
                json::array({{{"data", Base64(SinglePresetArchive(PresetWithModel("s", "Seed"), "SHARED"))}}}));
    ASSERT_EQ(seed["resourceCount"], 1);
    const LibraryResource shared = controller->resourceLibrary.GetAllResources()[0];

    // Its bytes differ from "SHARED", so of the archive's two models only this one is new to the
    // library, and the install below counts 1.
    const std::string model = MakeStandardWaveNetModelText();
    const json document = {{"presets", json::array({PresetDocument(PresetWithModel("a", "Alpha")),
                                                    PresetDocument(PresetWithModel("b", "Beta", "cab"))})},
                           {"resources", json::array({{{"id", "amp"}, {"type", "nam"}, {"fileName", "Real Amp.nam"}},
                                                      {{"id", "cab"}, {"type", "nam"}, {"fileName", "shared.nam"}}})}};
    const std::vector<std::uint8_t> archive =
        MakePresetArchive(document, false, {{"Real Amp.nam", model}, {"shared.nam", "SHARED"}});
    // The chosen path repeats the archive's ending. The saved file must carry it once, as the path
    // in `written` shows.
    const fs::path chosen = home.Path() / "Exports" / "Pack.quillmoor.presets.quillmoor.presets";
    fs::create_directories(chosen.parent_path());
    // The dialog's answer has to be queued before the request is sent, and the pending tasks run
    // after it, before the saved message and the file can be checked.
    host.dialogAnswers.push_back({true, chosen});
    Send({{"type", "savePresetArchive"}, {"data", Base64(archive)}, {"fileName", "Pack.quillmoor.presets"}});
    host.RunPendingTasks();
    const fs::path written = home.Path() / "Exports" / "Pack.quillmoor.presets";
    ASSERT_EQ(SentOfType("presetExportSaved").size(), 1u);
    EXPECT_EQ(SentOfType("presetExportSaved")[0]["path"], written.string());
    ASSERT_EQ(util::ReadFileBytes(written), archive);

    const json installed =
        Install({{"id", "pack"}, {"title", "Pack"}},
                json::array({{{"data", Base64(util::ReadFileBytes(written))}, {"title", "Pack"}}}), "Pack");
    ASSERT_EQ(installed["resourceCount"], 1);
    const std::string alpha = installed["presetIds"][0];

    MakeController();  // a new controller on the same user folder
    const std::optional<Preset> loaded = controller->LoadPresetById(alpha);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->name, "Alpha");
    // Resolved by the new controller, so the reference must work from what was stored on disk and
    // not from the first controller's memory.
    const auto file = controller->ResolveResourceRef(loaded->graph.nodes[0].resources[0]);
    ASSERT_TRUE(file);
    EXPECT_EQ(util::ReadFileBytes(*file), std::vector<std::uint8_t>(model.begin(), model.end()));
    // The preset that used "cab" now points to the model seeded at the start, because the two
    // files have equal bytes.
    EXPECT_EQ(controller->LoadPresetById(installed["presetIds"][1])->graph.nodes[0].resources[0].resourceId, shared.id);

    Send({{"type", "deleteInstalledPresetArchive"}, {"id", "pack"}});
    for (const json& id : installed["presetIds"]) EXPECT_FALSE(controller->UserPresetExists(id.get<std::string>()));
    EXPECT_EQ(controller->LoadUiStorageJson("preset-folders.json", json::object())["folders"], json::array());
    ASSERT_EQ(Packs().size(), 1u);
    EXPECT_EQ(Packs()[0]["id"], "seed");
    // Nothing else uses Alpha's model, so its file goes with the pack. The shared model stays
    // because the seed's preset and blend still name it, though the removed pack used it too.
    EXPECT_FALSE(fs::exists(*file));
    EXPECT_TRUE(fs::exists(shared.filePath));
}

TEST_F(PresetArchiveInstall, RemovingARecordWithoutResourcesAsksForNoCleanUp) {
    const json archive = {{"preset", PresetDocument(GainChainPreset("p", "P"))}};
    const json installed =
        Install({{"id", "plain"}}, json::array({{{"data", Base64(MakePresetArchive(archive, true))}}}));
    ASSERT_EQ(installed["resourceCount"], 0);
    EXPECT_EQ(Packs()[0]["resources"], json::array());
    // Counted before the removal and compared after it: a pack that brought no blends must not
    // cost the store any.
    const std::size_t blendsStored = controller->Store().ListIds("blend").size();
    host.ClearSent();
    Send({{"type", "deleteInstalledPresetArchive"}, {"id", "plain"}});
    // With no resources in the record there is nothing to look for in the library, so no clean-up
    // result is sent, while the removal itself is still confirmed.
    EXPECT_TRUE(SentOfType("resourceCleanupResult").empty());
    EXPECT_EQ(SentOfType("installedPresetArchiveDeleted").size(), 1u);
    EXPECT_EQ(controller->Store().ListIds("blend").size(), blendsStored);
    EXPECT_FALSE(controller->UserPresetExists(installed["presetIds"][0]));
}

// Removing "x" empties "a" and its child, so both go. "b" loses its own preset but stays for its
// child, which still holds "y". "c" was empty beforehand and is kept, "d" keeps "y", and the
// number 3 is dropped as no folder.
TEST(PresetFolderPruning, EmptiedFoldersGoAlreadyEmptyOnesStay) {
    json folders = json::parse(R"([
        {"id": "a", "presetIds": ["x"], "children": [{"id": "a1", "presetIds": ["x"]}]},
        {"id": "b", "presetIds": ["x"], "children": [{"id": "b1", "presetIds": ["y"]}]},
        {"id": "c", "presetIds": []},
        {"id": "d", "presetIds": ["x", "y"]}, 3])");
    controller_detail::PrunePresetFolders(folders, {"x"});
    EXPECT_EQ(folders, json::parse(R"([
        {"id": "b", "presetIds": [], "children": [{"id": "b1", "presetIds": ["y"]}]},
        {"id": "c", "presetIds": []},
        {"id": "d", "presetIds": ["y"]}])"));
}

}  // namespace
}  // namespace raredazo::test
