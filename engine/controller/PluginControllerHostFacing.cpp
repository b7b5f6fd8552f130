// What the processor adapter calls on the controller besides the core: the
// display message and the idle work that runs while no editor is open.
// (Offline rendering is with the settings appliers; host automation and the
// setlist as the host's program list are in engine/automation/.)

#include "engine/controller/PluginController.h"

namespace raredazo {

// ---- Display message ----

std::size_t PluginController::TakeControllerDisplaySysEx(std::span<std::uint8_t> buffer) {
    // Audio thread: try-lock only, no allocation.
    return controllerDisplay->TakeSysEx(buffer);
}

void PluginController::SyncControllerDisplay() {
    bool enabled = true;
    if (appSettings.is_object()) {
        const auto it = appSettings.find("midi.controllerDisplay.presetName");
        if (it != appSettings.end() && it->is_boolean()) enabled = it->get<bool>();
    }
    controllerDisplay->Update(workingPreset ? std::string_view(workingPreset->name) : std::string_view(), enabled);
}

// ---- Idle work without an editor ----

void PluginController::OnIdleWithoutEditor() {
    hostStateRelay->ApplyQueued();
    mixer.CollectRetiredMainThread();
    // Effects that asked for a rebuild get it with the editor closed too.
    ApplyDeferredNodeRebuilds();
    // The foot controller's display follows the preset with the editor closed too.
    SyncControllerDisplay();
    if (hostStateRelay->TakeRefreshDue(HostStateRelay::Clock::now())) RememberHostStateFromWorkingCopy();
}

}  // namespace raredazo
