// Preset lookup and loading: the user preset store (document store, or the
// session folder while a preset archive session is open), lookup by
// identifier and by title, the configured default preset, the "loadPreset",
// "getPresetById" and "deletePreset" requests and the "presetLoaded" event.

#include <algorithm>
#include <exception>
#include <system_error>

#include "engine/controller/PluginController.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/presets/PresetManagementUtils.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// FindPresetIdByTitle compares titles after normalising both, so upper and lower case and outer
// spaces do not matter here, while the inner spaces and the brackets must match a preset's name
// exactly.
constexpr const char* kDefaultPresetTitle = "Black Album (Full Rig)";
constexpr const char* kArchiveLoadingDisabledText = "Factory preset archive loading is disabled in Advanced settings";

// The file "<id>.json" directly inside the folder; empty for an identifier
// that would name anything else.
fs::path PresetFileIn(const fs::path& folder, const std::string& id) {
    // An empty path stands for "no such preset", and callers must test for it before touching the
    // disk. With the folder "presets", the id "lead" gives "presets/lead.json", while "a/b" gives
    // an empty path.
    if (folder.empty() || !controller_detail::IsPresetFileId(id)) return {};
    return folder / (id + ".json");
}

bool FileEntryExists(const fs::path& file) {
    std::error_code ec;
    // The status is taken of the entry itself and not of a link's target, so a dangling link still
    // counts as existing. The left-to-right order of && matters: symlink_status has to fill ec
    // before !ec reads it.
    return !file.empty() && fs::exists(fs::symlink_status(file, ec)) && !ec;
}

}  // namespace

// ---- User preset store ----

std::vector<Preset> PluginController::LoadAllUserPresets() {
    // The five user preset methods share this switch: while an archive session is open, its folder
    // takes the place of the document store entirely, for reading and for writing.
    if (!presetArchiveSession) return PresetStorage::LoadAllFromStore(Store());
    try {
        return PresetStorage::LoadAllFromDirectory(presetArchiveSession->presetDirectory);
    } catch (const std::exception& e) {
        // A folder that cannot be listed counts as one without presets, so a title search ends
        // without a match instead of failing. The document store branch lies outside the try, so
        // what it throws reaches the caller.
        AppendSessionLog(std::string("Could not list the session's presets: ") + e.what());
        return {};
    }
}

std::optional<Preset> PluginController::LoadUserPreset(const std::string& id) {
    // The id is used as given. Aliases are not resolved here, so callers that accept an alias pass
    // it through ResolvePresetId first.
    if (!presetArchiveSession) return PresetStorage::LoadFromStore(Store(), id);
    const fs::path file = PresetFileIn(presetArchiveSession->presetDirectory, id);
    if (file.empty()) return std::nullopt;
    return PresetStorage::LoadFromFile(file);
}

bool PluginController::UserPresetExists(const std::string& id) {
    if (!presetArchiveSession) return PresetStorage::ExistsInStore(Store(), id);
    // Within a session this looks for the directory entry without parsing it, so a true result
    // does not promise that LoadUserPreset can read the preset.
    return FileEntryExists(PresetFileIn(presetArchiveSession->presetDirectory, id));
}

bool PluginController::SaveUserPreset(const Preset& preset) {
    if (!presetArchiveSession) return PresetStorage::SaveToStore(Store(), preset);
    const fs::path file = PresetFileIn(presetArchiveSession->presetDirectory, preset.id);
    // The identifier is checked before the folder is ensured, so a preset with an unusable id ends
    // the call without touching the disk.
    if (file.empty() || !fileSystem.EnsureDirectory(presetArchiveSession->presetDirectory)) return false;
    return PresetStorage::SaveToFile(preset, file);
}

bool PluginController::DeleteUserPreset(const std::string& id) {
    if (!presetArchiveSession) return PresetStorage::RemoveFromStore(Store(), id);
    const fs::path file = PresetFileIn(presetArchiveSession->presetDirectory, id);
    if (file.empty()) return false;
    std::error_code ec;
    // fs::remove returns false without setting an error when the file is absent, so both values
    // are needed, and deleting a missing preset reports false.
    const bool removed = fs::remove(file, ec);
    return removed && !ec;
}

