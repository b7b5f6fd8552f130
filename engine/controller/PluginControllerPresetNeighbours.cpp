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

// ---- Hosted plug-ins ----

void PluginController::TryRemapHostedPluginResources(Preset&) const {
    // Re-pointing hosted plug-in nodes at known plug-ins joins here with hosted plug-ins.
}

void PluginController::AttachRuntimeConfigCallbacks(const std::string&, const Preset&) {
    // Reporting hosted plug-in state changes per slot joins here with hosted plug-ins.
}

// CaptureLiveHostedPluginStateIntoActivePreset's least form is in engine/editing/EditingStandIns.cpp.

void PluginController::CaptureRuntimePluginStates(Preset& preset, const std::string& slotId,
                                                  const SignalGraph* fallback) {
    // The state the running instances of the slot hold, else the fallback graph's.
    auto fill = [&](SignalGraph& graph) {
        for (GraphNode& node : graph.nodes) {
            if (!controller_detail::IsHostedPluginNode(node) || node.config.count("pluginStateBase64") != 0)
                continue;
            std::string state;
            {
                std::lock_guard lock(engineMutex);
                state = mixer.GetNodeConfig(slotId, node.id, "pluginStateBase64");
            }
            if (state.empty() && fallback != nullptr)
                for (const GraphNode& other : fallback->nodes)
                    if (other.id == node.id) {
                        const auto it = other.config.find("pluginStateBase64");
                        if (it != other.config.end())
                            state = it->second;
                        break;
                    }
            if (state.empty())
                continue;
            node.config["pluginStateBase64"] = std::move(state);
            node.config.erase("pluginStateBase64Length");
        }
    };
    fill(preset.graph);
    for (PresetScene& scene : preset.scenes)
        fill(scene.graph);
}

}  // namespace raredazo
