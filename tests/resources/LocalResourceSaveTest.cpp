/*
 * Exercises saving a resource from this machine into the library, either by naming a file or by
 * sending its bytes as base64. Most tests build a JSON request, pass it to the controller through
 * Save or SaveError, then compare the returned entry with the files on disk and with the library.
 * The handler test goes through HandleUIMessage instead and reads what the host was sent. The last
 * test replaces the controller to see what the settings folder alone carries over.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/controller/PluginController.h"
#include "engine/foundation/Base64.h"
#include "engine/foundation/ModelHasher.h"
#include "tests/controller/ControllerFixture.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using raredazo::testing::ReadText;
using raredazo::testing::WriteFile;

// The braces build the argument from an iterator pair, so the full length of the string is
// encoded, null bytes included.
std::string Base64(const std::string& text) {
    return util::EncodeBase64({text.begin(), text.end()});
}
// Expected hashes are computed from the text instead of being written out. Identifiers and some
// file names below use their first 12 characters.
std::string HashOf(const std::string& text) {
    return ModelHasher().HashBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

class LocalResourceSave : public ControllerFixture {
protected:
    void SetUp() override {
        // An override hides the base version, so the base set-up has to be called by hand, and it
        // comes before the controller is made.
        ControllerFixture::SetUp();
        MakeController();
    }

    // Only composes the path and creates nothing, so a test can also use it to show that the
    // folder does not exist.
    fs::path Local() const { return SettingsFolder() / "resources" / "content" / "local"; }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed save
    // prints the controller's error text and yields an empty entry, so the checks after it fail
    // too instead of crashing.
    LibraryResource Save(const json& request) {
        std::string error;
        auto saved = controller->SaveLocalLibraryResource(request, error);
        EXPECT_TRUE(saved) << error;
        return saved.value_or(LibraryResource{});
    }

    // The counterpart of Save: the request has to fail, and the caller compares the reason the
    // controller left in the string.
    std::string SaveError(const json& request) {
        std::string error;
        EXPECT_FALSE(controller->SaveLocalLibraryResource(request, error));
        return error;
    }
};

TEST_F(LocalResourceSave, ByReferenceKeepsTheFileWhereItLies) {
    const fs::path file = home / "irs" / "Room A.wav";
    WriteFile(file, "room");
    // "data" beside "filePath" is ignored: nothing is written.
    const LibraryResource first = Save({{"resourceType", "ir"},
                                        {"filePath", file.string()},
                                        {"data", Base64("x")},
                                        {"category", "Rooms"},
                                        {"metadata", {{"rate", 48000}, {"deep", {{"a", 1}}}}}});
    // The folder itself must be absent, so a save by reference may not even create it.
    EXPECT_FALSE(fs::exists(Local()));
    EXPECT_EQ(first.filePath, file);
    EXPECT_EQ(first.hash, HashOf("room"));
    // The identifier joins "local", the file name without its extension and the first 12
    // characters of the content hash. The space in "Room A" becomes an underscore.
    EXPECT_EQ(first.id, "local:Room_A:" + HashOf("room").substr(0, 12));
    EXPECT_EQ(first.name, "Room A");
    // The request said "Rooms", so the category sent is not stored as it stands.
    EXPECT_EQ(first.category, "reverb");
    // Metadata values are stored as text: the number 48000 becomes "48000", the nested object
    // "deep" is dropped, and the provider and source file name are added.
    const std::map<std::string, std::string> metadata = {
        {"provider", "local"}, {"rate", "48000"}, {"sourceFileName", "Room A.wav"}};
    EXPECT_EQ(first.metadata, metadata);

    // Again: found by its path, the identifier stays.
    const LibraryResource again = Save({{"resourceType", "ir"}, {"filePath", file.string()}, {"name", "Renamed"}});
    // The name changes but the identifier does not, so references held elsewhere by identifier
    // would keep working after a rename.
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.name, "Renamed");
    EXPECT_EQ(again.category, "reverb");
    EXPECT_EQ(controller->resourceLibrary.GetResourcesByType("ir").size(), 1u);

    // Changed content at the same path is a new resource.
    WriteFile(file, "room, re-recorded");
    const LibraryResource changed = Save({{"resourceType", "ir"}, {"filePath", file.string()}});
    EXPECT_EQ(changed.id, "local:Room_A:" + HashOf("room, re-recorded").substr(0, 12));
    // The entry for the old content stays beside the new one, although both name the same path.
    EXPECT_EQ(controller->resourceLibrary.GetResourcesByType("ir").size(), 2u);
}

TEST_F(LocalResourceSave, ByContentWritesBelowTheLocalFolder) {
    struct Case {
        const char* type;
        json extra;
        fs::path expected;  // below content/local
    };
    const Case cases[] = {
        {"ir", {{"fileName", "cab"}}, "cab.wav"},
        {"wasm", {{"name", "module"}}, "module.wasm"},
        {"preset", {{"resourceId", "p1"}}, "p1.bin"},
        {"nam", {{"fileName", "../../evil.nam"}}, "evil.nam"},
        {"ir", {{"fileName", "x.wav"}, {"subfolder", "a/b/"}}, "a/b/resource/x.wav"},
        {"ir", {{"fileName", "y.wav"}, {"subfolder", "/x"}}, "resource/x/y.wav"},
        {"ir", {{"fileName", "z.wav"}, {"subfolder", "..\\..\\up"}}, "up/z.wav"},
    };
    for (const Case& c : cases) {
        json request = c.extra;
        request["resourceType"] = c.type;
        // The expected path doubles as the content, so each case has different bytes and cannot be
        // matched with an entry saved by an earlier one.
        request["data"] = Base64(c.expected.generic_string());
        const LibraryResource saved = Save(request);
        EXPECT_EQ(saved.filePath, Local() / c.expected);
        EXPECT_EQ(ReadText(Local() / c.expected), c.expected.generic_string());
        EXPECT_EQ(saved.hash, HashOf(c.expected.generic_string()));
    }
}

TEST_F(LocalResourceSave, ContentSavesFindTheSameContentAndNeverReplaceAnotherFile) {
    const LibraryResource first = Save({{"resourceType", "ir"}, {"fileName", "cab.wav"}, {"data", Base64("one")}});
    EXPECT_EQ(first.id, "local:cab:" + HashOf("one").substr(0, 12));

    // Other bytes under the same name, with or without a hash sent: a new name.
    const LibraryResource second = Save({{"resourceType", "ir"}, {"fileName", "cab.wav"}, {"data", Base64("two")}});
    // cab.wav already holds "one", so the new file gets a hyphen and the first 12 hash characters
    // before its extension.
    EXPECT_EQ(second.filePath, Local() / ("cab-" + HashOf("two").substr(0, 12) + ".wav"));
    const LibraryResource third =
        Save({{"resourceType", "ir"}, {"fileName", "cab.wav"}, {"data", Base64("three")}, {"hash", HashOf("three")}});
    EXPECT_EQ(third.filePath, Local() / ("cab-" + HashOf("three").substr(0, 12) + ".wav"));
    // The first file must still have its own bytes after two more saves under its name.
    EXPECT_EQ(ReadText(Local() / "cab.wav"), "one");

    // The same bytes with a hash under a new name: the entry that has them moves there.
    const LibraryResource moved =
        Save({{"resourceType", "ir"}, {"fileName", "renamed.wav"}, {"data", Base64("one")}, {"hash", HashOf("one")}});
    // The identifier still begins with "local:cab:" although the file is now renamed.wav, because
    // the entry was found by its content and kept.
    EXPECT_EQ(moved.id, first.id);
    EXPECT_EQ(moved.filePath, Local() / "renamed.wav");
    // One entry each for "one", "two" and "three"; the move added none.
    EXPECT_EQ(controller->resourceLibrary.GetResourcesByType("ir").size(), 3u);
}

TEST_F(LocalResourceSave, PluginsAreFoundByTheirIdentity) {
    const fs::path bundle = home / "plugins" / "Big Verb.vst3";
    WriteFile(bundle / "Contents" / "x86_64-linux" / "Big Verb.so", "binary");
    const LibraryResource saved = Save({{"resourceType", "plugin"},
                                        {"filePath", (bundle / "Contents" / "x86_64-linux" / "Big Verb.so").string()},
                                        {"pluginManufacturer", "Acme Audio"}});
    // The request named the binary deep inside the bundle, but the entry points at the enclosing
    // .vst3 folder.
    EXPECT_EQ(saved.filePath, bundle);
    // A plugin has no content hash. Its identity is the manufacturer and name, lower-cased and
    // joined with hyphens: "Acme Audio" and "Big Verb" give acme-audio-big-verb.
    EXPECT_EQ(saved.hash, "");
    EXPECT_EQ(saved.id, "local:plugin:acme-audio-big-verb");
    EXPECT_EQ(saved.metadata.at("pluginName"), "Big Verb");
    EXPECT_EQ(saved.metadata.at("pluginManufacturer"), "Acme Audio");
    EXPECT_EQ(saved.metadata.at("pluginStableId"), "acme-audio-big-verb");
    EXPECT_EQ(saved.metadata.at("pluginFormat"), "vst3");

    const fs::path elsewhere = home / "other" / "Big Verb.vst3";
    // An empty folder is enough here, since this save is matched by the identity sent with it.
    fs::create_directories(elsewhere);
    // "ACME Audio.Big Verb" is normalised before the comparison: lower case, with the space and
    // the dot turned into hyphens. It then equals the stored identity, so the existing entry moves
    // to the new path.
    const LibraryResource later = Save({{"resourceType", "plugin"},
                                        {"filePath", elsewhere.string()},
                                        {"metadata", {{"pluginStableId", "ACME Audio.Big Verb"}}}});
    EXPECT_EQ(later.id, saved.id);
    EXPECT_EQ(later.filePath, elsewhere);
    EXPECT_EQ(controller->resourceLibrary.GetResourcesByType("plugin").size(), 1u);
}

TEST_F(LocalResourceSave, FailuresChangeNothing) {
    // A plain file where the folder belongs makes the write fail, which lets the last case get
    // past all the earlier checks.
    WriteFile(SettingsFolder() / "resources" / "content" / "local", "a file in the way");
    // The text " == " holds only spaces and padding and so no bytes at all, which counts as
    // invalid just like characters outside the alphabet.
    const std::pair<json, std::string> cases[] = {
        {{{"filePath", "/x"}}, "Missing resource type"},
        {{{"resourceType", "ir"}}, "Missing local file path or file data"},
        {{{"resourceType", "ir"}, {"filePath", "/no/such/file.wav"}}, "Selected file does not exist"},
        {{{"resourceType", "ir"}, {"filePath", "relative.wav"}}, "Selected file does not exist"},
        {{{"resourceType", "ir"}, {"data", " == "}}, "Invalid file data"},
        {{{"resourceType", "ir"}, {"data", "***"}}, "Invalid file data"},
        {{{"resourceType", "ir"}, {"data", Base64("x")}}, "Failed to write local resource file"},
    };
    for (const auto& [request, error] : cases) EXPECT_EQ(SaveError(request), error) << request.dump();
    // Both the library in memory and the stored documents are checked, since a failed save could
    // leave a trace in either.
    EXPECT_EQ(controller->resourceLibrary.Size(), 0u);
    EXPECT_EQ(controller->Store().Count("resource"), 0);
}

TEST_F(LocalResourceSave, TheHandlerAnswersAfterTheFullState) {
    const fs::path file = home / "cab.wav";
    WriteFile(file, "cab");
    LoadPage();
    // Messages sent while the page loaded are discarded, so the first one seen below belongs to
    // the save.
    host.ClearSent();
    controller->HandleUIMessage(json{
        {"type", "saveLocalLibraryResource"},
        {"resourceType", "ir"},
        {"filePath", file.string()},
        {"nodeId", 5}}.dump());
    const std::vector<json> sent = host.SentJson();
    // A fatal check, because front() and back() on an empty vector are undefined.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front()["type"], "state");
    EXPECT_EQ(sent.front()["resourceLibrary"]["totalCount"], 1);
    const json& reply = sent.back();
    EXPECT_EQ(reply["type"], "resourceImported");
    // The request had no requestId, and the reply leaves the member out instead of sending an
    // empty one.
    EXPECT_FALSE(reply.contains("requestId"));
    EXPECT_EQ(reply["resourceType"], "ir");
    EXPECT_EQ(reply["filePath"], file.generic_string());
    EXPECT_EQ(reply["id"], controller->resourceLibrary.GetAllResources().front().id);
    // A successful save also records which domain changed in the shared sync document.
    const auto sync = controller->Store().Get("document", "shared-sync-state");
    ASSERT_TRUE(sync);
    EXPECT_EQ((*sync)["domains"], json::array({"resourceLibrary"}));

    host.ClearSent();
    controller->HandleUIMessage(R"({"type":"saveLocalLibraryResource","resourceType":"ir"})");
    // The whole list is compared, so a failure sends exactly these two messages and no state.
    EXPECT_EQ(host.SentJson(), (std::vector<json>{
                                   {{"type", "error"},
                                    {"message", "Local resource save failed"},
                                    {"detail", "Missing local file path or file data"}},
                                   {{"type", "resourceImportFailed"},
                                    {"message", "Local resource save failed"},
                                    {"detail", "Missing local file path or file data"}},
                               }));
}

TEST_F(LocalResourceSave, ANewControllerOnTheSameFolderHasTheSaves) {
    const LibraryResource byContent = Save({{"resourceType", "nam"}, {"fileName", "amp"}, {"data", Base64("m")}});
    const fs::path file = home / "mine.wav";
    WriteFile(file, "ir");
    const LibraryResource byPath = Save({{"resourceType", "ir"}, {"filePath", file.string()}});
    // The raw texts are copied out while the first controller still exists. Keys are the type, a
    // colon and the identifier.
    const std::vector<std::string> stored = {*controller->Store().GetRaw("resource", "nam:" + byContent.id),
                                             *controller->Store().GetRaw("resource", "ir:" + byPath.id)};
    // The first controller is destroyed before the second opens the same folder, so the two never
    // share it.
    controller.reset();

    MakeController();
    // Unchanged text shows that loading the entries does not rewrite them.
    EXPECT_EQ(*controller->Store().GetRaw("resource", "nam:" + byContent.id), stored[0]);
    EXPECT_EQ(*controller->Store().GetRaw("resource", "ir:" + byPath.id), stored[1]);
    EXPECT_EQ(controller->resourceLibrary.LookupResource("nam", byContent.id), byContent);
    ResourceRef ref;
    ref.resourceType = "ir";
    ref.resourceId = byPath.id;
    // The reference carries just the type and identifier, so the path has to come from the
    // reloaded library.
    EXPECT_EQ(controller->ResolveResourceRef(ref), file);
}

}  // namespace
}  // namespace raredazo::test
