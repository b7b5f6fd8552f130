// A preset archive opened for trying out: while it is open its presets,
// resources, blends and folders stand in for the user's, below a session root
// in the settings folder that ending the session removes.
//
// The user's preset folder document, replaced for the session, is kept in
// memory and also in "<settings>/sessions/preset-archive-folders.json" with
// the owning process, so that a process that dies mid-session does not lose
// the user's folder tree: the next start writes it back and removes the roots
// that no running process owns.

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <signal.h>
#include <unistd.h>

#include "engine/archives/ArchiveIdentifiers.h"
#include "engine/archives/PresetArchiveReader.h"
#include "engine/archives/PresetArchiveSessionFiles.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/Base64.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/PathSanitizer.h"
#include "engine/presets/PresetStorage.h"
#include "engine/resources/LibraryCategories.h"
#include "engine/resources/NamMetadata.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kOwnerFile = ".owner";
constexpr const char* kKeptFoldersFile = "preset-archive-folders.json";

// Removes a folder the program made, never following a symbolic link: a link
// is removed itself, the folder it points to is left alone.
void RemoveTreeWithoutFollowingLinks(const fs::path& root) {
    std::error_code ec;
    // symlink_status describes the link itself, so a link to a folder is not a directory here and
    // goes straight to the remove call below.
    const fs::file_status status = fs::symlink_status(root, ec);
    if (ec || !fs::exists(status)) return;
    if (fs::is_directory(status)) {
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            RemoveTreeWithoutFollowingLinks(it->path());
    }
    // Comes after the children because remove deletes a folder only when it is empty. If something
    // inside could not be removed, the folder stays and the error is swallowed.
    fs::remove(root, ec);
}

bool IsProcessRunning(long pid) {
    // Signal 0 delivers nothing and only checks that the process exists; EPERM means it exists but
    // belongs to another user. Zero and negative values are ruled out first because kill would
    // take them as process groups.
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// A missing or unreadable owner file gives 0, which IsProcessRunning reports as not running, so
// such a root counts as abandoned.
long ReadOwner(const fs::path& root) {
    std::ifstream in(root / kOwnerFile);
    long pid = 0;
    in >> pid;
    return in ? pid : 0;
}

}  // namespace

namespace controller_detail {

fs::path PresetArchiveSessionsFolder(const fs::path& settingsDirectory) {
    return settingsDirectory / kPresetArchiveSessionRootFolder;
}

// Returns true only when the folder existed and is gone afterwards. A root two levels down is
// refused, and so is one with a trailing separator, since its parent path is then the root itself.
bool RemovePresetArchiveSessionRoot(const fs::path& settingsDirectory, const fs::path& root) {
    // Only a real folder directly below the sessions folder: never a link,
    // never a path that climbs out or names the sessions folder itself.
    const fs::path sessions = PresetArchiveSessionsFolder(settingsDirectory).lexically_normal();
    const fs::path normal = root.lexically_normal();
    if (normal.empty() || normal.parent_path() != sessions || normal.filename() == ".." || normal.filename() == ".")
        return false;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(normal, ec);
    if (ec || !fs::is_directory(status)) return false;
    RemoveTreeWithoutFollowingLinks(normal);
    // The status is read again because the removal reports no errors of its own.
    return !fs::exists(fs::symlink_status(normal, ec));
}

}  // namespace controller_detail

// Answers with the session root while a session is open. Code that needs the user's real folder,
// as starting and ending a session do, has to ask fileSystem directly.
fs::path PluginController::GetEffectiveSettingsDirectory() const {
    if (presetArchiveSession) return presetArchiveSession->rootDirectory;
    return fileSystem.ResolveSettingsDirectory();
}

fs::path PluginController::GetEffectiveUserPresetDirectory() const {
    if (presetArchiveSession) return presetArchiveSession->presetDirectory;
    return userPresetDirectory;
}

void PluginController::RefreshPresetLibraryViews() {
    HandleGetPresetListRequest();
    HandleGetPresetFoldersRequest();
    HandleGetPresetFavoritesRequest();
    HandleGetPresetRatingsRequest();
    HandleGetSetlistsRequest();
}

void PluginController::SendPresetArchiveSessionStateToUI(const char* type, const std::string& detail) {
    // A null type stands for the plain state message. The archive members are added only while a
    // session exists, so a message sent after the end carries just the type, the active flag and
    // the detail, if there is one.
    json message = {{"type", type != nullptr ? type : "presetArchiveSessionState"},
                    {"active", IsPresetArchiveSessionActive()}};
    if (presetArchiveSession) {
        message["archiveName"] = presetArchiveSession->archiveName;
        message["archiveKey"] = presetArchiveSession->archiveKey;
        message["presetCount"] = presetArchiveSession->presetCount;
    }
    if (!detail.empty()) message["detail"] = detail;
    SendMessageToUI(message.dump());
}

