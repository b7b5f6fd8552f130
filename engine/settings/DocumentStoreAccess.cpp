// The controller's way to the one document store: opening on first use,
// moving a damaged store aside and starting a new one, the one-time import of
// the older JSON file tree, and the controller's atomic file write.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/controller/PluginController.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/StorageMigration.h"

namespace raredazo {

namespace fs = std::filesystem;

namespace {

// A file's identity: its device and inode.
using FileId = std::pair<dev_t, ino_t>;

// The identity of the file at the path, or nothing when it is missing.
std::optional<FileId> FileIdentity(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return std::make_pair(info.st_dev, info.st_ino);
}

// Instances open the store while they hold a shared lock on its folder, and
// one moves an unusable store aside only while it holds that lock alone: no
// instance finds, judges, makes or opens the store file while another moves
// it, and instances that judged the same file take their turns, so the later
// ones see that it has gone. The lock ends when the folder is closed, also in
// a process that is killed. A folder that cannot be locked (some network file
// systems) is worked on without it; the checks of the file's identity remain.
class FolderLock {
public:
    FolderLock(const fs::path& folder, int operation) : fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        while (fd >= 0 && ::flock(fd, operation) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock() {
        if (fd >= 0) ::close(fd);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd;
};

// The store waits out other instances that hold the file; a failure that
// outlasts that (an instance holding a long write, a file system that
// hiccups) gets a few more tries before the library is given up. Damage is
// not retried: it does not heal, and the file must stay as it is. `judged` is
// the file the last try found at the path, or nothing when there was none.
storage::OpenResult OpenWithRetries(storage::JsonStore& store, const fs::path& path, std::string& error,
                                    std::optional<FileId>& judged) {
    constexpr int kAttempts = 3;
    storage::OpenResult result = storage::OpenResult::Failed;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        error.clear();
        {
            const FolderLock shared(path.parent_path(), LOCK_SH);
            judged = FileIdentity(path);
            result = store.OpenChecked(path, &error);
        }
        if (result != storage::OpenResult::Failed || attempt == kAttempts) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250 * attempt));
    }
    return result;
}

std::atomic<void (*)(const fs::path&, const fs::path&)> moveAsideHook{nullptr};

fs::path WithSuffix(const fs::path& path, const char* suffix) {
    fs::path result = path;
    result += suffix;
    return result;
}

// Where the file judged unusable went.
struct MoveAside {
    enum class Outcome {
        Moved,           // moved aside by this instance, to `aside`
        MovedByAnother,  // found moved aside by another instance, at `aside`
        Gone,            // no longer at the path, and not found moved aside
        Refused,         // still in place: the move failed for `reason`
    };
    Outcome outcome = Outcome::Gone;
    fs::path aside;
    std::string reason;
    // Another file that took the judged one's place while it was being moved,
    // and could not be put back (it stays at `aside`); empty otherwise.
    fs::path strayed;
};

// The moved-aside store that is the file judged, if there is one.
std::optional<fs::path> FindMovedAside(const fs::path& path, const FileId& judged) {
    const std::string prefix = path.filename().string() + ".damaged-";
    std::error_code ec;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(prefix) && FileIdentity(it->path()) == judged) return it->path();
    return std::nullopt;
}

// Moves the file judged unusable aside as "<store>.damaged-<seconds>", or
// ".2", ".3"… after it where that name or its "-wal" or "-shm" is taken. It
// never replaces anything, and it moves only the file judged: one that another
// instance has moved already is looked for, and a file that another instance
// made in its place is left there. Called with the folder locked alone.
MoveAside MoveJudgedStoreAside(const fs::path& path, const std::optional<FileId>& judged) {
    const auto movedElsewhere = [&](fs::path strayed = {}) {
        MoveAside result;
        result.strayed = std::move(strayed);
        if (const auto found = judged ? FindMovedAside(path, *judged) : std::nullopt) {
            result.outcome = MoveAside::Outcome::MovedByAnother;
            result.aside = *found;
        }
        return result;
    };
    if (!judged || FileIdentity(path) != judged) return movedElsewhere();

    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const fs::path base = path.parent_path() / (path.filename().string() + ".damaged-" + std::to_string(seconds));
    constexpr int kNames = 1000;
    bool first = true;
    for (int n = 1; n <= kNames; ++n) {
        const fs::path aside = n == 1 ? base : WithSuffix(base, ("." + std::to_string(n)).c_str());
        std::error_code ec;
        if (fs::exists(fs::symlink_status(WithSuffix(aside, "-wal"), ec)) ||
            fs::exists(fs::symlink_status(WithSuffix(aside, "-shm"), ec)))
            continue;
        if (const auto hook = moveAsideHook.load(); hook != nullptr && first) hook(path, aside);
        first = false;
        ec = util::MoveWithoutReplacing(path, aside);
        if (ec == std::errc::file_exists) continue;
        if (ec == std::errc::no_such_file_or_directory) return movedElsewhere();
        if (ec) return {MoveAside::Outcome::Refused, {}, ec.message(), {}};
        if (FileIdentity(aside) == judged) return {MoveAside::Outcome::Moved, aside, {}, {}};
        // Another file took the judged one's place between the check and the
        // move: it goes back where it was found.
        return movedElsewhere(util::MoveWithoutReplacing(aside, path) ? aside : fs::path());
    }
    return {MoveAside::Outcome::Refused, {}, "no free name beside it", {}};
}

