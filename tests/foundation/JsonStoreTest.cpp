#include "engine/foundation/JsonStore.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/foundation/FileIO.h"
#include "engine/foundation/FileSystem.h"
#include "engine/foundation/SessionLog.h"
#include "tests/foundation/FoundationTestFolder.h"

namespace raredazo::storage {
namespace {

using raredazo::testing::PermissionsOf;
using raredazo::testing::ReadText;
using raredazo::testing::ScopedEnv;
using raredazo::testing::ScopedUmask;
using raredazo::testing::TempFolder;
using raredazo::testing::WriteFile;

// A second, raw connection to the same file, for looking behind the store.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& file) {
        sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close_v2(db_); }
    bool Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
    std::vector<std::string> Column(const std::string& sql) {
        std::vector<std::string> values;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            values.emplace_back(text != nullptr ? text : "");
        }
        sqlite3_finalize(stmt);
        return values;
    }
    // The leaf pages of the items table, where the documents live.
    std::vector<int> ItemLeafPages() {
        std::vector<int> pages;
        for (const auto& page : Column("SELECT pageno FROM dbstat WHERE name = 'items' AND pagetype = 'leaf'"))
            pages.push_back(std::stoi(page));
        return pages;
    }

private:
    sqlite3* db_ = nullptr;
};

// Overwrites the b-tree header of the given pages, the way a torn or bad sector
// damages a file while its first page (the schema) stays readable.
void CorruptPages(const std::filesystem::path& file, const std::vector<int>& pages) {
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string garbage(16, '\xff');
    for (const int page : pages) ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), off_t(page - 1) * 4096), 16);
    ::close(fd);
}

void Fill(JsonStore& store, int count) {
    ASSERT_TRUE(store.Transact([&] {
        for (int i = 0; i < count; ++i)
            if (!store.PutRaw("preset", "p" + std::to_string(1000 + i), std::string(200, 'x'))) return false;
        return true;
    }));
}

class JsonStoreTest : public ::testing::Test {
protected:
    TempFolder folder;
    // Keeps every log line of the one-argument form inside the temp folder.
    ScopedEnv home{"HOME", folder.Path().string()};
    std::filesystem::path dbPath = folder / "data" / "v1" / "quillmoor.db";
    std::filesystem::path logPath = util::SessionLogPath(folder / "data" / "v1");
    JsonStore store;

    void SetUp() override {
        FileSystem::SetPlatformRootOverride({});
        std::string error;
        ASSERT_EQ(store.OpenChecked(dbPath, &error), OpenResult::Opened) << error;
    }
};