void PluginController::HandleStartPresetArchiveSessionRequest(const json& message) {
    const std::string data = json_read::CheckedTextOr(message, "data");
    const std::string name = json_read::CheckedTextOr(message, "fileName", "preset-archive.quillmoor.presets");
    if (data.empty()) {
        SendMessageToUI(json({{"type", "presetArchiveSessionFailed"}, {"message", "Missing archive data"}}).dump());
        return;
    }
    const std::vector<std::uint8_t> bytes = util::DecodeBase64(data);
    if (bytes.empty()) {
        SendMessageToUI(json({{"type", "presetArchiveSessionFailed"}, {"message", "Invalid archive payload"}}).dump());
        return;
    }
    // StartPresetArchiveSession reports failure by throwing. The text is sent twice, once as a
    // general error and once as the message that answers this request.
    try {
        StartPresetArchiveSession(name, bytes);
    } catch (const std::exception& error) {
        ReportErrorToUI("Preset archive session failed", error.what());
        SendMessageToUI(json({{"type", "presetArchiveSessionFailed"}, {"message", error.what()}}).dump());
    }
}

void PluginController::HandleEndPresetArchiveSessionRequest() {
    // With no session open this does nothing and sends no message.
    EndPresetArchiveSession(true);
}

// Everything that can be checked in memory is checked before the running session is ended, so a
// bad archive leaves that session as it was. After that come resources, blends and presets, in the
// order their id maps are needed.
void PluginController::StartPresetArchiveSession(const std::string& name, const std::vector<unsigned char>& bytes) {
    std::string error;
    std::optional<controller_detail::ParsedFactoryPresetArchive> archive;
    try {
        archive = controller_detail::ParseFactoryPresetArchive(fs::path(name), bytes, error);
    } catch (const json::exception& typeError) {
        error = typeError.what();
    }
    if (!archive) throw std::runtime_error(error.empty() ? "Failed to parse preset archive" : error);
    if (archive->presets.empty()) throw std::runtime_error("Archive contains no presets");
    if (archive->tone3000ResourceCount != 0)
        throw std::runtime_error("Archive session mode does not support Tone3000-linked resources yet");
    // Ends quietly, so the page hears only about the new session. From here on the old session is
    // gone even if writing the new one fails.
    if (presetArchiveSession) EndPresetArchiveSession(false);

    // The milliseconds since the epoch are appended, giving a form like "<archive
    // key>-1700000000000", so opening the same archive again later gets a new root and new ids.
    const std::string key = controller_detail::BuildFactoryArchiveKey(fs::path(name)) + "-" +
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    const fs::path settings = fileSystem.ResolveSettingsDirectory();
    const fs::path root = controller_detail::PresetArchiveSessionsFolder(settings) / key;
    const fs::path presetFolder = root / "presets" / "user";
    const fs::path resourceFolder =
        root / "resources" / "content" / controller_detail::kPresetArchiveSessionResourceProvider / key;
    controller_detail::RemovePresetArchiveSessionRoot(settings, root);
    fileSystem.EnsureDirectory(presetFolder);
    fileSystem.EnsureDirectory(resourceFolder);
    {
        // Written ahead of the resources and presets, so that another instance starting meanwhile
        // finds a live owner and leaves the root alone. The enclosing block closes the stream,
        // which puts the number on disk before the work goes on.
        std::ofstream owner(root / kOwnerFile, std::ios::trunc);
        owner << ::getpid();
    }

    // A failure while the session's files are written leaves nothing behind:
    // the root goes, the session blends go, the libraries are read again.
    auto abandon = [&] {
        controller_detail::RemovePresetArchiveSessionRoot(settings, root);
        presetArchiveSessionBlends = json::array();
        // Reading the libraries again drops the session resources that were already added before
        // the failure.
        LoadResourceLibraries();
        LoadBlendLibrary();
        MergeTransientBlends();
    };

    controller_detail::ArchiveIdMap resourceIds;
    for (const controller_detail::FactoryArchiveResourceEntry& resource : archive->resources) {
        // Here the archive's file name does become a path, so it is sanitised before being joined
        // to the session folder.
        const std::string fileName = util::SanitizeFilename(resource.fileName);
        const fs::path target = resourceFolder / fileName;
        if (!WriteFile(target, resource.data)) {
            abandon();
            throw std::runtime_error("Failed to extract archive resource: " + fileName);
        }
        const std::string sessionId = controller_detail::BuildScopedPresetArchiveSessionId(key, resource.id);
        // Archive id to session id. Blends and presets still use the archive's ids and are
        // rewritten through this map, so this loop must finish before theirs.
        resourceIds[resource.id] = sessionId;
        LibraryResource entry;
        entry.type = resource.type;
        entry.id = sessionId;
        entry.name = resource.name;
        entry.description = "Session-only preset archive resource";
        entry.filePath = target;
        // Computed from the extracted bytes; the hash stated in the archive is not used.
        entry.hash = modelHasher.HashBytes(resource.data);
        entry.metadata = {{"provider", controller_detail::kPresetArchiveSessionResourceProvider},
                          {"archiveName", name},
                          {"archiveKey", key},
                          {"originalId", resource.id}};
        // Runs once the file is in place and before the category is resolved, because the category
        // is worked out from the enriched entry.
        if (resource.type == "nam") controller_detail::EnrichNamResourceMetadata(entry, target);
        entry.category = controller_detail::ResolveResourceLibraryCategory(entry, resource.category);
        resourceLibrary.AddResource(entry);
    }

    presetArchiveSessionBlends = json::array();
    controller_detail::ArchiveIdMap blendIds;
    // Iterates over copies, since the id and the model references are rewritten for the session.
    for (json blend : archive->blends) {
        const std::string id = blend.contains("id") && blend["id"].is_string() ? blend["id"].get<std::string>() : "";
        // Without an id a preset has nothing to refer to, so the blend is left out of the session.
        if (id.empty()) continue;
        const std::string sessionId = controller_detail::BuildScopedPresetArchiveSessionId(key, id);
        blendIds[id] = sessionId;
        blend["id"] = sessionId;
        controller_detail::RemapBlendModels(blend, resourceIds);
        presetArchiveSessionBlends.push_back(std::move(blend));
    }
    MergeTransientBlends();

    controller_detail::ArchiveIdMap presetIds;
    std::optional<Preset> first;
    for (const Preset& original : archive->presets) {
        Preset preset = original;
        controller_detail::RemapPresetArchiveReferences(preset, resourceIds, blendIds);
        NormalizePresetScenes(preset);
        // The archive's id is preferred, then the name, then a fixed word: an empty id with the
        // name "Lead" gives the key "Lead". The same key feeds the map that the session folders
        // are built from.
        const std::string presetKey = !preset.id.empty()     ? preset.id
                                      : !preset.name.empty() ? preset.name
                                                             : std::string("preset");
        const std::string sessionId = controller_detail::BuildScopedPresetArchiveSessionId(key, presetKey);
        presetIds[presetKey] = sessionId;
        preset.id = sessionId;
        if (preset.category.empty()) preset.category = "Imported";
        // The file is named after the session id, the same value that is stored in the preset.
        if (!PresetStorage::SaveToFile(preset, presetFolder / (sessionId + ".json"))) {
            abandon();
            throw std::runtime_error("Failed to write session preset: " + preset.name);
        }
        // Taken after the ids have been rewritten, so the preset applied at the end already refers
        // to session resources and blends.
        if (!first) first = preset;
    }

    // Needs the complete presetIds map, because the archive's folders name presets by their old
    // ids.
    json sessionFolders = {
        {"folders", controller_detail::BuildPresetArchiveSessionFolders(key, archive->presetFolders, presetIds)},
        {"activeFolderId", "__all__"}};

    // The user's folder document is kept outside the root before the
    // session's replaces it.
    json kept = LoadUiStorageJson("preset-folders.json", json::object());
    // The copy is on disk before the user's document is replaced below. A process dying between
    // the two steps leaves the original in place, and one dying later leaves the copy for
    // recovery.
    util::WriteTextFileAtomic(
        controller_detail::PresetArchiveSessionsFolder(settings).parent_path() / kKeptFoldersFile,
        json({{"pid", static_cast<long>(::getpid())}, {"root", util::PathToUtf8(root)}, {"document", kept}}).dump());
    // The session becomes active only here, after the steps that call abandon, so a failure there
    // has no session state to undo. The preset count is the number of distinct preset keys.
    presetArchiveSession = PresetArchiveSessionState{key, util::PathToUtf8(fs::path(name).filename()), root,
                                                     presetFolder, presetIds.size()};
    presetArchiveSessionKeptFolders = std::move(kept);
    SaveUiStorageJson("preset-folders.json", sessionFolders);

    // The state of the user's active preset is cleared before the first session preset is applied,
    // so nothing of it carries over.
    ClearActivePresetMixerState();
    workingPreset.reset();
    activePresetId.clear();
    activePresetJson.clear();
    activeSceneId.clear();
    if (first) {
        // Blend definitions and the active scene are settled on the preset before ApplyPreset
        // receives it.
        ApplyBlendDefinitions(*first);
        SetPresetActiveScene(*first, "", &activeSceneId);
        activePresetId = first->id;
        ApplyPreset(*first);
    }
    InvalidateResourceUsageIndex();
    fullStateBroadcastPending = true;
    BroadcastState(StateScope::Full);
    RefreshPresetLibraryViews();
    SendPresetArchiveSessionStateToUI("presetArchiveSessionStarted", "");
}

