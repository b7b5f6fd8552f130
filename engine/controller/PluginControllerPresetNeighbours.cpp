// What preset management calls of the subsystems that have not landed yet
// (resources, hosted plug-ins, WebAssembly effects), each in its least form.
// Each subsystem's issue moves its
// members into its own folder and fills them in.

#include "engine/controller/PluginController.h"
#include "engine/presets/PresetManagementUtils.h"

namespace raredazo {

// ---- WebAssembly effects ----
// RefreshWasmNodeDescriptor is in engine/wasm/CustomEffectRequests.cpp.

// ---- Resource libraries ----

void PluginController::InvalidateResourceUsageIndex() {
    resourceUsageIndex.clear();
    resourceUsageIndexValid = false;
}

// Hosted plug-in members are in engine/hosted/PluginControllerHostedPlugins.cpp.

}  // namespace raredazo
