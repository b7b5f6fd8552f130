#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;

namespace raredazo::storage {

// Unreadable: the file is there but SQLite does not read it as a database at
// all (a garbled header, a file of another kind); like Damaged, it is logged
// and left untouched, for the caller to move aside.
enum class OpenResult { Opened = 0, Damaged = 1, Failed = 2, Unreadable = 3 };

// One stored document row.
struct StoreItem {
    std::string type;
    std::string id;
    std::string json;
    int64_t updatedAt = 0;

    // The parsed document; empty (and logged) when the text is not one JSON value.
    std::optional<nlohmann::json> Parse() const;

    bool operator==(const StoreItem&) const = default;
};

// The one SQLite-backed document store: JSON text addressed by (type, id) with
// the time of its last write. Every public operation holds one recursive mutex,
// so a transaction body may call back into the store on its own thread while
// other threads wait. Failures never throw: reads give empty results, writes
// false, and the reasons go to the session log beside the database.
class JsonStore {
public:
    JsonStore();
    ~JsonStore();
    JsonStore(const JsonStore&) = delete;
    JsonStore& operator=(const JsonStore&) = delete;

    // Opened; Damaged when the quick check finds problems or the file exists but
    // is empty (a library that was cut to nothing), logged and left untouched with
    // its write-ahead log; Unreadable when SQLite finds no database in the file;
    // Failed when the file cannot be opened or configured.
    // Waits out other instances that are opening or writing the same file. A
    // missing file is made owner-only (0600), never by SQLite; drafts of new
    // stores left beside it by processes that died while making them are removed.
    OpenResult OpenChecked(const std::filesystem::path& path, std::string* error = nullptr);
    bool Open(const std::filesystem::path& path, std::string* error = nullptr);
    bool IsOpen() const;
    void Close();
    // The database file while open, empty while closed.
    std::filesystem::path DatabasePath() const;

    // Called by OpenChecked once the file is known to be there (found or just
    // made), right before SQLite opens it; tests use it to act in between.
    static void SetBeforeOpenHookForTesting(void (*hook)(const std::filesystem::path& dbPath));

    void SetBusyTimeoutMs(int milliseconds);
    void Checkpoint();

    bool Has(std::string_view type, std::string_view id) const;
    int64_t Count(std::string_view type) const;
    // Over all types when type is empty.
    int64_t MaxUpdatedAt(std::string_view type) const;
    std::optional<std::string> GetRaw(std::string_view type, std::string_view id) const;
    std::optional<nlohmann::json> Get(std::string_view type, std::string_view id) const;
    std::vector<std::string> ListIds(std::string_view type) const;
    std::vector<StoreItem> List(std::string_view type) const;

    [[nodiscard]] bool PutRaw(std::string_view type, std::string_view id, std::string_view json);
    [[nodiscard]] bool Put(std::string_view type, std::string_view id, const nlohmann::json& value);
    [[nodiscard]] bool Remove(std::string_view type, std::string_view id);
    int RemoveAllOfType(std::string_view type);
    // Replaces every row of the type in one transaction; all or nothing.
    [[nodiscard]] bool ReplaceAll(std::string_view type, const std::vector<StoreItem>& items);

    // Runs body in a transaction (a savepoint when nested in another body). The
    // changes persist when body returns true and every enclosing body does too.
    // Exceptions from body are logged and count as false.
    [[nodiscard]] bool Transact(const std::function<bool()>& body);

    std::optional<std::string> GetMeta(std::string_view key) const;
    [[nodiscard]] bool SetMeta(std::string_view key, std::string_view value);

    // Problems reported by a full integrity check; empty means healthy.
    std::vector<std::string> IntegrityCheck() const;

private:
    bool ExecLocked(const char* sql, std::string* error, int* code = nullptr) const;
    // ExecLocked, tried again while another connection keeps the file busy.
    bool ExecRetryingLocked(const char* sql, std::string* error, int* code = nullptr) const;
    bool ApplyPragmasLocked(std::string* error);
    bool CreateSchemaLocked(std::string* error);
    // Puts a complete new store at the path unless a file is already there.
    void CreateStoreFileLocked(const std::filesystem::path& dbPath);
    // Removes the drafts of new stores that processes which are gone left beside the path.
    static void RemoveDeadDrafts(const std::filesystem::path& dbPath);
    std::vector<std::string> RunCheckLocked(const char* sql) const;
    std::vector<std::string> QuickCheckLocked() const;
    bool PutRawLocked(std::string_view type, std::string_view id, std::string_view json);
    void CloseLocked();
    static void Log(const std::filesystem::path& databasePath, const std::string& text);
    static void LogFailure(const std::filesystem::path& databasePath, const char* what, sqlite3* handle);

    mutable std::recursive_mutex mutex;
    sqlite3* db = nullptr;
    std::filesystem::path path;
    int32_t transactionDepth = 0;
};

}  // namespace raredazo::storage
