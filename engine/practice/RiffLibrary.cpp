// The riff library: take WAV files below the library folder and one index
// document in the store (take paths stored relative to the folder).

#include <algorithm>
#include <cmath>
#include <system_error>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/PathSanitizer.h"
#include "engine/foundation/Wav.h"
#include "engine/practice/OfflineRenderSupport.h"
#include "engine/practice/RiffTakePaths.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using controller_detail::kRiffLibraryTitle;

// Not empty, not "." or "..", no slash or NUL: usable as one folder name.
bool IsPlainComponent(const std::string& id) {
    // The id is joined onto the "takes" folder, and HandleDeleteRiffRequest removes the resulting
    // folder with everything in it. An id of ".." would name the library folder itself, and "a/b"
    // would reach a level deeper than one riff.
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
           id.find('\0') == std::string::npos;
}

// The result points into the index itself, so an edit through it changes the document. It stays
// valid only until the "riffs" array is added to or erased from. Null means either that nothing
// matched or that the index has no usable "riffs" array.
json* FindRiff(json& index, const std::string& riffId) {
    // The key is tested first because operator[] on a non-const json inserts a missing key as
    // null.
    if (!index.is_object() || !index.contains("riffs") || !index["riffs"].is_array()) return nullptr;
    for (json& riff : index["riffs"])
        if (riff.is_object() && json_read::OptionalText(riff, "id") == riffId) return &riff;
    return nullptr;
}

// Calls fn on every take object's "filePath" string.
template <typename Fn>
void ForEachTakePath(json& index, Fn&& fn) {
    // fn gets a reference to the stored string, so assigning to it rewrites the path in place.
    // Loading and saving both rely on this to convert paths. On a value that is not an object,
    // contains() gives false, so the walk ends here.
    if (!index.contains("riffs") || !index["riffs"].is_array()) return;
    for (json& riff : index["riffs"]) {
        // A malformed riff is passed over and the walk goes on, so one bad entry does not keep the
        // others' paths from being converted.
        if (!riff.is_object() || !riff.contains("takes") || !riff["takes"].is_array()) continue;
        for (json& take : riff["takes"])
            if (take.is_object() && take.contains("filePath") && take["filePath"].is_string()) fn(take["filePath"]);
    }
}

// True when `path` lies inside `folder` (both as far as they exist made canonical).
bool IsInside(const fs::path& path, const fs::path& folder) {
    // The error_code overloads do not throw on a file system error. Such an error counts as "not
    // inside", so the caller leaves the file alone.
    std::error_code ec;
    // Links in the part of the path that exists are resolved here, so a link below the folder that
    // leads elsewhere is judged by its target.
    const fs::path file = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const fs::path base = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    // This step compares the path text alone. With the base /lib/takes, the file
    // /lib/takes/r1/a.wav gives r1/a.wav, /lib/x.wav gives ../x.wav, and the folder itself gives
    // ".", which is turned down so that the base never counts as inside itself.
    const fs::path relative = file.lexically_relative(base);
    return !relative.empty() && relative != "." && !relative.has_root_directory() &&
           !controller_detail::HasUnsafeRelativeSegments(relative);
}

}  // namespace

std::string PluginController::BuildRiffId() const {
    return "riff-" + controller_detail::GenerateGuidV4String();
}

// The folder is worked out anew on every call, so a changed setting applies from the next load or
// save on. A missing, non-text or empty setting falls back to "riff-library" below the settings
// directory.
fs::path PluginController::ResolveRiffLibraryPath() const {
    if (appSettings.is_object()) {
        // The key is one flat name with a dot in it, not a "path" nested in a "riffLibrary"
        // object.
        const auto it = appSettings.find("riffLibrary.path");
        if (it != appSettings.end() && it->is_string() && !it->get<std::string>().empty())
            return fs::path(it->get<std::string>());
    }
    return fileSystem.ResolveSettingsDirectory() / "riff-library";
}

