// A preset archive opened for trying out: while it is open its presets,
// resources, blends and folders stand in for the user's, below a session root
// in the settings folder that ending the session removes.

#include "engine/controller/PluginController.h"

namespace raredazo {

namespace fs = std::filesystem;

fs::path PluginController::GetEffectiveSettingsDirectory() const {
    if (presetArchiveSession)
        return presetArchiveSession->rootDirectory;
    return fileSystem.ResolveSettingsDirectory();
}

fs::path PluginController::GetEffectiveUserPresetDirectory() const {
    if (presetArchiveSession)
        return presetArchiveSession->presetDirectory;
    return userPresetDirectory;
}

}  // namespace raredazo
