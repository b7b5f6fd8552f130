#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/foundation/FileIO.h"
#include "tests/settings/SettingsTestSupport.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;

class DocumentStore : public ControllerFixture {
protected:
    fs::path DbPath() const { return SettingsFolder() / "quillmoor.db"; }

    // The older settings file the one-time import reads.
    void WriteLegacySettings(const std::string& json) { WriteText(SettingsFolder() / "settings" / "app.json", json); }

    // 400 presets: pages enough that damage to one leaves the file readable.
    static bool FillWithPresets(storage::JsonStore& seed) {
        return seed.Transact([&] {
            for (int i = 0; i < 400; ++i)
                if (!seed.PutRaw("preset", "p" + std::to_string(1000 + i), std::string(120, 'x'))) return false;
            return true;
        });
    }

    // A store of presets whose index is damaged, so its quick check fails;
    // returns its bytes.
    std::string MakeDamagedStore() {
        {
            storage::JsonStore seed;
            EXPECT_TRUE(seed.Open(DbPath()));
            EXPECT_TRUE(FillWithPresets(seed));
        }
        CorruptPage(DbPath(), StorePages(DbPath(), "idx_items_type_updated").back());
        return ReadText(DbPath());
    }

    // The moved-aside store files (not their companions) that hold these bytes.
    std::vector<fs::path> AsideFilesHolding(const std::string& bytes) const {
        std::vector<fs::path> found;
        for (const fs::path& name : DamagedFiles())
            if (!name.string().ends_with("-wal") && !name.string().ends_with("-shm") &&
                ReadText(SettingsFolder() / name) == bytes)
                found.push_back(SettingsFolder() / name);
        return found;
    }

    std::vector<fs::path> DamagedFiles() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(SettingsFolder()))
            if (entry.path().filename().string().rfind("quillmoor.db.damaged-", 0) == 0)
                found.push_back(entry.path().filename());
        std::sort(found.begin(), found.end());
        return found;
    }
};

// A store whose index page is damaged is moved aside with its write-ahead
// log and shared-memory file (so what was committed stays recoverable), a new
// store takes its place and the legacy tree is imported into it again.
TEST_F(DocumentStore, DamagedStoreMovesAsideWithItsCompanionsAndTheImportRunsAgain) {
    WriteLegacySettings(R"({"theme":"light"})");
    {
        storage::JsonStore seed;
        ASSERT_TRUE(seed.Open(DbPath()));
        ASSERT_TRUE(FillWithPresets(seed));
        ASSERT_TRUE(seed.SetMeta("schema_version", "1"));  // the import has run once
    }
    const std::vector<int> indexPages = StorePages(DbPath(), "idx_items_type_updated");
    ASSERT_FALSE(indexPages.empty());
    CorruptPage(DbPath(), indexPages.back());
    WriteText(fs::path(DbPath().string() + "-wal"), "wal bytes");
    WriteText(fs::path(DbPath().string() + "-shm"), "shm bytes");

    PluginController& c = MakeController();
    ASSERT_TRUE(c.Store().IsOpen());
    EXPECT_EQ(c.appSettings.value("theme", ""), "light");  // imported again into the new store
    EXPECT_FALSE(c.Store().Has("preset", "p1000"));

    const std::vector<fs::path> aside = DamagedFiles();
    ASSERT_EQ(aside.size(), 3u);
    const std::string base = aside[0].string();
    EXPECT_TRUE(base.find_first_not_of("0123456789", std::string("quillmoor.db.damaged-").size()) == std::string::npos)
        << base;
    EXPECT_EQ(aside[1].string(), base + "-shm");
    EXPECT_EQ(aside[2].string(), base + "-wal");
    EXPECT_EQ(ReadText(SettingsFolder() / (base + "-wal")), "wal bytes");

    const std::string log = SessionLog();
    const std::string dbText = util::PathToUtf8(DbPath());
    const auto damaged =
        log.find("The document store at " + dbText + " was damaged (database failed its integrity check: ");
    ASSERT_NE(damaged, std::string::npos) << log;
    EXPECT_NE(log.find("It has been moved to " + util::PathToUtf8(SettingsFolder() / base) +
                       " and the library will be rebuilt from the legacy files."),
              std::string::npos);
    const auto imported = log.find("Imported the legacy JSON tree into " + dbText + ": ");
    ASSERT_NE(imported, std::string::npos) << log;
    EXPECT_LT(damaged, imported);
    EXPECT_EQ(log.find("Could not open the document store"), std::string::npos);
}