// ---- Lookup ----

std::string PluginController::ResolvePresetId(const std::string& id) const {
    // The mapping is followed for one step: if "old" maps to "new", the result is "new" even when
    // "new" is itself a key. An id without an entry comes back unchanged.
    const auto mapped = factoryPresetIdAliases.find(id);
    return mapped != factoryPresetIdAliases.end() ? mapped->second : id;
}

// Expects an id that has already been through ResolvePresetId, because the set is searched for
// exactly this text. Turning archive loading on makes the recorded ids visible again without
// changing the set.
bool PluginController::IsResolvedPresetIdHidden(const std::string& resolvedId) const {
    return !IsFactoryPresetArchiveLoadingEnabled() && recordedFactoryPresetIds.count(resolvedId) != 0;
}

namespace {

// The lookup order shared by the silent and the logging lookup.
template <typename Log>
std::optional<Preset> LookUpPreset(PluginController& controller, const std::string& id, Log&& log) {
    // The first source that yields a preset wins: user store, factory folder, then the presets
    // held from archives. A user preset therefore shadows a factory preset with the same resolved
    // id. The log callback runs just on a hit, with a line that names the source.
    if (id.empty()) return std::nullopt;
    const std::string resolved = controller.ResolvePresetId(id);
    // This test comes before the user store is asked, so a recorded factory id stays hidden even
    // when the store holds a preset under it.
    if (controller.IsResolvedPresetIdHidden(resolved)) return std::nullopt;
    if (std::optional<Preset> user = controller.LoadUserPreset(resolved)) {
        log("Hosted plugin rehydrate source=user-store presetId=" + resolved +
            ", state=" + controller_detail::SummarizeHostedPluginState(*user));
        return user;
    }
    // An open session is closed off from factory content: what its folder does not hold counts as
    // not found.
    if (controller.IsPresetArchiveSessionActive()) return std::nullopt;
    const fs::path file = PresetFileIn(
        controller_detail::ResolveFactoryPresetDirectory(controller.host, controller.userDataDirectory), resolved);
    // A factory file that exists but yields no preset does not end the search; control falls
    // through to the archive presets.
    if (FileEntryExists(file))
        if (std::optional<Preset> factory = PresetStorage::LoadFromFile(file)) {
            log("Hosted plugin rehydrate source=factory-file presetId=" + resolved + ", path=" +
                util::PathToUtf8(file) + ", state=" + controller_detail::SummarizeHostedPluginState(*factory));
            return factory;
        }
    const auto archived = controller.factoryArchivePresets.find(resolved);
    if (archived != controller.factoryArchivePresets.end()) {
        log("Hosted plugin rehydrate source=factory-archive presetId=" + resolved +
            ", state=" + controller_detail::SummarizeHostedPluginState(archived->second));
        return archived->second;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Preset> PluginController::LoadPresetById(const std::string& id) {
    // The empty callback makes this the silent variant, for loads where the source of the preset
    // is of no interest to the session log.
    return LookUpPreset(*this, id, [](const std::string&) {});
}

std::optional<Preset> PluginController::TryLoadStoredPresetById(const std::string& id) {
    // Finds the same preset as LoadPresetById, but leaves a trace of the source. The load request
    // uses it when it has to replace a payload that lacks plug-in state.
    return LookUpPreset(*this, id, [this](const std::string& line) { AppendSessionLog(line); });
}

std::optional<std::string> PluginController::FindPresetIdByTitle(const std::string& title) {
    const std::string wanted = controller_detail::NormalizePresetTitle(title);
    // A title of nothing but white space is refused here; otherwise it would match the first
    // preset whose name is blank.
    if (wanted.empty()) return std::nullopt;
    const bool archivesEnabled = IsFactoryPresetArchiveLoadingEnabled();
    for (const Preset& preset : LoadAllUserPresets()) {
        // This mirrors IsResolvedPresetIdHidden. Without it the search could return an id that
        // LoadPresetById then refuses, and could miss a visible preset of the same title further
        // on.
        if (!archivesEnabled && recordedFactoryPresetIds.count(preset.id) != 0) continue;
        if (controller_detail::NormalizePresetTitle(preset.name) == wanted) return preset.id;
    }
    if (presetArchiveSession) return std::nullopt;
    const fs::path factory = controller_detail::ResolveFactoryPresetDirectory(host, userDataDirectory);
    std::error_code ec;
    // The error code overloads make an unreadable folder end the loop instead of throwing.
    // Directory order is unspecified, so which of two files with the same title is returned is not
    // fixed.
    if (!factory.empty() && fs::is_directory(factory, ec))
        for (fs::directory_iterator it(factory, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() != ".json") continue;
            const std::optional<Preset> preset = PresetStorage::LoadFromFile(it->path());
            if (preset && controller_detail::NormalizePresetTitle(preset->name) == wanted) return preset->id;
        }
    // These presets are reached last and just while archive loading is on. The map's key is
    // returned, since LookUpPreset finds them by that key.
    if (archivesEnabled)
        for (const auto& [id, preset] : factoryArchivePresets)
            if (controller_detail::NormalizePresetTitle(preset.name) == wanted) return id;
    return std::nullopt;
}

std::optional<std::string> PluginController::ResolveActivePresetSlotId(const std::string& presetId) const {
    // Tells which running slot a request refers to, or nothing when it concerns a preset other
    // than the active one. Without a working copy there is no state to take over, so no slot is
    // named.
    if (presetId.empty() || !workingPreset) return std::nullopt;
    const std::string resolved = ResolvePresetId(presetId);
    // The working preset's id and its slot can differ. With working id "p1" in slot "s1", a
    // request for "p1" answers "s1"; with no active slot recorded it answers "p1".
    if (resolved == workingPreset->id) return activePresetId.empty() ? resolved : activePresetId;
    // The request may also name the slot itself, either directly or through an alias.
    if (!activePresetId.empty() && (activePresetId == presetId || activePresetId == resolved)) return activePresetId;
    return std::nullopt;
}

bool PluginController::TryLoadConfiguredDefaultPreset() {
    // The default is configured by title, so it takes two steps: title to id, then id to preset.
    // Both failures return before ApplyPreset, which leaves the current preset playing.
    const std::optional<std::string> id = FindPresetIdByTitle(kDefaultPresetTitle);
    if (!id) {
        AppendSessionLog(std::string("Configured default preset title not found: ") + kDefaultPresetTitle);
        return false;
    }
    const std::optional<Preset> preset = LoadPresetById(*id);
    if (!preset) {
        AppendSessionLog(std::string("Configured default preset could not be loaded: ") + kDefaultPresetTitle);
        return false;
    }
    ApplyPreset(*preset);
    // The slot the voice runs in (the preset's own id).
    activePresetId = preset->id;
    AppendSessionLog("Loaded configured default preset: " + preset->name);
    return true;
}

// ---- Event ----

void PluginController::SendActivePresetLoaded(bool created) {
    if (!workingPreset) return;
    json message = {{"type", "presetLoaded"},
                    {"preset", controller_detail::SerializePresetForUi(*workingPreset)},
                    {"activePresetIds", SnapshotActivePresetIds()},
                    {"sceneId", GetResolvedActiveSceneId()},
                    {"activePresetDirty", activePresetDirty}};
    // The member is left out rather than sent as false, so the receiver has to read its absence as
    // "not created".
    if (created) message["created"] = true;
    SendMessageToUI(message.dump());
}

// ---- UI requests ----

void PluginController::HandlePresetLoadRequest(const json& message) {
    // This must come first: the working copy is read below to fill in a scrubbed payload, and is
    // replaced once the new preset is applied.
    CaptureLiveHostedPluginStateIntoActivePreset();
    try {
        std::optional<Preset> preset;
        // A bare identifier means a stored preset. {"presetId": "p1", "sceneId": "s2"} is looked
        // up, whereas the same message with "graph" or "scenes" carries the preset's content
        // itself and is parsed.
        const bool byId = !message.contains("preset") && message.contains("presetId") && !message.contains("graph") &&
                          !message.contains("scenes");
        if (byId) {
            const std::string presetId = json_read::CheckedTextOr(message, "presetId", "");
            preset = LoadPresetById(presetId);
            if (!preset) {
                ReportErrorToUI("Preset not found", presetId);
                return;
            }
        } else {
            const auto member = message.find("preset");
            // Without a "preset" member the whole message is taken as the preset.
            preset = PresetStorage::DeserializeFromJson(member != message.end() ? member->dump() : message.dump());
            if (!preset) return;
        }
        // A "presetId" in the message takes precedence over the id inside the payload, even when
        // it is empty; an empty one skips the rehydration below.
        const std::string requestedId =
            message.contains("presetId") ? json_read::CheckedTextOr(message, "presetId", "") : preset->id;

        const std::string summary = controller_detail::SummarizeHostedPluginState(*preset);
        const bool scrubbed = controller_detail::PresetHasScrubbedHostedPluginState(*preset);
        AppendSessionLog("Hosted plugin load request presetId=" + (requestedId.empty() ? "<none>" : requestedId) +
                         ", scrubbed=" + (scrubbed ? "true" : "false") + ", payload=" + summary);
        if (!requestedId.empty() && scrubbed) {
            // The working copy is preferred over storage because it holds the latest live state.
            // This path keeps the payload, edits included, and fills in plug-in states, while the
            // stored preset in the next branch replaces the payload as a whole. If neither is
            // found, the payload is loaded as it came.
            if (const std::optional<std::string> slot = ResolveActivePresetSlotId(requestedId)) {
                CaptureRuntimePluginStates(*preset, *slot, workingPreset ? &workingPreset->graph : nullptr);
                AppendSessionLog("Hosted plugin load rehydrated presetId=" + requestedId +
                                 " onto its payload from the working copy: " +
                                 controller_detail::SummarizeHostedPluginState(*preset));
            } else if (std::optional<Preset> stored = TryLoadStoredPresetById(requestedId)) {
                AppendSessionLog(
                    "Hosted plugin load rehydrated presetId=" + requestedId +
                    " from authoritative source: " + controller_detail::SummarizeHostedPluginState(*stored));
                preset = std::move(stored);
            } else {
                AppendSessionLog("Hosted plugin load could not rehydrate presetId=" + requestedId);
            }
        }

        NormalizePresetScenes(*preset);
        const std::string sceneId = json_read::CheckedTextOr(message, "sceneId", "");
        // When the requested scene is not accepted, the preset's default scene is used, so an
        // outdated scene id does not stop the load.
        if (!SetPresetActiveScene(*preset, sceneId, &activeSceneId)) activeSceneId = GetDefaultPresetSceneId(*preset);
        ApplyBlendDefinitions(*preset);
        const std::string namedId = requestedId.empty() ? preset->id : requestedId;
        AppendSessionLog("Hosted plugin load applying presetId=" + namedId +
                         ", final=" + controller_detail::SummarizeHostedPluginState(*preset));

        // A preset whose slot already sounds replaces that slot's voice only;
        // it is prepared like a full switch so that edits and the dirty check
        // see what runs. Any other preset becomes the whole mixer.
        bool replaced = false;
        const std::vector<std::string> slots = SnapshotActivePresetIds();
        if (!namedId.empty() && std::find(slots.begin(), slots.end(), namedId) != slots.end()) {
            // Preparation works on a copy. If the replacement in place fails, ApplyPreset below
            // still receives the preset as it was before preparation.
            Preset prepared = *preset;
            std::string selected = PreparePresetForEngine(prepared, activeSceneId, mixer.GetGlobalChainConfig());
            // The controller's members change just after the mixer has accepted the voice, so a
            // refusal leaves them describing the old one.
            if (ReplaceActiveMixerPresetInPlace(prepared, namedId, prepared.name)) {
                replaced = true;
                activeSceneId = std::move(selected);
                const auto cached = presetJsonBySlot.find(namedId);
                // The text has to be taken before prepared is moved into workingPreset below.
                activePresetJson =
                    cached != presetJsonBySlot.end() ? cached->second : PresetStorage::SerializeToJson(prepared);
                workingPreset = std::move(prepared);
                activePresetId = namedId;
            }
        }
        if (!replaced) {
            ApplyPreset(*preset);
            // The active slot is the one the voice runs in, so that edits reach it;
            // the identifier of the request goes only to "lastPresetId".
            activePresetId = preset->id;
        }
        presetStateBroadcastPending = true;
        // A preset loaded by id becomes the new reference for the dirty check; a payload may carry
        // unsaved edits and keeps the earlier baseline. The order counts: baseline, then dirty
        // flag, then the event that sends the flag.
        if (byId) ResetActivePresetBaseline();
        UpdateActivePresetDirty();
        SendActivePresetLoaded(false);
        // A plug-in instance or an archive session leaves the remembered preset alone.
        if (host.IsStandalone() && !presetArchiveSession) {
            if (!appSettings.is_object()) appSettings = json::object();
            appSettings["lastPresetId"] = namedId;
            SaveAppSettings();
        }
    } catch (const std::exception& e) {
        ReportErrorToUI("Failed to load preset", e.what());
    }
}

void PluginController::HandleGetPresetByIdRequest(const json& message) {
    const std::string presetId = json_read::CheckedTextOr(message, "presetId", "");
    const std::string requestId = json_read::CheckedTextOr(message, "requestId", "");
    if (presetId.empty()) return;
    auto withRequestId = [&](json reply) {
        // The request's id is echoed when there is one, so that the page can match replies to its
        // questions, errors included.
        if (!requestId.empty()) reply["requestId"] = requestId;
        SendMessageToUI(reply.dump());
    };
    const std::string resolved = ResolvePresetId(presetId);
    // A hidden preset gets its own message, so the page can point to the setting instead of
    // reporting a missing preset.
    if (IsResolvedPresetIdHidden(resolved)) {
        withRequestId({{"type", "error"},
                       {"message", "Preset unavailable"},
                       {"detail", kArchiveLoadingDisabledText},
                       {"presetId", presetId}});
        return;
    }
    // Factory sources answer here also while an archive session is open.
    std::optional<Preset> preset = LoadUserPreset(resolved);
    // The order is that of LookUpPreset, written out here because that function stops after the
    // user store during a session.
    if (!preset) {
        const fs::path file =
            PresetFileIn(controller_detail::ResolveFactoryPresetDirectory(host, userDataDirectory), resolved);
        if (FileEntryExists(file)) preset = PresetStorage::LoadFromFile(file);
    }
    if (!preset) {
        const auto archived = factoryArchivePresets.find(resolved);
        if (archived != factoryArchivePresets.end()) preset = archived->second;
    }
    if (!preset) {
        withRequestId(
            {{"type", "error"}, {"message", "Preset not found"}, {"detail", presetId}, {"presetId", presetId}});
        return;
    }
    // The id is returned as it was asked for, which differs from the preset's own id when an alias
    // was used.
    withRequestId({{"type", "presetData"},
                   {"preset", controller_detail::SerializePresetForUi(*preset)},
                   {"requestedPresetId", presetId}});
}

void PluginController::HandleDeletePresetRequest(const json& message) {
    const std::string presetId = json_read::CheckedTextOr(message, "presetId", "");
    if (presetId.empty()) return;
    // The id is not resolved and factory sources are not asked, so a preset that exists just as
    // factory content is reported as not found.
    if (!UserPresetExists(presetId)) {
        ReportErrorToUI("Preset not found", presetId);
        return;
    }
    if (!DeleteUserPreset(presetId)) {
        ReportErrorToUI("Failed to delete preset", presetId);
        return;
    }
    // The active preset and the slots stay as they are: a deleted preset that
    // is playing keeps playing.
    InvalidateResourceUsageIndex();
    // The follow-up work is reached after a successful deletion, and the list is sent last, once
    // the bookkeeping is done.
    ForgetPresetAutomation(presetId);
    TouchSharedSyncState({"presetLibrary"});
    SendPresetListToUI();
}

}  // namespace raredazo
