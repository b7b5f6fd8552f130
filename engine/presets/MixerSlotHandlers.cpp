// The mixer's slots as the controller manages them: adding, removing,
// re-applying the active preset in its slot, focusing another slot, applying a
// preset by identifier as the whole mixer, slot settings and the two gains.

#include <algorithm>
#include <cmath>

#include "engine/controller/PluginController.h"
#include "engine/presets/EngineCommitLock.h"
#include "engine/presets/PresetManagementUtils.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

using nlohmann::json;

namespace {

constexpr const char* kArchiveLoadingDisabled = "Factory preset archive loading is disabled in Advanced settings";

}  // namespace

// An occupied slot is refused twice: at once, before any voice is built, and again at the commit.
// The voice is built from a copy with its blend definitions applied, while the cache entry is
// serialised from the preset as passed in.
bool PluginController::AddActivePreset(const Preset& preset, const std::string& slotId, const std::string& name) {
    {
        EngineCommitLock lock(*this);
        if (mixer.Pool().Find(slotId) != nullptr) return false;
    }
    // The voice is built outside the engine mutex; the commit checks again
    // that the slot id is free.
    Preset copy = preset;
    ApplyBlendDefinitions(copy);
    mixer.PreparePresetSwap(copy, slotId, name);
    // Works on the voice staged by PreparePresetSwap, so it has to come after that call and before
    // the commit puts the voice into the mixer.
    InjectNamInterfaceCalibrationIntoStagedVoice(copy);
    bool added = false;
    {
        EngineCommitLock lock(*this);
        added = mixer.CommitPresetAddition(slotId);
    }
    if (added) AttachRuntimeConfigCallbacks(slotId, copy);
    if (!added) return false;
    try {
        presetJsonBySlot[slotId] = PresetStorage::SerializeToJson(preset);
    } catch (...) {
        // The slot runs without a cache entry; it cannot be focused until it has one.
    }
    UpdateHostLatency();
    return true;
}

// Sources are tried in order and the first hit wins: the working preset, LoadUserPreset, a file in
// the factory folder, then factoryArchivePresets. The resolved id doubles as the slot id, so
// adding the same preset a second time returns false from AddActivePreset without an error being
// reported here.
bool PluginController::AddActivePresetById(const std::string& presetId) {
    const std::string resolved = ResolvePresetId(presetId);
    if (IsResolvedPresetIdHidden(resolved)) {
        ReportErrorToUI("Cannot add preset to mixer", kArchiveLoadingDisabled);
        return false;
    }
    // The preset being edited is taken from memory rather than from storage, so edits not yet
    // saved count.
    if (workingPreset && workingPreset->id == resolved) {
        const Preset active = *workingPreset;
        return AddActivePreset(active, resolved, active.name);
    }
    // Factory sources answer here also while an archive session is open.
    std::optional<Preset> found = LoadUserPreset(resolved);
    if (!found) {
        const std::filesystem::path folder = controller_detail::ResolveFactoryPresetDirectory(host, userDataDirectory);
        // The id becomes part of a path here, so it is joined to the folder only if IsPresetFileId
        // accepts it.
        if (!folder.empty() && controller_detail::IsPresetFileId(resolved)) {
            std::error_code ec;
            const std::filesystem::path file = folder / (resolved + ".json");
            // With an error_code, a failed file check gives false instead of throwing, and the
            // search goes on to the archive.
            if (std::filesystem::exists(file, ec)) found = PresetStorage::LoadFromFile(file);
        }
    }
    if (!found) {
        const auto archived = factoryArchivePresets.find(resolved);
        if (archived != factoryArchivePresets.end()) found = archived->second;
    }
    if (!found) {
        ReportErrorToUI("Cannot add preset to mixer", "Preset '" + presetId + "' not found");
        return false;
    }
    return AddActivePreset(*found, resolved, found->name);
}

void PluginController::RemoveActivePreset(const std::string& slotId) {
    // The cache entry is taken out under the mutex and freed after it is released.
    decltype(presetJsonBySlot)::node_type erased;
    {
        EngineCommitLock lock(*this);
        mixer.RemoveActivePreset(slotId);
        // An unknown slot id yields an empty node handle, so the cache is then left as it was.
        erased = presetJsonBySlot.extract(slotId);
    }
    UpdateHostLatency();
}

void PluginController::ClearActivePresetMixerState() {
    std::vector<std::string> ids;
    {
        EngineCommitLock lock(*this);
        // Listing and removing happen under one lock, so no slot can be committed in between and
        // be left over.
        ids = mixer.GetActivePresetIds();
        for (const std::string& id : ids) mixer.RemoveActivePreset(id);
    }
    presetJsonBySlot.clear();
}

