// The preset that was active last time, made active again at start-up and
// when a preset archive session ends.

#include <exception>

#include "engine/controller/PluginController.h"
#include "engine/foundation/PathSanitizer.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kArchiveSessionPrefix = "preset-archive-session__";

// The factory file of a preset id: only an id that is a plain, safe file name
// of its own names a file, so a stored id can never lead out of the folder.
std::optional<fs::path> FactoryPresetFile(const fs::path& folder, const std::string& id) {
    if (folder.empty() || id.empty() || util::SanitizeFilename(id) != id)
        return std::nullopt;
    return folder / (id + ".json");
}

}  // namespace

void PluginController::LoadLastSessionState() {
    std::string lastId;
    if (appSettings.is_object())
        if (const auto it = appSettings.find("lastPresetId"); it != appSettings.end() && it->is_string())
            lastId = it->get<std::string>();

    if (lastId.empty() || lastId.rfind(kArchiveSessionPrefix, 0) == 0) {
        TryLoadConfiguredDefaultPreset();
    } else if (!IsFactoryPresetArchiveLoadingEnabled() &&
               (factoryArchivePresets.count(lastId) != 0 || archiveInstalledPresetIds.count(lastId) != 0)) {
        AppendSessionLog("Skipping last factory archive preset restore because archive loading is disabled");
    } else {
        AppendSessionLog("Restoring last preset: " + lastId);
        std::string id = lastId;
        if (const auto alias = presetIdAliases.find(lastId); alias != presetIdAliases.end())
            id = alias->second;
        try {
            std::optional<Preset> preset = LoadUserPreset(id);
            if (!preset) {
                const fs::path assets = host.GetBundledAssetsPath();
                const fs::path folder = assets.empty() ? fs::path() : assets / "ui" / "presets" / "factory";
                if (const std::optional<fs::path> file = FactoryPresetFile(folder, id))
                    preset = PresetStorage::LoadFromFile(*file);
            }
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