// A damaged store that cannot be moved (its folder refuses renames) stays
// untouched, and the library stays closed for the controller's life.
TEST_F(DocumentStore, DamagedStoreThatCannotBeMovedStaysAndTheStoreStaysClosed) {
    {
        storage::JsonStore seed;
        ASSERT_TRUE(seed.Open(DbPath()));
        ASSERT_TRUE(FillWithPresets(seed));
    }
    {
        // Reading it back needs no companion file in the refusing folder.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(DbPath().c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, "PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    CorruptPage(DbPath(), StorePages(DbPath(), "items").back());
    const std::string damagedBytes = ReadText(DbPath());
    fs::create_directories(SettingsFolder() / "logs");
    const std::string folder = SettingsFolder().string();
    if (std::system(("chattr +i '" + folder + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this file system cannot make a folder refuse renames";
    struct Release {
        std::string folder;
        ~Release() { [[maybe_unused]] const int rc = std::system(("chattr -i '" + folder + "'").c_str()); }
    } release{folder};

    PluginController& c = MakeController(false);
    EXPECT_FALSE(c.Store().IsOpen());
    EXPECT_FALSE(c.Store().IsOpen());
    EXPECT_EQ(ReadText(DbPath()), damagedBytes);
    const std::string log = SessionLog();
    EXPECT_EQ(CountOf(log, "The document store at " + util::PathToUtf8(DbPath()) +
                               " is damaged and could not be moved aside: "),
              1u)
        << log;
    EXPECT_EQ(log.find("Could not open the document store"), std::string::npos);
}

// A file SQLite cannot read as a database (a garbled header, a file of another
// kind) is kept as it is under the moved-aside name, a new store takes its
// place so that what the user saves from now on is kept, and the page is told
// once.
TEST_F(DocumentStore, FileThatIsNoStoreMovesAsideAndANewStoreKeepsWhatIsSaved) {
    struct Case {
        const char* name;
        bool garbleARealStore;
    };
    for (const Case c : {Case{"garbled header", true}, Case{"text file", false}}) {
        SCOPED_TRACE(c.name);
        controller.reset();
        fs::remove_all(SettingsFolder());
        if (c.garbleARealStore) {
            {
                storage::JsonStore seed;
                ASSERT_TRUE(seed.Open(DbPath()));
                ASSERT_TRUE(seed.Put("preset", "p1", nlohmann::json{{"name", "old"}}));
            }
            const int fd = ::open(DbPath().c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, "0123456789abcdef", 16, 0), 16);
            ::close(fd);
        } else {
            WriteText(DbPath(), std::string(8192, 'q'));
        }
        const std::string unreadable = ReadText(DbPath());
        host.ClearSent();

        PluginController& controllerNow = MakeController();
        ASSERT_TRUE(controllerNow.Store().IsOpen());
        EXPECT_TRUE(controllerNow.Store().Put("setting", "theme", "dark"));
        {
            storage::JsonStore reread;  // written to the file, not only held
            controllerNow.Store().Checkpoint();
            ASSERT_TRUE(reread.Open(DbPath()));
            EXPECT_EQ(reread.Get("setting", "theme"), nlohmann::json("dark"));
        }

        const std::vector<fs::path> aside = DamagedFiles();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(ReadText(SettingsFolder() / aside[0]), unreadable);
        const std::string log = SessionLog();
        EXPECT_NE(log.find("The document store at " + util::PathToUtf8(DbPath()) +
                           " was damaged (file is not a database). It has been moved to " +
                           util::PathToUtf8(SettingsFolder() / aside[0])),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("Could not open the document store"), std::string::npos);

        // Told once: when the page first loads, not again when it reloads.
        LoadPage();
        LoadPage();
        std::vector<nlohmann::json> notices;
        for (const nlohmann::json& message : host.SentJson())
            if (message.value("type", "") == "error") notices.push_back(message);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0]["message"], "The library was damaged");
        EXPECT_NE(notices[0]["detail"].get<std::string>().find(util::PathToUtf8(SettingsFolder() / aside[0])),
                  std::string::npos);
    }
}

// The path a recovery notice says the unreadable library was kept as.
std::string KeptAs(const std::string& notice) {
    const std::string from = "It has been kept as ";
    const auto begin = notice.find(from);
    const auto end = notice.find(" and a new library", begin);
    if (begin == std::string::npos || end == std::string::npos) return {};
    return notice.substr(begin + from.size(), end - begin - from.size());
}

// What another instance that judged the same damaged store does between this
// instance's check that the file is still the one it judged and its move.
enum class Meanwhile {
    MovesItToTheSameNameAndStartsANewStore,
    MovesItElsewhereAndStartsANewStore,
    MovesItToTheSameName,
};
Meanwhile meanwhile = Meanwhile::MovesItToTheSameName;

void AnotherInstanceRecoversMeanwhile(const fs::path& store, const fs::path& aside) {
    const fs::path elsewhere = store.parent_path() / (store.filename().string() + ".damaged-1");
    fs::rename(store, meanwhile == Meanwhile::MovesItElsewhereAndStartsANewStore ? elsewhere : aside);
    if (meanwhile == Meanwhile::MovesItToTheSameName) return;
    storage::JsonStore theirs;
    theirs.Open(store);
    EXPECT_TRUE(theirs.Put("preset", "theirs", nlohmann::json{{"name", "saved in the other instance"}}));
}

// Whatever another instance does meanwhile, the file this one judged is kept,
// the other instance's new store stays where it is, and the page is told where
// the damaged library really is.
TEST_F(DocumentStore, DamagedStoreMovedByAnotherInstanceMeanwhileIsKeptAndThePageToldTheTruth) {
    struct Case {
        const char* name;
        Meanwhile meanwhile;
        bool newStore;
    };
    for (const Case test : {Case{"same name, new store", Meanwhile::MovesItToTheSameNameAndStartsANewStore, true},
                            Case{"elsewhere, new store", Meanwhile::MovesItElsewhereAndStartsANewStore, true},
                            Case{"same name, nothing in its place", Meanwhile::MovesItToTheSameName, false}}) {
        SCOPED_TRACE(test.name);
        controller.reset();
        fs::remove_all(SettingsFolder());
        const std::string original = MakeDamagedStore();
        host.ClearSent();

        meanwhile = test.meanwhile;
        PluginController::SetStoreMoveAsideHookForTesting(AnotherInstanceRecoversMeanwhile);
        PluginController& c = MakeController();
        PluginController::SetStoreMoveAsideHookForTesting(nullptr);
        LoadPage();

        const std::vector<fs::path> kept = AsideFilesHolding(original);
        EXPECT_EQ(kept.size(), 1u) << ::testing::PrintToString(DamagedFiles());
        std::vector<std::string> notices;
        for (const nlohmann::json& message : host.SentJson())
            if (message.value("type", "") == "error" && message.value("message", "") == "The library was damaged")
                notices.push_back(message.value("detail", ""));
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_TRUE(ReadText(KeptAs(notices[0])) == original) << notices[0];
        ASSERT_TRUE(c.Store().IsOpen());
        EXPECT_EQ(c.Store().Has("preset", "theirs"), test.newStore);
    }
}

// Instances started together (a host restoring a session of several plug-ins,
// the program beside them) all find the store damaged and recover it at once.
// Between them, the damaged file is kept, no instance tells its page a name
// that does not hold it, every instance gets a store, and no store file is
// readable by others.
TEST_F(DocumentStore, InstancesRecoveringOneDamagedStoreTogetherKeepItAndTellTheTruth) {
    constexpr int kRounds = 60;
    constexpr int kInstances = 6;
    raredazo::testing::ScopedUmask umask(022);
    const std::string original = MakeDamagedStore();
    int lost = 0;
    int lied = 0;
    int readableByOthers = 0;
    int leftClosed = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& entry : fs::directory_iterator(SettingsFolder()))
            if (entry.path().filename().string().starts_with("quillmoor.db")) fs::remove(entry.path());
        WriteText(DbPath(), original);
        fs::permissions(DbPath(), fs::perms::owner_read | fs::perms::owner_write);

        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<std::pair<pid_t, int>> instances;
        for (int i = 0; i < kInstances; ++i) {
            int report[2];
            ASSERT_EQ(::pipe(report), 0);
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(report[0]);
                raredazo::testing::WaitAtGate(gate);
                // Spread over the time one instance takes to judge the file.
                ::usleep(static_cast<useconds_t>((round * 7919 + i * 104729) % 1500));
                FakePluginHost instanceHost;
                instanceHost.userDataPath = host.userDataPath;
                PluginController instance(instanceHost);
                const std::string told =
                    (instance.Store().IsOpen() ? "open\n" : "closed\n") + instance.storeRecoveryNotice;
                [[maybe_unused]] const ssize_t written = ::write(report[1], told.data(), told.size());
                ::_exit(0);
            }
            ::close(report[1]);
            instances.emplace_back(pid, report[0]);
        }
        ::close(gate[0]);
        ::close(gate[1]);  // releases them all

        bool roundLied = false;
        int roundClosed = 0;
        for (const auto& [pid, report] : instances) {
            std::string told;
            char buffer[4096];
            for (ssize_t n; (n = ::read(report, buffer, sizeof buffer)) != 0;)
                if (n > 0)
                    told.append(buffer, static_cast<size_t>(n));
                else if (errno != EINTR)
                    break;
            ::close(report);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            if (!told.starts_with("open\n")) ++roundClosed;
            const std::string keptAs = KeptAs(told);
            if (!keptAs.empty() && ReadText(keptAs) != original) roundLied = true;
        }
        bool roundReadable = false;
        for (const auto& entry : fs::directory_iterator(SettingsFolder()))
            if (entry.path().filename().string().starts_with("quillmoor.db") &&
                (raredazo::testing::PermissionsOf(entry.path()) & 077) != 0)
                roundReadable = true;
        lost += AsideFilesHolding(original).empty() ? 1 : 0;
        lied += roundLied ? 1 : 0;
        readableByOthers += roundReadable ? 1 : 0;
        leftClosed += roundClosed;
    }
    std::printf(
        "[ figures  ] of %d rounds: %d lost the damaged store, %d had an instance name the wrong file, "
        "%d left a store file readable by others; %d instances were left without a store\n",
        kRounds, lost, lied, readableByOthers, leftClosed);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(lied, 0);
    EXPECT_EQ(readableByOthers, 0);
    EXPECT_EQ(leftClosed, 0);
}

