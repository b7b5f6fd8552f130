/*
 * Checks what a PluginController sets up when it is constructed and started, and what it removes
 * when it is destroyed. Tests build the controller through the fixture, then read its fields, its
 * document store, the session log and the messages recorded by the host. Construction and
 * Initialize are separate steps, and several tests depend on that order: folders or stored
 * documents are put in place first so that the start finds them. Destruction is triggered by
 * resetting the fixture's controller pointer.
 */
#include "engine/controller/PluginController.h"

#include <algorithm>

#include <unistd.h>

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/FileIO.h"
#include "tests/controller/ControllerFixture.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using Lifecycle = ControllerFixture;

TEST_F(Lifecycle, FreshUserFolderGetsItsFourFoldersAndTheStartLine) {
    // Passing false leaves the Initialize call to the test, so the state between construction and
    // start can be checked.
    PluginController& c = MakeController(false);
    EXPECT_FALSE(fs::exists(host.userDataPath));  // construction touches no folder
    c.Initialize();

    EXPECT_TRUE(fs::is_directory(host.userDataPath));
    EXPECT_TRUE(fs::is_directory(SettingsFolder()));
    EXPECT_TRUE(fs::is_directory(SettingsFolder() / "presets" / "user"));
    EXPECT_TRUE(fs::is_directory(SettingsFolder() / "resources"));
    EXPECT_EQ(c.userPresetDirectory, SettingsFolder() / "presets" / "user");
    EXPECT_TRUE(c.Store().IsOpen());
    // The search text starts with a space and ends with a newline, so whatever precedes the
    // message on its line is ignored while its end must match exactly.
    EXPECT_NE(SessionLog().find(" Initializing. Resource root: " + host.userDataPath.string() + "\n"),
              std::string::npos);
    // A poll time that is not in the future means the first poll is already due.
    EXPECT_LE(c.nextSharedSyncPoll, std::chrono::steady_clock::now());
}

TEST_F(Lifecycle, ConstructionRegistersTheServiceMessageTypes) {
    PluginController& c = MakeController(false);
    const std::vector<std::string> types = c.messageHandlers.Types();
    // The total is exact, so registering or dropping a message type in the constructor means
    // changing this number too.
    EXPECT_EQ(types.size(), 15u);
    for (const char* type :
         {"tuner", "listResourceFolder", "browsePracticeToolFile", "setPracticeToolEq", "getPracticeToolState"})
        EXPECT_TRUE(c.messageHandlers.Handles(type)) << type;
    EXPECT_EQ(c.reportedLatencySamples, -1);
    EXPECT_TRUE(c.fullStateBroadcastPending);
    EXPECT_EQ(c.setlistBankSize, 8);
}

TEST_F(Lifecycle, TwoControllersLeaveOneRegistryEntryPerType) {
    PluginController first(host);
    // The count is taken after the first controller exists and compared with itself later, so the
    // test does not depend on how many types there are or on what earlier tests registered.
    const std::size_t count = EffectRegistry::Instance().GetAllTypes().size();
    PluginController second(host);
    EXPECT_EQ(EffectRegistry::Instance().GetAllTypes().size(), count);
}

// One start of the controller: the document it finds and the two values it must end up with.
struct SetlistCase {
    const char* document;  // stored "setlists.json", or null for none
    int bankSize;
    int cursor;
};

class SetlistStartup : public ControllerFixture, public ::testing::WithParamInterface<SetlistCase> {};

TEST_P(SetlistStartup, ReadsBankSizeAndCursorOrFallsBackToDefaults) {
    if (GetParam().document != nullptr) {
        // The writer lives only in this block, so it is destroyed before the controller under test
        // starts and reads the document. PutRaw takes the text as written, which lets cases store
        // JSON of the wrong shape.
        PluginController writer(host);
        writer.Initialize();
        EXPECT_TRUE(writer.Store().PutRaw("document", "setlists", GetParam().document));
    }
    PluginController& c = MakeController();
    EXPECT_EQ(c.setlistBankSize, GetParam().bankSize);
    EXPECT_EQ(c.setlistCursor.load(), GetParam().cursor);
}

// A missing key gets its own default: a cursor of 3 alone gives bank size 8 and cursor 3. Bank
// sizes below 1 are raised to 1 and the cursor beside them is kept, so -5 with cursor 2 gives 1
// and 2. A bank size of the wrong type, "4" or 4.5, drops the cursor as well, giving 8 and 0
// instead of 6.
INSTANTIATE_TEST_SUITE_P(
    Documents, SetlistStartup,
    ::testing::Values(SetlistCase{nullptr, 8, 0}, SetlistCase{R"({"bankSize":4,"cursorIndex":6})", 4, 6},
                      SetlistCase{R"({"cursorIndex":3})", 8, 3}, SetlistCase{R"({"bankSize":0})", 1, 0},
                      SetlistCase{R"({"bankSize":-5,"cursorIndex":2})", 1, 2}, SetlistCase{R"([1,2])", 8, 0},
                      SetlistCase{R"("text")", 8, 0}, SetlistCase{R"({"bankSize":"4","cursorIndex":6})", 8, 0},
                      SetlistCase{R"({"bankSize":4.5,"cursorIndex":6})", 8, 0}));

