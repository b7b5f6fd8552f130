// Least forms of the neighbouring members that signal path editing calls:
// hosted plug-in state (hosted plug-ins). Each subsystem's issue replaces its
// members here with the whole behaviour.

#include <algorithm>
#include <filesystem>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/editing/EditingStandIns.h"
#include "engine/editing/GraphEditing.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/FileIO.h"
#include "engine/hosted/JuceHostedPluginEffect.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

using nlohmann::json;
namespace fs = std::filesystem;

namespace controller_detail {

bool IsHostedPluginProcessor(const EffectProcessor* processor) {
    return processor != nullptr &&
           EffectRegistry::Instance().Resolve(processor->GetType()) == kJuceHostedPluginTypeId;
}

std::string HostedPluginResourceKey(const GraphNode& node) {
    for (const ResourceRef& ref : node.resources) {
        if (ref.resourceType != "plugin")
            continue;
        if (!ref.resourceId.empty())
            return "res:" + ref.resourceId;
        if (!ref.filePath.empty())
            return "path:" + util::PathToUtf8(ref.filePath);
        return {};
    }
    return {};
}

BrowseFileType ResolveBrowseFileType(const std::string& resourceType) {
    if (resourceType == "nam")
        return BrowseFileType::NamModel;
    if (resourceType == "ir")
        return BrowseFileType::ImpulseResponse;
    if (resourceType == "plugin")
        return BrowseFileType::Plugin;
    return BrowseFileType::AnyFile;
}

}  // namespace controller_detail

void PluginController::CaptureLiveHostedPluginStateIntoActivePreset() {
    if (!workingPreset || activePresetId.empty() || IsCompositeEditMode())
        return;
    const EffectRegistry& registry = EffectRegistry::Instance();
    int changed = 0;
    auto fold = [&](SignalGraph& graph) {
        for (GraphNode& node : graph.nodes) {
            if (registry.Resolve(node.type) != kJuceHostedPluginTypeId)
                continue;
            const std::string live = ReadLiveNodeConfig(activePresetId, node.id, "pluginStateBase64");
            const auto stored = node.config.find("pluginStateBase64");
            if (live.empty() || (stored != node.config.end() && stored->second == live))
                continue;
            node.config["pluginStateBase64"] = live;
            ++changed;
        }
    };
    fold(workingPreset->graph);
    if (PresetScene* scene = FindPresetScene(*workingPreset, GetResolvedActiveSceneId()))
        fold(scene->graph);
    if (changed == 0)
        return;
    MirrorActivePresetJson();
    AppendSessionLog("Hosted plugin live state folded into working copy presetId=" + activePresetId +
                     ", state=" + std::to_string(changed) + " node(s) updated");
    NotifyHostStateChanged();
}

bool PluginController::ClearStaleHostedPluginState(GraphNode& node, const std::string& keyBefore) {
    if (EffectRegistry::Instance().Resolve(node.type) != kJuceHostedPluginTypeId ||
        controller_detail::HostedPluginResourceKey(node) == keyBefore)
        return false;
    if (!node.config.contains("pluginStateBase64") && !node.config.contains("pluginStateBase64Length"))
        return false;
    for (const char* key : {"pluginStateBase64", "pluginStateBase64Length", "pluginStableId", "pluginIdentifier",
                            "pluginName", "pluginManufacturer", "pluginFormat"})
        node.config.erase(key);
    return true;
}

bool PluginController::ReportHostedPluginResourceLoadFailure(const std::string& nodeId, const ResourceRef& ref,
                                                             int slotIndex) {
    if (nodeId.empty() || ref.resourceType != "plugin" || !workingPreset)
        return false;
    std::string error;
    std::string code;
    {
        std::lock_guard lock(engineMutex);
        const EffectProcessor* processor = mixer.GetNodeProcessor(activePresetId, nodeId);
        if (processor == nullptr)
            return false;
        error = processor->GetConfig("lastError");
        code = processor->GetConfig("lastErrorCode");
    }
    if (error.empty())
        return false;
    json message = {{"type", "hostedPluginResourceLoadFailed"},
                    {"nodeId", nodeId},
                    {"resourceType", "plugin"},
                    {"message", error}};
    if (!code.empty())
        message["errorCode"] = code;
    if (slotIndex >= 0)
        message["resourceIndex"] = slotIndex;
    if (!ref.resourceId.empty())
        message["resourceId"] = ref.resourceId;
    if (!ref.filePath.empty())
        message["filePath"] = util::PathToUtf8(ref.filePath);
    SendMessageToUI(message.dump());
    return true;
}

void PluginController::DiscardFailedHostedPluginResourceSelection(const std::string& nodeId, const ResourceRef& ref,
                                                                  int slotIndex) {
    if (ref.resourceType != "plugin")
        return;
    SignalGraph* target = ResolveEditTarget();
    GraphNode* node = target != nullptr ? controller_detail::FindGraphNode(*target, nodeId) : nullptr;
    if (node == nullptr)
        return;
    if (slotIndex < 0) {
        const auto first = std::find_if(node->resources.begin(), node->resources.end(),
                                        [](const ResourceRef& r) { return r.resourceType == "plugin"; });
        if (first != node->resources.end())
            *first = ResourceRef{};
    } else if (static_cast<std::size_t>(slotIndex) < node->resources.size()) {
        node->resources[static_cast<std::size_t>(slotIndex)] = ResourceRef{};
    }
    if (IsCompositeEditMode()) {
        BroadcastCompositeEditState();
        return;
    }
    SyncActivePresetSceneGraph();
    ApplyActivePresetInItsSlot();
    fullStateBroadcastPending = true;
}

void PluginController::NotifyHostedPluginResourceLoadCompleted(const std::string& nodeId, const ResourceRef& ref,
                                                               int slotIndex) {
    if (nodeId.empty() || ref.resourceType != "plugin")
        return;
    json message = {{"type", "hostedPluginResourceLoadCompleted"}, {"nodeId", nodeId}, {"resourceType", "plugin"}};
    if (slotIndex >= 0)
        message["resourceIndex"] = slotIndex;
    if (!ref.resourceId.empty())
        message["resourceId"] = ref.resourceId;
    SendMessageToUI(message.dump());
}

}  // namespace raredazo