// Order matters: the directory step also closes the session state, so the reloads after it see the
// user's folders again and not the removed root.
void PluginController::EndPresetArchiveSession(bool notify) {
    if (!presetArchiveSession) return;
    RemoveSessionDirectory();
    // Emptied before the blend library is loaded, so no session blend is left to be merged again.
    presetArchiveSessionBlends = json::array();
    LoadResourceLibraries();
    LoadBlendLibrary();
    LoadFactoryPresetArchives();
    InvalidateResourceUsageIndex();

    // These members still name a session preset whose file has been removed, so they are cleared
    // before the last session state is loaded.
    ClearActivePresetMixerState();
    workingPreset.reset();
    activePresetId.clear();
    activePresetJson.clear();
    activeSceneId.clear();
    LoadLastSessionState();
    fullStateBroadcastPending = true;
    BroadcastState(StateScope::Full);
    RefreshPresetLibraryViews();
    // Sent after the state is closed, so the message no longer carries the archive's name or key.
    if (notify) SendPresetArchiveSessionStateToUI("presetArchiveSessionEnded", "");
}

void PluginController::RemoveSessionDirectory() {
    if (!presetArchiveSession) return;
    // Copied out first, since the reset on the next line destroys the state that holds it.
    const fs::path root = presetArchiveSession->rootDirectory;
    presetArchiveSession.reset();
    const fs::path settings = fileSystem.ResolveSettingsDirectory();
    controller_detail::RemovePresetArchiveSessionRoot(settings, root);
    if (presetArchiveSessionKeptFolders) {
        // Restored from memory, and only then is the copy on disk deleted. Dying between the two
        // still leaves a document for the next start to restore.
        SaveUiStorageJson("preset-folders.json", *presetArchiveSessionKeptFolders);
        presetArchiveSessionKeptFolders.reset();
    }
    std::error_code ec;
    // The error code version is used so that a copy that is already gone does not throw.
    fs::remove(controller_detail::PresetArchiveSessionsFolder(settings).parent_path() / kKeptFoldersFile, ec);
}

