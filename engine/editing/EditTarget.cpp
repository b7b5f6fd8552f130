// The frame every signal path edit runs in: the edit target, the structural
// commit, the scene sync and the small reads of the running engine.

#include "engine/controller/PluginController.h"
#include "engine/hosted/HostedPluginPresets.h"

namespace raredazo {

SignalGraph* PluginController::ResolveEditTarget() {
    if (compositeEditTarget) return &compositeEditTarget->innerGraph;
    if (!workingPreset) return nullptr;
    NormalizePresetScenes(*workingPreset);
    PresetScene* scene = FindPresetScene(*workingPreset, GetResolvedActiveSceneId());
    return scene != nullptr ? &scene->graph : &workingPreset->graph;
}

void PluginController::CommitStructuralEdit() {
    if (IsCompositeEditMode()) {
        BroadcastCompositeEditState();
        return;
    }
    if (!workingPreset) return;
    SyncActivePresetSceneGraph();
    ApplyActivePresetInItsSlot();
    BroadcastState(StateScope::Full);
}

void PluginController::SyncActivePresetSceneGraph() {
    if (!workingPreset) return;
    NormalizePresetScenes(*workingPreset);
    const std::string resolved = GetResolvedActiveSceneId();
    if (PresetScene* scene = FindPresetScene(*workingPreset, resolved)) {
        EnsurePresetBoundaryGainNodes(scene->graph);
        workingPreset->graph.nodes = scene->graph.nodes;
        workingPreset->graph.edges = scene->graph.edges;
        EnsurePresetBoundaryGainNodes(workingPreset->graph);
        activeSceneId = resolved;
        return;
    }
    SetPresetActiveScene(*workingPreset, resolved, &activeSceneId);
}

void PluginController::EnsureBasicGraph() {
    if (!workingPreset) return;
    SignalGraph& graph = workingPreset->graph;
    if (graph.nodes.empty()) {
        GraphNode input;
        input.id = "__input__";
        input.type = "input";
        GraphNode output;
        output.id = "__output__";
        output.type = "output";
        graph.nodes = {std::move(input), std::move(output)};
        graph.edges = {GraphEdge{"__input__", "__output__", 0, 0, 1.0}};
    }
    EnsurePresetBoundaryGainNodes(graph);
}

std::string PluginController::ReadLiveNodeConfig(const std::string& slotId, const std::string& nodeId,
                                                 const std::string& key) {
    std::unique_lock lock(engineMutex);
    EffectProcessor* processor = mixer.GetNodeProcessor(slotId, nodeId);
    if (processor != nullptr && controller_detail::IsHostedPluginProcessor(processor)) {
        // A hosted plug-in may take its time to hand out its state; it is asked
        // with the engine free. It lives until this call returns: hosted
        // instances die only on the message thread, where this runs.
        lock.unlock();
        return processor->GetConfig(key);
    }
    return mixer.GetNodeConfig(slotId, nodeId, key);
}

}  // namespace raredazo
