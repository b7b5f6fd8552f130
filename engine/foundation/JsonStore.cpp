#include "engine/foundation/JsonStore.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/SessionLog.h"

namespace raredazo::storage {

namespace {

constexpr int kDefaultBusyTimeoutMs = 5000;
// How long an open waits for another instance to lay down the first page of a
// file it has just created, before an empty file is taken for a lost library.
constexpr auto kNewFileGrace = std::chrono::milliseconds(1000);
constexpr const char* kEmDash = " \xE2\x80\x94 ";

std::atomic<void (*)(const std::filesystem::path&)> beforeOpenHook{nullptr};

int64_t NowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A prepared statement finalised on every path out of scope. Parameters are
// always bound, never spliced into the SQL text.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
    }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool Ok() const { return stmt_ != nullptr; }
    bool BindText(int index, std::string_view text) {
        // A non-null pointer even for empty text, so it binds as '' rather than NULL.
        static const char kEmpty[] = "";
        const char* data = text.data() != nullptr ? text.data() : kEmpty;
        return sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
    }
    bool BindInt64(int index, int64_t value) { return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK; }
    int Step() { return sqlite3_step(stmt_); }
    std::string ColumnText(int i) const {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        if (text == nullptr) return {};
        return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
    }
    int64_t ColumnInt64(int i) const { return sqlite3_column_int64(stmt_, i); }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

std::string ErrorMessage(sqlite3* db) {
    if (db == nullptr) return "no database";
    const char* message = sqlite3_errmsg(db);
    return message != nullptr ? message : "";
}

bool IsBusy(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::optional<uintmax_t> RegularFileSize(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<uintmax_t>(info.st_size);
}

// A database file that exists but holds no byte, with no write-ahead log that
// could hold its content. Another instance that has just created the file
// writes its first page within moments, so such a file is watched for a short
// while before it is judged. One that stays empty held a library that was lost
// (truncated by a crash or a copy gone wrong), or never held anything; either
// way it is not silently taken as a new, empty library.
bool StaysEmpty(const std::filesystem::path& file) {
    std::filesystem::path wal = file;
    wal += "-wal";
    const auto deadline = std::chrono::steady_clock::now() + kNewFileGrace;
    for (;;) {
        const auto size = RegularFileSize(file);
        if (!size || *size > 0) return false;
        const auto walSize = RegularFileSize(wal);
        if (walSize && *walSize > 0) return false;
        if (std::chrono::steady_clock::now() >= deadline) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The name a new store is made under before it is put in place:
// "<store>.new-<process>-<n>", n counting the drafts of the process.
std::filesystem::path DraftPath(const std::filesystem::path& dbPath, pid_t process, unsigned n) {
    std::filesystem::path draft = dbPath;
    draft += ".new-" + std::to_string(process) + "-" + std::to_string(n);
    return draft;
}

// Digits as std::to_string writes them: no sign, no leading zero.
bool IsCanonicalNumber(std::string_view text) {
    return !text.empty() && text.size() <= 10 && (text == "0" || text.front() != '0') &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process that made the draft (or the draft's journal, log or shared
// memory file) of the store that `name` belongs to; 0 for every other name.
pid_t DraftMaker(const std::string& storeName, std::string_view name) {
    const std::string prefix = storeName + ".new-";
    if (!name.starts_with(prefix)) return 0;
    name.remove_prefix(prefix.size());
    for (const std::string_view suffix : {"-journal", "-wal", "-shm"})
        if (name.ends_with(suffix)) {
            name.remove_suffix(suffix.size());
            break;
        }
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || !IsCanonicalNumber(name.substr(0, dash)) ||
        !IsCanonicalNumber(name.substr(dash + 1)))
        return 0;
    const long long process = std::stoll(std::string(name.substr(0, dash)));
    return process > 0 && process <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(process) : 0;
}

// Documents come back as they went in, but the file is anyone's to edit: a
// text nested deeper than any document may be is refused like a garbled one.
std::optional<nlohmann::json> ParseStoredText(const std::string& text, std::string* error) {
    nlohmann::json value = json_read::ParseDocumentOrDiscarded(text, error);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// Runs a transaction body. A throw counts as a failed body; what it threw is
// handed back for the log line.
bool RunBody(const std::function<bool()>& body, std::string* thrown) {
    try {
        return body();
    } catch (const std::exception& e) {
        *thrown = std::string("threw: ") + e.what();
    } catch (...) {
        *thrown = "threw an unknown exception";
    }
    return false;
}

// Account keys live in the store: a store file (or a companion) that an earlier
// version left readable by others loses the group's and others' bits when it is
// opened. Only files of our own are touched, and the owner's bits stay as they are.
void TightenToOwnerOnly(const std::filesystem::path& dbPath) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::path file = dbPath;
        file += suffix;
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
        if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) ::chmod(file.c_str(), info.st_mode & S_IRWXU);
    }
}

}  // namespace

std::optional<nlohmann::json> StoreItem::Parse() const {
    std::string error;
    auto value = ParseStoredText(json, &error);
    if (!value) util::AppendSessionLog("[JsonStore] Unparseable document " + type + ":" + id + kEmDash + error);
    return value;
}

JsonStore::JsonStore() = default;

void JsonStore::SetBeforeOpenHookForTesting(void (*hook)(const std::filesystem::path& dbPath)) {
    beforeOpenHook.store(hook);
}

JsonStore::~JsonStore() {
    Close();
}

void JsonStore::Log(const std::filesystem::path& databasePath, const std::string& text) {
    util::AppendSessionLog(databasePath.parent_path(), "[JsonStore] " + text);
}

void JsonStore::LogFailure(const std::filesystem::path& databasePath, const char* what, sqlite3* handle) {
    Log(databasePath, std::string(what) + ": " + ErrorMessage(handle));
}

bool JsonStore::ExecLocked(const char* sql, std::string* error, int* code) const {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (code != nullptr) *code = rc;
    if (rc == SQLITE_OK) return true;
    if (error != nullptr) *error = message != nullptr ? message : "SQL execution failed";
    sqlite3_free(message);
    return false;
}

bool JsonStore::ExecRetryingLocked(const char* sql, std::string* error, int* code) const {
    // SQLite answers "busy" without calling the busy handler where waiting could
    // deadlock: switching the journal mode while another connection reads, or
    // upgrading a read to a write after another connection has written (two
    // instances creating the schema of a new file together). Both clear once the
    // other connection is done, so the statement is tried again for as long as
    // the busy time-out would have waited.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDefaultBusyTimeoutMs);
    auto backoff = std::chrono::milliseconds(1);
    for (;;) {
        int rc = SQLITE_OK;
        const bool done = ExecLocked(sql, error, &rc);
        if (code != nullptr) *code = rc;
        if (done) return true;
        if (!IsBusy(rc) || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(20));
    }
}

bool JsonStore::ApplyPragmasLocked(std::string* error) {
    // The busy time-out is set before anything touches the file (see OpenChecked);
    // it also covers the switch to write-ahead logging, which two instances opening
    // a new file at the same moment would otherwise have refused as "locked".
    for (const char* pragma : {"PRAGMA journal_mode=WAL;", "PRAGMA synchronous=NORMAL;", "PRAGMA foreign_keys=ON;"}) {
        if (!ExecRetryingLocked(pragma, error)) return false;
    }
    return true;
}

bool JsonStore::CreateSchemaLocked(std::string* error) {
    return ExecRetryingLocked(
        "CREATE TABLE IF NOT EXISTS items ("
        " type TEXT NOT NULL,"
        " id TEXT NOT NULL,"
        " json TEXT NOT NULL,"
        " updated_at INTEGER NOT NULL,"
        " PRIMARY KEY (type, id)"
        ") WITHOUT ROWID;"
        "CREATE INDEX IF NOT EXISTS idx_items_type_updated ON items(type, updated_at);"
        "CREATE TABLE IF NOT EXISTS meta ("
        " key TEXT PRIMARY KEY,"
        " value TEXT NOT NULL"
        ");",
        error);
}

std::vector<std::string> JsonStore::RunCheckLocked(const char* sql) const {
    Stmt stmt(db, sql);
    if (!stmt.Ok()) return {std::string("could not run ") + sql + " (" + ErrorMessage(db) + ")"};
    std::vector<std::string> problems;
    for (;;) {
        const int rc = stmt.Step();
        if (rc == SQLITE_ROW) {
            std::string text = stmt.ColumnText(0);
            if (text != "ok") problems.push_back(std::move(text));
            continue;
        }
        // A check that stops on corruption has not shown the file to be healthy,
        // even when it reported nothing before stopping. Other step errors (busy,
        // I/O) say nothing about the file's health and end the collection.
        const int primary = rc & 0xff;
        if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) problems.push_back(ErrorMessage(db));
        break;
    }
    return problems;
}

std::vector<std::string> JsonStore::QuickCheckLocked() const {
    return RunCheckLocked("PRAGMA quick_check;");
}

void JsonStore::RemoveDeadDrafts(const std::filesystem::path& dbPath) {
    // A process killed while it made a new store leaves its draft behind. Only
    // the drafts of processes that are gone are removed: a live one (another
    // instance, or another store of this process) may be finishing its own.
    const std::filesystem::path folder = dbPath.has_parent_path() ? dbPath.parent_path() : ".";
    const std::string storeName = dbPath.filename().string();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const pid_t maker = DraftMaker(storeName, it->path().filename().string());
        std::error_code typeError;
        if (maker == 0 || it->symlink_status(typeError).type() != std::filesystem::file_type::regular) continue;
        if (::kill(maker, 0) == 0 || errno != ESRCH) continue;
        if (::unlink(it->path().c_str()) == 0)
            Log(dbPath, "Removed " + util::PathToUtf8(it->path()) + ", left by process " + std::to_string(maker) +
                            " that is gone");
    }
}

