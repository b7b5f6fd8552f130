// What preset management calls of the subsystems that have not landed yet
// (resources, hosted plug-ins, WebAssembly effects, blends,
// automation), each in its least form. Each subsystem's issue moves its
// members into its own folder and fills them in.

#include "engine/controller/PluginController.h"
#include "engine/presets/PresetManagementUtils.h"

namespace raredazo {

// ---- Composite effects and model blends ----

void PluginController::ApplyBlendDefinitions(Preset&) {
    // Writing the blend library into model-blend nodes joins here with blends.
}

// ---- WebAssembly effects ----
// RefreshWasmNodeDescriptor's least form (the descriptor clearing) is in engine/editing/EditingStandIns.cpp.

// ---- Resource libraries ----

void PluginController::InvalidateResourceUsageIndex() {
    resourceUsageIndex.clear();
    resourceUsageIndexValid = false;
}

// Hosted plug-in members are in engine/hosted/PluginControllerHostedPlugins.cpp.

// ---- Automation ----

void PluginController::ForgetPresetAutomation(const std::string&) {
    // Removing the preset's automation slots and saving "automation.json" joins here with automation.
}

}  // namespace raredazo