TEST_F(Lifecycle, EmptyAutomationDocumentIsKept) {
    PluginController& c = MakeController();
    // With nothing stored the field must be an empty object; a null JSON value would not compare
    // equal to it.
    EXPECT_EQ(c.automationDocument, nlohmann::json::object());
}

TEST_F(Lifecycle, OpenArchiveSessionFolderIsRemovedAtDestructionWithoutFollowingLinks) {
    raredazo::testing::TempFolder outside;
    std::ofstream(outside / "keep.txt") << "mine";

    const fs::path session = SettingsFolder() / "sessions" / "preset-archive" / "key-1";
    fs::create_directories(session / "presets");
    std::ofstream(session / "presets" / "a.json") << "{}";
    // The link sits inside the folder to be removed and points at a folder that must survive. A
    // removal that followed it would delete keep.txt.
    fs::create_directory_symlink(outside.Path(), session / "link");

    MakeController();
    // The session is set by hand, and must be set before the reset, because the destructor decides
    // from this state which folder to remove.
    controller->presetArchiveSession =
        PluginController::PresetArchiveSessionState{"key-1", "Archive", session, session / "presets", 1};
    controller.reset();

    EXPECT_FALSE(fs::exists(session));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(Lifecycle, SessionFolderOutsideTheSessionsFolderIsNotRemoved) {
    raredazo::testing::TempFolder elsewhere;
    const fs::path notOurs = elsewhere / "not-a-session";
    fs::create_directories(notOurs);
    // As text this path begins with the archive folder, yet it resolves to its parent, the
    // sessions folder. Comparing unresolved prefixes would accept it.
    const fs::path climbing = SettingsFolder() / "sessions" / "preset-archive" / "..";
    fs::create_directories(SettingsFolder() / "sessions" / "preset-archive");

    // Three roots that must survive: one elsewhere, one that climbs out, and the archive folder
    // itself, which holds sessions but is not one. Each needs a new controller because the reset
    // destroys the last.
    for (const fs::path& root : {notOurs, climbing, SettingsFolder() / "sessions" / "preset-archive"}) {
        MakeController();
        controller->presetArchiveSession = PluginController::PresetArchiveSessionState{"k", "A", root, root, 0};
        controller.reset();
    }
    EXPECT_TRUE(fs::exists(notOurs));
    // This covers two of the roots, since removing the sessions folder would take the archive
    // folder with it.
    EXPECT_TRUE(fs::exists(SettingsFolder() / "sessions" / "preset-archive"));
}

// A store that cannot be opened must not leave an empty library and lost
// changes without a word: the failure is logged with the path and SQLite's
// reason, the page is told (also when it loads later), and every write that
// cannot be kept is logged.
TEST_F(Lifecycle, StoreThatCannotOpenIsLoggedToldAndItsWritesLogged) {
    fs::create_directories(SettingsFolder() / "quillmoor.db");  // a folder where the file must be
    PluginController& c = MakeController();
    EXPECT_FALSE(c.Store().IsOpen());
    const std::string dbText = util::PathToUtf8(SettingsFolder() / "quillmoor.db");
    EXPECT_NE(SessionLog().find(" Could not open the document store at " + dbText + ": "), std::string::npos)
        << SessionLog();

    // Messages from the start are dropped, so an error found below was sent because the page
    // loaded.
    host.ClearSent();
    LoadPage();
    const auto sent = host.SentJson();
    // Reading with a default keeps messages that lack these keys from throwing.
    const auto error = std::find_if(sent.begin(), sent.end(), [](const nlohmann::json& m) {
        return m.value("type", "") == "error" && m.value("message", "") == "Could not open the library";
    });
    // This has to stop the test, as the iterator is dereferenced next.
    ASSERT_NE(error, sent.end());
    EXPECT_NE(error->value("detail", "").find(dbText), std::string::npos) << error->dump();

    // The name is given with its extension, but the log line reports the bare key "setlists".
    c.SaveUiStorageJson("setlists.json", nlohmann::json{{"bankSize", 4}});
    EXPECT_NE(SessionLog().find(" Failed to save UI storage document: setlists\n"), std::string::npos) << SessionLog();
}

TEST_F(Lifecycle, UnreadableStoredPresetsAreSkippedAndLoggedByKey) {
    PluginController& c = MakeController();
    ASSERT_TRUE(c.Store().PutRaw("preset", "good", R"({"id":"good","name":"Good"})"));
    // The text breaks off after "name":, so it cannot be parsed. PutRaw still stores it, which
    // leaves the fault to be met on loading.
    ASSERT_TRUE(c.Store().PutRaw("preset", "garbled", R"({"id":"garbled","name":)"));
    const std::vector<Preset> presets = c.LoadAllUserPresets();
    ASSERT_EQ(presets.size(), 1u);
    EXPECT_EQ(presets[0].id, "good");
    EXPECT_NE(SessionLog().find(" Skipped unreadable preset \"garbled\" in the document store"), std::string::npos)
        << SessionLog();
}

}  // namespace
}  // namespace raredazo::test