TEST_F(JsonStoreTest, FreshFolderOpensWithSchema) {
    EXPECT_TRUE(store.IsOpen());
    EXPECT_EQ(store.DatabasePath(), dbPath);
    EXPECT_EQ(store.Count("preset"), 0);
    EXPECT_EQ(store.MaxUpdatedAt(""), 0);
    EXPECT_TRUE(store.IntegrityCheck().empty());
    RawDb raw(dbPath);
    EXPECT_EQ(raw.Column("SELECT name FROM sqlite_master WHERE type IN ('table','index') "
                         "AND name NOT LIKE 'sqlite_%' ORDER BY name"),
              (std::vector<std::string>{"idx_items_type_updated", "items", "meta"}));
    EXPECT_EQ(raw.Column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(JsonStoreTest, SecondOpenIsRefusedAndFirstKeepsWorking) {
    std::string error;
    EXPECT_EQ(store.OpenChecked(folder / "other.db", &error), OpenResult::Failed);
    EXPECT_EQ(error, "Store is already open");
    EXPECT_FALSE(store.Open(dbPath, &error));
    EXPECT_TRUE(store.PutRaw("preset", "a", "{}"));
    EXPECT_EQ(store.DatabasePath(), dbPath);
    EXPECT_FALSE(std::filesystem::exists(folder / "other.db"));
}

TEST_F(JsonStoreTest, ReopenKeepsDataAndFoldsTheLog) {
    ASSERT_TRUE(store.PutRaw("preset", "a", "{\"n\":1}"));
    store.Close();
    EXPECT_FALSE(store.IsOpen());
    EXPECT_TRUE(store.DatabasePath().empty());
    // The file left behind holds everything on its own.
    const std::filesystem::path wal = dbPath.string() + "-wal";
    EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
    ASSERT_TRUE(store.Open(dbPath));
    EXPECT_EQ(store.GetRaw("preset", "a"), "{\"n\":1}");
}

TEST(JsonStoreOpen, TextFileIsUnreadableAndStoreStaysClosed) {
    TempFolder folder;
    WriteFile(folder / "notes.db", "These are my notes, not a database.\n");
    JsonStore store;
    std::string error;
    EXPECT_EQ(store.OpenChecked(folder / "notes.db", &error), OpenResult::Unreadable);
    EXPECT_EQ(error, "file is not a database");
    EXPECT_FALSE(store.IsOpen());
    EXPECT_EQ(ReadText(folder / "notes.db"), "These are my notes, not a database.\n");
    // A closed store can be opened again elsewhere.
    EXPECT_EQ(store.OpenChecked(folder / "good.db", &error), OpenResult::Opened) << error;
}

TEST(JsonStoreOpen, FolderWhereTheFileMustBeFails) {
    TempFolder folder;
    std::filesystem::create_directories(folder / "quillmoor.db");
    JsonStore store;
    std::string error;
    EXPECT_EQ(store.OpenChecked(folder / "quillmoor.db", &error), OpenResult::Failed);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(store.IsOpen());
}

TEST(JsonStoreOpen, CorruptedPageIsDamagedLoggedAndLeftAlone) {
    TempFolder folder;
    const auto dbPath = folder / "quillmoor.db";
    {
        JsonStore store;
        ASSERT_TRUE(store.Open(dbPath));
        Fill(store, 300);
    }
    const std::vector<int> leafPages = RawDb(dbPath).ItemLeafPages();
    ASSERT_GE(leafPages.size(), 3u);
    CorruptPages(dbPath, {leafPages[1]});
    const auto damagedBytes = util::ReadFileBytes(dbPath);

    JsonStore store;
    std::string error;
    EXPECT_EQ(store.OpenChecked(dbPath, &error), OpenResult::Damaged);
    EXPECT_EQ(error.rfind("database failed its integrity check: ", 0), 0u) << error;
    EXPECT_FALSE(store.IsOpen());
    EXPECT_EQ(util::ReadFileBytes(dbPath), damagedBytes);

    const std::string log = ReadText(util::SessionLogPath(folder.Path()));
    EXPECT_NE(log.find("[JsonStore] " + util::PathToUtf8(dbPath) + " is damaged and will not be opened:\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[JsonStore]   "), std::string::npos) << log;
}

// What a crash leaves: a damaged main file and a write-ahead log that no
// connection has folded in yet. Judging it must write to neither.
TEST(JsonStoreOpen, DamagedFileWithAWaitingLogIsLeftUntouched) {
    TempFolder folder;
    const auto livePath = folder / "live" / "quillmoor.db";
    const auto dbPath = folder / "crashed" / "quillmoor.db";
    JsonStore live;
    ASSERT_TRUE(live.Open(livePath));
    Fill(live, 300);
    live.Checkpoint();
    std::vector<int> leafPages;
    {
        RawDb raw(livePath);
        leafPages = raw.ItemLeafPages();
        ASSERT_TRUE(raw.Exec("PRAGMA wal_autocheckpoint=0"));
        // Later writes that stay in the log, on pages other than the items' leaves.
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(live.SetMeta("k" + std::to_string(i), std::string(500, 'm')));
    }
    ASSERT_GE(leafPages.size(), 3u);
    std::filesystem::create_directories(dbPath.parent_path());
    std::filesystem::copy_file(livePath, dbPath);
    std::filesystem::copy_file(livePath.string() + "-wal", dbPath.string() + "-wal");
    live.Close();
    CorruptPages(dbPath, {leafPages[1]});
    const auto mainBytes = util::ReadFileBytes(dbPath);
    const auto walBytes = util::ReadFileBytes(dbPath.string() + "-wal");
    ASSERT_FALSE(walBytes.empty());

    JsonStore store;
    std::string error;
    EXPECT_EQ(store.OpenChecked(dbPath, &error), OpenResult::Damaged) << error;
    EXPECT_EQ(util::ReadFileBytes(dbPath), mainBytes);
    EXPECT_EQ(util::ReadFileBytes(dbPath.string() + "-wal"), walBytes);
}

// A library file cut to nothing is not quietly taken for a new, empty library:
// it is reported as damaged, logged and kept as it is.
TEST(JsonStoreOpen, EmptyFileIsDamagedAndKept) {
    TempFolder folder;
    const auto dbPath = folder / "quillmoor.db";
    WriteFile(dbPath, "");
    JsonStore store;
    std::string error;
    EXPECT_EQ(store.OpenChecked(dbPath, &error), OpenResult::Damaged);
    EXPECT_NE(error.find("empty (0 bytes)"), std::string::npos) << error;
    EXPECT_FALSE(store.IsOpen());
    EXPECT_EQ(std::filesystem::file_size(dbPath), 0u);
    EXPECT_FALSE(std::filesystem::exists(dbPath.string() + "-wal"));
    const std::string log = ReadText(util::SessionLogPath(folder.Path()));
    EXPECT_NE(log.find("[JsonStore] " + util::PathToUtf8(dbPath) + " is damaged and will not be opened:\n"),
              std::string::npos)
        << log;
}

// Account keys live in the store: it is the owner's alone from its first
// moment, also when another instance moves the file aside between the moment
// this one finds it and the moment SQLite opens it.
std::filesystem::path movedAway;
void MoveTheStoreAwayOnce(const std::filesystem::path& dbPath) {
    if (!movedAway.empty() && !std::filesystem::exists(movedAway)) std::filesystem::rename(dbPath, movedAway);
}

TEST(JsonStoreOpen, StoreIsOwnerOnlyEvenWhenItsFileVanishesBeforeTheOpen) {
    ScopedUmask umask(022);
    TempFolder folder;
    const auto dbPath = folder / "quillmoor.db";
    {
        JsonStore seed;
        ASSERT_TRUE(seed.Open(dbPath));
        ASSERT_TRUE(seed.PutRaw("preset", "old", "{}"));
    }
    movedAway = folder / "quillmoor.db.damaged-1";
    JsonStore::SetBeforeOpenHookForTesting(MoveTheStoreAwayOnce);
    JsonStore store;
    std::string error;
    const OpenResult result = store.OpenChecked(dbPath, &error);
    JsonStore::SetBeforeOpenHookForTesting(nullptr);
    ASSERT_EQ(result, OpenResult::Opened) << error;
    ASSERT_TRUE(store.PutRaw("setting", "key", "\"secret\""));
    EXPECT_FALSE(store.Has("preset", "old"));
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(PermissionsOf(dbPath.string() + suffix), 0600u) << suffix;
    JsonStore moved;
    ASSERT_TRUE(moved.Open(movedAway));
    EXPECT_TRUE(moved.Has("preset", "old"));
}

// A store that an earlier version left readable by others (the race above, or
// SQLite's own mode) is made owner-only when it is opened; its contents stay.
TEST(JsonStoreOpen, AStoreLeftReadableByOthersIsMadeOwnerOnlyOnOpen) {
    TempFolder folder;
    const auto dbPath = folder / "quillmoor.db";
    {
        JsonStore seed;
        ASSERT_TRUE(seed.Open(dbPath));
        ASSERT_TRUE(seed.PutRaw("setting", "key", "\"secret\""));
    }
    for (const mode_t wide : {mode_t{0644}, mode_t{0666}, mode_t{0640}}) {
        ASSERT_EQ(::chmod(dbPath.c_str(), wide), 0);
        JsonStore store;
        ASSERT_TRUE(store.Open(dbPath));
        EXPECT_TRUE(store.Has("setting", "key"));
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(PermissionsOf(dbPath.string() + suffix), 0600u) << std::oct << wide << suffix;
    }
}

// A process that dies while it makes a new store leaves its draft behind; the
// next open removes what dead processes left, and nothing else.
TEST(JsonStoreOpen, DraftsOfDeadProcessesAreRemovedAndNothingElse) {
    TempFolder folder;
    const auto dbPath = folder / "quillmoor.db";
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    // A live instance in the middle of making its draft: another process.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t live = ::fork();
    ASSERT_GE(live, 0);
    if (live == 0) {
        raredazo::testing::WaitAtGate(gate);
        ::_exit(0);
    }
    ::close(gate[0]);

    const std::string d = std::to_string(dead);
    const std::vector<std::string> removed = {
        "quillmoor.db.new-" + d + "-0",     "quillmoor.db.new-" + d + "-0-journal", "quillmoor.db.new-" + d + "-0-wal",
        "quillmoor.db.new-" + d + "-0-shm", "quillmoor.db.new-" + d + "-12",        "quillmoor.db.new-" + d + "-12-wal",
    };
    const std::vector<std::string> kept = {
        "quillmoor.db.new-" + std::to_string(::getpid()) + "-0",
        "quillmoor.db.new-" + std::to_string(::getpid()) + "-0-wal",
        "quillmoor.db.new-" + std::to_string(live) + "-3",
        "quillmoor.db.new-" + std::to_string(live) + "-3-shm",
        "quillmoor.db.new-" + d + "-0.bak",
        "quillmoor.db.new-" + d + "-0-wal2",
        "quillmoor.db.new-" + d,
        "quillmoor.db.new-" + d + "-",
        "quillmoor.db.new-" + d + "-x",
        "quillmoor.db.new--1-0",
        "quillmoor.db.new-0-0",
        "quillmoor.db.new-0" + d + "-0",
        "quillmoor.db.damaged-" + d,
        "other.db.new-" + d + "-0",
        "xquillmoor.db.new-" + d + "-0",
    };
    for (const auto& name : removed) WriteFile(folder / name, "draft");
    for (const auto& name : kept) WriteFile(folder / name, "keep");
    std::filesystem::create_directories(folder / ("quillmoor.db.new-" + d + "-5"));  // not a file

    JsonStore store;
    std::string error;
    EXPECT_EQ(store.OpenChecked(dbPath, &error), OpenResult::Opened) << error;
    ::close(gate[1]);
    ::waitpid(live, nullptr, 0);

    for (const auto& name : removed) EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
    for (const auto& name : kept) EXPECT_EQ(ReadText(folder / name), "keep") << name;
    EXPECT_TRUE(std::filesystem::is_directory(folder / ("quillmoor.db.new-" + d + "-5")));
}

// What the killed instances of the field leave: an instance killed at any
// moment while it makes a new store leaves nothing the next open keeps.
TEST(JsonStoreOpen, InstancesKilledWhileMakingANewStoreLeaveNoDraftBehind) {
    constexpr int kKills = 40;
    TempFolder folder;
    int leftByKills = 0;
    int leftAfterOpen = 0;
    const auto drafts = [](const std::filesystem::path& where) {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(where))
            if (entry.path().filename().string().rfind("quillmoor.db.new-", 0) == 0) ++count;
        return count;
    };
    for (int kill = 0; kill < kKills; ++kill) {
        const auto dbPath = folder / std::to_string(kill) / "quillmoor.db";
        std::filesystem::create_directories(dbPath.parent_path());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            JsonStore store;
            store.Open(dbPath);
            ::_exit(0);
        }
        // From 0.2 ms on, spread over the time a new store takes to make.
        ::usleep(200 + (kill * 7919) % 20000);
        ::kill(child, SIGKILL);
        ASSERT_EQ(::waitpid(child, nullptr, 0), child);
        const int left = drafts(dbPath.parent_path());
        leftByKills += left > 0 ? 1 : 0;

        JsonStore store;
        std::string error;
        EXPECT_EQ(store.OpenChecked(dbPath, &error), OpenResult::Opened) << error;
        store.Close();
        leftAfterOpen += drafts(dbPath.parent_path()) > 0 ? 1 : 0;
    }
    EXPECT_EQ(leftAfterOpen, 0) << "of " << kKills << " kills, " << leftByKills << " left a draft";
    std::printf("[ figures  ] %d of %d kills left a draft; %d drafts stayed after the next open\n", leftByKills, kKills,
                leftAfterOpen);
}

