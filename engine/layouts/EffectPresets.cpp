// Effect presets: the "effectPresets" message, the visitor the resource usage
// index calls, and the save, apply and delete requests. Message thread only;
// every operation reads the document afresh from the store.

#include <set>
#include <utility>
#include <vector>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/editing/GraphEditing.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/JsonRead.h"
#include "engine/layouts/EffectPresetDocument.h"
#include "engine/presets/EngineCommitLock.h"
#include "engine/presets/PresetManagementUtils.h"
#include "engine/settings/NamEffectTypes.h"

namespace raredazo {

using nlohmann::json;
using namespace effect_presets;

namespace {

// Measured input and output levels of a neural model node belong to the
// user's interface, not to the sound: a save from a node leaves them out.
bool IsCalibrationParameter(const std::string& key) {
    return key == "calibrationInputLevel" || key == "calibrationOutputLevel" || key == "calibrationInputLevelEnabled";
}

// Invalid UTF-8 in a stored name or parameter key is replaced in the output; with the default
// handler dump() would throw and no message would reach the page.
std::string Dump(const json& message) {
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A document that is not there yet loads as {}. Normalizing guarantees that "byEffectType" is an
// object, which the callers rely on: they index it without a check, even through a const json,
// where operator[] on a missing key is undefined.
json LoadDocument(PluginController& controller) {
    return NormalizeEffectPresetsDocument(controller.LoadUiStorageJson(kDocumentName, json::object()));
}

}  // namespace

void PluginController::BroadcastEffectPresets() {
    const json document = LoadDocument(*this);
    json message = json::object();
    message["type"] = "effectPresets";
    message["byEffectType"] = ScrubEffectPresetsForUi(document["byEffectType"]);
    // With factory loading off the member is sent as {} and not left out, so the message has the
    // same shape either way. The apply request asks the same question before it looks among
    // factory presets.
    message["factoryByEffectType"] =
        IsFactoryPresetArchiveLoadingEnabled() ? ScrubEffectPresetsForUi(factoryEffectPresetsByType) : json::object();
    SendMessageToUI(Dump(message));
}

// Walks the user's document first and the factory presets second, and hands each resource object
// to the visitor with a label for its owner. The references are deserialized temporaries, so a
// visitor must copy what it wants to keep.
void PluginController::ForEachEffectPresetResourceRef(
    const std::function<void(const ResourceRef&, const std::string&)>& visit) const {
    // Reading the store opens it on first use, which is why the read itself is not const.
    const json document = LoadDocument(const_cast<PluginController&>(*this));
    // Both sources go through the same tolerant walk: a list, entry or "resources" member of the
    // wrong type is skipped and the rest is still visited.
    auto visitSet = [&](const json& byEffectType) {
        if (!byEffectType.is_object()) return;
        for (const json& list : byEffectType) {
            if (!list.is_array()) continue;
            for (const json& entry : list) {
                if (!entry.is_object()) continue;
                const auto resources = entry.find("resources");
                if (resources == entry.end() || !resources->is_array()) continue;
                std::string label = "Unnamed effect preset";
                const auto name = entry.find("name");
                const auto id = entry.find("id");
                // The label falls back from a non-empty name to the id and then to the fixed text.
                // An entry with name "" and id "efp-1" is therefore labelled "efp-1".
                if (name != entry.end() && name->is_string() && !name->get_ref<const std::string&>().empty())
                    label = name->get<std::string>();
                else if (id != entry.end() && id->is_string())
                    label = id->get<std::string>();
                for (const json& ref : *resources)
                    if (ref.is_object()) visit(DeserializeResourceRef(ref), label);
            }
        }
    };
    visitSet(document["byEffectType"]);
    visitSet(factoryEffectPresetsByType);
}

void PluginController::HandleGetEffectPresetsRequest() {
    BroadcastEffectPresets();
}

// Creates or overwrites the preset with this name under effectType. The contents come from the
// node when nodeId is found in the graph being edited, and otherwise from the message's own
// "parameters"; an unknown nodeId is thus treated like an empty one.
void PluginController::HandleSaveEffectPresetRequest(const json& message) {
    const std::string effectType = json_read::CheckedTextOr(message, "effectType", "");
    const std::string name = json_read::CheckedTextOr(message, "name", "");
    const std::string nodeId = json_read::CheckedTextOr(message, "nodeId", "");
    if (effectType.empty() || name.empty()) return;

    json contents = json::object();
    // Holds a copy of the node, so the steps below do not depend on a pointer into the graph
    // staying valid.
    std::optional<GraphNode> node;
    if (!nodeId.empty())
        if (SignalGraph* target = ResolveEditTarget())
            if (const GraphNode* found = controller_detail::FindGraphNode(*target, nodeId)) node = *found;
    if (node) {
        json parameters = json::object();
        for (const auto& [key, value] : node->params)
            if (!IsCalibrationParameter(key)) parameters[key] = value;
        json resources = json::array();
        for (const ResourceRef& ref : node->resources) resources.push_back(SerializeResourceRef(ref));
        json config = json::object();
        for (const auto& [key, value] : node->config)
            if (!IsTransientNodeConfigKey(key)) config[key] = value;
        // The plug-in's state as it is now, not as the graph last stored it.
        if (controller_detail::IsHostedPluginNode(*node) && !IsCompositeEditMode() && !activePresetId.empty()) {
            // An empty answer leaves the state copied from the node's stored config in place, so a
            // failed live read does not wipe it.
            const std::string live = ReadLiveNodeConfig(activePresetId, nodeId, "pluginStateBase64");
            if (!live.empty()) config["pluginStateBase64"] = live;
        }
        contents["parameters"] = std::move(parameters);
        contents["resources"] = std::move(resources);
        contents["config"] = std::move(config);
    } else {
        // Missing "parameters" saves an empty set, while a present value of another type drops the
        // request before anything is written.
        const auto parameters = message.find("parameters");
        if (parameters != message.end() && !parameters->is_object()) return;
        contents["parameters"] = parameters != message.end() ? *parameters : json::object();
    }

    json document = LoadDocument(*this);
    // Indexing creates a null value for a type that has no presets yet; the next line turns that,
    // or any other non-array, into an empty list.
    json& list = document["byEffectType"][effectType];
    if (!list.is_array()) list = json::array();
    json* entry = nullptr;
    // The name is the key here, compared exactly, and the first match wins. The matched entry
    // keeps its id, so references to that id stay good after an overwrite.
    for (json& candidate : list) {
        json_read::RequireObject(candidate);
        if (json_read::CheckedTextOr(candidate, "name") == name) {
            entry = &candidate;
            break;
        }
    }
    if (entry == nullptr) {
        list.push_back(json{{"id", "efp-" + controller_detail::GenerateGuidV4String()}, {"name", name}});
        entry = &list.back();
    }
    // Both members are removed first because contents has them only when it came from a node.
    // Saving bare parameters over a preset taken from a node would otherwise leave the old
    // resources and config beside the new values. Members not named in contents survive the merge.
    entry->erase("resources");
    entry->erase("config");
    for (auto it = contents.begin(); it != contents.end(); ++it) (*entry)[it.key()] = it.value();

    // The store must be written first: the broadcast reads the document back from it, and so does
    // the visitor that feeds the usage index.
    SaveUiStorageJson(kDocumentName, document);
    InvalidateResourceUsageIndex();
    BroadcastEffectPresets();
}

// Finds the preset, checks that it fits the node, and works out the new parameters, resources and
// config before it changes the node. If only parameters differ, they are set on the running
// instance; a change of resources or config goes through a rebuild of the active preset instead.
void PluginController::HandleApplyEffectPresetRequest(const json& message) {
    const std::string nodeId = json_read::CheckedTextOr(message, "nodeId", "");
    const std::string effectType = json_read::CheckedTextOr(message, "effectType", "");
    const std::string presetId = json_read::CheckedTextOr(message, "presetId", "");
    if (nodeId.empty() || effectType.empty() || presetId.empty()) return;

    const EffectRegistry& registry = EffectRegistry::Instance();
    const json document = LoadDocument(*this);
    const json* found = FindEffectPresetEntry(document["byEffectType"], effectType, presetId);
    // The user's lists are searched under the type key as the page sent it, the factory lists
    // under the resolved id, because the two are keyed differently. A user preset wins when both
    // have the id.
    if (found == nullptr && IsFactoryPresetArchiveLoadingEnabled())
        found = FindEffectPresetEntry(factoryEffectPresetsByType, registry.Resolve(effectType), presetId);
    if (found == nullptr) {
        ReportErrorToUI("Effect preset not found", "No saved preset with id " + presetId + " for this effect");
        return;
    }
    // Copied out, so that nothing below depends on the document or the factory table that found
    // points into.
    const json entry = *found;

    SignalGraph* target = ResolveEditTarget();
    GraphNode* node = target != nullptr ? controller_detail::FindGraphNode(*target, nodeId) : nullptr;
    if (node == nullptr) return;
    // Both sides are resolved first, so two spellings that resolve to the same type are accepted
    // as equal.
    if (registry.Resolve(effectType) != registry.Resolve(node->type)) {
        AppendSessionLog("Effect preset " + controller_detail::EscapeForLog(presetId) + " is for " +
                         controller_detail::EscapeForLog(effectType) + ", not node " +
                         controller_detail::EscapeForLog(nodeId) + " (" + controller_detail::EscapeForLog(node->type) +
                         ")");
        return;
    }

    // Parameter updates: the type's own parameters in definition order, then
    // any other numeric member the node can take, in key order.
    std::vector<std::pair<std::string, double>> updates;
    if (const auto parameters = entry.find("parameters"); parameters != entry.end() && parameters->is_object()) {
        const std::optional<EffectTypeInfo> info = registry.GetTypeInfo(node->type);
        // A type that is unknown or declares no parameters takes every numeric member. Otherwise
        // an undeclared key passes only if the node already has it: with "gain" declared and "mix"
        // present on the node, a preset holding gain, mix and foo updates gain and mix and drops
        // foo.
        const bool anyKey = !info || info->parameters.empty();
        std::set<std::string> defined;
        if (info)
            for (const ParameterDef& def : info->parameters) {
                defined.insert(def.key);
                const auto value = parameters->find(def.key);
                if (value != parameters->end() && value->is_number())
                    updates.emplace_back(def.key, value->get<double>());
            }
        for (auto it = parameters->begin(); it != parameters->end(); ++it) {
            if (!it.value().is_number() || defined.count(it.key()) != 0) continue;
            if (anyKey || node->params.count(it.key()) != 0) updates.emplace_back(it.key(), it.value().get<double>());
        }
    }

    // An unset optional means the preset says nothing about resources and the node keeps its own;
    // a set but empty list means the node's resources are to be cleared.
    std::optional<std::vector<ResourceRef>> newResources;
    if (const auto resources = entry.find("resources"); resources != entry.end() && resources->is_array()) {
        newResources.emplace();
        for (const json& ref : *resources)
            if (ref.is_object()) newResources->push_back(DeserializeResourceRef(ref));
    }
    std::optional<std::map<std::string, std::string>> newConfig;
    if (const auto config = entry.find("config"); config != entry.end() && config->is_object()) {
        newConfig.emplace();
        // The preset's config replaces the node's and is not merged into it. Only the node's
        // transient keys are carried over, and the same keys in the preset are ignored, so
        // applying a preset cannot alter them.
        for (const auto& [key, value] : node->config)
            if (IsTransientNodeConfigKey(key)) (*newConfig)[key] = value;
        for (auto it = config->begin(); it != config->end(); ++it)
            if (it.value().is_string() && !IsTransientNodeConfigKey(it.key()))
                (*newConfig)[it.key()] = it.value().get<std::string>();
    }

    bool resourcesChanged = false;
    if (newResources) {
        // Position counts: the same resources in another order are a change. The loop compares
        // serialized forms and stops at the first difference.
        resourcesChanged = newResources->size() != node->resources.size();
        for (std::size_t i = 0; !resourcesChanged && i < newResources->size(); ++i)
            resourcesChanged = SerializeResourceRef((*newResources)[i]) != SerializeResourceRef(node->resources[i]);
    }
    const bool configChanged = newConfig && *newConfig != node->config;

    // Written to the graph before the paths part, so the live path and the rebuild both start from
    // the new values.
    for (const auto& [key, value] : updates) node->params[key] = value;

    if (!resourcesChanged && !configChanged) {
        // Live: the running instances take the values; the voice stays.
        if (IsCompositeEditMode()) {
            // The inner graph runs in no voice of its own while it is edited.
            BroadcastCompositeEditState();
            return;
        }
        const std::string slot = activePresetId.empty() ? std::string("p1") : activePresetId;
        SyncActivePresetSceneGraph();
        {
            // The lock covers the mixer writes alone and is released before the deferred rebuilds
            // run.
            EngineCommitLock lock(*this);
            for (const auto& [key, value] : updates) mixer.SetNodeParam(slot, nodeId, key, value);
        }
        ApplyDeferredNodeRebuilds();
        // One "lowLatency" update is enough to refresh the latency, and it is done once, after the
        // rebuilds.
        for (const auto& update : updates)
            if (update.first == "lowLatency") {
                UpdateHostLatency();
                break;
            }
        MirrorActivePresetJson();
        fullStateBroadcastPending = true;
        return;
    }

    // Rebuild: different resources or configuration need a new voice.
    CaptureLiveHostedPluginStateIntoActivePreset();
    // The node is looked up again after the capture, because the earlier pointer is only good
    // while the graph is unchanged. newConfig was built before the capture and, if it differs,
    // replaces the node's whole config.
    target = ResolveEditTarget();
    node = target != nullptr ? controller_detail::FindGraphNode(*target, nodeId) : nullptr;
    if (node == nullptr) return;
    if (resourcesChanged) node->resources = std::move(*newResources);
    if (configChanged) node->config = std::move(*newConfig);
    RefreshWasmNodeDescriptor(*node);
    // Worked out while node is still at hand; the level reset that uses it has to wait until the
    // preset has been applied in its slot.
    const bool namWithModel = controller_detail::IsNamEffectType(node->type) && !node->resources.empty() &&
                              LocatesResource(node->resources.front());
    if (IsCompositeEditMode()) {
        BroadcastCompositeEditState();
        return;
    }
    if (!workingPreset) return;
    SyncActivePresetSceneGraph();
    ApplyActivePresetInItsSlot();
    fullStateBroadcastPending = true;
    if (namWithModel) ResetNamNodeLevelState(nodeId);
}

// Removes every entry with this id under the type, duplicates included. If none matches, nothing
// is saved or broadcast.
void PluginController::HandleDeleteEffectPresetRequest(const json& message) {
    const std::string effectType = json_read::CheckedTextOr(message, "effectType", "");
    const std::string presetId = json_read::CheckedTextOr(message, "presetId", "");
    if (effectType.empty() || presetId.empty()) return;

    json document = LoadDocument(*this);
    json& byEffectType = document["byEffectType"];
    const auto list = byEffectType.find(effectType);
    if (list == byEffectType.end() || !list->is_array()) return;
    json kept = json::array();
    for (const json& entry : *list) {
        json_read::RequireObject(entry);
        if (json_read::CheckedTextOr(entry, "id") != presetId) kept.push_back(entry);
    }
    if (kept.size() == list->size()) return;  // factory presets are never in this document, so never deleted
    // The last preset of a type takes its key with it, so {"amp": [one entry]} becomes {} and not
    // {"amp": []}.
    if (kept.empty())
        byEffectType.erase(list);
    else
        *list = std::move(kept);

    SaveUiStorageJson(kDocumentName, document);
    InvalidateResourceUsageIndex();
    BroadcastEffectPresets();
}

}  // namespace raredazo