// Prefers to exchange the one voice, so that the other slots stay. ApplyPreset, which reduces the
// cache to a single entry, is the fallback when the active slot is not in the mixer or the
// replacement is refused.
void PluginController::ApplyActivePresetInItsSlot() {
    if (!workingPreset) return;
    const std::vector<std::string> slots = SnapshotActivePresetIds();
    if (!activePresetId.empty() && std::find(slots.begin(), slots.end(), activePresetId) != slots.end()) {
        // Preparation changes this copy alone. The members are overwritten only after the
        // replacement succeeded, so a refused one hands ApplyPreset the working preset unchanged.
        Preset copy = *workingPreset;
        std::string selected = PreparePresetForEngine(copy, activeSceneId, mixer.GetGlobalChainConfig());
        std::string document = PresetStorage::SerializeToJson(copy);
        if (ReplaceMixerSlotInstance(copy, activePresetId, copy.name)) {
            // Copied here and moved into activePresetJson below; in the other order the cache
            // would receive a moved-from string.
            presetJsonBySlot[activePresetId] = document;
            activeSceneId = std::move(selected);
            workingPreset = std::move(copy);
            activePresetJson = std::move(document);
            UpdateHostLatency();
            NotifyHostStateChanged();
            return;
        }
    }
    ApplyPreset(*workingPreset);
}

bool PluginController::ApplyActivePresetById(const std::string& presetId) {
    if (presetId.empty()) return false;
    std::optional<Preset> preset = LoadPresetById(presetId);
    if (!preset) {
        // A preset that was never stored cannot be loaded by id, but it can be applied again from
        // memory when the id matches its own or the active slot's.
        if (workingPreset && (workingPreset->id == presetId || activePresetId == presetId)) {
            preset = *workingPreset;
        } else {
            ReportErrorToUI("Cannot load preset", "Preset '" + presetId + "' not found");
            return false;
        }
    }
    NormalizePresetScenes(*preset);
    // After normalisation no scene has an empty id, so the empty string selects the first one:
    // with scenes "clean" and "lead", activeSceneId becomes "clean". This has to precede
    // ApplyPreset, which prepares the preset for activeSceneId.
    if (!SetPresetActiveScene(*preset, std::string(), &activeSceneId)) activeSceneId = GetDefaultPresetSceneId(*preset);
    ApplyPreset(*preset);
    // The slot the voice runs in; the identifier as asked for goes to "lastPresetId".
    activePresetId = preset->id;
    presetStateBroadcastPending = true;
    const json message = {{"type", "presetLoaded"},
                          {"preset", controller_detail::SerializePresetForUi(*workingPreset)},
                          {"activePresetIds", SnapshotActivePresetIds()},
                          {"sceneId", GetResolvedActiveSceneId()}};
    SendMessageToUI(message.dump());
    if (host.IsStandalone() && !presetArchiveSession) {
        // Indexing by key throws on a JSON value that is neither an object nor null, so such a
        // value is replaced first.
        if (!appSettings.is_object()) appSettings = json::object();
        appSettings["lastPresetId"] = presetId;
        SaveAppSettings();
    }
    return true;
}

// Changes which slot the working preset, its JSON and the scene id describe; no voice is built or
// exchanged. Each failure returns before activePresetId is assigned, so the focus then stays where
// it was.
void PluginController::FocusMixerPreset(const std::string& slotId) {
    if (slotId.empty() || slotId == activePresetId) return;
    // Has to run while workingPreset and activePresetId still describe the slot being left, since
    // both are replaced below.
    CaptureLiveHostedPluginStateIntoActivePreset();
    MirrorActivePresetJson();
    const auto entry = presetJsonBySlot.find(slotId);
    if (entry == presetJsonBySlot.end()) {
        AppendSessionLog("FocusMixerPreset: no cached preset data for slot=" + slotId);
        return;
    }
    std::optional<Preset> preset = PresetStorage::DeserializeFromJson(entry->second);
    if (!preset) {
        AppendSessionLog("FocusMixerPreset: failed to deserialize cached preset for slot=" + slotId);
        return;
    }
    NormalizePresetScenes(*preset);
    activeSceneId = GetDefaultPresetSceneId(*preset);
    workingPreset = std::move(preset);
    activePresetId = slotId;
    activePresetJson = PresetStorage::SerializeToJson(*workingPreset);
    // Written back because normalisation may have added ids, titles or boundary nodes; the cache
    // and activePresetJson then hold the same text.
    presetJsonBySlot[slotId] = activePresetJson;
    presetStateBroadcastPending = true;
}

// The four slot setters hold the mutex for a single mixer call and build nothing. The value is
// passed on as given; range and slot id are not checked at this level.
void PluginController::SetActivePresetMix(const std::string& slotId, double mix) {
    std::lock_guard lock(engineMutex);
    mixer.SetPresetMix(slotId, mix);
}

void PluginController::SetActivePresetPan(const std::string& slotId, double pan) {
    std::lock_guard lock(engineMutex);
    mixer.SetPresetPan(slotId, pan);
}

void PluginController::SetActivePresetMute(const std::string& slotId, bool mute) {
    std::lock_guard lock(engineMutex);
    mixer.SetPresetMute(slotId, mute);
}

void PluginController::SetActivePresetSolo(const std::string& slotId, bool solo) {
    std::lock_guard lock(engineMutex);
    mixer.SetPresetSolo(slotId, solo);
}

void PluginController::SetMixGainDb(double gainDb) {
    // Written without the engine mutex: the mixer's gains are atomics.
    if (std::isnan(gainDb)) return;
    // NaN has to be gone by now, because clamp would return it unchanged. Other values are
    // limited: 30 becomes 24, -100 becomes -60.
    mixer.SetMixGainDb(std::clamp(gainDb, -60.0, 24.0));
}

void PluginController::SetMasterGain(double gain) {
    mixer.SetMasterGain(gain);
}

}  // namespace raredazo
