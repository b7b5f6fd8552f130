/*
 * Copies the JSON files of an older library into a JsonStore, with a later catch-up that adds only
 * composite presets. Both entry points open one outer transaction and run an Importer inside it;
 * most sources open their own transaction within that. A failed write sets the importer's failed
 * flag, which turns the remaining imports into no-ops and makes the outer transaction roll
 * everything back. Missing or malformed files do not stop the run; at most they are logged or
 * reported. Meta keys written in the same transaction as the items mark the work as done, and the
 * catch-up does nothing until the main import has set schema_version.
 */
#include "engine/foundation/StorageMigration.h"

#include <chrono>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/JsonStore.h"
#include "engine/foundation/SessionLog.h"

namespace raredazo::storage {

namespace {

namespace fs = std::filesystem;

// Two minutes, against the normal five seconds below: a second instance has to outwait a whole
// import, not one ordinary write.
constexpr int kImportBusyTimeoutMs = 120000;
constexpr int kMigrationBusyTimeoutMs = 5000;
// A failed write usually yields both texts: kWriteFailed for the source that broke, then this one
// for the run. The promise of another try holds because the rollback also drops the meta keys that
// would mark the import as done.
constexpr const char* kRolledBack = "the import was rolled back; it will run again next launch";
constexpr const char* kWriteFailed = "write failed; nothing from this source was imported";

// Wall-clock milliseconds since the Unix epoch as decimal text, used for the meta values and the
// marker file.
std::string NowUnixMsText() {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The file's JSON value; empty when the file is absent or unreadable (silently)
// or does not parse (logged).
std::optional<nlohmann::json> ReadJson(const fs::path& file, const fs::path& logFolder) {
    std::error_code ec;
    const fs::file_status status = fs::status(file, ec);
    // status follows links, so a link to a regular file is read, while a folder or a device with a
    // matching name is passed over.
    if (ec || !fs::exists(status) || !fs::is_regular_file(status)) return std::nullopt;
    const std::vector<uint8_t> bytes = util::ReadFileBytes(file);
    if (bytes.empty()) {
        // An empty file is a parse error like any other; a file that has bytes
        // we cannot read is unreadable, not malformed.
        const auto size = fs::file_size(file, ec);
        // Zero bytes read from a file of, say, 300 bytes means the read failed, so it returns
        // without a log line. A size of 0 falls through to the parser, whose exception gets
        // logged.
        if (ec || size != 0) return std::nullopt;
    }
    try {
        return json_read::ParseDocument(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::exception& e) {
        util::AppendSessionLog(logFolder,
                               "[StorageMigration] Could not parse " + util::PathToUtf8(file) + ": " + e.what());
        return std::nullopt;
    }
}

// State shared by the sources of one run. It holds references to the store and the caller's
// report, so it must not outlive them. It is built by aggregate initialization, so the order of
// the first three fields matters.
struct Importer {
    JsonStore& store;
    MigrationReport& report;
    fs::path logFolder;  // the folder that holds the database
    // Set only when a write or a source's transaction fails, and not cleared again. The outer
    // transaction reads it to decide between commit and rollback.
    bool failed = false;

    void Note(const std::string& source, int64_t count) {
        report.itemCount += count;
        report.notes.push_back(source + ": " + std::to_string(count));
    }

    // Reports a problem without stopping the run: it leaves the failed flag alone, so a report can
    // list failures and still end with ok true. Callers that must stop set the flag themselves.
    void Fail(const std::string& source, const std::string& reason) {
        report.failures.push_back(source + ": " + reason);
        util::AppendSessionLog(logFolder, "[StorageMigration] " + source + " \xE2\x80\x94 " + reason);
    }

    // Records how one source's transaction went: its count when it committed,
    // otherwise a failure that stops the import. False when it rolled back.
    bool Settle(const std::string& source, bool committed, int64_t imported) {
        // The count is dropped on a rollback, so itemCount covers only sources whose own
        // transaction went through.
        if (!committed) {
            Fail(source, kWriteFailed);
            failed = true;
            return false;
        }
        Note(source, imported);
        return true;
    }

    // Sources 1 to 3: an array of entries, each stored under the id that makeId
    // gives (empty: skipped).
    void ImportEntries(const fs::path& file, const std::string& itemType, const std::string& source,
                       const std::function<std::string(const nlohmann::json&)>& makeId, const std::string& skipReason) {
        // Once a write has failed the outer transaction will be rolled back, so further work would
        // be thrown away.
        if (failed) return;
        const auto value = ReadJson(file, logFolder);
        // An older library need not have every file: an absent one leaves neither a note nor a
        // failure.
        if (!value) return;
        // The wrong shape costs only this source. The failed flag stays false, and the others are
        // still imported.
        if (!value->is_array()) {
            Fail(source, "expected a JSON array");
            return;
        }
        int64_t imported = 0;
        int64_t skipped = 0;
        const bool ok = store.Transact([&] {
            for (const auto& element : *value) {
                // makeId is called for objects only; a number or string in the array gets an empty
                // id and counts as skipped.
                const std::string id = element.is_object() ? makeId(element) : std::string();
                if (id.empty()) {
                    ++skipped;
                    continue;
                }
                // Returning false undoes the entries of this source already put. The count below
                // is of successful puts, so an id that occurs twice counts twice.
                if (!store.Put(itemType, id, element)) return false;
                ++imported;
            }
            return true;
        });
        if (!Settle(source, ok, imported)) return;
        // Skipped entries are reported after the commit and do not undo it. Five entries of which
        // two lack an id give the note "blends: 3" and a failure that starts with "blends: 2".
        if (skipped > 0) Fail(source, std::to_string(skipped) + skipReason);
    }

    void ImportResourceIndex(const fs::path& file) {
        ImportEntries(
            file, "resource", "resources-index",
            [](const nlohmann::json& entry) {
                const std::string type = json_read::TextOr(entry, "type");
                const std::string id = json_read::TextOr(entry, "id");
                // The key joins both fields, so type "ir" with id "7" is stored as "ir:7" and does
                // not clash with id "7" of another type. An entry that lacks either one is
                // skipped.
                return type.empty() || id.empty() ? std::string() : type + ":" + id;
            },
            " entries had no type/id and were skipped");
    }

    void ImportArray(const fs::path& file, const std::string& itemType, const std::string& idKey,
                     const std::string& source) {
        ImportEntries(
            file, itemType, source, [&](const nlohmann::json& entry) { return json_read::TextOr(entry, idKey); },
            " entries had no usable id and were skipped");
    }

    // Sources 4 and 5 and the catch-up: one object per "<name><suffix>.json" file.
    void ImportDirectory(const fs::path& folder, const std::string& itemType, const std::string& source,
                         const std::string& suffix, bool skipExisting) {
        std::error_code ec;
        // A folder that does not exist is normal and leaves no trace in the report.
        if (failed || !fs::is_directory(folder, ec)) return;
        int64_t imported = 0;
        int64_t present = 0;
        int64_t unreadable = 0;
        std::error_code openError;
        const bool ok = store.Transact([&] {
            // If the folder cannot be opened, the iterator equals the end iterator and the loop
            // does not run. The transaction then commits with a count of 0, and openError is
            // reported after it.
            fs::directory_iterator it(folder, openError);
            // An error while stepping on throws, which the transaction counts as false.
            for (; it != fs::directory_iterator(); ++it) {
                const fs::path name = it->path().filename();
                if (name.extension() != ".json") continue;
                std::string base = name.stem().string();
                if (!suffix.empty()) {
                    // With the suffix ".composite", "Warm.composite.json" has the 14-character
                    // stem "Warm.composite", which is cut to "Warm". A stem that is only the
                    // suffix would leave an empty name, so it is passed over, as are files without
                    // the suffix.
                    if (base.size() <= suffix.size() || !base.ends_with(suffix)) continue;
                    base.resize(base.size() - suffix.size());
                }
                // Follow links. A dangling link or an entry whose kind cannot be
                // read is unreadable, like a file that cannot be read: counted
                // and passed over, so one bad entry cannot roll the whole import
                // back on every launch.
                std::error_code kindError;
                const fs::file_status status = it->status(kindError);
                if (kindError || status.type() == fs::file_type::not_found) {
                    ++unreadable;
                    continue;
                }
                // Subfolders and special files that end in ".json" are ignored without being
                // counted as unreadable.
                if (!fs::is_regular_file(status)) continue;
                const auto value = ReadJson(it->path(), logFolder);
                if (!value || !value->is_object()) {
                    ++unreadable;
                    continue;
                }
                // The file name stands in only when the object has no "id" member at all. An "id"
                // that yields no text is counted as unreadable, not replaced by the file name.
                const std::string id = value->contains("id") ? json_read::TextOr(*value, "id") : base;
                if (id.empty()) {
                    ++unreadable;
                    continue;
                }
                // In the catch-up the store may already hold a newer edit of this preset, which
                // the old file must not overwrite.
                if (skipExisting && store.Has(itemType, id)) {
                    ++present;
                    continue;
                }
                if (!store.Put(itemType, id, *value)) return false;
                ++imported;
            }
            return true;
        });
        if (!Settle(source, ok, imported)) return;
        if (present > 0)
            report.notes.push_back(source + ": " + std::to_string(present) +
                                   " already in the library, left as they are");
        if (unreadable > 0) Fail(source, std::to_string(unreadable) + " files could not be read and were skipped");
        if (openError) Fail(source, "the folder could not be fully enumerated: " + openError.message());
    }

    // Source 6: "layout.json" in each folder directly below the content folder.
    void ImportLayouts(const fs::path& folder) {
        std::error_code ec;
        if (failed || !fs::is_directory(folder, ec)) return;
        int64_t imported = 0;
        std::error_code openError;
        const bool ok = store.Transact([&] {
            fs::directory_iterator it(folder, openError);
            for (; it != fs::directory_iterator(); ++it) {
                std::error_code kindError;
                // Not a folder, a dangling link or an unreadable kind: nothing to import.
                if (!it->is_directory(kindError) || kindError) continue;
                const auto value = ReadJson(it->path() / "layout.json", logFolder);
                // Unlike the preset folders, a subfolder without a usable layout is passed over
                // without being counted.
                if (!value || !value->is_object()) continue;
                // Every file here is called layout.json, so the fallback id is the folder's name:
                // "stage/layout.json" without an "id" is stored as "stage".
                const std::string id =
                    value->contains("id") ? json_read::TextOr(*value, "id") : util::PathToUtf8(it->path().filename());
                if (id.empty()) continue;
                if (!store.Put("layout", id, *value)) return false;
                ++imported;
            }
            return true;
        });
        if (!Settle("layouts", ok, imported)) return;
        if (openError) Fail("layouts", "the folder could not be fully enumerated: " + openError.message());
    }

    // Source 7: every top-level member becomes one setting under its own key.
    void ImportAppSettings(const std::optional<nlohmann::json>& value) {
        if (failed || !value) return;
        if (!value->is_object()) {
            Fail("app-settings", "expected a JSON object");
            return;
        }
        int64_t written = 0;
        // The members iterate in ascending key order.
        const bool ok = store.Transact([&] {
            for (const auto& [key, member] : value->items()) {
                // A member with an empty name cannot serve as a key; it is dropped without being
                // counted or reported.
                if (key.empty()) continue;
                if (!store.Put("setting", key, member)) return false;
                ++written;
            }
            return true;
        });
        Settle("app-settings", ok, written);
    }

    // Sources 8 to 17: the whole file as one named document.
    void ImportDocument(const fs::path& file, const std::string& name) {
        if (failed) return;
        const auto value = ReadJson(file, logFolder);
        if (!value) return;
        const std::string source = "document/" + name;
        // A single put needs no transaction of its own; the outer one undoes it if a later source
        // fails.
        if (store.Put("document", name, *value)) {
            Note(source, 1);
        } else {
            Fail(source, "write failed");
            failed = true;
        }
    }
};

// S is the settings folder, P the preset folder and C the composite folder. The calls need no
// check between them, because each import returns at once when an earlier one has failed.
void RunImport(Importer& importer, const fs::path& S, const fs::path& P, const fs::path& C) {
    importer.ImportResourceIndex(S / "resources" / "indexes" / "resources-index.json");
    importer.ImportArray(S / "custom-effects" / "indexes" / "custom-effects-index.json", "custom-effect", "id",
                         "custom-effects");
    importer.ImportArray(S / "blends" / "library.json", "blend", "id", "blends");
    importer.ImportDirectory(P, "preset", "presets", "", false);
    importer.ImportDirectory(C, "composite", "composite-presets", ".composite", false);
    importer.ImportLayouts(S / "layouts" / "content");

    // Read once: source 7 imports it, and it names the riff library folder
    // even when an earlier source failed.
    const auto appSettings = ReadJson(S / "settings" / "app.json", importer.logFolder);
    importer.ImportAppSettings(appSettings);
    fs::path riffFolder = S / "riff-library";
    if (appSettings && appSettings->is_object()) {
        // The dot is part of one flat key, not a path into a nested object. An absent, non-string
        // or empty value keeps the default folder under the settings.
        const auto it = appSettings->find("riffLibrary.path");
        if (it != appSettings->end() && it->is_string() && !it->get<std::string>().empty())
            riffFolder = fs::path(it->get<std::string>());
    }

    const fs::path ui = S / "settings" / "ui";
    importer.ImportDocument(ui / "automation.json", "automation");
    importer.ImportDocument(ui / "setlists.json", "setlists");
    importer.ImportDocument(ui / "preset-favorites.json", "preset-favorites");
    importer.ImportDocument(ui / "effect-presets.json", "effect-presets");
    importer.ImportDocument(ui / "effect-layouts.json", "effect-layouts");
    importer.ImportDocument(S / "presets" / "preset-folders.json", "preset-folders");
    importer.ImportDocument(S / "presets" / "preset-ratings.json", "preset-ratings");
    importer.ImportDocument(S / "settings" / "shared-sync-state.json", "shared-sync-state");
    importer.ImportDocument(S / "presets" / "factory-archive-state.json", "factory-archive-state");
    importer.ImportDocument(riffFolder / "riff-library-index.json", "riff-library");
}

std::string MarkerText(const fs::path& databasePath, int64_t itemCount) {
    return "The JSON files in this folder were imported into a database on " + NowUnixMsText() +
           " (unix ms).\n"
           "\n"
           "  database: " +
           util::PathToUtf8(databasePath) +
           "\n"
           "  items:    " +
           std::to_string(itemCount) +
           "\n"
           "\n"
           "They are kept only so an older build of Quillmoor Guitar can still read them.\n"
           "The running app no longer reads or writes them, so they are frozen at the\n"
           "state the library was in at the moment of the upgrade. Editing them has no\n"
           "effect; deleting them loses the ability to downgrade, nothing else.\n";
}

// Puts the normal busy time-out back on every path out of the import.
class BusyTimeoutRestorer {
public:
    explicit BusyTimeoutRestorer(JsonStore& store) : store_(store) {}
    // Sets the fixed normal value rather than the one in force before, so a caller's own time-out
    // does not survive an import.
    ~BusyTimeoutRestorer() { store_.SetBusyTimeoutMs(kMigrationBusyTimeoutMs); }
    BusyTimeoutRestorer(const BusyTimeoutRestorer&) = delete;
    BusyTimeoutRestorer& operator=(const BusyTimeoutRestorer&) = delete;

private:
    // The store must outlive this object, as the destructor still calls it.
    JsonStore& store_;
};

}  // namespace

MigrationReport MigrateLegacyJsonTree(JsonStore& store, const fs::path& settingsFolder, const fs::path& presetFolder,
                                      const fs::path& compositeFolder) {
    MigrationReport report;
    if (!store.IsOpen()) {
        report.failures.push_back("store is not open");
        return report;
    }
    // This key is committed together with the items, so its presence means a complete import.
    // Checking it first spares later launches the transaction, the long time-out and the log line.
    if (store.GetMeta("schema_version")) {
        report.ok = true;
        return report;
    }

    // Another instance importing at the same time holds the write lock for as
    // long as its import takes; wait for it rather than fail.
    store.SetBusyTimeoutMs(kImportBusyTimeoutMs);
    // Declared before the transaction so that the normal time-out returns on each later return and
    // also when something throws.
    BusyTimeoutRestorer restoreTimeout(store);

    const fs::path databasePath = store.DatabasePath();
    const fs::path logFolder = databasePath.parent_path();
    util::AppendSessionLog(logFolder, "[StorageMigration] Importing the legacy library into " +
                                          util::PathToUtf8(databasePath) +
                                          "; this runs once and other instances wait for it.");

    Importer importer{store, report, logFolder};
    bool doneElsewhere = false;
    const bool committed = store.Transact([&] {
        // Checked again inside the transaction, since another instance may have finished its
        // import after the first check. Without this the old files would be imported a second time
        // over newer data.
        if (store.GetMeta("schema_version")) {
            doneElsewhere = true;
            return true;
        }
        report.ran = true;
        RunImport(importer, settingsFolder, presetFolder, compositeFolder);
        // Without this test the outer transaction would commit the sources that went through
        // before the failed one, and mark the import as done.
        if (importer.failed) return false;
        // The chain stops at the first key that cannot be written, and the false result undoes the
        // whole import. The composite key is set as well because this run has already read that
        // folder, so the catch-up finds nothing left to do.
        return store.SetMeta("schema_version", "1") && store.SetMeta("migrated_at", NowUnixMsText()) &&
               store.SetMeta("migrated_from", util::PathToUtf8(settingsFolder)) &&
               store.SetMeta("composite_presets_imported", NowUnixMsText());
    });

    if (doneElsewhere) {
        // This call imported nothing itself, so the caller gets a blank report with ran false and
        // ok true.
        report = MigrationReport{};
        report.ok = true;
        return report;
    }
    report.ok = committed;
    if (!committed) {
        report.failures.push_back(kRolledBack);
        // The items counted so far went with the rollback.
        report.itemCount = 0;
        return report;
    }
    if (report.ran) {
        try {
            // Written only after the commit, so the folder is not declared frozen while its files
            // are still the only copy. An error here leaves the import valid.
            util::WriteTextFileAtomic(settingsFolder / "MIGRATED-TO-quillmoor-db.txt",
                                      MarkerText(databasePath, report.itemCount));
        } catch (...) {
            // The marker is only for people looking at the folder.
        }
    }
    return report;
}

MigrationReport ImportMissedCompositePresets(JsonStore& store, const fs::path& compositeFolder) {
    MigrationReport report;
    if (!store.IsOpen()) {
        report.failures.push_back("store is not open");
        return report;
    }
    // Before the main import there is nothing to catch up on. The caller sees ok false with no
    // failure listed, which tells this case from an error.
    if (!store.GetMeta("schema_version")) return report;
    if (store.GetMeta("composite_presets_imported")) {
        report.ok = true;
        return report;
    }

    Importer importer{store, report, store.DatabasePath().parent_path()};
    bool doneElsewhere = false;
    const bool committed = store.Transact([&] {
        // The same second look as in the main import, for an instance that did the catch-up in the
        // meantime.
        if (store.GetMeta("composite_presets_imported")) {
            doneElsewhere = true;
            return true;
        }
        report.ran = true;
        // The last argument makes it skip ids the store already has; they appear in the notes as
        // already present and not in itemCount.
        importer.ImportDirectory(compositeFolder, "composite", "composite-presets", ".composite", true);
        if (importer.failed) return false;
        // Set even when the folder is missing or empty, so the catch-up does not search it again
        // on later launches.
        return store.SetMeta("composite_presets_imported", NowUnixMsText());
    });

    if (doneElsewhere) {
        report = MigrationReport{};
        report.ok = true;
        return report;
    }
    report.ok = committed;
    if (!committed) {
        report.failures.push_back(kRolledBack);
        report.itemCount = 0;
    }
    return report;
}

}  // namespace raredazo::storage
