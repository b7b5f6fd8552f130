/*
 * Exercises the page messages that delete, clean up and edit library resources and that delete
 * imported tone-sharing packs. Requests go through the fixture's Send, which returns the replies;
 * the tests then compare those replies with the state of the library in memory, the store and the
 * files on disk. The recurring rule is that a refused request changes nothing and that files are
 * removed or written only where the entry has a right to them. One test calls the path containment
 * check directly, and the last one replaces the controller to show that changes persist.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/foundation/ModelHasher.h"
#include "engine/resources/ResourceFiles.h"
#include "tests/resources/ResourceOpsFixture.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using raredazo::testing::ReadText;
using raredazo::testing::WriteFile;

// Wraps each request type in a helper. Those that return the last reply give a null JSON value
// when nothing was sent, so the comparison fails cleanly instead of calling back() on an empty
// vector.
class LibraryMaintenance : public ResourceOpsFixture {
protected:
    json Delete(const std::string& type, const std::string& id) {
        const std::vector<json> sent =
            Send({{"type", "deleteLibraryResource"}, {"resourceType", type}, {"resourceId", id}});
        return sent.empty() ? json() : sent.back();
    }

    // The message is taken by value, so adding the type does not alter the caller's object; the
    // table of cases below passes const ones.
    json Cleanup(json message) {
        message["type"] = "cleanupResourceLibrary";
        return SendFor(message, "resourceCleanupResult");
    }

    json Update(json message) {
        message["type"] = "updateLibraryResource";
        const std::vector<json> sent = Send(message);
        return sent.empty() ? json() : sent.back();
    }

    // Only the detail differs between update failures. Replies are compared as whole objects, so
    // an extra or missing field also fails the test.
    static json UpdateError(const std::string& detail) {
        return {{"type", "error"}, {"message", "Resource update failed"}, {"detail", detail}};
    }

    // The path is sent exactly as given, including any ".." in it, because resolving it is the
    // controller's job.
    json DeletePack(const std::string& path) {
        const std::vector<json> sent = Send({{"type", "deleteImportedToneSharingPack"}, {"path", path}});
        return sent.empty() ? json() : sent.back();
    }

    fs::path Imports() const { return SettingsFolder() / "imports" / "tone-sharing"; }
};

TEST_F(LibraryMaintenance, DeletingAnEntryInUseIsRefusedAndChangesNothing) {
    const fs::path file = Content() / "remote" / "lead.nam";
    AddEntry("nam", "lead", file);
    AddEntry("nam", "abc", Content() / "remote" / "abc.nam");
    // The second node refers to "pack__abc", an id no entry has; the lookup resolves it to "abc".
    StartPreset(ChainOf({Node("amp", kNamAmpType, {LibraryRef("nam", "lead")}),
                         Node("amp2", kNamAmpType, {LibraryRef("nam", "pack__abc")})}),
                "Live");

    EXPECT_EQ(Delete("nam", "lead"), (json{{"type", "resourceDeleteFailed"},
                                           {"message", "Resource is in use"},
                                           {"resourceType", "nam"},
                                           {"id", "lead"},
                                           {"detail", "Used by preset: Live"},
                                           {"usageKind", "preset"},
                                           {"usageName", "Live"},
                                           {"presetName", "Live"}}));
    // A scoped reference whose lookup lands on the entry uses it too.
    EXPECT_EQ(Delete("nam", "abc")["message"], "Resource is in use");
    // The usage check has to come before any removal, so both entries and the file's content must
    // have survived the refusals.
    EXPECT_TRUE(controller->resourceLibrary.HasResource("nam", "lead"));
    EXPECT_TRUE(controller->resourceLibrary.HasResource("nam", "abc"));
    EXPECT_EQ(ReadText(file), "bytes");
}

TEST_F(LibraryMaintenance, DeletionRemovesOnlyFilesOfTheContentFolderThatNoOtherEntryNames) {
    const fs::path inside = Content() / "remote" / "cab.wav";
    const fs::path outside = home / "my-irs" / "linked.wav";
    const fs::path shared = Content() / "remote" / "shared.wav";
    AddEntry("ir", "cab", inside);
    AddEntry("ir", "linked", outside);
    AddEntry("ir", "gone", Content() / "remote" / "gone.wav", "");
    AddEntry("ir", "twin-a", shared);
    // The name differs from twin-a's only in case. The check for shared files has to ignore case,
    // or deleting twin-a would remove a file that twin-b refers to on a file system that treats
    // both names as one.
    AddEntry("ir", "twin-b", Content() / "remote" / "SHARED.wav", "");

    EXPECT_EQ(Delete("ir", "cab"), (json{{"type", "resourceRemoved"}, {"resourceType", "ir"}, {"id", "cab"}}));
    EXPECT_FALSE(fs::exists(inside));
    // For a file outside the content folder, deletion only unlinks: the entry goes and the user's
    // own file stays.
    EXPECT_EQ(Delete("ir", "linked")["type"], "resourceRemoved");
    EXPECT_EQ(ReadText(outside), "bytes");
    EXPECT_EQ(Delete("ir", "gone")["type"], "resourceRemoved");
    EXPECT_EQ(Delete("ir", "twin-a")["type"], "resourceRemoved");
    EXPECT_EQ(ReadText(shared), "bytes");  // twin-b still names it
    // Removal has to reach both the library in memory and the stored row, whose key is the type
    // and the id joined by a colon. A row left behind would bring the entry back at the next load.
    for (const char* id : {"cab", "linked", "gone", "twin-a"}) {
        EXPECT_FALSE(controller->resourceLibrary.HasResource("ir", id)) << id;
        EXPECT_FALSE(controller->Store().Has("resource", std::string("ir:") + id)) << id;
    }
    // These failures carry no resourceType or id, unlike the refusal for a resource in use.
    EXPECT_EQ(Delete("ir", "missing"), (json{{"type", "resourceDeleteFailed"},
                                             {"message", "Resource delete failed"},
                                             {"detail", "Resource not found"}}));
    EXPECT_EQ(Delete("ir", ""), (json{{"type", "resourceDeleteFailed"},
                                      {"message", "Resource delete failed"},
                                      {"detail", "Missing resource id"}}));
}

TEST_F(LibraryMaintenance, CleanupCountsEveryElement) {
    AddEntry("nam", "used", Content() / "remote" / "used.nam");
    const fs::path removable = Content() / "remote" / "free.nam";
    AddEntry("nam", "free", removable);
    StartPreset(ChainOf({Node("amp", kNamAmpType, {LibraryRef("nam", "used")})}));

    // The three elements meet three different fates: the string is skipped, "used" is counted in
    // skippedUsed and "free" is removed. The counts 1 + 1 + 1 add up to the 3 requested.
    EXPECT_EQ(
        Cleanup(
            {{"resources",
              json::array({"not an object", {{"type", "nam"}, {"id", "used"}}, {{"type", "nam"}, {"id", "free"}}})}}),
        (json{
            {"type", "resourceCleanupResult"}, {"requested", 3}, {"removed", 1}, {"skipped", 1}, {"skippedUsed", 1}}));
    EXPECT_FALSE(fs::exists(removable));
    EXPECT_FALSE(controller->resourceLibrary.HasResource("nam", "free"));

    struct Case {
        json message;
        int requested, removed, skipped, skippedUsed;
    };
    AddEntry("nam", "kept-file", Content() / "remote" / "kept.nam");
    // The rows run in order against the same library. The out-of-scope row must leave "kept-file"
    // alone, because the last row still has to remove it.
    const Case cases[] = {
        {json::object(), 0, 0, 0, 0},
        // Out of scope: counted nowhere but "requested".
        {{{"scope", "ir"}, {"resources", {{{"type", "nam"}, {"id", "kept-file"}}}}}, 1, 0, 0, 0},
        // Wrong-typed, empty and unknown elements are skipped; the loop goes on.
        {{{"resources",
           {{{"type", 5}, {"id", "x"}}, {{"type", "nam"}, {"id", ""}}, {{"type", "nam"}, {"id", "nope"}}}}},
         3,
         0,
         3,
         0},
        {{{"removeFiles", false}, {"resources", {{{"type", "nam"}, {"id", "kept-file"}}}}}, 1, 1, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Cleanup(c.message), (json{{"type", "resourceCleanupResult"},
                                            {"requested", c.requested},
                                            {"removed", c.removed},
                                            {"skipped", c.skipped},
                                            {"skippedUsed", c.skippedUsed}}))
            << c.message.dump();
    // With removeFiles set to false the entry disappears but its file stays on disk.
    EXPECT_EQ(ReadText(Content() / "remote" / "kept.nam"), "bytes");
    EXPECT_FALSE(controller->resourceLibrary.HasResource("nam", "kept-file"));

    // A list of the wrong type is an error, whereas the first row above shows that a missing list
    // simply yields zero counts. Send is used directly because no cleanup result is expected here.
    EXPECT_EQ(
        Send({{"type", "cleanupResourceLibrary"}, {"resources", "x"}}),
        (std::vector<json>{{{"type", "error"}, {"message", "Cleanup failed"}, {"detail", "Missing resource list"}}}));
}

TEST_F(LibraryMaintenance, MetadataEditsKeepTheFile) {
    LibraryResource ir = AddEntry("ir", "room", Content() / "remote" / "room.wav");
    ir.category = "cab";
    ir.hash = "abc";
    ir.metadata = {{"provider", "tone3000"}, {"x", "y"}};
    // Appending under an id that already exists replaces the entry, which gives the edits below a
    // category, a hash and metadata to preserve.
    controller->AppendUserLibraryResource(ir);

    // A plain rename is answered with the same resourceImported reply as an import, and the path
    // is reported with forward slashes.
    EXPECT_EQ(Update({{"resourceType", "ir"}, {"resourceId", "room"}, {"name", "Big Room"}}),
              (json{{"type", "resourceImported"},
                    {"resourceType", "ir"},
                    {"id", "room"},
                    {"name", "Big Room"},
                    {"filePath", (Content() / "remote" / "room.wav").generic_string()}}));
    // Each value tests a separate filter. The unknown category leaves "cab" in place, the empty
    // metadata object drops "x" but cannot drop "provider", and of the tags only the non-empty
    // string "a" is kept.
    Update({{"resourceType", "ir"},
            {"resourceId", "room"},
            {"category", "no such category"},
            {"metadata", json::object()},
            {"tags", {"a", "", 1}}});
    const LibraryResource after = *controller->resourceLibrary.LookupResource("ir", "room");
    EXPECT_EQ(after.name, "Big Room");
    EXPECT_EQ(after.category, "cab");
    // No file data was sent, so the hash must not be touched.
    EXPECT_EQ(after.hash, "abc");
    EXPECT_EQ(after.filePath, Content() / "remote" / "room.wav");
    EXPECT_EQ(after.metadata, (std::map<std::string, std::string>{{"provider", "tone3000"}}));
    EXPECT_EQ(after.tags, (std::vector<std::string>{"a"}));

    EXPECT_EQ(Update({{"resourceType", "ir"}, {"resourceId", "nope"}}), UpdateError("Resource not found"));
    EXPECT_EQ(Update({{"resourceType", "ir"}}), UpdateError("Missing resource id"));
    EXPECT_EQ(Update({{"resourceType", "ir"}, {"resourceId", "room"}, {"filePath", (home / "none.wav").string()}}),
              UpdateError("Selected file does not exist"));
    // "*" is not valid base64, so the request fails before anything is written.
    EXPECT_EQ(Update({{"resourceType", "ir"}, {"resourceId", "room"}, {"data", "*"}}),
              UpdateError("Invalid file data"));
    // A wrong JSON type changes nothing and gets no reply.
    EXPECT_TRUE(Send({{"type", "updateLibraryResource"},
                      {"resourceType", "ir"},
                      {"resourceId", "room"},
                      {"name", "X"},
                      {"description", 4}})
                    .empty());
    // The name in that request was valid on its own. It must not be applied, so all fields have to
    // be read with the right type before the entry is changed.
    EXPECT_EQ(controller->resourceLibrary.LookupResource("ir", "room")->name, "Big Room");
}

// An edit or a deletion the store cannot take is told to the page; the stored
// entry stays as it was.
TEST_F(LibraryMaintenance, ChangesTheStoreCannotTakeAreTold) {
    AddEntry("ir", "room", Content() / "remote" / "room.wav");
    // The raw text is kept so that the final check compares the stored row exactly, not just its
    // parsed fields.
    const std::optional<std::string> stored = controller->Store().GetRaw("resource", "ir:room");
    ASSERT_TRUE(stored.has_value());
    std::vector<json> errors;
    WithWritesFailing([&] {
        for (const json& message :
             {json{{"type", "updateLibraryResource"},
                   {"resourceType", "ir"},
                   {"resourceId", "room"},
                   {"name", "Big Room"}},
              json{{"type", "deleteLibraryResource"}, {"resourceType", "ir"}, {"resourceId", "room"}}})
            for (const json& sent : Send(message))
                if (sent.value("type", "") == "error") errors.push_back(sent);
    });
    // Both errors name "Big Room", the name from the edit that could not be stored. The entry in
    // memory therefore took the edit, while the stored row still has the old content.
    EXPECT_EQ(errors, (std::vector<json>{{{"type", "error"},
                                          {"message", "Failed to save library resource"},
                                          {"detail", "Could not write the entry of \"Big Room\" to the library"}},
                                         {{"type", "error"},
                                          {"message", "Failed to remove library resource"},
                                          {"detail", "Could not remove the entry of \"Big Room\" from the library"}}}));
    EXPECT_EQ(controller->Store().GetRaw("resource", "ir:room"), stored);
}

TEST_F(LibraryMaintenance, AReplacementFileIsWrittenOnlyWhereTheEntryMayWrite) {
    const fs::path old = Content() / "remote" / "cab.wav";
    AddEntry("ir", "cab", old);
    // "take2" has no extension and is saved as "take2.wav" in the folder of the old file. The old
    // file is removed once the entry has moved on to the new one.
    EXPECT_EQ(Update({{"resourceType", "ir"},
                      {"resourceId", "cab"},
                      {"fileName", "take2"},
                      {"data", Base64Of("new")}})["filePath"],
              (Content() / "remote" / "take2.wav").generic_string());
    EXPECT_EQ(ReadText(Content() / "remote" / "take2.wav"), "new");
    EXPECT_FALSE(fs::exists(old));
    const LibraryResource entry = *controller->resourceLibrary.LookupResource("ir", "cab");
    // The hash has to be recomputed from the new bytes, or the entry would go on describing the
    // content it had before.
    EXPECT_EQ(entry.hash, ModelHasher().HashBytes(std::vector<std::uint8_t>{'n', 'e', 'w'}));
    EXPECT_EQ(entry.metadata.at("sourceFileName"), "take2.wav");

    // Over its own file outside the content folder: allowed; a new name there is not.
    const fs::path linked = home / "mine" / "linked.wav";
    AddEntry("ir", "linked", linked);
    Update({{"resourceType", "ir"}, {"resourceId", "linked"}, {"data", Base64Of("v2")}});
    EXPECT_EQ(ReadText(linked), "v2");
    // A new name next to a linked file would create a file in a folder the library does not own,
    // so only overwriting the entry's own file is allowed there.
    EXPECT_EQ(
        Update({{"resourceType", "ir"}, {"resourceId", "linked"}, {"fileName", "other.wav"}, {"data", Base64Of("v3")}}),
        UpdateError("Refusing to write outside the library content folder"));
    EXPECT_FALSE(fs::exists(home / "mine" / "other.wav"));

    // Never over a file the same request named, nor over another entry's file.
    const fs::path precious = Content() / "remote" / "precious.wav";
    WriteFile(precious, "keep me");
    // "precious.wav" does lie inside the content folder. The request is refused all the same
    // because it names the file as filePath and carries data that would overwrite it.
    EXPECT_EQ(
        Update(
            {{"resourceType", "ir"}, {"resourceId", "cab"}, {"filePath", precious.string()}, {"data", Base64Of("x")}}),
        UpdateError("Refusing to write outside the library content folder"));
    AddEntry("ir", "neighbour", Content() / "remote" / "neighbour.wav", "theirs");
    EXPECT_EQ(
        Update({{"resourceType", "ir"}, {"resourceId", "cab"}, {"fileName", "neighbour.wav"}, {"data", Base64Of("x")}}),
        UpdateError("Another file already has that name"));
    EXPECT_EQ(ReadText(precious), "keep me");
    EXPECT_EQ(ReadText(Content() / "remote" / "neighbour.wav"), "theirs");
    // The refused updates must not leave the entry pointing at a file they only asked for.
    EXPECT_EQ(controller->resourceLibrary.LookupResource("ir", "cab")->filePath, Content() / "remote" / "take2.wav");
}

TEST_F(LibraryMaintenance, ToneSharingPacksAreDeletedOnlyInsideTheImportsFolder) {
    WriteFile(Imports() / "pack.zip", "zip");
    // The sibling folder's name starts with "tone-sharing", so a containment check that compared
    // path text as a prefix would wrongly accept it.
    WriteFile(SettingsFolder() / "imports" / "tone-sharing-other" / "x.zip", "zip");
    // The reply reports the resolved path, so the expected one has to be resolved too; a temporary
    // folder may itself be reached through a symbolic link.
    const fs::path canonicalImports = fs::weakly_canonical(Imports());

    EXPECT_EQ(DeletePack((Imports() / "pack.zip").string()),
              (json{{"type", "toneSharingPackDeleted"},
                    {"path", (canonicalImports / "pack.zip").generic_string()},
                    {"removed", true}}));
    EXPECT_FALSE(fs::exists(Imports() / "pack.zip"));
    // A file that is already missing is not an error: the reply is still a success, with removed
    // set to false.
    EXPECT_EQ(DeletePack((Imports() / "never.zip").string())["removed"], false);
    const auto refused =
        json{{"type", "toneSharingPackDeleteFailed"}, {"message", "Refusing to delete outside tone-sharing imports"}};
    // As text this path begins with the imports folder, and only resolving the ".." shows that it
    // leads to the sibling. The next path climbs two levels, to a file directly in the settings
    // folder.
    EXPECT_EQ(DeletePack((Imports() / ".." / "tone-sharing-other" / "x.zip").string()), refused);
    EXPECT_EQ(DeletePack((Imports() / ".." / ".." / "quillmoor.db").string()), refused);
    // The imports folder itself is refused, with and without a trailing separator, because
    // deleting it would take every pack with it.
    EXPECT_EQ(DeletePack(Imports().string()), refused);
    EXPECT_EQ(DeletePack((Imports() / "").string()), refused);
    EXPECT_TRUE(fs::exists(Imports()));
    EXPECT_TRUE(fs::exists(SettingsFolder() / "imports" / "tone-sharing-other" / "x.zip"));
    EXPECT_EQ(DeletePack(""), (json{{"type", "toneSharingPackDeleteFailed"}, {"message", "Missing pack path"}}));
    // A folder that still has something in it is not deleted recursively; the request ends in a
    // failure reply.
    WriteFile(Imports() / "folder" / "inner.zip", "zip");
    EXPECT_EQ(DeletePack((Imports() / "folder").string())["message"], "Failed to delete imported pack");
}

TEST_F(LibraryMaintenance, ContainmentComparesWholeElements) {
    const fs::path root = home / "root";
    fs::create_directories(root / "a");
    // The link points at the parent of the root, so root/escape/x really lies outside although its
    // text begins with the root. Links have to be resolved before the elements are compared.
    fs::create_directory_symlink(home.Path(), root / "escape");
    // The root counts as inside itself, so a caller that must protect the root needs a check of
    // its own, as the pack deletion above has. "rootless" shares only leading characters with the
    // root and is outside. Paths that do not exist are judged as well, as "missing/deeper" shows.
    const std::pair<fs::path, bool> cases[] = {
        {root / "a" / "f.wav", true},
        {root, true},
        {root / "." / "a", true},
        {home / "rootless" / "f", false},
        {root / ".." / "x", false},
        {root / "escape" / "x", false},
        {root / "missing" / "deeper", true},
    };
    for (const auto& [path, inside] : cases) EXPECT_EQ(controller_detail::IsPathInsideRoot(path, root), inside) << path;
}

TEST_F(LibraryMaintenance, EditsAndCleanupsAreThereForANewController) {
    const fs::path old = Content() / "remote" / "cab.wav";
    AddEntry("ir", "cab", old);
    AddEntry("nam", "free", Content() / "remote" / "free.nam");
    Update({{"resourceType", "ir"},
            {"resourceId", "cab"},
            {"name", "Renamed"},
            {"tags", {"t"}},
            {"category", "reverb"},
            {"fileName", "next.wav"},
            {"data", Base64Of("replaced")}});
    Cleanup({{"resources", {{{"type", "nam"}, {"id", "free"}}}}});
    // The old controller is destroyed first, so whatever the new one knows must have come from the
    // store and the disk.
    controller.reset();

    MakeController();
    const auto cab = controller->resourceLibrary.LookupResource("ir", "cab");
    // This has to be an ASSERT because the lines below dereference the result.
    ASSERT_TRUE(cab);
    EXPECT_EQ(cab->name, "Renamed");
    EXPECT_EQ(cab->tags, (std::vector<std::string>{"t"}));
    EXPECT_EQ(cab->category, "reverb");
    EXPECT_EQ(cab->filePath, Content() / "remote" / "next.wav");
    EXPECT_EQ(ReadText(cab->filePath), "replaced");
    // Neither the replaced file nor the cleaned-up one may come back with the new controller, and
    // the removed entry must not be loaded again.
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(controller->resourceLibrary.HasResource("nam", "free"));
    EXPECT_FALSE(fs::exists(Content() / "remote" / "free.nam"));
}

}  // namespace
}  // namespace raredazo::test