TEST(JsonStoreClosed, EverythingIsEmptyOrFalse) {
    JsonStore store;
    bool called = false;
    EXPECT_FALSE(store.Transact([&] { return called = true; }));
    EXPECT_FALSE(called);
    EXPECT_FALSE(store.PutRaw("t", "i", "{}"));
    EXPECT_FALSE(store.Put("t", "i", 1));
    EXPECT_FALSE(store.Has("t", "i"));
    EXPECT_FALSE(store.Remove("t", "i"));
    EXPECT_FALSE(store.ReplaceAll("t", {}));
    EXPECT_FALSE(store.SetMeta("k", "v"));
    EXPECT_EQ(store.GetRaw("t", "i"), std::nullopt);
    EXPECT_EQ(store.Get("t", "i"), std::nullopt);
    EXPECT_EQ(store.GetMeta("k"), std::nullopt);
    EXPECT_EQ(store.Count("t"), 0);
    EXPECT_EQ(store.MaxUpdatedAt(""), 0);
    EXPECT_EQ(store.RemoveAllOfType("t"), 0);
    EXPECT_TRUE(store.List("t").empty());
    EXPECT_TRUE(store.ListIds("t").empty());
    EXPECT_EQ(store.IntegrityCheck(), std::vector<std::string>{"store is not open"});
    store.Close();
    store.Checkpoint();
}