// Callers on several threads wait for one opening and one import.
class DocumentStoreConcurrency : public DocumentStore {};

TEST_F(DocumentStoreConcurrency, FirstCallsOnSeveralThreadsOpenAndImportOnce) {
    WriteLegacySettings(R"({"theme":"light","metronome.bpm":90})");
    PluginController& c = MakeController(false);
    std::vector<storage::JsonStore*> seen(4, nullptr);
    std::vector<int> open(4, 0);  // not vector<bool>: its bits share words
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            seen[i] = &c.Store();
            open[i] = seen[i]->IsOpen() ? 1 : 0;
            seen[i]->Has("setting", "theme");
        });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(seen[i], &c.store);
        EXPECT_TRUE(open[i]);
    }
    EXPECT_EQ(CountOf(SessionLog(), "Imported the legacy JSON tree into "), 1u);
    EXPECT_TRUE(c.Store().Has("setting", "theme"));
}

// Account keys live in the store: it and its companions are the owner's alone.
TEST_F(DocumentStore, NewStoreAndItsCompanionsAreOwnerOnly) {
    PluginController& c = MakeController();
    ASSERT_TRUE(c.Store().Put("setting", "x", 1));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat info {};
        ASSERT_EQ(::stat((DbPath().string() + suffix).c_str(), &info), 0) << suffix;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << suffix;
    }
}

TEST_F(DocumentStore, WriteFileWritesAtomicallyAndLogsAFailure) {
    PluginController& c = MakeController();
    const fs::path target = SettingsFolder() / "resources" / "a.bin";
    EXPECT_TRUE(c.WriteFile(target, {1, 2, 3}));
    EXPECT_EQ(util::ReadFileBytes(target), (std::vector<std::uint8_t>{1, 2, 3}));

    const fs::path missing = SettingsFolder() / "no-such-folder" / "b.bin";
    EXPECT_FALSE(c.WriteFile(missing, {1}));
    EXPECT_NE(SessionLog().find("Failed to write " + util::PathToUtf8(missing) + ": "), std::string::npos);
}

}  // namespace
}  // namespace raredazo::test
