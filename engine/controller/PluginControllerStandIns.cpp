// The least of the later subsystems' controller members that the core calls:
// host notifications, the session folder, preset lists and the mixer slot
// controls. Each subsystem's issue moves its members into its own folder and
// fills them in.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "engine/controller/PluginController.h"
#include "engine/foundation/FileIO.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

namespace fs = std::filesystem;

// ---- What the host session state, the last session and the change-sharing
// reload call of subsystems that have not landed ----

void PluginController::ApplyPreset(const Preset& preset) {
    // Preset management replaces this: the full switch with its preparation.
    const std::string slotId = activePresetId.empty() ? (preset.id.empty() ? std::string("p1") : preset.id)
                                                      : activePresetId;
    mixer.PreparePresetSwap(preset, slotId, preset.name);
    {
        std::lock_guard lock(engineMutex);
        mixer.CommitPresetSwap();
    }
    presetJsonBySlot.clear();
    presetJsonBySlot[slotId] = PresetStorage::SerializeToJson(preset);
    UpdateHostLatency();
}

bool PluginController::AddActivePresetById(const std::string& presetId) {
    if (workingPreset && presetId == activePresetId)
        return AddActivePreset(*workingPreset, presetId, workingPreset->name);
    if (std::optional<Preset> preset = LoadUserPreset(presetId))
        return AddActivePreset(*preset, presetId, preset->name);
    if (const auto it = factoryArchivePresets.find(presetId); it != factoryArchivePresets.end())
        return AddActivePreset(it->second, presetId, it->second.name);
    return false;
}

std::optional<Preset> PluginController::LoadUserPreset(const std::string& id) {
    if (id.empty())
        return std::nullopt;
    if (presetArchiveSession)
        return PresetStorage::LoadFromFile(presetArchiveSession->presetDirectory / (id + ".json"));
    return PresetStorage::LoadFromStore(Store(), id);
}

bool PluginController::TryLoadConfiguredDefaultPreset() {
    // Preset management looks the default preset up by its title.
    AppendSessionLog("No default preset configured");
    return false;
}

void PluginController::SetMixGainDb(double gainDb) {
    if (!std::isfinite(gainDb))
        return;
    mixer.SetMixGainDb(std::clamp(gainDb, -60.0, 24.0));
}

void PluginController::SetMasterGain(double) {
    // The mixer's master gain factor arrives with preset management.
}

void PluginController::ReplaceAutomationSlots(const nlohmann::json&, const std::optional<nlohmann::json>& values) {
    // The slot table is rebuilt from a document when automation lands; until
    // then only the values of the existing slots are taken.
    if (values)
        LoadAutomationValues(*values);
}

void PluginController::LoadAutomationValues(const nlohmann::json& values) {
    if (!values.is_object())
        return;
    std::lock_guard lock(engineMutex);
    for (const auto& [id, value] : values.items()) {
        if (!value.is_number())
            continue;
        const double number = value.get<double>();
        if (std::isfinite(number))
            automation.ApplyDawValue(id, static_cast<float>(std::clamp(number, 0.0, 1.0)));
    }
}

nlohmann::json PluginController::SaveAutomationValuesJson() {
    nlohmann::json values = nlohmann::json::object();
    std::lock_guard lock(engineMutex);
    for (const std::string& id : automation.GetSlotIds())
        if (const AutomationSlot* slot = automation.FindSlot(id))
            values[id] = slot->value;
    return values;
}

void PluginController::RestoreStandaloneHostedPluginState(const std::string&) {
    // Hosted plug-in states join here with hosted plug-ins.
}

void PluginController::LoadBlendLibrary() {
    nlohmann::json blends = nlohmann::json::array();
    for (const storage::StoreItem& item : Store().List("blend")) {
        nlohmann::json value = nlohmann::json::parse(item.json, nullptr, false);
        if (value.is_object())
            blends.push_back(std::move(value));
    }
    blendLibrary = std::move(blends);
}

void PluginController::LoadCustomEffectLibrary() {
    // The custom effect library reads itself from the store when it lands.
}

void PluginController::LoadCompositeLibrary() {
    // Factory and user composite definitions register themselves when composites land.
}

nlohmann::json PluginController::LoadRiffLibraryIndex() {
    std::optional<nlohmann::json> index = Store().Get("document", "riff-library");
    return index && index->is_object() ? std::move(*index) : nlohmann::json::object();
}

void PluginController::InvalidateResourceUsageIndex() {
    resourceUsageIndex.clear();
    resourceUsageIndexValid = false;
}

void PluginController::RebuildSlotsForChangedBlends(const nlohmann::json&) {
    // Slots that use a changed blend are rebuilt when model blends land.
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
    else
        presetJsonBySlot[slotId] = PresetStorage::SerializeToJson(preset);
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

// ---- Signal path editing ----

void PluginController::ApplyDeferredNodeRebuilds() {
    const std::uint64_t requests = DeferredRebuild::Requests().load(std::memory_order_acquire);
    if (requests == deferredRebuildRequestsSeen)
        return;
    deferredRebuildRequestsSeen = requests;
    std::vector<MultiPresetMixer::GraphRebuildWork> work;
    {
        std::lock_guard lock(engineMutex);
        mixer.TakeDeferredRebuilds(work);
    }
    if (work.empty())
        return;
    // The heavy part runs without the engine mutex; the commit only moves pointers.
    for (MultiPresetMixer::GraphRebuildWork& item : work)
        if (item.rebuild)
            item.rebuild->Build();
    {
        std::lock_guard lock(engineMutex);
        mixer.CommitDeferredRebuilds(work);
    }
    UpdateHostLatency();
}

std::string PluginController::GetResolvedActiveSceneId() const {
    if (!workingPreset)
        return activeSceneId;
    if (FindPresetScene(*workingPreset, activeSceneId) != nullptr)
        return activeSceneId;
    return GetDefaultPresetSceneId(*workingPreset);
}

void PluginController::SyncActivePresetSceneGraph() {
    if (!workingPreset)
        return;
    NormalizePresetScenes(*workingPreset);
    PresetScene* scene = FindPresetScene(*workingPreset, GetResolvedActiveSceneId());
    if (scene == nullptr)
        return;
    EnsurePresetBoundaryGainNodes(scene->graph);
    workingPreset->graph = scene->graph;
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