TEST_F(JsonStoreTest, RowsKeyedByTypeAndId) {
    EXPECT_FALSE(store.PutRaw("", "a", "{}"));
    EXPECT_FALSE(store.PutRaw("preset", "", "{}"));
    EXPECT_EQ(store.Count(""), 0);

    ASSERT_TRUE(store.PutRaw("preset", "empty", ""));
    EXPECT_EQ(store.GetRaw("preset", "empty"), "");

    ASSERT_TRUE(store.PutRaw("preset", "a", "{\"v\":1}"));
    const int64_t first = store.MaxUpdatedAt("preset");
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ASSERT_TRUE(store.PutRaw("preset", "a", "{\"v\":2}"));
    EXPECT_EQ(store.Count("preset"), 2);
    EXPECT_EQ(store.GetRaw("preset", "a"), "{\"v\":2}");
    EXPECT_GT(store.MaxUpdatedAt("preset"), first);
    EXPECT_TRUE(store.Has("preset", "a"));
    EXPECT_FALSE(store.Has("composite", "a"));

    // Quotes and SQL in ids and types are plain data.
    ASSERT_TRUE(store.PutRaw("x'; DROP TABLE items; --", "o'hara", "1"));
    EXPECT_EQ(store.GetRaw("x'; DROP TABLE items; --", "o'hara"), "1");

    EXPECT_TRUE(store.Remove("preset", "a"));
    EXPECT_FALSE(store.Has("preset", "a"));
    EXPECT_TRUE(store.Remove("preset", "never-there"));
    EXPECT_EQ(store.RemoveAllOfType("preset"), 1);
    EXPECT_EQ(store.RemoveAllOfType("preset"), 0);
    EXPECT_EQ(store.Count("x'; DROP TABLE items; --"), 1);
}