// Returns a fresh index and leaves the cached one alone. It takes no lock itself: the callers here
// hold riffLibraryMutex while they assign the result to riffLibraryIndex.
json PluginController::LoadRiffLibraryIndex() {
    const fs::path folder = ResolveRiffLibraryPath();
    fileSystem.EnsureDirectory(folder);
    std::optional<json> stored = Store().Get("document", "riff-library");
    // An absent document, or one that is not an object, becomes an empty index, so callers can
    // count on an object with "path" and a "riffs" array.
    json index = stored && stored->is_object() ? std::move(*stored) : json::object();
    // The folder in use replaces whatever path was stored: the setting decides, not the document.
    index["path"] = util::PathToUtf8(folder);
    if (!index.contains("riffs") || !index["riffs"].is_array()) index["riffs"] = json::array();
    ForEachTakePath(index, [&](json& filePath) {
        const fs::path storedPath(filePath.get<std::string>());
        if (storedPath.empty()) return;
        const fs::path runtime = controller_detail::ResolveRiffTakePathForRuntime(storedPath, folder);
        if (runtime.empty()) return;
        std::error_code ec;
        // The stored path stays as it is only when it leads to a file and the resolved one does
        // not. If both exist, or neither does, the resolved path wins. exists() gives false on an
        // error, which counts here as not found.
        if (fs::exists(storedPath, ec) && !fs::exists(runtime, ec)) return;
        filePath = util::PathToUtf8(runtime);
    });
    return index;
}

// Counterpart of LoadRiffLibraryIndex: paths are turned into their storage form on a copy, so the
// caller's index keeps the runtime paths that file operations need. It takes no lock; the callers
// here hold riffLibraryMutex.
bool PluginController::SaveRiffLibraryIndex(const json& index) {
    const fs::path folder = ResolveRiffLibraryPath();
    json copy = index.is_object() ? index : json::object();
    copy["path"] = util::PathToUtf8(folder);
    if (!copy.contains("riffs") || !copy["riffs"].is_array()) copy["riffs"] = json::array();
    ForEachTakePath(copy, [&](json& filePath) {
        filePath = util::PathToUtf8(
            controller_detail::BuildRiffTakePathForStorage(fs::path(filePath.get<std::string>()), folder));
    });
    const bool saved = Store().Put("document", "riff-library", copy);
    // The sync state is touched only after Put reports success, so a failed write does not
    // announce a change.
    if (saved) TouchSharedSyncState({"riffLibrary"});
    return saved;
}

// Searches the cached index without reloading it and returns a copy, which stays usable after the
// mutex is released. The take comes back with its riff's title added, replacing any "title" of its
// own.
std::optional<json> PluginController::FindRiffTakeById(const std::string& takeId) {
    std::lock_guard lock(riffLibraryMutex);
    if (!riffLibraryIndex.is_object() || !riffLibraryIndex.contains("riffs") || !riffLibraryIndex["riffs"].is_array())
        return std::nullopt;
    for (const json& riff : riffLibraryIndex["riffs"]) {
        if (!riff.is_object()) continue;
        const auto title = riff.find("title");
        // A riff without a text title lends its takes the name "Riff".
        const json riffTitle = title != riff.end() && title->is_string() ? *title : json("Riff");
        const auto takes = riff.find("takes");
        if (takes == riff.end() || !takes->is_array()) continue;
        for (const json& take : *takes) {
            if (!take.is_object()) continue;
            const auto id = take.find("id");
            if (id != take.end() && id->is_string() && id->get<std::string>() == takeId) {
                json found = take;
                found["title"] = riffTitle;
                return found;
            }
        }
    }
    return std::nullopt;
}

