// The least of the later subsystems' controller members that the core calls:
// host notifications, the session folder, preset lists and the mixer slot
// controls. Each subsystem's issue moves its members into its own folder and
// fills them in.

#include <fstream>
#include <sstream>

#include "engine/controller/PluginController.h"
#include "engine/foundation/FileIO.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

namespace fs = std::filesystem;

// ---- Settings, shared documents and host session state ----

void PluginController::NotifyHostStateChanged() {
    hostStateRelay->MarkStale();
    if (suppressHostStateNotifications)
        return;
    if (host.IsMessageThread() && holdingHostCalls) {
        heldStateNotification = true;
        return;
    }
    host.NotifyStateChanged();
}

void PluginController::ReleaseHeldHostCalls() {
    holdingHostCalls = false;
    if (heldLatencyUpdate) {
        heldLatencyUpdate = false;
        UpdateHostLatency();
    }
    if (heldStateNotification) {
        heldStateNotification = false;
        NotifyHostStateChanged();
    }
}

// ---- Preset archives and factory content ----

fs::path PluginController::GetEffectiveSettingsDirectory() const {
    if (presetArchiveSession)
        return presetArchiveSession->sessionDirectory;
    return fileSystem.ResolveSettingsDirectory();
}

bool PluginController::IsFactoryPresetArchiveLoadingEnabled() const {
    const auto it = appSettings.is_object() ? appSettings.find("factoryPresets.archiveLoadingEnabled")
                                            : appSettings.end();
    if (appSettings.is_object() && it != appSettings.end() && it->is_boolean())
        return it->get<bool>();
    return true;
}

// ---- Preset management and mixer slots ----

std::vector<Preset> PluginController::LoadAllUserPresets() {
    std::vector<Preset> presets;
    if (presetArchiveSession) {
        std::error_code ec;
        for (fs::directory_iterator it(presetArchiveSession->presetDirectory, ec), end; !ec && it != end;
             it.increment(ec))
            if (it->path().extension() == ".json") {
                if (auto preset = PresetStorage::LoadFromFile(it->path()))
                    presets.push_back(std::move(*preset));
                else
                    AppendSessionLog("Skipped unreadable preset file " + util::PathToUtf8(it->path()));
            }
        return presets;
    }
    return PresetStorage::LoadAllFromStore(Store());
}

std::vector<PresetInstanceConfig> PluginController::SnapshotActivePresetConfigs() {
    std::vector<PresetInstanceConfig> configs;
    std::lock_guard lock(engineMutex);
    for (const std::string& id : mixer.GetActivePresetIds())
        if (auto config = mixer.GetPresetConfig(id))
            configs.push_back(std::move(*config));
    return configs;
}

void PluginController::SetMidiLogEnabled(bool enabled) { controlSurfaceQueue->SetMidiLogEnabled(enabled); }

bool PluginController::AddActivePreset(const Preset& preset, const std::string& slotId, const std::string& name) {
    // The voice is built and prepared here, outside the engine lock; only the
    // hand-over to the mixer happens under it. Preset management builds on this.
    mixer.PreparePresetSwap(preset, slotId, name);
    bool added = false;
    {
        std::lock_guard lock(engineMutex);
        added = mixer.CommitPresetAddition(slotId);
    }
    if (!added)
        ReportErrorToUI("Cannot add preset to mixer", "A mixer slot named \"" + slotId + "\" is already active.");
    return added;
}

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

// ---- Active preset state ----

std::string PluginController::GetResolvedActiveSceneId() const {
    if (!workingPreset)
        return activeSceneId;
    if (FindPresetScene(*workingPreset, activeSceneId) != nullptr)
        return activeSceneId;
    return GetDefaultPresetSceneId(*workingPreset);
}

void PluginController::MirrorActivePresetJson() {
    if (!workingPreset)
        return;
    activePresetJson = PresetStorage::SerializeToJson(*workingPreset);
    if (!activePresetId.empty())
        presetJsonBySlot[activePresetId] = activePresetJson;
}

// ---- Metronome and practice tools ----

double PluginController::GetEffectiveTempoBpm() const { return metronome->EffectiveTempoBpm(); }

void PluginController::DeactivateRiffGuidance(bool onlyIfTiedToPreview) {
    metronome->DeactivateGuidance(onlyIfTiedToPreview);
}

nlohmann::json PluginController::LoadDemoClipManifest() const {
    nlohmann::json clips = nlohmann::json::array();
    const fs::path assets = host.GetBundledAssetsPath();
    if (assets.empty())
        return clips;
    std::ifstream in(assets / "ui" / "demo" / "clips.json", std::ios::binary);
    if (!in)
        return clips;
    std::ostringstream text;
    text << in.rdbuf();
    const nlohmann::json manifest = nlohmann::json::parse(text.str(), nullptr, false);
    if (!manifest.is_object() || !manifest.contains("clips") || !manifest["clips"].is_array())
        return clips;
    for (const nlohmann::json& clip : manifest["clips"]) {
        if (!clip.is_object())
            continue;
        const auto id = clip.find("id");
        if (id == clip.end() || !id->is_string() || id->get<std::string>().empty())
            continue;
        const auto title = clip.find("title");
        clips.push_back({{"id", *id}, {"title", title != clip.end() && title->is_string() ? *title : ""}});
    }
    return clips;
}

}  // namespace raredazo
