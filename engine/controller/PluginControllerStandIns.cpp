// The least of the later subsystems' controller members that the core calls:
// the store, the UI documents, host notifications, the session folder, preset
// lists and the mixer slot controls. Each subsystem's issue moves its members
// into its own folder and fills them in.

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/controller/PluginController.h"
#include "engine/foundation/FileIO.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

namespace fs = std::filesystem;

namespace {

// UI documents are store items of type "document" named without ".json".
std::string UiDocumentId(const std::string& name) {
    constexpr std::string_view suffix = ".json";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return name.substr(0, name.size() - suffix.size());
    return name;
}

}  // namespace

// ---- Settings, shared documents and host session state ----

storage::JsonStore& PluginController::Store() {
    std::call_once(storeOpenOnce, [this] { OpenDocumentStore(); });
    return store;
}

fs::path PluginController::ResolveDocumentStorePath() const {
    return fileSystem.ResolveSettingsDirectory() / "quillmoor.db";
}

void PluginController::OpenDocumentStore() {
    const fs::path path = ResolveDocumentStorePath();
    fileSystem.EnsureDirectory(path.parent_path());
    // The store itself waits out other instances that hold the file; a failure
    // that outlasts that (an instance holding a long write, a file system that
    // hiccups) gets a few more tries before the library is given up. Damage is
    // not retried: it does not heal, and the file must stay as it is.
    constexpr int kAttempts = 3;
    std::string error;
    storage::OpenResult result = storage::OpenResult::Failed;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        error.clear();
        result = store.OpenChecked(path, &error);
        if (result != storage::OpenResult::Failed || attempt == kAttempts)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250 * attempt));
    }
    // Damaged-file recovery and the legacy migration join here with the settings work.
    if (result == storage::OpenResult::Opened)
        return;
    AppendSessionLog("Could not open the document store at " + util::PathToUtf8(path) + ": " + error);
    storeOpenFailure = "The library at " + util::PathToUtf8(path) + " could not be opened (" + error +
                       "). Presets, settings and documents are not loaded, and changes are not saved.";
    ReportStoreOpenFailure();
}

void PluginController::ReportStoreOpenFailure() {
    if (!storeOpenFailure.empty())
        ReportErrorToUI("Could not open the library", storeOpenFailure);
}

nlohmann::json PluginController::LoadUiStorageJson(const std::string& name, const nlohmann::json& fallback) {
    std::optional<nlohmann::json> value = Store().Get("document", UiDocumentId(name));
    if (!value || value->is_null())
        return fallback;
    return *value;
}

void PluginController::SaveUiStorageJson(const std::string& name, const nlohmann::json& value) {
    storage::JsonStore& documents = Store();
    if (!documents.Put("document", UiDocumentId(name), value))
        AppendSessionLog("Could not save the document \"" + UiDocumentId(name) + "\": " +
                         (documents.IsOpen() ? "the store refused the write" : "the document store is not open"));
    if (name == "automation.json")
        automationDocument = value;
    else if (name == "setlists.json")
        ApplySetlistDocument(value);
}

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