void JsonStore::CreateStoreFileLocked(const std::filesystem::path& dbPath) {
    // The new store is made whole (its journal mode and schema) under a name of
    // its own and only then put in place, and never over a file that is already
    // there: an instance that opens the same file meanwhile either finds no file
    // or a complete store, never the empty file that a lost library leaves.
    // Instances that create it together each make their own; one lands.
    static std::atomic<unsigned> drafts{0};
    constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
    // Owner-only from its first moment, whatever the umask: account keys live
    // in the store, and SQLite gives its companions the file's mode. A name
    // that is taken (left by an earlier process of the same number) is passed by.
    std::filesystem::path draft;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        draft = DraftPath(dbPath, ::getpid(), drafts++);
        fd = ::open(draft.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, kOwnerOnly);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd >= 0) {
        const bool owned = ::fchmod(fd, kOwnerOnly) == 0;
        ::close(fd);
        bool made = owned && sqlite3_open_v2(util::PathToUtf8(draft).c_str(), &db,
                                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) == SQLITE_OK;
        std::string ignored;
        made = made && ApplyPragmasLocked(&ignored) && CreateSchemaLocked(&ignored);
        // Closing the only connection folds the log into the file and removes it.
        made = sqlite3_close_v2(db) == SQLITE_OK && made;
        db = nullptr;
        if (made) util::MoveWithoutReplacing(draft, dbPath);  // taken: another instance's new store landed first
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            std::filesystem::path file = draft;
            file += suffix;
            ::unlink(file.c_str());
        }
    }
    // Where no draft could be made or put in place (a file system that allows
    // neither way of moving without replacing), the file is made here, empty
    // and owner-only, and SQLite lays the store down in it. Where a store is
    // there by now, O_EXCL leaves it alone.
    fd = ::open(dbPath.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, kOwnerOnly);
    if (fd >= 0) {
        ::fchmod(fd, kOwnerOnly);
        ::close(fd);
    }
}