// Reloads the index from the store before sending it. This also drops changes a handler made to
// the cached index but could not save. The handlers let go of riffLibraryMutex before calling,
// since it is locked again here, and the two mutexes are held one after the other, not nested.
void PluginController::SendRiffLibraryStateToUI() {
    json message{{"type", "riffLibraryState"}};
    {
        std::lock_guard lock(riffLibraryMutex);
        riffLibraryIndex = LoadRiffLibraryIndex();
        message["library"] = riffLibraryIndex;
    }
    // The shared pointer keeps the capture alive after engineMutex is released, even if
    // riffCapture is replaced meanwhile.
    std::shared_ptr<RiffCaptureRuntime> record;
    json capture;
    bool running = false;
    {
        std::lock_guard lock(engineMutex);
        record = riffCapture;
        if (record) {
            running = record->capturing || record->armed;
            // While the capture runs, its peaks are copied under the mutex. Otherwise the array
            // stays empty here and is filled further down, so the long pass over the samples does
            // not hold up the engine.
            json peaks = json::array();
            if (running)
                for (float peak : record->peaks) peaks.push_back(static_cast<double>(peak));
            capture = {{"active", running},
                       {"complete", record->completed},
                       {"takeId", record->takeId},
                       {"bars", record->config.bars},
                       {"tempoBpm", record->config.tempoBpm},
                       {"timeSigNum", record->config.timeSigNum},
                       {"timeSigDen", record->config.timeSigDen},
                       {"capturedSamples", static_cast<std::uint64_t>(record->left.size())},
                       {"sampleRate", record->sampleRate},
                       {"hasAudio", !record->left.empty() && !record->right.empty()},
                       {"waveformPeaks", std::move(peaks)}};
        }
    }
    if (!record) {
        // Without a capture the message carries the same keys with neutral values, so its shape
        // does not depend on whether a take exists. The values match the defaults of
        // RiffCaptureEvent.
        capture = {{"active", false},
                   {"complete", false},
                   {"takeId", ""},
                   {"bars", 1},
                   {"tempoBpm", 120.0},
                   {"timeSigNum", 4},
                   {"timeSigDen", 4},
                   {"capturedSamples", 0},
                   {"sampleRate", 0.0},
                   {"hasAudio", false},
                   {"waveformPeaks", json::array()}};
    } else if (!running) {
        // A finished take is no longer written: its peaks are computed off the mutex.
        capture["waveformPeaks"] = controller_detail::BuildWaveformPeaks(record->left, record->right, 256);
    }
    message["capture"] = std::move(capture);
    // With the replace handler, invalid UTF-8, for example in a title or path, is sent as a
    // replacement character; the default handler would throw.
    SendMessageToUI(message.dump(-1, ' ', false, json::error_handler_t::replace));
}

void PluginController::HandleGetRiffLibraryRequest() {
    SendRiffLibraryStateToUI();
}

void PluginController::HandleSetRiffLibraryPathRequest(const json& request) {
    const std::string text = json_read::CheckedTextOr(request, "path");
    if (text.empty()) {
        ReportErrorToUI(kRiffLibraryTitle, "Path is required");
        return;
    }
    // The file system calls below are the throwing overloads, so a folder that cannot be created
    // or checked ends in the catch block as a message to the UI, before the setting is changed.
    try {
        const fs::path folder(text);
        fs::create_directories(folder);
        if (!fs::is_directory(folder))
            throw fs::filesystem_error("Not a folder", folder, std::make_error_code(std::errc::not_a_directory));
        // The setting has to change before the index is loaded, because loading and saving both
        // take the folder from it. The index document is the same one for every folder, so the
        // riffs carry over, while no WAV file is moved here.
        appSettings["riffLibrary.path"] = util::PathToUtf8(folder);
        SaveAppSettings();
        bool saved = false;
        {
            std::lock_guard lock(riffLibraryMutex);
            riffLibraryIndex = LoadRiffLibraryIndex();
            riffLibraryIndex["path"] = util::PathToUtf8(folder);
            if (!riffLibraryIndex["riffs"].is_array()) riffLibraryIndex["riffs"] = json::array();
            saved = SaveRiffLibraryIndex(riffLibraryIndex);
        }
        if (!saved) ReportErrorToUI(kRiffLibraryTitle, "Failed to save riff library");
        SendRiffLibraryStateToUI();
    } catch (const std::exception& e) {
        ReportErrorToUI(kRiffLibraryTitle, e.what());
    }
}

