#include "engine/controller/PluginController.h"

namespace raredazo {

// ---- Metronome ----

void PluginController::HandleSetMetronomeRequest(const nlohmann::json& request) {
    const auto [stateChanged, settingsChanged] = metronome->ApplyRequest(request);
    if (stateChanged)
        fullStateBroadcastPending = true;
    if (settingsChanged)
        SaveAppSettings();
}

}  // namespace raredazo