TEST_F(JsonStoreTest, ListsInByteOrder) {
    for (const char* id : {"a9", "a", "B", "a10"})
        ASSERT_TRUE(store.PutRaw("preset", id, std::string("\"") + id + "\""));
    ASSERT_TRUE(store.PutRaw("other", "0", "0"));
    EXPECT_EQ(store.ListIds("preset"), (std::vector<std::string>{"B", "a", "a10", "a9"}));
    const auto items = store.List("preset");
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].type, "preset");
    EXPECT_EQ(items[0].id, "B");
    EXPECT_EQ(items[0].json, "\"B\"");
    EXPECT_GT(items[0].updatedAt, 0);
    EXPECT_EQ(items[3].id, "a9");
    EXPECT_EQ(store.MaxUpdatedAt(""), std::max(store.MaxUpdatedAt("preset"), store.MaxUpdatedAt("other")));
}

TEST_F(JsonStoreTest, JsonValuesRoundTripCompactly) {
    const nlohmann::json value = {{"name", "Caf\xc3\xa9"}, {"gain", 0.5}, {"tags", {1, 2}}};
    ASSERT_TRUE(store.Put("preset", "p", value));
    EXPECT_EQ(store.GetRaw("preset", "p"), "{\"gain\":0.5,\"name\":\"Caf\xc3\xa9\",\"tags\":[1,2]}");
    EXPECT_EQ(store.Get("preset", "p"), value);
    EXPECT_EQ(store.Get("preset", "missing"), std::nullopt);
}

TEST_F(JsonStoreTest, UnserializableValueIsLoggedAndNotWritten) {
    ASSERT_TRUE(store.PutRaw("preset", "p", "\"old\""));
    EXPECT_FALSE(store.Put("preset", "p", nlohmann::json("bad \xff utf-8")));
    EXPECT_EQ(store.GetRaw("preset", "p"), "\"old\"");
    EXPECT_NE(ReadText(logPath).find("[JsonStore] Could not serialize preset:p \xE2\x80\x94 "), std::string::npos);
}