// Writes the WAV first, then the index, and gives up the held capture last. A failure on the way
// therefore leaves the take in memory, and the request can be repeated.
void PluginController::HandleSaveRiffTakeRequest(const json& request) {
    std::shared_ptr<RiffCaptureRuntime> record;
    {
        std::lock_guard lock(engineMutex);
        if (riffCapture && riffCapture->completed && !riffCapture->left.empty() && !riffCapture->right.empty())
            record = riffCapture;
    }
    if (!record) {
        ReportErrorToUI(kRiffLibraryTitle, "No completed take to save");
        return;
    }
    // The request's overrides go into this copy, so the capture keeps its own values for another
    // attempt.
    RiffCaptureConfig config = record->config;
    const bool isObject = request.is_object();
    if (isObject) {
        // An override applies only when its key is present. A requested tempo of 400 becomes 300
        // and one of 10 becomes 30; the captured tempo is not clamped.
        if (request.contains("tempoBpm"))
            config.tempoBpm = std::clamp(json_read::CheckedNumberOr(request, "tempoBpm", config.tempoBpm), 30.0, 300.0);
        if (request.contains("timeSigNum"))
            config.timeSigNum = std::max(json_read::CheckedTruncatedInt32Or(request, "timeSigNum", 4), 1);
        if (request.contains("timeSigDen"))
            config.timeSigDen = std::max(json_read::CheckedTruncatedInt32Or(request, "timeSigDen", 4), 1);
        if (request.contains("bars")) config.bars = std::max(json_read::CheckedTruncatedInt32Or(request, "bars", 1), 1);
        if (request.contains("metronomeClickEnabled"))
            config.metronomeClickEnabled = json_read::CheckedBoolOr(request, "metronomeClickEnabled", true);
        // Each key is paired with a pointer to the config field it overwrites; a value that is not
        // text is ignored. beatPattern and presetName are not among them and keep their captured
        // values.
        for (auto [key, field] : {std::pair{"patternType", &config.patternType},
                                  std::pair{"patternId", &config.patternId}, std::pair{"presetId", &config.presetId}})
            if (request.contains(key) && request[key].is_string()) *field = request[key].get<std::string>();
    }
    const std::string requestedId = isObject ? json_read::CheckedTextOr(request, "riffId") : std::string();
    // The id becomes a folder name, so an unusable one such as "../x" is replaced by a new id and
    // the take starts a new riff.
    const std::string riffId = IsPlainComponent(requestedId) ? requestedId : BuildRiffId();
    const std::string title =
        isObject ? json_read::CheckedTextOr(request, "title", "New Riff") : std::string("New Riff");
    // The fallback for an empty title serves the file name only; the index stores the title as it
    // was sent.
    const std::string stem = util::SanitizeFilename(title.empty() ? std::string("New Riff") : title);
    const fs::path folder = ResolveRiffLibraryPath();
    // The take id keeps takes with the same title apart: title "Blues", riff r1 and take t1 would
    // give takes/r1/Blues_t1.wav if the sanitizer leaves the title as it is.
    const fs::path file = folder / "takes" / riffId / (stem + "_" + record->takeId + ".wav");

    // The WAV is written off every lock: the engine plays on meanwhile.
    if (!util::WriteStereo16BitWav(file, record->left, record->right,
                                   static_cast<int>(std::lround(record->sampleRate)))) {
        ReportErrorToUI(kRiffLibraryTitle, "Failed to write WAV file");
        return;
    }
    const std::string now = BuildTimestampUtcIso();
    // The length counts one channel: 96000 samples at 48000 Hz make 2.0 seconds, and a rate of
    // zero gives 0.0 instead of a division by zero. Tempo, meter and bars come from the config
    // with the request's overrides.
    json take{
        {"id", record->takeId},
        {"filePath", util::PathToUtf8(file)},
        {"createdAt", now},
        {"durationSec", record->sampleRate > 0.0 ? static_cast<double>(record->left.size()) / record->sampleRate : 0.0},
        {"sampleRate", record->sampleRate},
        {"bitsPerSample", record->bitsPerSample},
        {"bars", config.bars},
        {"tempoBpm", config.tempoBpm},
        {"timeSigNum", config.timeSigNum},
        {"timeSigDen", config.timeSigDen},
        {"metronomeClickEnabled", config.metronomeClickEnabled},
        {"patternType", config.patternType}};
    // These texts are left out when empty, so a missing key means that no value was set.
    for (auto [key, value] : {std::pair{"patternId", &config.patternId}, std::pair{"beatPattern", &config.beatPattern},
                              std::pair{"presetId", &config.presetId}, std::pair{"presetName", &config.presetName}})
        if (!value->empty()) take[key] = *value;

    bool saved = false;
    json library;
    {
        std::lock_guard lock(riffLibraryMutex);
        json updated = riffLibraryIndex.is_object() ? riffLibraryIndex : json::object();
        updated["path"] = util::PathToUtf8(folder);
        if (!updated.contains("riffs") || !updated["riffs"].is_array()) updated["riffs"] = json::array();
        json* riff = FindRiff(updated, riffId);
        // A usable id that the index does not know also ends up here, and the new riff is created
        // under that very id.
        if (riff == nullptr) {
            updated["riffs"].push_back(
                {{"id", riffId},
                 {"title", title},
                 {"categories", json::array()},
                 {"tags", json::array()},
                 {"notes", ""},
                 {"favorite", isObject ? json_read::CheckedBoolOr(request, "favorite", false) : false},
                 {"used", false},
                 {"createdAt", now},
                 {"updatedAt", now},
                 {"takes", json::array()}});
            // The pointer is taken after push_back, which may move the array's elements. Nothing
            // is added to "riffs" after this, so it stays valid for the edits below.
            riff = &updated["riffs"].back();
        }
        (*riff)["title"] = title;
        (*riff)["updatedAt"] = now;
        // Only fields that are present with the right type are copied, so adding a take to an
        // existing riff does not wipe its notes, tags or categories.
        if (isObject) {
            for (const char* key : {"categories", "tags"})
                if (request.contains(key) && request[key].is_array()) (*riff)[key] = request[key];
            if (request.contains("notes") && request["notes"].is_string()) (*riff)["notes"] = request["notes"];
            if (request.contains("favorite") && request["favorite"].is_boolean())
                (*riff)["favorite"] = request["favorite"];
        }
        if (!riff->contains("takes") || !(*riff)["takes"].is_array()) (*riff)["takes"] = json::array();
        (*riff)["takes"].push_back(std::move(take));
        (*riff)["preferredTakeId"] = record->takeId;
        // The cached index changes only with the stored one: a failed write
        // leaves both as they were, and the take stays held to be saved again.
        saved = SaveRiffLibraryIndex(updated);
        if (saved) {
            // Reloading puts the new take's path through the same conversion as any other load;
            // the library copy lets the message be built after the lock is released.
            riffLibraryIndex = LoadRiffLibraryIndex();
            library = riffLibraryIndex;
        }
    }
    if (!saved) {
        std::error_code ec;
        // Without an index entry the new WAV would be left behind unnamed. Errors are ignored here
        // because the failure is reported anyway.
        fs::remove(file, ec);
        ReportErrorToUI(kRiffLibraryTitle, "Failed to save riff library");
        return;
    }
    std::shared_ptr<RiffCaptureRuntime> dropped;
    {
        std::lock_guard lock(engineMutex);
        // If another capture has taken its place during the save, the pointers differ and the new
        // one stays. The old pointer is moved out to a variable that outlives the lock, so no
        // sample buffers are freed under engineMutex.
        if (riffCapture == record) dropped = std::exchange(riffCapture, nullptr);
    }
    SendMessageToUI(json{{"type", "riffSaved"},
                         {"riffId", riffId},
                         {"takeId", record->takeId},
                         {"path", util::PathToUtf8(file)},
                         {"library", std::move(library)}}
                        .dump(-1, ' ', false, json::error_handler_t::replace));
    SendRiffLibraryStateToUI();
}