// Works in two independent steps, first the kept folder document and then the session roots. Each
// checks its own owner, so the session of another running process keeps both.
void PluginController::RecoverAbandonedPresetArchiveSessions() {
    const fs::path settings = fileSystem.ResolveSettingsDirectory();
    const fs::path sessions = controller_detail::PresetArchiveSessionsFolder(settings);
    const fs::path keptFile = sessions.parent_path() / kKeptFoldersFile;
    std::error_code ec;
    if (fs::exists(keptFile, ec)) {
        std::ifstream in(keptFile, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        const json kept = json_read::ParseDocumentOrDiscarded(text.str());
        // The type is tested before get<long>, which would throw on a pid that is not a number. A
        // file that did not parse or has no pid counts as unowned.
        const bool owned = kept.is_object() && kept.contains("pid") && kept["pid"].is_number_integer() &&
                           IsProcessRunning(kept["pid"].get<long>());
        if (!owned) {
            // Only a document that is an object is written back. Without one the user's current
            // folders stay as they are and just the kept file goes.
            if (kept.is_object() && kept.contains("document") && kept["document"].is_object()) {
                SaveUiStorageJson("preset-folders.json", kept["document"]);
                AppendSessionLog("Restored the preset folders kept by an archive session that did not end");
            }
            fs::remove(keptFile, ec);
        }
    }
    // If the sessions folder does not exist, the constructor sets ec and the loop body never runs.
    for (fs::directory_iterator it(sessions, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code keeps one unreadable entry from ending the walk, because the loop
        // condition tests ec.
        std::error_code statusError;
        // is_directory follows links, so the second test is needed to pass over a link that points
        // to a folder.
        if (!it->is_directory(statusError) || it->is_symlink(statusError)) continue;
        if (!IsProcessRunning(ReadOwner(it->path())))
            controller_detail::RemovePresetArchiveSessionRoot(settings, it->path());
    }
}

}  // namespace raredazo
