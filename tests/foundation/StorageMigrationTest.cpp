/*
 * Runs the import of a JSON folder tree into a SQLite-backed store and checks what it leaves
 * behind: the returned report, the rows, the meta values, the marker text file and the log. The
 * fixture opens an empty database in the settings folder before its tests, which then write source
 * files, call the import and read the results back through the same store. The meta value
 * schema_version decides whether the full import does any work, so tests set it by hand or call
 * twice to stand for a later launch. The last test uses two stores on two threads instead.
 */
#include "engine/foundation/StorageMigration.h"

#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <sqlite3.h>

#include "engine/foundation/FileIO.h"
#include "engine/foundation/FileSystem.h"
#include "engine/foundation/JsonStore.h"
#include "engine/foundation/SessionLog.h"
#include "tests/foundation/FoundationTestFolder.h"

namespace raredazo::storage {
namespace {

using raredazo::testing::ReadText;
using raredazo::testing::ScopedEnv;
using raredazo::testing::TempFolder;
using raredazo::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Expected as the last failure, after the message of the source whose write failed.
constexpr const char* kRolledBack = "the import was rolled back; it will run again next launch";

// Runs SQL on a second connection to the same file, so a test can change the database behind the
// store's back. Without the CREATE flag a wrong path fails instead of making a new empty database,
// and the timeout waits up to five seconds for a lock held by the store.
bool RawExec(const std::filesystem::path& db, const std::string& sql) {
    sqlite3* handle = nullptr;
    sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(handle, 5000);
    const bool ok = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(handle);
    return ok;
}

// The user's folders as the store's opener passes them: S the settings
// directory (which holds the database), P the user presets, C the composites.
class StorageMigrationTest : public ::testing::Test {
protected:
    // Declaration order matters here. Each path is built from members above it, so home must come
    // first and S before P, dbPath and logPath. The store is last and is therefore destroyed
    // first, while home still exists.
    TempFolder home;
    ScopedEnv env{"HOME", home.Path().string()};
    std::filesystem::path S = home / "data" / "v1";
    std::filesystem::path P = S / "presets" / "user";
    std::filesystem::path C = home / "userdata" / "composite-presets";
    std::filesystem::path dbPath = S / "quillmoor.db";
    std::filesystem::path logPath = util::SessionLogPath(S);
    JsonStore store;

    void SetUp() override {
        FileSystem::SetPlatformRootOverride({});
        // SQLite creates a missing database file but not its parent folder, so S has to exist
        // before the store is opened.
        std::filesystem::create_directories(S);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a store
        // that did not open.
        ASSERT_TRUE(store.Open(dbPath));
    }