// Collects the file paths, saves the index without the riff and only then removes files. If the
// save fails, the audio is still there for the index entries that name it.
void PluginController::HandleDeleteRiffRequest(const json& request) {
    const std::string riffId = json_read::CheckedTextOr(request, "riffId");
    if (riffId.empty()) return;
    const fs::path folder = ResolveRiffLibraryPath();
    const fs::path takesFolder = folder / "takes";
    // The paths are copied because erasing the riff destroys the strings they come from.
    std::vector<fs::path> files;
    bool saved = false;
    {
        std::lock_guard lock(riffLibraryMutex);
        if (!riffLibraryIndex.is_object() || !riffLibraryIndex.contains("riffs") ||
            !riffLibraryIndex["riffs"].is_array())
            return;
        if (json* riff = FindRiff(riffLibraryIndex, riffId);
            riff && riff->contains("takes") && (*riff)["takes"].is_array()) {
            for (const json& take : (*riff)["takes"])
                if (take.is_object() && take.contains("filePath") && take["filePath"].is_string() &&
                    !take["filePath"].get<std::string>().empty())
                    files.emplace_back(take["filePath"].get<std::string>());
        }
        json& riffs = riffLibraryIndex["riffs"];
        riffs.erase(std::remove_if(riffs.begin(), riffs.end(),
                                   [&](const json& riff) {
                                       return riff.is_object() && riff.contains("id") && riff["id"].is_string() &&
                                              riff["id"].get<std::string>() == riffId;
                                   }),
                    riffs.end());
        saved = SaveRiffLibraryIndex(riffLibraryIndex);
    }
    if (!saved) {
        // Files go only once the index no longer names them.
        ReportErrorToUI(kRiffLibraryTitle, "Failed to save riff library");
        // This reloads the stored index, which brings the erased riff back into the cached one.
        SendRiffLibraryStateToUI();
        return;
    }
    // The error code is shared and not looked at, so one file that cannot be removed does not stop
    // the rest.
    std::error_code ec;
    for (const fs::path& file : files) {
        // Only take files inside the library's "takes" folder are ever removed.
        if (!file.is_relative() && IsInside(file, takesFolder)) fs::remove(file, ec);
    }
    if (IsPlainComponent(riffId)) {
        const fs::path riffFolder = takesFolder / riffId;
        // symlink_status does not follow links, so a link standing in the riff's place is not
        // taken for a folder and remove_all is not run on it. For a real folder, this also clears
        // out files the index did not name.
        if (fs::is_directory(fs::symlink_status(riffFolder, ec))) fs::remove_all(riffFolder, ec);
    }
    SendRiffLibraryStateToUI();
}

