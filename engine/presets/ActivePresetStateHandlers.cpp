// The active preset state: the resolved scene, the snapshots of the mixer's
// slots and the mirror of the active preset into its document and cache entry.

#include "engine/controller/PluginController.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

std::string PluginController::GetResolvedActiveSceneId() const {
    if (!workingPreset) return activeSceneId;
    if (FindPresetScene(*workingPreset, activeSceneId) != nullptr) return activeSceneId;
    return GetDefaultPresetSceneId(*workingPreset);
}

// The snapshots copy the slot list under the mutex; the copies are freed by
// their callers after it is released.
std::vector<std::string> PluginController::SnapshotActivePresetIds() {
    std::lock_guard lock(engineMutex);
    return mixer.GetActivePresetIds();
}

std::vector<PresetInstanceConfig> PluginController::SnapshotActivePresetConfigs() {
    std::vector<PresetInstanceConfig> configs;
    std::lock_guard lock(engineMutex);
    for (const std::string& id : mixer.GetActivePresetIds())
        if (auto config = mixer.GetPresetConfig(id)) configs.push_back(std::move(*config));
    return configs;
}

void PluginController::MirrorActivePresetJson() {
    if (!workingPreset) return;
    activePresetJson = PresetStorage::SerializeToJson(*workingPreset);
    const auto entry = presetJsonBySlot.find(activePresetId);
    if (entry != presetJsonBySlot.end()) entry->second = activePresetJson;
}

}  // namespace raredazo