TEST_F(JsonStoreTest, UnparseableTextIsLoggedByGetAndParse) {
    // A text nested deeper than any document may be counts as unparseable:
    // writing it out again would recurse once per level.
    const std::string deep = std::string(40000, '[') + std::string(40000, ']');
    const std::pair<const char*, std::string> stored[] = {
        {"broken", "{\"a\":"}, {"comment", "/* c */ {}"}, {"deep", deep}, {"trailing", "{} {}"}};
    for (const auto& [id, text] : stored) ASSERT_TRUE(store.PutRaw("preset", id, text));
    for (const auto& [id, text] : stored) {
        EXPECT_FALSE(store.Get("preset", id).has_value()) << id;
        EXPECT_TRUE(store.GetRaw("preset", id).has_value());
    }
    const std::string log = ReadText(logPath);
    EXPECT_NE(log.find("[JsonStore] Unparseable document preset:broken \xE2\x80\x94 "), std::string::npos) << log;
    EXPECT_NE(log.find("[JsonStore] Unparseable document preset:comment \xE2\x80\x94 "), std::string::npos);
    EXPECT_NE(log.find("[JsonStore] Unparseable document preset:deep \xE2\x80\x94 [json.exception.parse_error.101] "
                       "parse error at byte 513: nested deeper than 512 levels\n"),
              std::string::npos);

    // The item's own form logs to the settings directory's log, which HOME points here.
    std::filesystem::remove(logPath);
    const auto items = store.List("preset");
    ASSERT_EQ(items.size(), 4u);
    EXPECT_FALSE(items[0].Parse().has_value());
    EXPECT_FALSE(items[2].Parse().has_value());
    const auto settingsLog = util::SessionLogPath(FileSystem().ResolveSettingsDirectory());
    EXPECT_NE(ReadText(settingsLog).find("[JsonStore] Unparseable document preset:broken \xE2\x80\x94 "),
              std::string::npos);
    EXPECT_NE(ReadText(settingsLog).find("[JsonStore] Unparseable document preset:deep \xE2\x80\x94 "),
              std::string::npos);
    EXPECT_EQ((StoreItem{"t", "i", "[1]", 0}.Parse()), nlohmann::json::array({1}));
}

TEST_F(JsonStoreTest, NestedTransactionsUndoOnlyTheirOwnChanges) {
    const bool committed = store.Transact([&] {
        EXPECT_TRUE(store.PutRaw("t", "outer", "1"));
        EXPECT_FALSE(store.Transact([&] {
            EXPECT_TRUE(store.PutRaw("t", "inner-undone", "1"));
            EXPECT_TRUE(store.Transact([&] { return store.PutRaw("t", "inner-inner", "1"); }));
            return false;
        }));
        EXPECT_TRUE(store.Transact([&] { return store.PutRaw("t", "inner-kept", "1"); }));
        // A throwing nested body counts as false and undoes only itself.
        EXPECT_FALSE(store.Transact([&]() -> bool {
            EXPECT_TRUE(store.PutRaw("t", "inner-threw", "1"));
            throw std::runtime_error("boom");
        }));
        return true;
    });
    EXPECT_TRUE(committed);
    EXPECT_EQ(store.ListIds("t"), (std::vector<std::string>{"inner-kept", "outer"}));
    EXPECT_NE(ReadText(logPath).find("[JsonStore] Nested transaction body threw: boom"), std::string::npos);

    // A nested body that committed is still undone by a failing outer body.
    EXPECT_FALSE(store.Transact([&] {
        EXPECT_TRUE(store.Transact([&] { return store.PutRaw("t", "late", "1"); }));
        return false;
    }));
    EXPECT_FALSE(store.Has("t", "late"));
}

TEST_F(JsonStoreTest, ThrowingBodyRollsBackAndNextTransactionStartsFresh) {
    EXPECT_FALSE(store.Transact([&]() -> bool {
        EXPECT_TRUE(store.PutRaw("t", "a", "1"));
        throw 42;
    }));
    EXPECT_FALSE(store.Has("t", "a"));
    EXPECT_NE(ReadText(logPath).find("[JsonStore] Transaction body threw an unknown exception"), std::string::npos);

    // Outermost again: this commits for real, visible to another connection.
    EXPECT_TRUE(store.Transact([&] { return store.PutRaw("t", "b", "1"); }));
    RawDb raw(dbPath);
    EXPECT_EQ(raw.Column("SELECT id FROM items WHERE type = 't'"), std::vector<std::string>{"b"});
}

