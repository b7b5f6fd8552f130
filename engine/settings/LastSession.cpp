// The preset that was active last time, made active again at start-up and
// when a preset archive session ends.

#include <exception>

#include "engine/controller/PluginController.h"
#include "engine/presets/PresetManagementUtils.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kArchiveSessionPrefix = "preset-archive-session__";

}  // namespace

void PluginController::LoadLastSessionState() {
    std::string lastId;
    if (appSettings.is_object())
        if (const auto it = appSettings.find("lastPresetId"); it != appSettings.end() && it->is_string())
            lastId = it->get<std::string>();

    if (lastId.empty() || lastId.rfind(kArchiveSessionPrefix, 0) == 0) {
        TryLoadConfiguredDefaultPreset();
    } else if (!IsFactoryPresetArchiveLoadingEnabled() &&
               (factoryArchivePresets.count(lastId) != 0 || recordedFactoryPresetIds.count(lastId) != 0)) {
        AppendSessionLog("Skipping last factory archive preset restore because archive loading is disabled");
    } else {
        AppendSessionLog("Restoring last preset: " + lastId);
        const std::string id = ResolvePresetId(lastId);
        try {
            std::optional<Preset> preset = LoadUserPreset(id);
            // Only an id that is a plain file name of its own names a factory
            // file, so a stored id never leads out of the factory folder.
            const fs::path folder = controller_detail::ResolveFactoryPresetDirectory(host, userDataDirectory);
            if (!preset && !folder.empty() && controller_detail::IsPresetFileId(id))
                preset = PresetStorage::LoadFromFile(folder / (id + ".json"));
            if (!preset)
                if (const auto it = factoryArchivePresets.find(id); it != factoryArchivePresets.end())
                    preset = it->second;
            if (!preset) {
                AppendSessionLog("Last preset not found on disk: " + lastId);
            } else {
                activePresetId = id;
                workingPreset = std::move(*preset);
                activePresetJson = PresetStorage::SerializeToJson(*workingPreset);
                ApplyPreset(*workingPreset);
                AppendSessionLog("Restored preset: " + workingPreset->name);
            }
        } catch (const std::exception& e) {
            AppendSessionLog(std::string("Failed to restore last preset: ") + e.what());
        }
    }

    fullStateBroadcastPending = true;
    AppendSessionLog("Last session state restored");
}

}  // namespace raredazo
