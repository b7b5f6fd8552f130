// Setting the resource references of a node (models, impulses, modules,
// plug-ins) from a file dialog, a library entry or a request.

#include <algorithm>

#include "engine/controller/PluginController.h"
#include "engine/editing/GraphEditing.h"
#include "engine/editing/NodeEditRequest.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/hosted/HostedPluginPresets.h"
#include "engine/resources/ResourceFiles.h"
#include "engine/settings/NamEffectTypes.h"

namespace raredazo {

using controller_detail::FindGraphNode;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// No effect has more resource slots than this; a larger index from a request
// would only grow the node's list by that many empty references.
constexpr std::int32_t kMaxResourceSlots = 64;

bool IsSet(const ResourceRef& ref) {
    return LocatesResource(ref);
}

// A path compared with library entries: lexically normal, UTF-8, ASCII lower case.
std::string ComparablePath(const fs::path& path) {
    // "/Amps/../IRs/Room.WAV" becomes "/irs/room.wav". The path is normalised as text only,
    // without asking the disk, so links are not followed. Letters outside ASCII keep their case.
    std::string text = util::PathToUtf8(path.lexically_normal());
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

}  // namespace

// Opens a file dialog and returns at once; the answer arrives in the callback. A chosen file is
// passed on as a library save request, so the node is not changed here.
void PluginController::HandleBrowseNodeResourceRequest(const json& request) {
    editing::BrowseTarget target;
    target.nodeId = json_read::CheckedTextOr(request, "nodeId", "");
    target.resourceType = json_read::CheckedTextOr(request, "resourceType", "nam");
    target.resourceIndex = json_read::CheckedWholeInt32Or(request, "resourceIndex", -1);
    target.exposedResourceId = json_read::CheckedTextOr(request, "exposedResourceId", "");
    target.category = json_read::CheckedTextOr(request, "category", "");
    target.openPluginEditorAfterLoad = json_read::CheckedBoolOr(request, "openPluginEditorAfterLoad", false);

    // The target is captured by copy, because the request may be gone when the dialog answers. The
    // controller is captured by pointer and has to outlive the dialog.
    host.BrowseFileAsync(controller_detail::ResolveBrowseFileType(target.resourceType), "Select Resource",
                         [this, target](const BrowseFileResult& result) {
                             // A success without a path is treated like a cancelled dialog.
                             if (!result.success || result.path.empty()) {
                                 json cancelled = {{"type", "nodeResourceBrowseCancelled"},
                                                   {"nodeId", target.nodeId},
                                                   {"resourceType", target.resourceType}};
                                 // The slot members are sent back only if the request named them,
                                 // so the UI can tell which dialog ended.
                                 if (target.resourceIndex >= 0) cancelled["resourceIndex"] = target.resourceIndex;
                                 if (!target.exposedResourceId.empty())
                                     cancelled["exposedResourceId"] = target.exposedResourceId;
                                 SendMessageToUI(cancelled.dump());
                                 return;
                             }
                             HandleSaveLocalLibraryResourceRequest(editing::BuildLocalSaveRequest(target, result.path));
                         });
}

// Three cases: with a slot index that slot is merged with the request; without one, a file
// replaces all references of a node that has some; anything else goes to UpdateResourceForNodeId.
// The first two share the steps at the end, the third finishes on its own.
void PluginController::HandleUpdateNodeResourceRequest(const json& request) {
    const std::string nodeId = json_read::CheckedTextOr(request, "nodeId", "");
    if (nodeId.empty()) return;
    const bool openEditor = json_read::CheckedBoolOr(request, "openPluginEditorAfterLoad", false);
    CaptureLiveHostedPluginStateIntoActivePreset();
    const std::int32_t index = json_read::CheckedWholeInt32Or(request, "resourceIndex", -1);
    const std::string exposedId = json_read::CheckedTextOr(request, "exposedResourceId", "");
    // Slot 63 is the last one accepted. The test stands before the list is resized.
    if (index >= kMaxResourceSlots) {
        AppendSessionLog("Ignored updateNodeResource for slot " + std::to_string(index) + " of node " + nodeId);
        return;
    }

    ResourceRef ref;
    ref.resourceType = json_read::CheckedTextOr(request, "resourceType", "");
    ref.resourceId = json_read::CheckedTextOr(request, "resourceId", "");
    ref.filePath = util::PathFromUtf8(json_read::CheckedTextOr(request, "filePath", ""));
    ref.embeddedId = json_read::CheckedTextOr(request, "embeddedId", "");
    ref.parameterId = json_read::CheckedTextOr(request, "parameterId", "");
    if (const auto value = request.find("parameterValue"); value != request.end() && value->is_number())
        ref.parameterValue = value->get<double>();

    // For a composite node, the exposed slot's definition fills in what the request left out;
    // values the request did send are kept. The type "composite:abc" looks up the definition
    // "abc".
    if (!exposedId.empty()) {
        SignalGraph* target = ResolveEditTarget();
        const GraphNode* node = target != nullptr ? FindGraphNode(*target, nodeId) : nullptr;
        constexpr std::string_view kComposite = "composite:";
        if (node != nullptr && node->type.starts_with(kComposite))
            if (const auto definition = compositeLibrary.GetDefinition(node->type.substr(kComposite.size())))
                for (const ExposedResource& slot : definition->exposedResources)
                    if (slot.resourceId == exposedId) {
                        if (ref.resourceType.empty()) ref.resourceType = slot.resourceType;
                        if (ref.parameterId.empty() && !slot.parameterId.empty()) ref.parameterId = slot.parameterId;
                        if (!ref.parameterValue && slot.parameterValue) ref.parameterValue = slot.parameterValue;
                        break;
                    }
    }
    // Needs both parts: id "gain" with value 0.5 gives the entry gain = 0.5, while a value without
    // an id adds none.
    if (!ref.parameterId.empty() && ref.parameterValue) ref.parameters[ref.parameterId] = *ref.parameterValue;

    // The hosted plug-in outcome: a plug-in that failed to load is reported and
    // its selection dropped; one that loaded may open its editor.
    auto pluginOutcome = [&](const ResourceRef& applied, int slot) {
        // Must run after the slot has been applied, since the outcome of the load is not known
        // earlier. A slot of -1 means the request gave no index.
        if (ReportHostedPluginResourceLoadFailure(nodeId, applied, slot)) {
            DiscardFailedHostedPluginResourceSelection(nodeId, applied, slot);
            return;
        }
        NotifyHostedPluginResourceLoadCompleted(nodeId, applied, slot);
        if (openEditor && applied.resourceType == "plugin")
            HandleUpdateSignalPathNodeConfigRequest(
                {{"nodeId", nodeId}, {"key", "showPluginEditor"}, {"value", "1"}, {"persist", false}});
    };

    SignalGraph* target = nullptr;
    GraphNode* node = nullptr;
    std::string keyBefore;
    ResourceRef applied;
    int appliedIndex = -1;
    if (index >= 0) {
        // Stands before the lookup, so that the node pointer is taken from the graph this call
        // leaves behind.
        if (!IsCompositeEditMode()) EnsureBasicGraph();
        target = ResolveEditTarget();
        node = target != nullptr ? FindGraphNode(*target, nodeId) : nullptr;
        if (node == nullptr) return;
        // Taken before the node changes; the comparison at the end needs the old key to tell
        // whether the plug-in is another one.
        keyBefore = controller_detail::HostedPluginResourceKey(*node);
        // Index 2 on a node with one reference grows the list to three; the slots in between stay
        // empty.
        if (node->resources.size() <= static_cast<std::size_t>(index))
            node->resources.resize(static_cast<std::size_t>(index) + 1);
        // Bound after the resize, which may move the list in memory.
        ResourceRef& slot = node->resources[static_cast<std::size_t>(index)];
        if (!ref.resourceType.empty()) slot.resourceType = ref.resourceType;
        // A slot keeps either a library id or a file path, so setting one clears the other. If
        // both are sent, the path is applied second and wins.
        if (!ref.resourceId.empty()) {
            slot.resourceId = ref.resourceId;
            slot.filePath.clear();
        }
        if (!ref.filePath.empty()) {
            slot.filePath = ref.filePath;
            slot.resourceId.clear();
        }
        // With no id, no path and no parameter value the request empties the slot. Its resource
        // type and parameter id remain, so the slot still shows what it takes.
        if (ref.resourceId.empty() && ref.filePath.empty() && !ref.parameterValue) {
            slot.resourceId.clear();
            slot.filePath.clear();
            slot.embeddedId.clear();
            slot.parameters.clear();
            slot.parameterValue.reset();
        } else {
            // Only members that were sent overwrite the slot, but a new parameter map replaces the
            // old one as a whole.
            if (!ref.embeddedId.empty()) slot.embeddedId = ref.embeddedId;
            if (!ref.parameterId.empty()) slot.parameterId = ref.parameterId;
            if (ref.parameterValue) slot.parameterValue = ref.parameterValue;
            if (!ref.parameters.empty()) slot.parameters = ref.parameters;
        }
        // A copy, because the reference into the node may not outlast the re-application of the
        // preset.
        applied = slot;
        appliedIndex = index;
    } else {
        target = ResolveEditTarget();
        node = target != nullptr ? FindGraphNode(*target, nodeId) : nullptr;
        // Taken when there is no file, no such node, or no reference yet to replace.
        if (ref.filePath.empty() || node == nullptr || node->resources.empty()) {
            // Case C: the first reference, through the node id.
            const bool changed = UpdateResourceForNodeId(nodeId, ref, true);
            // Resolved again, since the update may have captured state and applied the preset; the
            // earlier pointers are not reused.
            SignalGraph* after = ResolveEditTarget();
            if (GraphNode* edited = after != nullptr ? FindGraphNode(*after, nodeId) : nullptr)
                RefreshWasmNodeDescriptor(*edited);
            if (workingPreset)
                if (const GraphNode* top = FindGraphNode(workingPreset->graph, nodeId))
                    if (controller_detail::IsNamEffectType(top->type) && !top->resources.empty() &&
                        IsSet(top->resources.front()))
                        ResetNamNodeLevelState(nodeId);
            // Composite editing only informs the UI, because no running slot was touched whose
            // load could be reported.
            if (changed && IsCompositeEditMode())
                BroadcastCompositeEditState();
            else if (changed)
                pluginOutcome(ref, -1);
            return;
        }
        // Case B: a file replaces every reference of the node.
        keyBefore = controller_detail::HostedPluginResourceKey(*node);
        node->resources = {ref};
        applied = ref;
    }

    // Stored plug-in state belongs to the plug-in it came from. It is dropped before the slot is
    // applied, so that another plug-in is not given it.
    if (ClearStaleHostedPluginState(*node, keyBefore))
        AppendSessionLog("Hosted plugin resource changed, dropped stale plugin state nodeId=" + nodeId);
    RefreshWasmNodeDescriptor(*node);
    // Worked out while `node` is still current; after the re-application only the node id is used.
    const bool levelReset =
        controller_detail::IsNamEffectType(node->type) && !node->resources.empty() && IsSet(node->resources.front());
    if (IsCompositeEditMode()) {
        BroadcastCompositeEditState();
        return;
    }
    if (!workingPreset) return;
    SyncActivePresetSceneGraph();
    // Follows the sync, so that the slot is built with the new reference; level reset and plug-in
    // outcome depend on it having run.
    ApplyActivePresetInItsSlot();
    fullStateBroadcastPending = true;
    if (levelReset) ResetNamNodeLevelState(nodeId);
    pluginOutcome(applied, appliedIndex);
}

// Replaces the node's first reference as a whole, or adds it, and leaves further references alone.
// The result is false only when the node cannot be found; true says the graph was written, not
// that the slot was applied.
bool PluginController::UpdateResourceForNodeId(const std::string& nodeId, const ResourceRef& ref, bool apply) {
    SignalGraph* target = ResolveEditTarget();
    // An unknown node is turned away before the capture, which would be wasted work.
    if (target == nullptr || FindGraphNode(*target, nodeId) == nullptr) return false;
    CaptureLiveHostedPluginStateIntoActivePreset();
    // The capture may alter the graph, so target and node are looked up afresh.
    target = ResolveEditTarget();
    GraphNode* node = target != nullptr ? FindGraphNode(*target, nodeId) : nullptr;
    if (node == nullptr) return false;
    const std::string keyBefore = controller_detail::HostedPluginResourceKey(*node);
    if (node->resources.empty())
        node->resources.push_back(ref);
    else
        node->resources.front() = ref;
    if (ClearStaleHostedPluginState(*node, keyBefore))
        AppendSessionLog("Hosted plugin resource changed, dropped stale plugin state nodeId=" + nodeId);
    // In composite edit mode the change belongs to the composite, not to the preset's slot.
    if (apply && workingPreset && !IsCompositeEditMode()) {
        ApplyActivePresetInItsSlot();
        fullStateBroadcastPending = true;
    }
    return true;
}

// Works on the first node whose type matches exactly; later nodes of the same type keep their
// resource.
bool PluginController::UpdateResourceForNodeType(const std::string& nodeType, const std::string& resourceType,
                                                 const fs::path& path, bool apply) {
    if (!workingPreset) return false;
    CaptureLiveHostedPluginStateIntoActivePreset();
    // The library's load requests expect the file in the running node: the
    // edited graph (the played scene) is written, synced and re-applied.
    SignalGraph* target = ResolveEditTarget();
    if (target == nullptr) return false;
    const auto node = std::find_if(target->nodes.begin(), target->nodes.end(),
                                   [&](const GraphNode& n) { return n.type == nodeType; });
    if (node == target->nodes.end()) return false;
    ResourceRef ref;
    ref.resourceType = resourceType;
    ref.filePath = path;
    const std::string wanted = ComparablePath(path);
    // If the library already holds the file, its id is stored in place of the path. The first
    // matching entry decides; without a match the path itself stays.
    for (const LibraryResource& entry : resourceLibrary.GetResourcesByType(resourceType))
        if (ComparablePath(entry.filePath) == wanted) {
            ref.resourceId = entry.id;
            ref.filePath.clear();
            break;
        }
    if (node->resources.empty())
        node->resources.push_back(ref);
    else
        node->resources.front() = ref;
    if (IsCompositeEditMode()) {
        BroadcastCompositeEditState();
        return true;
    }
    SyncActivePresetSceneGraph();
    // With `apply` false the running slot keeps its old resource, though the preset and the next
    // state broadcast already carry the new one.
    if (apply) ApplyActivePresetInItsSlot();
    fullStateBroadcastPending = true;
    return true;
}

}  // namespace raredazo