// Moves the damaged store's write-ahead log and shared memory file after it,
// under names that keep the three together; a companion that cannot be moved
// is removed, for a new store would read it as its own log. False when one
// stays in place. Called with the folder locked alone.
bool MoveCompanionsAside(const fs::path& path, const fs::path& aside) {
    bool cleared = true;
    for (const char* suffix : {"-wal", "-shm"}) {
        const fs::path companion = WithSuffix(path, suffix);
        const std::error_code moveError = util::MoveWithoutReplacing(companion, WithSuffix(aside, suffix));
        if (!moveError || moveError == std::errc::no_such_file_or_directory) continue;
        std::error_code removeError;
        fs::remove(companion, removeError);
        if (fs::exists(fs::symlink_status(companion, removeError))) cleared = false;
    }
    return cleared;
}

std::string FormatReportDetails(const storage::MigrationReport& report) {
    std::string text;
    for (const std::string& note : report.notes) text += "\n  " + note;
    for (const std::string& failure : report.failures) text += "\n  ! " + failure;
    return text;
}

}  // namespace

void PluginController::SetStoreMoveAsideHookForTesting(void (*hook)(const fs::path& store, const fs::path& aside)) {
    moveAsideHook.store(hook);
}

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
    std::optional<FileId> judged;
    storage::OpenResult result = OpenWithRetries(store, path, error, judged);

    // A damaged file, and one SQLite cannot read as a database at all, is kept
    // under the moved-aside name with its write-ahead log and shared memory
    // file (what was committed stays recoverable from the three), and a new
    // store takes its place. Other instances that judged the same file at the
    // same moment find it moved and start on the new store.
    if (result == storage::OpenResult::Damaged || result == storage::OpenResult::Unreadable) {
        MoveAside moved;
        bool companionsCleared = true;
        {
            const FolderLock alone(path.parent_path(), LOCK_EX);
            moved = MoveJudgedStoreAside(path, judged);
            if (moved.outcome == MoveAside::Outcome::Moved) companionsCleared = MoveCompanionsAside(path, moved.aside);
        }
        if (!moved.strayed.empty())
            AppendSessionLog("The document store at " + where +
                             " was replaced while it was moved aside; the file "
                             "that took its place could not be put back and is now " +
                             util::PathToUtf8(moved.strayed));
        if (moved.outcome == MoveAside::Outcome::Refused) {
            AppendSessionLog("The document store at " + where +
                             " is damaged and could not be moved aside: " + moved.reason);
            storeOpenFailure = "The library at " + where + " is damaged and could not be moved aside (" + moved.reason +
                               "). Presets, settings and documents are not loaded, and changes are not saved.";
            ReportStoreOpenFailure();
            return;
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
        const std::string kept = util::PathToUtf8(moved.aside);
        if (moved.outcome == MoveAside::Outcome::Moved)
            AppendSessionLog("The document store at " + where + " was damaged (" + error + "). It has been moved to " +
                             kept + " and the library will be rebuilt from the legacy files.");
        else if (moved.outcome == MoveAside::Outcome::MovedByAnother)
            AppendSessionLog("The document store at " + where + " was damaged (" + error +
                             "); another instance has moved it to " + kept + " already.");
        else
            AppendSessionLog("The document store at " + where + " was damaged (" + error +
                             "); another instance has replaced it already.");
        const std::string reason = error;
        result = OpenWithRetries(store, path, error, judged);
        if (result == storage::OpenResult::Opened && !moved.aside.empty())
            storeRecoveryNotice = "The library at " + where + " could not be read (" + reason +
                                  "). It has been kept as " + kept +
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
    if (!storeOpenFailure.empty()) ReportErrorToUI("Could not open the library", storeOpenFailure);
}

void PluginController::ReportStoreRecovery() {
    if (storeRecoveryNotice.empty()) return;
    ReportErrorToUI("The library was damaged", storeRecoveryNotice);
    storeRecoveryNotice.clear();
}

bool PluginController::WriteFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    try {
        std::string error;
        if (util::WriteFileAtomic(path, bytes, &error)) return true;
        AppendSessionLog("Failed to write " + util::PathToUtf8(path) + ": " + error);
    } catch (const std::exception&) {
    }
    return false;
}

}  // namespace raredazo