TEST_F(JsonStoreTest, ReplaceAllIsAllOrNothing) {
    ASSERT_TRUE(store.PutRaw("blend", "old1", "1"));
    ASSERT_TRUE(store.PutRaw("blend", "old2", "2"));
    ASSERT_TRUE(store.PutRaw("other", "keep", "3"));

    EXPECT_FALSE(store.ReplaceAll("", {}));
    EXPECT_FALSE(store.ReplaceAll("blend", {{"", "new1", "n1", 0}, {"", "", "n2", 0}}));
    EXPECT_EQ(store.ListIds("blend"), (std::vector<std::string>{"old1", "old2"}));

    // The item's own type and time are ignored.
    ASSERT_TRUE(store.ReplaceAll("blend", {{"wrong-type", "new1", "n1", 7}}));
    const auto items = store.List("blend");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].json, "n1");
    EXPECT_GT(items[0].updatedAt, 7);
    EXPECT_FALSE(store.Has("wrong-type", "new1"));

    ASSERT_TRUE(store.ReplaceAll("blend", {}));
    EXPECT_EQ(store.Count("blend"), 0);
    EXPECT_EQ(store.Count("other"), 1);

    // Inside a body it is a savepoint: the outer body decides.
    EXPECT_FALSE(store.Transact([&] {
        EXPECT_TRUE(store.ReplaceAll("other", {{"", "x", "1", 0}}));
        return false;
    }));
    EXPECT_EQ(store.ListIds("other"), std::vector<std::string>{"keep"});
}

TEST_F(JsonStoreTest, MetaValues) {
    EXPECT_EQ(store.GetMeta("schema_version"), std::nullopt);
    ASSERT_TRUE(store.SetMeta("schema_version", "1"));
    ASSERT_TRUE(store.SetMeta("schema_version", "2"));
    EXPECT_EQ(store.GetMeta("schema_version"), "2");
}

// A read that fails part-way must not hand back the rows read so far.
TEST_F(JsonStoreTest, ListHittingCorruptionReturnsNothingAndLogs) {
    Fill(store, 300);
    store.Checkpoint();
    {
        RawDb raw(dbPath);
        const std::vector<int> leafPages = raw.ItemLeafPages();
        ASSERT_GE(leafPages.size(), 3u);
        CorruptPages(dbPath, {leafPages.back()});
        // Another connection's commit makes the store drop its page cache and read the file.
        ASSERT_TRUE(raw.Exec("INSERT INTO meta (key, value) VALUES ('touch', '1')"));
    }
    EXPECT_TRUE(store.List("preset").empty());
    EXPECT_TRUE(store.ListIds("preset").empty());
    EXPECT_NE(ReadText(logPath).find("[JsonStore] List: "), std::string::npos) << ReadText(logPath);
}

TEST(JsonStoreConcurrency, TransactionsFromThreadsAndInstancesNeverMix) {
    TempFolder folder;
    const auto dbPath = folder / "quillmoor.db";
    JsonStore shared;
    JsonStore otherInstance;
    ASSERT_TRUE(shared.Open(dbPath));
    ASSERT_TRUE(otherInstance.Open(dbPath));

    // Each body writes a pair; a rolled-back body must leave no half of it.
    auto worker = [](JsonStore& store, const std::string& prefix) {
        for (int i = 0; i < 30; ++i) {
            const std::string id = prefix + std::to_string(i);
            // Committed or not, no half of a pair may stay.
            [[maybe_unused]] const bool committed = store.Transact([&] {
                return store.PutRaw("pair", id + "-a", "1") && store.PutRaw("pair", id + "-b", "1") && i % 3 != 0;
            });
        }
    };
    std::thread t1(worker, std::ref(shared), "s1-");
    std::thread t2(worker, std::ref(shared), "s2-");
    std::thread t3(worker, std::ref(otherInstance), "o-");
    t1.join();
    t2.join();
    t3.join();

    EXPECT_EQ(shared.Count("pair"), 3 * 20 * 2);
    const auto ids = otherInstance.ListIds("pair");
    for (size_t i = 0; i + 1 < ids.size(); i += 2)
        EXPECT_EQ(ids[i].substr(0, ids[i].size() - 2), ids[i + 1].substr(0, ids[i + 1].size() - 2));
}

