// The controller's way to the one document store: opening on first use,
// moving a damaged store aside and starting a new one, the one-time import of
// the older JSON file tree, and the controller's atomic file write.

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/stat.h>

#include "engine/controller/PluginController.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/StorageMigration.h"

namespace raredazo {

namespace fs = std::filesystem;

namespace {

// The store waits out other instances that hold the file; a failure that
// outlasts that (an instance holding a long write, a file system that
// hiccups) gets a few more tries before the library is given up. Damage is
// not retried: it does not heal, and the file must stay as it is.
storage::OpenResult OpenWithRetries(storage::JsonStore& store, const fs::path& path, std::string& error) {
    constexpr int kAttempts = 3;
    storage::OpenResult result = storage::OpenResult::Failed;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        error.clear();
        result = store.OpenChecked(path, &error);
        if (result != storage::OpenResult::Failed || attempt == kAttempts)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250 * attempt));
    }
    return result;
}

// The file's identity (device and inode), or nothing when it is missing.
std::optional<std::pair<dev_t, ino_t>> FileIdentity(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return std::make_pair(info.st_dev, info.st_ino);
}

fs::path WithSuffix(const fs::path& path, const char* suffix) {
    fs::path result = path;
    result += suffix;
    return result;
}

// "<store>.damaged-<seconds>"; a name already taken (a second move within the
// same second) gets ".2", ".3"… so no moved-aside store is ever replaced.
fs::path DamagedAsidePath(const fs::path& path) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const fs::path base = path.parent_path() / (path.filename().string() + ".damaged-" + std::to_string(seconds));
    fs::path candidate = base;
    std::error_code ec;
    for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)) || fs::exists(fs::symlink_status(WithSuffix(candidate, "-wal"), ec));
         ++n)
        candidate = WithSuffix(base, ("." + std::to_string(n)).c_str());
    return candidate;
}

std::string FormatReportDetails(const storage::MigrationReport& report) {
    std::string text;
    for (const std::string& note : report.notes)
        text += "\n  " + note;
    for (const std::string& failure : report.failures)
        text += "\n  ! " + failure;
    return text;
}

}  // namespace

storage::JsonStore& PluginController::Store() {
    std::call_once(storeOpenOnce, [this] {
        // A failure of the file system while opening leaves the store closed;
        // it is never tried again in this controller's life.
        try {
            OpenDocumentStore();
        } catch (const std::exception& e) {
            AppendSessionLog("Could not open the document store at " + util::PathToUtf8(ResolveDocumentStorePath()) +
                             ": " + e.what());
        }
    });
    return store;
}

fs::path PluginController::ResolveDocumentStorePath() const {
    return fileSystem.ResolveSettingsDirectory() / "quillmoor.db";
}

void PluginController::OpenDocumentStore() {
    const fs::path path = ResolveDocumentStorePath();
    const std::string where = util::PathToUtf8(path);
    fileSystem.EnsureDirectory(path.parent_path());

    std::string error;
    const auto judged = FileIdentity(path);
    storage::OpenResult result = OpenWithRetries(store, path, error);

    // Another instance that judged the same file may have moved it aside and
    // started a new store in its place already: that one is not touched.
    // A file SQLite cannot read as a database at all goes the way of a damaged
    // one: kept, under the moved-aside name, with a new store in its place.
    const auto unusable = [](storage::OpenResult r) {
        return r == storage::OpenResult::Damaged || r == storage::OpenResult::Unreadable;
    };
    if (unusable(result) && judged && FileIdentity(path) != judged) {
        AppendSessionLog("The document store at " + where + " was damaged (" + error +
                         "); another instance has replaced it already.");
        result = OpenWithRetries(store, path, error);
    } else if (unusable(result)) {
        // The damaged file goes aside with its write-ahead log and shared
        // memory file, under names that keep them together: what was
        // committed stays recoverable from the three.
        const fs::path aside = DamagedAsidePath(path);
        std::error_code ec;
        fs::rename(path, aside, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            AppendSessionLog("The document store at " + where + " is damaged and could not be moved aside: " +
                             ec.message());
            storeOpenFailure = "The library at " + where +
                               " is damaged and could not be moved aside (" + ec.message() +
                               "). Presets, settings and documents are not loaded, and changes are not saved.";
            ReportStoreOpenFailure();
            return;
        }
        // A missing file: another instance moved it aside a moment ago.
        bool companionsCleared = true;
        for (const char* suffix : {"-wal", "-shm"}) {
            const fs::path companion = WithSuffix(path, suffix);
            std::error_code moveError;
            fs::rename(companion, WithSuffix(aside, suffix), moveError);
            if (!moveError || moveError == std::errc::no_such_file_or_directory)
                continue;
            // A companion left beside a new store would be read as its log.
            std::error_code removeError;
            fs::remove(companion, removeError);
            if (fs::exists(fs::symlink_status(companion, removeError)))
                companionsCleared = false;
        }
        if (!companionsCleared) {
            AppendSessionLog("The document store at " + where +
                             " is damaged and could not be moved aside: its -wal or -shm file stays in place");
            storeOpenFailure = "The library at " + where +
                               " is damaged and could not be moved aside. Presets, settings and documents are not "
                               "loaded, and changes are not saved.";
            ReportStoreOpenFailure();
            return;
        }
        AppendSessionLog("The document store at " + where + " was damaged (" + error + "). It has been moved to " +
                         util::PathToUtf8(aside) + " and the library will be rebuilt from the legacy files.");
        const std::string reason = error;
        result = OpenWithRetries(store, path, error);
        if (result == storage::OpenResult::Opened)
            storeRecoveryNotice = "The library at " + where + " could not be read (" + reason +
                                  "). It has been kept as " + util::PathToUtf8(aside) +
                                  " and a new library has been started; what you save from now on is kept.";
    }

    if (result != storage::OpenResult::Opened) {
        AppendSessionLog("Could not open the document store at " + where + ": " + error);
        storeOpenFailure = "The library at " + where + " could not be opened (" + error +
                           "). Presets, settings and documents are not loaded, and changes are not saved.";
        ReportStoreOpenFailure();
        return;
    }

    const fs::path compositeFolder = host.GetUserDataPath() / "composite-presets";
    const storage::MigrationReport imported = storage::MigrateLegacyJsonTree(
        store, fileSystem.ResolveSettingsDirectory(), fileSystem.ResolvePresetDirectory() / "user", compositeFolder);
    if (imported.ran)
        AppendSessionLog("Imported the legacy JSON tree into " + where + ": " + std::to_string(imported.itemCount) +
                         " items" + FormatReportDetails(imported));

    const storage::MigrationReport composites = storage::ImportMissedCompositePresets(store, compositeFolder);
    if (composites.ran && (!composites.notes.empty() || !composites.failures.empty()))
        AppendSessionLog("Imported Rigstack presets the storage migration had missed: " +
                         std::to_string(composites.itemCount) + FormatReportDetails(composites));
}

void PluginController::ReportStoreOpenFailure() {
    if (!storeOpenFailure.empty())
        ReportErrorToUI("Could not open the library", storeOpenFailure);
}

void PluginController::ReportStoreRecovery() {
    if (storeRecoveryNotice.empty())
        return;
    ReportErrorToUI("The library was damaged", storeRecoveryNotice);
    storeRecoveryNotice.clear();
}

bool PluginController::WriteFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    try {
        std::string error;
        if (util::WriteFileAtomic(path, bytes, &error))
            return true;
        AppendSessionLog("Failed to write " + util::PathToUtf8(path) + ": " + error);
    } catch (const std::exception&) {
    }
    return false;
}

}  // namespace raredazo
