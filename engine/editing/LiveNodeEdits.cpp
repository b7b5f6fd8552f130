// Knob, bypass and text-setting edits: written into the edited graph and handed
// straight to the running instances of the node, without rebuilding the voice.

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/editing/GraphEditing.h"
#include "engine/foundation/JsonRead.h"
#include "engine/hosted/HostedPluginPresets.h"

namespace raredazo {

using nlohmann::json;

namespace {

// A config value equal to this text asks for a capture, just as "capture": true does.
constexpr const char* kCaptureValue = "__capture_plugin_state__";

// The slot a live edit addresses when the request names none.
std::string DefaultSlot(const PluginController& controller) {
    return controller.activePresetId.empty() ? std::string("p1") : controller.activePresetId;
}

// Null stands both for no edit target and for an unknown node id; the callers treat the two alike.
// The pointer leads into the graph's own node list, so it must not be kept across a change to that
// list.
GraphNode* FindEditedNode(PluginController& controller, const std::string& nodeId) {
    SignalGraph* target = controller.ResolveEditTarget();
    return target != nullptr ? controller_detail::FindGraphNode(*target, nodeId) : nullptr;
}

}  // namespace

// The edited graph is written first, then the mixer under the engine mutex, so graph and running
// node end with the same value. An unknown node id ends the request before either is touched.
void PluginController::HandleUpdateSignalPathNodeParamRequest(const json& request) {
    const std::string nodeId = json_read::CheckedTextOr(request, "nodeId", "");
    const std::string key = json_read::CheckedTextOr(request, "paramKey", "");
    const double value = json_read::CheckedNumberOr(request, "value", 0.0);
    std::string slot = json_read::CheckedTextOr(request, "presetId", "");
    if (slot.empty()) slot = DefaultSlot(*this);

    GraphNode* node = FindEditedNode(*this, nodeId);
    if (node == nullptr) return;
    // The key is not compared with the effect's parameter list: one the node does not hold yet is
    // added.
    node->params[key] = value;
    // A composite's inner graph runs nowhere yet: the preset and its slot stay as they are.
    if (IsCompositeEditMode()) return;
    SyncActivePresetSceneGraph();
    {
        // The lock covers only the mixer call. ApplyDeferredNodeRebuilds below takes the same
        // mutex itself and builds with it released.
        std::lock_guard lock(engineMutex);
        mixer.SetNodeParam(slot, nodeId, key, value);
    }
    ApplyDeferredNodeRebuilds();
    // ApplyDeferredNodeRebuilds refreshes the latency only when it had work, so this key asks for
    // it in any case.
    if (key == "lowLatency") UpdateHostLatency();
    MirrorActivePresetJson();
}

void PluginController::HandleUpdateSignalPathNodeBypassRequest(const json& request) {
    const std::string nodeId = json_read::CheckedTextOr(request, "nodeId", "");
    bool enabled = json_read::CheckedBoolOr(request, "enabled", true);
    // "bypassed" is the inverse of "enabled" and wins when both are sent: enabled true with
    // bypassed true switches the node off.
    if (request.contains("bypassed")) enabled = !json_read::CheckedBoolOr(request, "bypassed", false);
    const std::string slot = json_read::CheckedTextOr(request, "presetId", DefaultSlot(*this));

    GraphNode* node = FindEditedNode(*this, nodeId);
    if (node == nullptr) return;
    node->enabled = enabled;
    if (IsCompositeEditMode()) {
        BroadcastCompositeEditState();
        return;
    }
    SyncActivePresetSceneGraph();
    {
        std::lock_guard lock(engineMutex);
        mixer.SetNodeEnabled(slot, nodeId, enabled);
    }
    MirrorActivePresetJson();
    fullStateBroadcastPending = true;
}

// The value goes to the running instance first and into the graph second, and only if "persist" is
// set. In a capture the value comes from the running node instead of the request.
void PluginController::HandleUpdateSignalPathNodeConfigRequest(const json& request) {
    const std::string nodeId = json_read::CheckedTextOr(request, "nodeId", "");
    // A "key" member wins by its mere presence; "configKey" is read only when "key" is absent.
    std::string key = request.contains("key") ? json_read::CheckedTextOr(request, "key", "")
                                              : json_read::CheckedTextOr(request, "configKey", "");
    std::string value = json_read::CheckedTextOr(request, "value", "");
    const bool persist = json_read::CheckedBoolOr(request, "persist", true);
    const bool capture = json_read::CheckedBoolOr(request, "capture", false) || value == kCaptureValue;
    const std::string slot = json_read::CheckedTextOr(request, "presetId", DefaultSlot(*this));
    if (nodeId.empty() || key.empty()) return;

    if (capture) {
        AppendSessionLog("Hosted plugin capture requested presetId=" + slot + ", nodeId=" + nodeId);
        key = "pluginStateBase64";
        value = ReadLiveNodeConfig(slot, nodeId, key);
        // The named slot may hold no state for this node; the active preset's slot is then tried,
        // unless it is the slot just read.
        if (value.empty() && !activePresetId.empty() && activePresetId != slot)
            value = ReadLiveNodeConfig(activePresetId, nodeId, key);
        // An empty state counts as failure and ends here, so a state stored earlier in the graph
        // is not overwritten with nothing.
        if (value.empty()) {
            AppendSessionLog("Hosted plugin capture failed presetId=" + slot + ", nodeId=" + nodeId +
                             ": empty runtime state");
            ReportErrorToUI("Plugin state capture failed", "No hosted plugin state was available for node " + nodeId);
            return;
        }
        AppendSessionLog("Hosted plugin capture succeeded presetId=" + slot + ", nodeId=" + nodeId + ", stateLength=" +
                         std::to_string(value.size()) + ", stateHash=" + controller_detail::HashStringForLog(value));
    }

    // A hosted plug-in may load, apply a state or open its editor when told a
    // value: it is told after the engine mutex is released. It stays alive:
    // hosted instances die only on this thread.
    EffectProcessor* hosted = nullptr;
    {
        // Other effects take the value while the mutex is held; a hosted instance is only
        // remembered here.
        std::lock_guard lock(engineMutex);
        EffectProcessor* instance = mixer.RecordNodeConfig(slot, nodeId, key, value);
        if (controller_detail::IsHostedPluginProcessor(instance))
            hosted = instance;
        else if (instance != nullptr)
            instance->SetConfig(key, value);
    }
    if (hosted != nullptr) hosted->SetConfig(key, value);

    // Only captures are answered. The message carries the length of the state, not the state
    // itself.
    auto reply = [&] {
        if (!capture) return;
        SendMessageToUI(json{
            {"type", "signalPathNodeConfigUpdated"},
            {"captured", true},
            {"dirty", persist},
            {"key", key},
            {"nodeId", nodeId},
            {"persist", persist},
            {"presetId", slot},
            {"valueLength",
             value.size()}}.dump());
    };
    // Without "persist" the running node has the value but the graph, preset and host state stay
    // unchanged. The request that opens a plug-in editor after a load works this way.
    if (!persist) {
        reply();
        return;
    }
    GraphNode* node = FindEditedNode(*this, nodeId);
    if (node == nullptr) return;
    node->config[key] = value;
    // Comes after the write, so the refresh works on the new configuration.
    RefreshWasmNodeDescriptor(*node);
    if (IsCompositeEditMode()) {
        BroadcastCompositeEditState();
        reply();
        return;
    }
    SyncActivePresetSceneGraph();
    MirrorActivePresetJson();
    fullStateBroadcastPending = true;
    reply();
    NotifyHostStateChanged();
}

// Works in three steps: take the pending work under the mutex, build it without, commit it under
// the mutex again.
void PluginController::ApplyDeferredNodeRebuilds() {
    const std::uint64_t requests = DeferredRebuild::Requests().load(std::memory_order_acquire);
    // The count is noted before the work is taken. A request that raises it after the load above
    // makes the next call differ again, so it is not missed.
    if (requests == deferredRebuildRequestsSeen) return;
    deferredRebuildRequestsSeen = requests;
    std::vector<MultiPresetMixer::GraphRebuildWork> work;
    {
        std::lock_guard lock(engineMutex);
        mixer.TakeDeferredRebuilds(work);
    }
    if (work.empty()) return;
    // The heavy part runs without the engine mutex; the commit only hands results over.
    for (MultiPresetMixer::GraphRebuildWork& item : work)
        if (item.rebuild) item.rebuild->Build();
    {
        std::lock_guard lock(engineMutex);
        mixer.CommitDeferredRebuilds(work);
    }
    // Results that were not taken die here, with no lock held.
    work.clear();
    // Reached only when something was rebuilt, since a rebuilt node may report another latency.
    UpdateHostLatency();
}

}  // namespace raredazo