// Instances that open one new file at the same moment (plug-ins loading
// together in one host, the program and a plug-in started together) must all
// get the store: a refused open leaves an instance without its library.
TEST(JsonStoreConcurrency, SimultaneousOpensOfANewFileAllSucceed) {
    constexpr int kThreads = 8;
    constexpr int kProcesses = 8;
    constexpr int kRounds = 50;
    TempFolder folder;
    int failures = 0;
    std::string firstError;
    for (int round = 0; round < kRounds; ++round) {
        const auto dbPath = folder / ("round-" + std::to_string(round)) / "quillmoor.db";

        // The children are forked before any thread starts and wait on a pipe,
        // so every opener is released at the same instant.
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                raredazo::testing::WaitAtGate(gate);
                JsonStore store;
                std::string error;
                const bool opened = store.OpenChecked(dbPath, &error) == OpenResult::Opened &&
                                    store.PutRaw("opener", "process-" + std::to_string(p), "{}");
                if (!opened) std::fprintf(stderr, "process %d: %s\n", p, error.c_str());
                store.Close();
                ::_exit(opened ? 0 : 1);
            }
            children.push_back(pid);
        }
        ::close(gate[0]);

        std::atomic<bool> go{false};
        std::atomic<int> threadFailures{0};
        std::mutex errorMutex;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                JsonStore store;
                std::string error;
                if (store.OpenChecked(dbPath, &error) != OpenResult::Opened ||
                    !store.PutRaw("opener", "thread-" + std::to_string(t), "{}")) {
                    ++threadFailures;
                    std::lock_guard lock(errorMutex);
                    if (firstError.empty()) firstError = error;
                }
            });
        }
        ::close(gate[1]);  // releases the children
        go = true;
        for (auto& thread : threads) thread.join();
        int roundFailures = threadFailures;
        for (const pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++roundFailures;
        }
        failures += roundFailures;

        // Every opener that got the store could also write to it.
        JsonStore check;
        ASSERT_TRUE(check.Open(dbPath));
        EXPECT_EQ(check.Count("opener"), kThreads + kProcesses - roundFailures);
    }
    EXPECT_EQ(failures, 0) << "of " << kRounds * (kThreads + kProcesses) << " opens; first error: " << firstError;
}

// Another instance that finds a new store's file finds it whole: a store file
// of no bytes is then only ever a library that was lost. Nothing but the store
// is left beside it.
TEST(JsonStoreConcurrency, ANewStoreIsNeverSeenHalfMade) {
    constexpr int kStores = 40;
    TempFolder folder;
    std::atomic<bool> done{false};
    std::atomic<int> current{0};
    std::atomic<int> seenEmpty{0};
    std::thread watcher([&] {
        while (!done.load()) {
            const auto file = folder / (std::to_string(current.load()) + ".db");
            struct stat info {};
            if (::stat(file.c_str(), &info) == 0 && info.st_size == 0) ++seenEmpty;
        }
    });
    // Failures end the loop rather than the test, so the watcher is always joined.
    for (int i = 0; i < kStores; ++i) {
        current = i;
        JsonStore store;
        std::string error;
        const bool opened = store.OpenChecked(folder / (std::to_string(i) + ".db"), &error) == OpenResult::Opened;
        EXPECT_TRUE(opened) << error;
        if (!opened || !store.PutRaw("preset", "a", "{}")) {
            ADD_FAILURE() << "store " << i << " could not be opened and written";
            break;
        }
        store.Close();
    }
    done = true;
    watcher.join();
    EXPECT_EQ(seenEmpty.load(), 0);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left.size(), size_t(kStores)) << ::testing::PrintToString(left);
}

// A writer killed in the middle of its work leaves a write-ahead log that the
// next connection must recover; instances that open together meanwhile wait
// for that recovery instead of being refused.
TEST(JsonStoreConcurrency, SimultaneousOpensAfterAKilledWriterAllSucceed) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 10;
    TempFolder folder;
    int failures = 0;
    std::string firstError;
    for (int round = 0; round < kRounds; ++round) {
        const auto dbPath = folder / ("round-" + std::to_string(round)) / "quillmoor.db";
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            JsonStore store;
            if (!store.Open(dbPath)) ::_exit(1);
            for (int i = 0; i < 200; ++i)
                if (!store.PutRaw("kept", "row-" + std::to_string(i), std::string(300, 'k'))) ::_exit(1);
            // The body never returns: the process dies inside the transaction.
            [[maybe_unused]] const bool committed = store.Transact([&] {
                [[maybe_unused]] const bool written = store.PutRaw("lost", "half", "{}");
                ::raise(SIGKILL);
                return true;
            });
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status));

        std::atomic<bool> go{false};
        std::atomic<int> roundFailures{0};
        std::mutex errorMutex;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                JsonStore store;
                std::string error;
                if (store.OpenChecked(dbPath, &error) != OpenResult::Opened || store.Count("kept") != 200 ||
                    store.Has("lost", "half")) {
                    ++roundFailures;
                    std::lock_guard lock(errorMutex);
                    if (firstError.empty()) firstError = error;
                }
            });
        }
        go = true;
        for (auto& thread : threads) thread.join();
        failures += roundFailures;
    }
    EXPECT_EQ(failures, 0) << "of " << kRounds * kThreads << " opens; first error: " << firstError;
}

}  // namespace
}  // namespace raredazo::storage
