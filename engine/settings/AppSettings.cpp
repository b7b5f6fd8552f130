// The application settings: one JSON object of dotted keys, stored as one
// store item of type "setting" per key, saved by difference against what this
// instance last saved, and merged key by key with what other instances saved.
//
// Setting values never reach the session log: account keys live among them.

#include <string>
#include <utility>
#include <vector>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/settings/GlobalFxSettings.h"

namespace raredazo {

using nlohmann::json;

namespace {

constexpr const char* kSettingType = "setting";

// Always removed at load.
constexpr const char* kRetiredKeys[] = {
    "appSettings",
    "audioSettings",
    "lastPresetJson",
    "parameters",
    "metronomeEnabled",
    "performancePads.open",
    "toneSharing.apiBase",
    "ui.experimentalFeaturesEnabled",
    "audio.processing.namMonoOnly",
    "audio.processing.multiThreaded",
    "diagnostics.signalLevelsEnabled",
    "autoLevelInput",
    "autoLevelOutput",
    "app.lastUpdateCheck",
};

// Removed once the first (its successor) is present.
constexpr std::pair<const char*, const char*> kReplacedKeys[] = {
    {"globalFx.settings", "globalSignalChain"},    {"metronome.bpm", "metronomeBpm"},
    {"metronome.volumeDb", "metronomeVolumeDb"},   {"metronome.pan", "metronomePan"},
    {"metronome.clickType", "metronomeClickType"},
};

// Compact text; a string that is not UTF-8 is written with replacement
// characters rather than failing every later save.
std::string SettingText(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Every setting item that parses; items whose text does not are skipped (the
// store logs them).
json ReadSettingsFromStore(storage::JsonStore& store) {
    json settings = json::object();
    for (const storage::StoreItem& item : store.List(kSettingType))
        if (std::optional<json> value = item.Parse()) settings[item.id] = std::move(*value);
    return settings;
}

void MakeObject(json& value) {
    if (!value.is_object()) value = json::object();
}

}  // namespace

namespace controller_detail {

json SerializeGlobalFxSettings(const GlobalSignalChainConfig& config) {
    return json{{"inputGain", config.inputGain},
                {"outputGain", config.outputGain},
                {"postChainGraph", SerializeSignalGraph(config.postChainGraph)},
                {"preChainGraph", SerializeSignalGraph(config.preChainGraph)}};
}

}  // namespace controller_detail

bool PluginController::IsNamQualitySettingKey(const std::string& key) {
    return key == "audio.nam.slimmableSize" || key == "audio.nam.oversampling" || key == "audio.nam.antiAliasPhase";
}

bool PluginController::IsUiLayoutSettingKey(const std::string& key) {
    return key == "uiSettings" || key == "uiZoom" || key == "uiBounds";
}

bool PluginController::IsAccountSettingKey(const std::string& key) {
    return controller_detail::IsSensitiveDebugKey(key) || key == "tone3000.useQuillmoorToneSearchApi";
}

bool PluginController::IsInstanceOwnedSettingKey(const std::string& key) const {
    // Every plug-in instance keeps its own quality and window layout (they
    // travel in its host state); the standalone program shares them.
    return !host.IsStandalone() && (IsNamQualitySettingKey(key) || IsUiLayoutSettingKey(key));
}

void PluginController::ApplyBundledAppSettingDefaults() {
    MakeObject(appSettings);
}

bool PluginController::CleanupLegacyAppSettingsOnLoad() {
    if (!appSettings.is_object()) return false;
    bool removed = false;
    for (const char* key : kRetiredKeys) removed |= appSettings.erase(key) > 0;
    for (const auto& [successor, retired] : kReplacedKeys)
        if (appSettings.contains(successor)) removed |= appSettings.erase(retired) > 0;
    return removed;
}

void PluginController::LoadAppSettings() {
    appSettings = ReadSettingsFromStore(Store());
    appSettingsBaseline = appSettings;
    appSettingsStoreSnapshot = appSettings;
    ApplyBundledAppSettingDefaults();
    if (CleanupLegacyAppSettingsOnLoad()) SaveAppSettings();
}

void PluginController::SaveAppSettings() {
    if (!appSettings.is_object() || restoringHostState.load()) return;
    MakeObject(appSettingsBaseline);

    std::vector<const std::pair<const std::string, json>*> changed;
    std::vector<std::string> removed;
    for (const auto& entry : appSettings.get_ref<const json::object_t&>()) {
        const std::string& key = entry.first;
        if (key.empty() || IsInstanceOwnedSettingKey(key)) continue;
        const auto saved = appSettingsBaseline.find(key);
        if (saved == appSettingsBaseline.end() || *saved != entry.second) changed.push_back(&entry);
    }
    for (const auto& [key, value] : appSettingsBaseline.items()) {
        if (key.empty() || IsInstanceOwnedSettingKey(key)) continue;
        if (!appSettings.contains(key)) removed.push_back(key);
    }
    if (changed.empty() && removed.empty()) return;

    storage::JsonStore& settingsStore = Store();
    const bool committed = settingsStore.Transact([&] {
        for (const auto* entry : changed)
            if (!settingsStore.PutRaw(kSettingType, entry->first, SettingText(entry->second))) return false;
        for (const std::string& key : removed)
            if (!settingsStore.Remove(kSettingType, key)) return false;
        return true;
    });
    if (!committed) {
        // The baseline and snapshot stay, so the next save tries the same again.
        AppendSessionLog("SaveAppSettings failed");
        return;
    }
    MakeObject(appSettingsStoreSnapshot);
    for (const auto* entry : changed) appSettingsStoreSnapshot[entry->first] = entry->second;
    for (const std::string& key : removed) appSettingsStoreSnapshot.erase(key);
    AdoptAppSettingsAsBaseline();
    TouchSharedSyncState({"appSettings"});
}

void PluginController::AdoptAppSettingsAsBaseline() {
    if (!appSettings.is_object()) return;
    json baseline = json::object();
    for (const auto& [key, value] : appSettings.items())
        if (!key.empty() && !IsInstanceOwnedSettingKey(key)) baseline[key] = value;
    // The instance-owned keys keep what the baseline held: they are never saved.
    if (appSettingsBaseline.is_object())
        for (const auto& [key, value] : appSettingsBaseline.items())
            if (!key.empty() && IsInstanceOwnedSettingKey(key)) baseline[key] = value;
    appSettingsBaseline = std::move(baseline);
}

bool PluginController::MergeAppSettingsChangedInStore() {
    MakeObject(appSettings);
    MakeObject(appSettingsBaseline);
    MakeObject(appSettingsStoreSnapshot);
    const json before = appSettings;
    json fresh = ReadSettingsFromStore(Store());

    std::vector<std::string> candidates;
    for (const auto& [key, value] : fresh.items()) candidates.push_back(key);
    for (const auto& [key, value] : appSettingsStoreSnapshot.items())
        if (!fresh.contains(key)) candidates.push_back(key);

    for (const std::string& key : candidates) {
        if (key.empty() || IsInstanceOwnedSettingKey(key)) continue;
        const auto now = fresh.find(key);
        const auto seen = appSettingsStoreSnapshot.find(key);
        const bool inFresh = now != fresh.end();
        const bool inSnapshot = seen != appSettingsStoreSnapshot.end();
        if (inFresh && inSnapshot && *now == *seen)
            continue;  // nobody else changed it; a local unsaved change survives
        if (inFresh) {
            appSettings[key] = *now;
            appSettingsBaseline[key] = *now;
        } else if (inSnapshot) {
            appSettings.erase(key);
            appSettingsBaseline.erase(key);
        }
    }
    appSettingsStoreSnapshot = std::move(fresh);
    ApplyBundledAppSettingDefaults();
    if (CleanupLegacyAppSettingsOnLoad()) SaveAppSettings();
    return appSettings != before;
}

void PluginController::PersistGlobalFxSettingsToAppSettings() {
    NotifyHostStateChanged();
    // A plug-in instance carries its chain in its host state instead.
    if (!host.IsStandalone()) return;
    MakeObject(appSettings);
    appSettings["globalFx.settings"] = controller_detail::SerializeGlobalFxSettings(mixer.GetGlobalChainConfig());
    SaveAppSettings();
}

}  // namespace raredazo