    // Calling this twice in one test stands for two launches: the store stays open, and only what
    // the first call committed can stop the second.
    MigrationReport Migrate() { return MigrateLegacyJsonTree(store, S, P, C); }
    std::string Log() const { return ReadText(logPath); }
};

// With nothing to import the run still counts as done: it commits the meta values and writes the
// marker, which is why the second call reports ok without ran.
TEST_F(StorageMigrationTest, EmptyFolderCommitsMetaAndMarker) {
    // Taken before the import, so both stored timestamps, decimal strings in unix milliseconds,
    // must be at or above it.
    const auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const MigrationReport report = Migrate();
    EXPECT_TRUE(report.ran);
    EXPECT_TRUE(report.ok);
    EXPECT_EQ(report.itemCount, 0);
    EXPECT_TRUE(report.notes.empty());
    EXPECT_TRUE(report.failures.empty());

    EXPECT_EQ(store.GetMeta("schema_version"), "1");
    EXPECT_EQ(store.GetMeta("migrated_from"), util::PathToUtf8(S));
    for (const char* key : {"migrated_at", "composite_presets_imported"}) {
        const auto value = store.GetMeta(key);
        ASSERT_TRUE(value) << key;
        EXPECT_GE(std::stoll(*value), before) << key;
    }

    const std::string marker = ReadText(S / "MIGRATED-TO-quillmoor-db.txt");
    // The database path is spliced into a pattern, so its special characters are escaped first:
    // quillmoor.db becomes quillmoor\.db. The match covers the whole text, so an extra line
    // anywhere in the marker fails too.
    const std::regex expected(
        "The JSON files in this folder were imported into a database on [0-9]+ \\(unix ms\\)\\.\n"
        "\n"
        "  database: " +
        std::regex_replace(util::PathToUtf8(dbPath), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        "\n"
        "  items:    0\n"
        "\n"
        "They are kept only so an older build of Quillmoor Guitar can still read them\\.\n"
        "The running app no longer reads or writes them, so they are frozen at the\n"
        "state the library was in at the moment of the upgrade\\. Editing them has no\n"
        "effect; deleting them loses the ability to downgrade, nothing else\\.\n");
    EXPECT_TRUE(std::regex_match(marker, expected)) << marker;
    EXPECT_THAT(Log(), HasSubstr("[StorageMigration] Importing the legacy library into " + util::PathToUtf8(dbPath) +
                                 "; this runs once and other instances wait for it.\n"));

    // Done once: the next launch does nothing.
    const MigrationReport again = Migrate();
    EXPECT_TRUE(again.ok);
    EXPECT_FALSE(again.ran);
}

// The schema_version value alone stops the import, even with a source file waiting. The return
// comes before the log line and the marker, so neither file appears. The report's fields are, in
// order, ran, ok, itemCount, notes and failures.
TEST_F(StorageMigrationTest, AlreadyImportedStoreIsLeftAlone) {
    ASSERT_TRUE(store.SetMeta("schema_version", "1"));
    WriteFile(S / "blends" / "library.json", R"([{"id":"b1"}])");
    const MigrationReport report = Migrate();
    EXPECT_EQ(report, (MigrationReport{false, true, 0, {}, {}}));
    EXPECT_EQ(store.Count("blend"), 0);
    EXPECT_FALSE(std::filesystem::exists(logPath));
    EXPECT_FALSE(std::filesystem::exists(S / "MIGRATED-TO-quillmoor-db.txt"));
}

// A closed store gives ok false, which sets it apart from an import that was already done, where
// ran is false but ok is true.
TEST_F(StorageMigrationTest, ClosedStore) {
    store.Close();
    EXPECT_EQ(Migrate(), (MigrationReport{false, false, 0, {}, {"store is not open"}}));
    EXPECT_EQ(ImportMissedCompositePresets(store, C), (MigrationReport{false, false, 0, {}, {"store is not open"}}));
}

TEST_F(StorageMigrationTest, ImportsEverySource) {
    const TempFolder riffs;
    // A resource needs both type and id, joined as its key, such as nam:r1. The third entry lacks
    // a type and the fourth is not an object, which gives the two skipped entries in the failures.
    WriteFile(S / "resources" / "indexes" / "resources-index.json",
              R"([{"type":"nam","id":"r1","name":"Plexi"},{"type":"ir","id":"r2"},{"id":"no-type"},"text"])");
    // The numeric id 7 is not converted to text; that entry is skipped and counted.
    WriteFile(S / "custom-effects" / "indexes" / "custom-effects-index.json", R"([{"id":"c1"},{"id":7},{"id":"c2"}])");
    WriteFile(S / "blends" / "library.json", R"([{"id":"b1"}])");
    WriteFile(P / "Clean.json", R"({"name":"Clean"})");  // id from the file name
    WriteFile(P / "lead.json", R"({"id":"lead-id","name":"Lead"})");
    WriteFile(P / "empty-id.json", R"({"id":""})");                         // unreadable
    WriteFile(P / "broken.json", R"({"id":)");                              // unreadable, logged
    WriteFile(P / "array.json", "[1]");                                     // unreadable
    WriteFile(P / "notes.txt", "not a preset");                             // ignored
    std::filesystem::create_directories(P / "folder.json");                 // ignored
    std::filesystem::create_symlink(P / "gone.json", P / "dangling.json");  // unreadable
    WriteFile(C / "x.json", R"({"name":"ignored"})");
    WriteFile(C / "y.composite.json", R"({"name":"Y"})");
    WriteFile(C / "z.composite.json", R"({"id":"zz"})");
    // Nothing is left for an id once the suffix is removed. The file is passed over without a
    // failure, although it holds an id of its own, just as x.json is for lacking the suffix.
    WriteFile(C / ".composite.json", R"({"id":"too-short"})");
    WriteFile(S / "layouts" / "content" / "L1" / "layout.json", R"({"w":1})");
    WriteFile(S / "layouts" / "content" / "L2" / "layout.json", R"({"id":"custom","w":2})");
    // A layout folder without layout.json, like the stray file beside it, adds neither an item nor
    // a failure.
    std::filesystem::create_directories(S / "layouts" / "content" / "L3");
    WriteFile(S / "layouts" / "content" / "stray.json", "{}");
    // Each top-level key becomes one row under its full dotted name, so a.b is not split. The
    // empty key is dropped, leaving two of three. The riffLibrary.path value also redirects a
    // later source to the riffs folder.
    WriteFile(S / "settings" / "app.json", R"({"a.b":3,"riffLibrary.path":")" + riffs.Path().string() + R"(","":1})");
    WriteFile(S / "settings" / "ui" / "automation.json", R"([{"slot":1}])");
    WriteFile(S / "settings" / "ui" / "setlists.json", R"({"lists":[]})");
    WriteFile(S / "presets" / "preset-ratings.json", R"({"lead-id":5})");
    WriteFile(S / "settings" / "shared-sync-state.json", "42");
    // A decoy in the settings folder: the configured path must win, so the object written to riffs
    // is what the store should hold afterwards.
    WriteFile(S / "riff-library" / "riff-library-index.json", R"("not this one")");
    WriteFile(riffs / "riff-library-index.json", R"({"riffs":[]})");

    const MigrationReport report = Migrate();
    EXPECT_TRUE(report.ran);
    ASSERT_TRUE(report.ok);
    // The order is checked as well: sources run in a fixed sequence, with the single-file
    // documents last, each counting as one item.
    EXPECT_THAT(
        report.notes,
        ElementsAre("resources-index: 2", "custom-effects: 2", "blends: 1", "presets: 2", "composite-presets: 2",
                    "layouts: 2", "app-settings: 2", "document/automation: 1", "document/setlists: 1",
                    "document/preset-ratings: 1", "document/shared-sync-state: 1", "document/riff-library: 1"));
    EXPECT_EQ(report.itemCount, 2 + 2 + 1 + 2 + 2 + 2 + 2 + 5);
    EXPECT_THAT(report.failures, ElementsAre("resources-index: 2 entries had no type/id and were skipped",
                                             "custom-effects: 1 entries had no usable id and were skipped",
                                             "presets: 4 files could not be read and were skipped"));

    // Ids are expected in byte order, not file order: ir:r2 comes first although r1 is listed
    // first, and L1 sorts before custom because capitals precede small letters.
    EXPECT_EQ(store.ListIds("resource"), (std::vector<std::string>{"ir:r2", "nam:r1"}));
    EXPECT_EQ(store.Get("resource", "nam:r1"), nlohmann::json::parse(R"({"type":"nam","id":"r1","name":"Plexi"})"));
    EXPECT_EQ(store.ListIds("custom-effect"), (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(store.ListIds("blend"), std::vector<std::string>{"b1"});
    EXPECT_EQ(store.ListIds("preset"), (std::vector<std::string>{"Clean", "lead-id"}));
    EXPECT_EQ(store.ListIds("composite"), (std::vector<std::string>{"y", "zz"}));
    EXPECT_EQ(store.ListIds("layout"), (std::vector<std::string>{"L1", "custom"}));
    EXPECT_EQ(store.ListIds("setting"), (std::vector<std::string>{"a.b", "riffLibrary.path"}));
    EXPECT_EQ(store.Get("setting", "a.b"), 3);
    EXPECT_EQ(store.Get("document", "automation"), nlohmann::json::parse(R"([{"slot":1}])"));
    EXPECT_EQ(store.Get("document", "shared-sync-state"), 42);
    EXPECT_EQ(store.Get("document", "riff-library"), nlohmann::json::parse(R"({"riffs":[]})"));

    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr("[StorageMigration] Could not parse " + util::PathToUtf8(P / "broken.json") + ": "));
    EXPECT_THAT(log, HasSubstr("[StorageMigration] presets \xE2\x80\x94 4 files could not be read and were skipped"));
    EXPECT_THAT(ReadText(S / "MIGRATED-TO-quillmoor-db.txt"), HasSubstr("  items:    18\n"));
}

TEST_F(StorageMigrationTest, WrongShapesAreReportedAndTheRestImported) {
    WriteFile(S / "resources" / "indexes" / "resources-index.json", R"({"type":"nam","id":"r1"})");
    WriteFile(S / "blends" / "library.json", R"("blends")");
    WriteFile(S / "settings" / "app.json", "[1,2]");
    WriteFile(S / "presets" / "preset-folders.json", R"(["Rock"])");
    WriteFile(P / "p.json", "{}");

    const MigrationReport report = Migrate();
    ASSERT_TRUE(report.ok);
    EXPECT_THAT(report.failures, ElementsAre("resources-index: expected a JSON array", "blends: expected a JSON array",
                                             "app-settings: expected a JSON object"));
    EXPECT_THAT(report.notes, ElementsAre("presets: 1", "document/preset-folders: 1"));
    EXPECT_THAT(Log(), HasSubstr("[StorageMigration] resources-index \xE2\x80\x94 expected a JSON array\n"));
    EXPECT_EQ(store.Get("document", "preset-folders"), nlohmann::json::parse(R"(["Rock"])"));
}

// A preset folder that exists but holds no presets is noted as zero, while a missing one, as in
// the empty-folder test, gives no note.
TEST_F(StorageMigrationTest, EmptyPresetFolderNotesZero) {
    std::filesystem::create_directories(P);
    WriteFile(P / "readme.txt", "");
    EXPECT_THAT(Migrate().notes, ElementsAre("presets: 0"));
}

// The failing preset sits between a source that was already written and one not yet reached, so
// the test shows both that earlier rows are undone and that later sources are not tried.
TEST_F(StorageMigrationTest, FailedWriteRollsEverythingBack) {
    WriteFile(S / "resources" / "indexes" / "resources-index.json", R"([{"type":"nam","id":"r1"}])");
    WriteFile(P / "boom.json", "{}");
    WriteFile(S / "settings" / "ui" / "automation.json", "[]");
    // The store refuses this one row, as a full disk would.
    ASSERT_TRUE(RawExec(dbPath,
                        "CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.id = 'boom' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));

    const MigrationReport report = Migrate();
    EXPECT_TRUE(report.ran);
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.itemCount, 0);
    // Notes record what each source did before the failure, so this one stays although its row is
    // rolled back; itemCount is the figure that drops to 0.
    EXPECT_THAT(report.notes, ElementsAre("resources-index: 1"));
    EXPECT_THAT(report.failures,
                ElementsAre("presets: write failed; nothing from this source was imported", kRolledBack));
    EXPECT_EQ(store.Count("resource"), 0);
    EXPECT_EQ(store.Count("document"), 0);
    // If any of these survived the rollback, above all schema_version, the next launch could take
    // the import as done.
    for (const char* key : {"schema_version", "migrated_at", "migrated_from", "composite_presets_imported"})
        EXPECT_EQ(store.GetMeta(key), std::nullopt) << key;
    EXPECT_FALSE(std::filesystem::exists(S / "MIGRATED-TO-quillmoor-db.txt"));

    // The next launch tries again and succeeds once the cause is gone.
    ASSERT_TRUE(RawExec(dbPath, "DROP TRIGGER refuse;"));
    const MigrationReport retry = Migrate();
    EXPECT_TRUE(retry.ok);
    // One resource, one preset and the automation document, whose empty array still counts as an
    // item.
    EXPECT_EQ(retry.itemCount, 3);
    EXPECT_TRUE(std::filesystem::exists(S / "MIGRATED-TO-quillmoor-db.txt"));
}

TEST_F(StorageMigrationTest, CatchUpAddsOnlyMissingComposites) {
    // Before the import there is nothing to catch up on.
    EXPECT_EQ(ImportMissedCompositePresets(store, C), MigrationReport{});

    // A store imported by an earlier build, without the catch-up flag.
    ASSERT_TRUE(store.SetMeta("schema_version", "1"));
    // The row and the file differ in content on purpose, so the raw text read back later shows
    // whether the stored edit was overwritten.
    ASSERT_TRUE(store.PutRaw("composite", "a", R"({"edited":true})"));
    WriteFile(C / "a.composite.json", R"({"edited":false})");
    WriteFile(C / "b.composite.json", R"({"name":"B"})");

    const MigrationReport report = ImportMissedCompositePresets(store, C);
    EXPECT_TRUE(report.ran);
    EXPECT_TRUE(report.ok);
    EXPECT_EQ(report.itemCount, 1);
    EXPECT_THAT(report.notes, UnorderedElementsAre("composite-presets: 1",
                                                   "composite-presets: 1 already in the library, left as they are"));
    EXPECT_EQ(store.GetRaw("composite", "a"), R"({"edited":true})");
    EXPECT_TRUE(store.Has("composite", "b"));
    EXPECT_TRUE(store.GetMeta("composite_presets_imported"));
    EXPECT_FALSE(std::filesystem::exists(S / "MIGRATED-TO-quillmoor-db.txt"));

    // The flag set by the first call ends this one early, although both files are still in the
    // folder.
    const MigrationReport again = ImportMissedCompositePresets(store, C);
    EXPECT_TRUE(again.ok);
    EXPECT_FALSE(again.ran);
}

// Two instances starting together: one imports, the other waits and finds it done.
TEST(StorageMigrationConcurrency, SecondInstanceFindsTheImportDone) {
    TempFolder home;
    ScopedEnv env("HOME", home.Path().string());
    const auto S = home / "data" / "v1";
    for (int i = 0; i < 20; ++i) WriteFile(S / "presets" / "user" / ("p" + std::to_string(i) + ".json"), "{}");

    JsonStore first;
    JsonStore second;
    // Each store has its own connection, and both are open before the threads start, so the race
    // is confined to the import itself.
    ASSERT_TRUE(first.Open(S / "quillmoor.db"));
    ASSERT_TRUE(second.Open(S / "quillmoor.db"));
    MigrationReport a;
    MigrationReport b;
    // Each thread writes only its own report, and the joins make both reports readable here. The
    // composite folder does not exist, so presets are the only source.
    std::thread ta([&] { a = MigrateLegacyJsonTree(first, S, S / "presets" / "user", home / "c"); });
    std::thread tb([&] { b = MigrateLegacyJsonTree(second, S, S / "presets" / "user", home / "c"); });
    ta.join();
    tb.join();

    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(b.ok);
    EXPECT_NE(a.ran, b.ran);
    // If both had imported, this sum would be 40; the row count alone might not show it, since
    // both would write the same ids.
    EXPECT_EQ(a.itemCount + b.itemCount, 20);
    EXPECT_EQ(first.Count("preset"), 20);
}

}  // namespace
}  // namespace raredazo::storage