OpenResult JsonStore::OpenChecked(const std::filesystem::path& dbPath, std::string* error) {
    std::lock_guard lock(mutex);
    const auto fail = [error](std::string text) {
        if (error != nullptr) *error = std::move(text);
        return OpenResult::Failed;
    };
    if (db != nullptr) return fail("Store is already open");

    if (const int rc = sqlite3_initialize(); rc != SQLITE_OK)
        return fail("sqlite3_initialize failed (" + std::to_string(rc) + ")");

    if (dbPath.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(dbPath.parent_path(), ec);
    }

    const std::string utf8 = util::PathToUtf8(dbPath);
    const auto damaged = [&](const std::vector<std::string>& problems) {
        if (error != nullptr) *error = "database failed its integrity check: " + problems.front();
        Log(dbPath, utf8 + " is damaged and will not be opened:");
        for (const auto& problem : problems) Log(dbPath, "  " + problem);
        return OpenResult::Damaged;
    };

    RemoveDeadDrafts(dbPath);

    if (StaysEmpty(dbPath)) return damaged({"the file is empty (0 bytes) and holds no library"});

    // SQLite is never asked to create the file: it would make it with its own
    // mode, readable by others, when the file found here vanishes (another
    // instance moves it aside) before SQLite opens it. A vanished file is made
    // anew, owner-only, and the open tried again.
    const auto missing = [&dbPath] { return ::access(dbPath.c_str(), F_OK) != 0 && errno == ENOENT; };
    constexpr int kOpenAttempts = 3;
    sqlite3* handle = nullptr;
    for (int attempt = 1;; ++attempt) {
        if (missing()) CreateStoreFileLocked(dbPath);
        if (const auto hook = beforeOpenHook.load()) hook(dbPath);
        handle = nullptr;
        const int rc = sqlite3_open_v2(utf8.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
        if (rc == SQLITE_OK) break;
        std::string message = handle != nullptr ? ErrorMessage(handle) : "sqlite3_open_v2 failed";
        sqlite3_close_v2(handle);
        if ((rc & 0xff) != SQLITE_CANTOPEN || !missing() || attempt == kOpenAttempts) return fail(std::move(message));
    }
    db = handle;
    // Before the first statement: every step below may meet another instance
    // that is opening or writing the same file.
    sqlite3_busy_timeout(db, kDefaultBusyTimeoutMs);

    const auto closeHandle = [this] {
        sqlite3_close_v2(db);
        db = nullptr;
    };

    // The file is judged before anything is written to it: switching the journal
    // mode rewrites the header, and closing the last connection folds a waiting
    // write-ahead log into the main file. A file that cannot be read at all (a
    // folder, no permission) is a failure, not damage; one that SQLite reads but
    // finds no database in (its header garbled) is unreadable, and stays as it is.
    int readCode = SQLITE_OK;
    std::string stepError;
    if (!ExecRetryingLocked("SELECT 1 FROM sqlite_master LIMIT 1;", &stepError, &readCode) &&
        (readCode & 0xff) != SQLITE_CORRUPT) {
        if ((readCode & 0xff) == SQLITE_NOTADB) {
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            closeHandle();
            Log(dbPath, utf8 + " is not a database and will not be opened: " + stepError);
            if (error != nullptr) *error = std::move(stepError);
            return OpenResult::Unreadable;
        }
        closeHandle();
        return fail(std::move(stepError));
    }

    const std::vector<std::string> problems = QuickCheckLocked();
    if (!problems.empty()) {
        // Nothing of the damaged file is touched, its write-ahead log included.
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        closeHandle();
        return damaged(problems);
    }

    if (!ApplyPragmasLocked(&stepError)) {
        closeHandle();
        return fail(std::move(stepError));
    }

    if (!CreateSchemaLocked(&stepError)) {
        closeHandle();
        return fail(std::move(stepError));
    }

    TightenToOwnerOnly(dbPath);
    path = dbPath;
    transactionDepth = 0;
    return OpenResult::Opened;
}

bool JsonStore::Open(const std::filesystem::path& dbPath, std::string* error) {
    return OpenChecked(dbPath, error) == OpenResult::Opened;
}

bool JsonStore::IsOpen() const {
    std::lock_guard lock(mutex);
    return db != nullptr;
}

std::filesystem::path JsonStore::DatabasePath() const {
    std::lock_guard lock(mutex);
    return path;
}

void JsonStore::Close() {
    std::lock_guard lock(mutex);
    CloseLocked();
}

void JsonStore::CloseLocked() {
    if (db == nullptr) return;
    Checkpoint();
    if (sqlite3_close_v2(db) != SQLITE_OK) LogFailure(path, "Close", db);
    db = nullptr;
    path.clear();
    transactionDepth = 0;
}

void JsonStore::SetBusyTimeoutMs(int milliseconds) {
    std::lock_guard lock(mutex);
    if (db != nullptr) sqlite3_busy_timeout(db, milliseconds);
}

void JsonStore::Checkpoint() {
    std::lock_guard lock(mutex);
    if (db == nullptr) return;
    ExecLocked("PRAGMA wal_checkpoint(TRUNCATE);", nullptr);
    ExecLocked("PRAGMA optimize;", nullptr);
}

bool JsonStore::Has(std::string_view type, std::string_view id) const {
    std::lock_guard lock(mutex);
    if (db == nullptr) return false;
    Stmt stmt(db, "SELECT 1 FROM items WHERE type = ?1 AND id = ?2;");
    if (!stmt.Ok() || !stmt.BindText(1, type) || !stmt.BindText(2, id)) return false;
    return stmt.Step() == SQLITE_ROW;
}

int64_t JsonStore::Count(std::string_view type) const {
    std::lock_guard lock(mutex);
    if (db == nullptr) return 0;
    Stmt stmt(db, "SELECT COUNT(*) FROM items WHERE type = ?1;");
    if (!stmt.Ok() || !stmt.BindText(1, type) || stmt.Step() != SQLITE_ROW) return 0;
    return stmt.ColumnInt64(0);
}

int64_t JsonStore::MaxUpdatedAt(std::string_view type) const {
    std::lock_guard lock(mutex);
    if (db == nullptr) return 0;
    const bool all = type.empty();
    Stmt stmt(db, all ? "SELECT MAX(updated_at) FROM items;" : "SELECT MAX(updated_at) FROM items WHERE type = ?1;");
    if (!stmt.Ok() || (!all && !stmt.BindText(1, type)) || stmt.Step() != SQLITE_ROW) return 0;
    return stmt.ColumnInt64(0);  // NULL (no rows) reads as 0
}

std::optional<std::string> JsonStore::GetRaw(std::string_view type, std::string_view id) const {
    std::lock_guard lock(mutex);
    if (db == nullptr) return std::nullopt;
    Stmt stmt(db, "SELECT json FROM items WHERE type = ?1 AND id = ?2;");
    if (!stmt.Ok()) {
        LogFailure(path, "Prepare get", db);
        return std::nullopt;
    }
    if (!stmt.BindText(1, type) || !stmt.BindText(2, id) || stmt.Step() != SQLITE_ROW) return std::nullopt;
    return stmt.ColumnText(0);
}

std::optional<nlohmann::json> JsonStore::Get(std::string_view type, std::string_view id) const {
    std::lock_guard lock(mutex);
    const auto text = GetRaw(type, id);
    if (!text) return std::nullopt;
    std::string error;
    auto value = ParseStoredText(*text, &error);
    if (!value) Log(path, "Unparseable document " + std::string(type) + ":" + std::string(id) + kEmDash + error);
    return value;
}

std::vector<std::string> JsonStore::ListIds(std::string_view type) const {
    std::lock_guard lock(mutex);
    if (db == nullptr) return {};
    Stmt stmt(db, "SELECT id FROM items WHERE type = ?1 ORDER BY id;");
    if (!stmt.Ok() || !stmt.BindText(1, type)) return {};
    std::vector<std::string> ids;
    for (;;) {
        const int rc = stmt.Step();
        if (rc == SQLITE_ROW) {
            ids.push_back(stmt.ColumnText(0));
            continue;
        }
        if (rc != SQLITE_DONE) return {};
        return ids;
    }
}

std::vector<StoreItem> JsonStore::List(std::string_view type) const {
    std::lock_guard lock(mutex);
    if (db == nullptr) return {};
    Stmt stmt(db, "SELECT id, json, updated_at FROM items WHERE type = ?1 ORDER BY id;");
    if (!stmt.Ok()) {
        LogFailure(path, "Prepare list", db);
        return {};
    }
    if (!stmt.BindText(1, type)) return {};
    std::vector<StoreItem> items;
    for (;;) {
        const int rc = stmt.Step();
        if (rc == SQLITE_ROW) {
            items.push_back({std::string(type), stmt.ColumnText(0), stmt.ColumnText(1), stmt.ColumnInt64(2)});
            continue;
        }
        if (rc != SQLITE_DONE) {
            // Never a partial list: a caller's later ReplaceAll would delete the unread rows.
            LogFailure(path, "List", db);
            return {};
        }
        return items;
    }
}

bool JsonStore::PutRawLocked(std::string_view type, std::string_view id, std::string_view json) {
    if (type.empty() || id.empty() || db == nullptr) return false;
    Stmt stmt(db,
              "INSERT INTO items (type, id, json, updated_at) VALUES (?1, ?2, ?3, ?4) "
              "ON CONFLICT (type, id) DO UPDATE SET json = excluded.json, updated_at = excluded.updated_at;");
    if (!stmt.Ok()) {
        LogFailure(path, "Prepare put", db);
        return false;
    }
    if (!stmt.BindText(1, type) || !stmt.BindText(2, id) || !stmt.BindText(3, json) ||
        !stmt.BindInt64(4, NowUnixMs()) || stmt.Step() != SQLITE_DONE) {
        LogFailure(path, "Put", db);
        return false;
    }
    return true;
}

bool JsonStore::PutRaw(std::string_view type, std::string_view id, std::string_view json) {
    std::lock_guard lock(mutex);
    return PutRawLocked(type, id, json);
}

bool JsonStore::Put(std::string_view type, std::string_view id, const nlohmann::json& value) {
    std::lock_guard lock(mutex);
    if (db == nullptr) return false;
    std::string text;
    try {
        text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& e) {
        Log(path, "Could not serialize " + std::string(type) + ":" + std::string(id) + kEmDash + e.what());
        return false;
    }
    return PutRawLocked(type, id, text);
}

bool JsonStore::Remove(std::string_view type, std::string_view id) {
    std::lock_guard lock(mutex);
    if (db == nullptr) return false;
    Stmt stmt(db, "DELETE FROM items WHERE type = ?1 AND id = ?2;");
    if (!stmt.Ok()) {
        LogFailure(path, "Prepare remove", db);
        return false;
    }
    if (!stmt.BindText(1, type) || !stmt.BindText(2, id) || stmt.Step() != SQLITE_DONE) {
        LogFailure(path, "Remove", db);
        return false;
    }
    return true;
}

int JsonStore::RemoveAllOfType(std::string_view type) {
    std::lock_guard lock(mutex);
    if (db == nullptr) return 0;
    Stmt stmt(db, "DELETE FROM items WHERE type = ?1;");
    if (!stmt.Ok()) return 0;
    if (!stmt.BindText(1, type) || stmt.Step() != SQLITE_DONE) {
        LogFailure(path, "RemoveAllOfType", db);
        return 0;
    }
    return sqlite3_changes(db);
}

bool JsonStore::ReplaceAll(std::string_view type, const std::vector<StoreItem>& items) {
    if (type.empty()) return false;
    std::lock_guard lock(mutex);
    return Transact([&] {
        Stmt stmt(db, "DELETE FROM items WHERE type = ?1;");
        if (!stmt.Ok()) {
            LogFailure(path, "Prepare replace-all delete", db);
            return false;
        }
        if (!stmt.BindText(1, type) || stmt.Step() != SQLITE_DONE) {
            LogFailure(path, "Replace-all delete", db);
            return false;
        }
        for (const auto& item : items) {
            if (!PutRawLocked(type, item.id, item.json)) return false;
        }
        return true;
    });
}

bool JsonStore::Transact(const std::function<bool()>& body) {
    std::lock_guard lock(mutex);
    if (db == nullptr) return false;

    std::string error;
    if (transactionDepth <= 0) {
        if (!ExecLocked("BEGIN IMMEDIATE;", &error)) {
            Log(path, "Could not begin transaction: " + error);
            return false;
        }
        std::string thrown;
        ++transactionDepth;
        const bool result = RunBody(body, &thrown);
        --transactionDepth;
        if (!thrown.empty()) Log(path, "Transaction body " + thrown);

        if (result) {
            if (ExecLocked("COMMIT;", &error)) return true;
            Log(path, "Commit failed: " + error);
            ExecLocked("ROLLBACK;", nullptr);
            return false;
        }
        if (!ExecLocked("ROLLBACK;", &error)) Log(path, "Rollback failed: " + error);
        return false;
    }

    // The name only ever holds our own decimal depth, so building the text is safe;
    // SQLite cannot bind a savepoint name.
    const std::string name = "jsonstore_sp_" + std::to_string(transactionDepth);
    if (!ExecLocked(("SAVEPOINT " + name + ";").c_str(), &error)) {
        Log(path, "Could not create savepoint: " + error);
        return false;
    }
    std::string thrown;
    ++transactionDepth;
    const bool result = RunBody(body, &thrown);
    --transactionDepth;
    if (!thrown.empty()) Log(path, "Nested transaction body " + thrown);

    if (!result && !ExecLocked(("ROLLBACK TO " + name + ";").c_str(), &error))
        Log(path, "Savepoint rollback failed: " + error);
    if (!ExecLocked(("RELEASE " + name + ";").c_str(), &error)) Log(path, "Savepoint release failed: " + error);
    return result;
}

std::optional<std::string> JsonStore::GetMeta(std::string_view key) const {
    std::lock_guard lock(mutex);
    if (db == nullptr) return std::nullopt;
    Stmt stmt(db, "SELECT value FROM meta WHERE key = ?1;");
    if (!stmt.Ok() || !stmt.BindText(1, key) || stmt.Step() != SQLITE_ROW) return std::nullopt;
    return stmt.ColumnText(0);
}

bool JsonStore::SetMeta(std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex);
    if (db == nullptr) return false;
    Stmt stmt(db,
              "INSERT INTO meta (key, value) VALUES (?1, ?2) "
              "ON CONFLICT (key) DO UPDATE SET value = excluded.value;");
    if (!stmt.Ok()) {
        LogFailure(path, "Prepare set-meta", db);
        return false;
    }
    if (!stmt.BindText(1, key) || !stmt.BindText(2, value) || stmt.Step() != SQLITE_DONE) {
        LogFailure(path, "SetMeta", db);
        return false;
    }
    return true;
}

std::vector<std::string> JsonStore::IntegrityCheck() const {
    std::lock_guard lock(mutex);
    if (db == nullptr) return {"store is not open"};
    return RunCheckLocked("PRAGMA integrity_check;");
}

}  // namespace raredazo::storage