void PluginController::HandleSetRiffFavoriteRequest(const json& request) {
    const std::string riffId = json_read::CheckedTextOr(request, "riffId");
    if (riffId.empty()) return;
    const bool favorite = json_read::CheckedBoolOr(request, "favorite", false);
    bool saved = false;
    {
        std::lock_guard lock(riffLibraryMutex);
        if (!riffLibraryIndex.is_object() || !riffLibraryIndex.contains("riffs") ||
            !riffLibraryIndex["riffs"].is_array())
            return;
        // An unknown id changes nothing, yet the index is still saved and the state sent, so the
        // UI gets an answer either way.
        if (json* riff = FindRiff(riffLibraryIndex, riffId)) {
            (*riff)["favorite"] = favorite;
            (*riff)["updatedAt"] = BuildTimestampUtcIso();
        }
        saved = SaveRiffLibraryIndex(riffLibraryIndex);
    }
    if (!saved) ReportErrorToUI(kRiffLibraryTitle, "Failed to save riff library");
    // The state is read back from the store, so after a failed save the UI shows the stored flag,
    // not the requested one.
    SendRiffLibraryStateToUI();
}

void PluginController::HandleMarkRiffUsedRequest(const json& request) {
    const std::string riffId = json_read::CheckedTextOr(request, "riffId");
    if (riffId.empty()) return;
    const bool used = json_read::CheckedBoolOr(request, "used", false);
    const std::string songTitle = json_read::CheckedTextOr(request, "songTitle");
    bool saved = false;
    {
        std::lock_guard lock(riffLibraryMutex);
        if (!riffLibraryIndex.is_object() || !riffLibraryIndex.contains("riffs") ||
            !riffLibraryIndex["riffs"].is_array())
            return;
        if (json* riff = FindRiff(riffLibraryIndex, riffId)) {
            // One timestamp serves both "usedAt" and "updatedAt", so the two agree when a riff is
            // marked.
            const std::string now = BuildTimestampUtcIso();
            (*riff)["used"] = used;
            if (used) {
                (*riff)["usedSongTitle"] = songTitle;
                (*riff)["usedAt"] = now;
            } else {
                // Clearing the mark also removes the song title and time, so neither outlives it.
                // Erasing a key that is absent does nothing, so a riff that was never marked
                // passes through as well.
                riff->erase("usedSongTitle");
                riff->erase("usedAt");
            }
            (*riff)["updatedAt"] = now;
        }
        saved = SaveRiffLibraryIndex(riffLibraryIndex);
    }
    if (!saved) ReportErrorToUI(kRiffLibraryTitle, "Failed to save riff library");
    SendRiffLibraryStateToUI();
}

}  // namespace raredazo
