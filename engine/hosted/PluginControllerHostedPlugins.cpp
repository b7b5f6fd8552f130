// The controller's side of hosted plug-ins: the state and identity that
// running plug-ins publish, folded into the working copy or a slot's cached
// preset; the points where running state is captured before a preset is
// rebuilt, saved or handed to the host; and the plug-in references of presets
// (library metadata, remapping missing ids, stale state, load events).
// Message thread, except the runtime config callback, which only posts.

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/SessionLog.h"
#include "engine/hosted/HostedPluginPresets.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

using nlohmann::json;

namespace {

// The list serves two purposes: it selects the published values copied into library metadata, and
// it names the keys erased with a stale state. A key added here takes part in both.
constexpr std::array<const char*, 5> kIdentityKeys = {"pluginStableId", "pluginIdentifier", "pluginName",
                                                      "pluginManufacturer", "pluginFormat"};

// The one rule for a published value: a non-empty value is set unless equal,
// an empty value erases the key. True when the config changed.
bool ApplyConfigChange(std::map<std::string, std::string>& config, const std::string& key, const std::string& value) {
    const auto it = config.find(key);
    if (!value.empty()) {
        if (it != config.end() && it->second == value) return false;
        config[key] = value;
        return true;
    }
    // A key that is present but already empty counts as unchanged and stays in the map.
    if (it == config.end() || it->second.empty()) return false;
    config.erase(it);
    return true;
}

// The result points into the graph's own storage, so it must not be kept across a change to the
// node list or a replaced graph.
GraphNode* FindNode(SignalGraph& graph, const std::string& nodeId) {
    for (GraphNode& node : graph.nodes)
        if (node.id == nodeId) return &node;
    return nullptr;
}

const GraphNode* FindNode(const SignalGraph& graph, const std::string& nodeId) {
    for (const GraphNode& node : graph.nodes)
        if (node.id == nodeId) return &node;
    return nullptr;
}

// A missing key and an empty value look the same to callers, which all treat empty as "nothing
// stored".
std::string ConfigValue(const GraphNode& node, const std::string& key) {
    const auto it = node.config.find(key);
    return it != node.config.end() ? it->second : std::string();
}

// Passes over slots of type "plugin" without an id, the form
// DiscardFailedHostedPluginResourceSelection leaves behind.
const ResourceRef* FirstPluginRefWithId(const GraphNode& node) {
    for (const ResourceRef& ref : node.resources)
        if (ref.resourceType == "plugin" && !ref.resourceId.empty()) return &ref;
    return nullptr;
}

bool GraphUsesPlugin(const SignalGraph& graph, const std::string& id) {
    for (const GraphNode& node : graph.nodes)
        for (const ResourceRef& ref : node.resources)
            if (ref.resourceType == "plugin" && ref.resourceId == id) return true;
    return false;
}

// Scenes are searched as well as the base graph, since a scene's graph can name a plug-in that the
// base graph does not.
bool PresetUsesPlugin(const Preset& preset, const std::string& id) {
    if (GraphUsesPlugin(preset.graph, id)) return true;
    for (const PresetScene& scene : preset.scenes)
        if (GraphUsesPlugin(scene.graph, id)) return true;
    return false;
}

}  // namespace

// ---- Runtime state ----

void PluginController::AttachRuntimeConfigCallbacks(const std::string& slotId, const Preset& preset) {
    if (slotId.empty()) return;
    // Right after the slot's voice is committed, on the message thread. The
    // processors are found under the engine mutex without allocating; the
    // callbacks (which allocate) are handed over after it is released. The
    // processors stay valid meanwhile: only this thread commits voices.
    std::vector<std::pair<EffectProcessor*, const GraphNode*>> targets;
    // Each node adds at most one entry, so this reservation covers every emplace_back made while
    // the mutex is held.
    targets.reserve(preset.graph.nodes.size());
    {
        std::lock_guard lock(engineMutex);
        for (const GraphNode& node : preset.graph.nodes)
            if (EffectProcessor* processor = mixer.GetNodeProcessor(slotId, node.id))
                targets.emplace_back(processor, &node);
    }
    for (const auto& [processor, node] : targets) {
        // The callback keeps ids and not the node pointer, because the preset passed in may be
        // gone when a value is published. The handler looks the node up again by id.
        processor->SetRuntimeConfigChangedCallback(
            [this, slotId, nodeId = node->id](const std::string& key, const std::string& value) {
                // Any thread: copy and post, nothing more.
                host.RunOnMainThread(
                    [this, slotId, nodeId, key, value] { HandleRuntimeNodeConfigChanged(slotId, nodeId, key, value); });
            });
    }
}

// Folds one published value into the place that owns the slot: the cached JSON for a slot in the
// background, the working copy otherwise. In composite edit mode a value for the working copy is
// dropped.
void PluginController::HandleRuntimeNodeConfigChanged(const std::string& slotId, const std::string& nodeId,
                                                      const std::string& key, const std::string& value) {
    if (slotId.empty() || nodeId.empty() || key.empty()) return;
    // With "A" active, a value from slot "B" changes only the cached JSON of "B". With no active
    // id there is nothing to compare against, and the value goes on to the working copy.
    if (!activePresetId.empty() && activePresetId != slotId) {
        ApplyRuntimeNodeConfigToMixerCache(slotId, nodeId, key, value);
        return;
    }
    if (!workingPreset || IsCompositeEditMode()) return;
    GraphNode* node = nullptr;
    if (SignalGraph* target = ResolveEditTarget()) node = FindNode(*target, nodeId);
    // The edit target may lack the node, so the base graph is tried next. Only the first node
    // found is changed here.
    if (node == nullptr) node = FindNode(workingPreset->graph, nodeId);
    // A repeated, equal value stops here, so it causes no serialization, UI message or host
    // notification.
    if (node == nullptr || !ApplyConfigChange(node->config, key, value)) return;

    PersistHostedPluginResourceMetadata(*node, key, value);
    SyncActivePresetSceneGraph();
    // Serialized after the sync so that the text includes what the sync changed. The active JSON
    // and the slot's cache receive the same text and must stay equal.
    activePresetJson = PresetStorage::SerializeToJson(*workingPreset);
    presetJsonBySlot[slotId] = activePresetJson;
    // The message carries the length of the state and not its text. Other keys send no message of
    // this kind.
    if (key == "pluginStateBase64")
        SendMessageToUI(json{
            {"type", "signalPathNodeConfigUpdated"},
            {"presetId", slotId},
            {"nodeId", nodeId},
            {"key", "pluginStateBase64"},
            {"captured", true},
            {"valueLength", value.size()},
            {"persist", true},
            {"dirty", true},
            {"silent",
             true}}.dump());
    fullStateBroadcastPending = true;
    NotifyHostStateChanged();
}

// Edits a background slot by parsing its cached JSON, changing the node and serializing the result
// again. A slot without an entry, or one whose text cannot be parsed, is left as it is.
void PluginController::ApplyRuntimeNodeConfigToMixerCache(const std::string& slotId, const std::string& nodeId,
                                                          const std::string& key, const std::string& value) {
    const auto entry = presetJsonBySlot.find(slotId);
    if (entry == presetJsonBySlot.end()) return;
    std::optional<Preset> preset;
    try {
        preset = PresetStorage::DeserializeFromJson(entry->second);
    } catch (const std::exception&) {
        return;
    }
    if (!preset) return;
    bool changed = false;
    if (GraphNode* node = FindNode(preset->graph, nodeId)) changed = ApplyConfigChange(node->config, key, value);
    // The default scene can hold a node with the same id as the base graph, so both are updated.
    // ApplyConfigChange stands before the "||" so that it still runs when the base graph has
    // already changed.
    if (PresetScene* scene = FindPresetScene(*preset, GetDefaultPresetSceneId(*preset)))
        if (GraphNode* node = FindNode(scene->graph, nodeId))
            changed = ApplyConfigChange(node->config, key, value) || changed;
    if (!changed) return;
    entry->second = PresetStorage::SerializeToJson(*preset);
    fullStateBroadcastPending = true;
    NotifyHostStateChanged();
}

// Pulls the state of the running plug-ins into the working copy, for state that has not arrived
// through the callbacks. Only the base graph and the active scene are touched; other scenes keep
// what they have stored.
void PluginController::CaptureLiveHostedPluginStateIntoActivePreset() {
    if (!workingPreset || activePresetId.empty() || IsCompositeEditMode()) return;
    bool changed = false;
    auto fold = [&](SignalGraph& graph) {
        for (GraphNode& node : graph.nodes) {
            if (!controller_detail::IsHostedPluginNode(node)) continue;
            const std::string live = ReadLiveNodeConfig(activePresetId, node.id, "pluginStateBase64");
            // An empty reading means there is nothing to fold in, so it does not wipe the stored
            // state. An equal one is skipped to keep `changed` false.
            if (live.empty() || live == ConfigValue(node, "pluginStateBase64")) continue;
            node.config["pluginStateBase64"] = live;
            node.config.erase("pluginStateBase64Length");
            changed = true;
        }
    };
    fold(workingPreset->graph);
    if (PresetScene* scene = FindPresetScene(*workingPreset, GetResolvedActiveSceneId())) fold(scene->graph);
    // Without a difference the JSON mirror is not rebuilt and the host is not notified, so
    // repeated calls cause no further changes.
    if (!changed) return;
    MirrorActivePresetJson();
    AppendSessionLog("Hosted plugin live state folded into working copy presetId=" + activePresetId +
                     ", state=" + controller_detail::SummarizeHostedPluginState(*workingPreset));
    NotifyHostStateChanged();
}

// Writes the live state of a slot into the caller's preset. Base graph nodes are matched by id
// alone, so the preset passed in has to be the one that the slot is running.
void PluginController::CaptureMixerSlotHostedPluginState(Preset& preset, const std::string& slotId) {
    if (slotId.empty()) return;
    PresetScene* defaultScene = FindPresetScene(preset, GetDefaultPresetSceneId(preset));
    for (GraphNode& node : preset.graph.nodes) {
        if (!controller_detail::IsHostedPluginNode(node)) continue;
        const std::string live = ReadLiveNodeConfig(slotId, node.id, "pluginStateBase64");
        if (live.empty()) continue;
        node.config["pluginStateBase64"] = live;
        node.config.erase("pluginStateBase64Length");
        if (defaultScene == nullptr) continue;
        GraphNode* twin = FindNode(defaultScene->graph, node.id);
        // A scene node with the same id may refer to another plug-in, so the twin takes the state
        // only when the identities match.
        if (twin != nullptr && controller_detail::HostedPluginIdentityMatches(node, *twin)) {
            twin->config["pluginStateBase64"] = live;
            twin->config.erase("pluginStateBase64Length");
        }
    }
}

// Gives each hosted node the best state available, trying in turn the named slot, the active slot,
// the working copy and the text the node already carries. If all are empty, the key is removed.
// Each result is logged with its source, which shows afterwards where a saved state came from.
void PluginController::CaptureRuntimePluginStates(Preset& preset, const std::string& slotId,
                                                  const SignalGraph* workingGraph) {
    const std::string activeScene = GetResolvedActiveSceneId();
    auto capture = [&](SignalGraph& graph, const std::string& sceneId) {
        // Only the base graph (empty id) and the active scene can be read live. With "s2" active,
        // nodes of "s1" go straight to the stored source.
        const bool live = sceneId.empty() || sceneId == activeScene;
        // The working copy's graph of the same scope, for the "stored" source.
        const SignalGraph* stored = nullptr;
        // Stays null when there is no working copy or it lacks this scene; the steps that depend
        // on it are then skipped.
        if (workingPreset)
            stored = sceneId.empty() ? &workingPreset->graph : [&]() -> const SignalGraph* {
                const PresetScene* scene = FindPresetScene(*workingPreset, sceneId);
                return scene != nullptr ? &scene->graph : nullptr;
            }();
        for (GraphNode& node : graph.nodes) {
            if (!controller_detail::IsHostedPluginNode(node)) continue;
            node.config.erase("pluginStateBase64Length");
            std::string text;
            std::string source;
            if (live) {
                // A null workingGraph turns this check off. Otherwise the node must exist there
                // with the same resource key, so that a node whose plug-in differs from the one in
                // the working graph does not take the running state.
                const GraphNode* working = workingGraph != nullptr ? FindNode(*workingGraph, node.id) : nullptr;
                const bool sameResource = workingGraph == nullptr ||
                                          (working != nullptr && controller_detail::HostedPluginResourceKey(*working) ==
                                                                     controller_detail::HostedPluginResourceKey(node));
                if (sameResource) {
                    if (!slotId.empty()) text = ReadLiveNodeConfig(slotId, node.id, "pluginStateBase64");
                    // The active slot stands in only for a node of the same plug-in:
                    // another plug-in's state never lands in this node.
                    if (text.empty() && !activePresetId.empty() && activePresetId != slotId && stored != nullptr) {
                        const GraphNode* activeNode = FindNode(*stored, node.id);
                        if (activeNode != nullptr && controller_detail::HostedPluginIdentityMatches(*activeNode, node))
                            text = ReadLiveNodeConfig(activePresetId, node.id, "pluginStateBase64");
                    }
                    if (!text.empty()) source = "runtime";
                }
            }
            // Reached when live reading was not allowed or gave nothing. The identity has to match
            // here too, because a node can keep its id while its plug-in is replaced.
            if (text.empty() && stored != nullptr) {
                const GraphNode* storedNode = FindNode(*stored, node.id);
                if (storedNode != nullptr && controller_detail::HostedPluginIdentityMatches(*storedNode, node)) {
                    text = ConfigValue(*storedNode, "pluginStateBase64");
                    if (!text.empty()) source = "stored";
                }
            }
            // Last resort: the node keeps the text it came with, which may be older than the
            // sources above.
            if (text.empty()) {
                text = ConfigValue(node, "pluginStateBase64");
                if (!text.empty()) source = "payload";
            }
            const std::string scene = sceneId.empty() ? std::string("<graph>") : sceneId;
            // Erasing the key keeps an empty state out of the preset. The loop goes on, so one
            // silent plug-in does not stop the capture of the others.
            if (text.empty()) {
                node.config.erase("pluginStateBase64");
                AppendSessionLog("Hosted plugin state capture unavailable for node " + node.id + ", scene=" + scene +
                                 " while saving preset " + preset.id);
                continue;
            }
            AppendSessionLog(
                "Hosted plugin runtime state selected presetId=" + (slotId.empty() ? std::string("<none>") : slotId) +
                ", scene=" + scene + ", live=" + (live ? "true" : "false") + ", nodeId=" + node.id +
                ", source=" + source + ", length=" + std::to_string(text.size()) +
                ", hash=" + controller_detail::HashStringForLog(text));
            // The move comes last because the log entry above still reads the length and hash of
            // the text.
            node.config["pluginStateBase64"] = std::move(text);
        }
    };
    // The empty scene id tells the lambda that this is the base graph, which is logged as
    // "<graph>".
    capture(preset.graph, {});
    for (PresetScene& scene : preset.scenes) capture(scene.graph, scene.id);
}

// Takes nothing but plug-in states from the saved session; nodes, resources and other settings
// stay those of the working copy.
void PluginController::RestoreStandaloneHostedPluginState(const std::string& text) {
    if (!workingPreset || activePresetId.empty()) return;
    // The text comes from a file on disk: nothing in it may throw or half-apply.
    const json state = json_read::ParseDocumentOrDiscarded(text);
    if (!state.is_object()) return;
    const auto presetMember = state.find("preset");
    if (presetMember == state.end() || !presetMember->is_object()) return;
    const auto idMember = state.find("presetId");
    const std::string presetId = idMember != state.end() && idMember->is_string() ? idMember->get<std::string>() : "";
    // A missing or non-string id has become an empty string, which cannot equal the active id
    // checked above to be non-empty. Such a session is therefore ignored.
    if (presetId != activePresetId) return;
    std::optional<Preset> saved;
    try {
        saved = PresetStorage::DeserializeFromJson(presetMember->dump());
    } catch (const std::exception&) {
        return;
    }
    if (!saved) return;
    // Both presets go through the same normalization before their scenes are matched by id.
    NormalizePresetScenes(*saved);
    NormalizePresetScenes(*workingPreset);

    int restored = 0;
    auto copyStates = [&](SignalGraph& target, const SignalGraph& source) {
        for (GraphNode& node : target.nodes) {
            if (!controller_detail::IsHostedPluginNode(node)) continue;
            const GraphNode* from = FindNode(source, node.id);
            if (from == nullptr) continue;
            const std::string savedState = ConfigValue(*from, "pluginStateBase64");
            // Equal states are skipped so that `restored` counts real changes. A node changed in
            // the base graph and in one scene counts as 2.
            if (savedState.empty() || savedState == ConfigValue(node, "pluginStateBase64") ||
                !controller_detail::HostedPluginIdentityMatches(*from, node))
                continue;
            node.config["pluginStateBase64"] = savedState;
            node.config.erase("pluginStateBase64Length");
            ++restored;
        }
    };
    copyStates(workingPreset->graph, saved->graph);
    for (PresetScene& scene : workingPreset->scenes)
        if (const PresetScene* from = FindPresetScene(*saved, scene.id)) copyStates(scene.graph, from->graph);
    // Nothing differed, so the preset is not applied again and the running plug-ins are not
    // disturbed.
    if (restored == 0) return;
    AppendSessionLog("Standalone session restored hosted plugin state presetId=" + activePresetId +
                     ", nodes=" + std::to_string(restored) +
                     ", state=" + controller_detail::SummarizeHostedPluginState(*workingPreset));
    ApplyActivePresetInItsSlot();
    fullStateBroadcastPending = true;
}

// ---- Resources ----

void PluginController::PersistHostedPluginResourceMetadata(const GraphNode& node, const std::string& key,
                                                           const std::string& value) {
    // Only the identity keys pass this test, so the state text does not enter the library.
    if (!controller_detail::IsHostedPluginNode(node) ||
        std::find(kIdentityKeys.begin(), kIdentityKeys.end(), key) == kIdentityKeys.end())
        return;
    const ResourceRef* ref = FirstPluginRefWithId(node);
    if (ref == nullptr) return;
    // The optional holds its own copy, so a change to it takes effect only through the two writes
    // below: one to the library in memory, one to the stored entry.
    std::optional<LibraryResource> entry = resourceLibrary.LookupResource("plugin", ref->resourceId);
    if (!entry || !ApplyConfigChange(entry->metadata, key, value)) return;
    resourceLibrary.UpdateResource("plugin", entry->id, *entry);
    StoreUserLibraryEntry(*entry);
}

// Repairs plug-in references whose id the library does not know, by comparing the identity kept in
// the node's config with the library's entries. A match that stays ambiguous is left unresolved
// instead of guessed.
void PluginController::TryRemapHostedPluginResourcesInGraph(SignalGraph& graph) const {
    const std::vector<LibraryResource> entries = resourceLibrary.GetResourcesByType("plugin");
    if (entries.empty()) return;
    using controller_detail::NormalizeHostedPluginIdentityToken;
    // Keeps "no such key" apart from "empty value": the name test below falls back to the entry's
    // own name only when the key is absent.
    auto metadata = [](const LibraryResource& entry, const char* key) -> std::optional<std::string> {
        const auto it = entry.metadata.find(key);
        if (it == entry.metadata.end()) return std::nullopt;
        return NormalizeHostedPluginIdentityToken(it->second);
    };
    for (GraphNode& node : graph.nodes) {
        if (!controller_detail::IsHostedPluginNode(node)) continue;
        ResourceRef* ref = nullptr;
        for (ResourceRef& candidate : node.resources)
            if (candidate.resourceType == "plugin" && !candidate.resourceId.empty()) {
                ref = &candidate;
                break;
            }
        // An id that the library still has is left alone, even if the node's identity values would
        // fit another entry better.
        if (ref == nullptr || resourceLibrary.HasResource("plugin", ref->resourceId)) continue;
        const std::string stable = NormalizeHostedPluginIdentityToken(ConfigValue(node, "pluginStableId"));
        const std::string identifier = NormalizeHostedPluginIdentityToken(ConfigValue(node, "pluginIdentifier"));
        const std::string name = NormalizeHostedPluginIdentityToken(ConfigValue(node, "pluginName"));
        const std::string maker = NormalizeHostedPluginIdentityToken(ConfigValue(node, "pluginManufacturer"));
        const std::string format = NormalizeHostedPluginIdentityToken(ConfigValue(node, "pluginFormat"));
        // A maker or format alone would fit many plug-ins, so at least one of the stronger values
        // is required.
        if (stable.empty() && identifier.empty() && name.empty()) continue;

        std::vector<const LibraryResource*> candidates;
        for (const LibraryResource& entry : entries) {
            const bool byStable = !stable.empty() && metadata(entry, "pluginStableId").value_or("") == stable;
            const bool byIdentifier =
                !identifier.empty() && metadata(entry, "pluginIdentifier").value_or("") == identifier;
            bool byName = false;
            if (!name.empty()) {
                const std::string entryName =
                    metadata(entry, "pluginName").value_or(NormalizeHostedPluginIdentityToken(entry.name));
                const std::string entryMaker = metadata(entry, "pluginManufacturer").value_or("");
                // The maker decides only when both sides have one. A node named "X" without a
                // maker matches every entry named "X", which can produce several candidates.
                byName = entryName == name && (maker.empty() || entryMaker.empty() || entryMaker == maker);
            }
            if (byStable || byIdentifier || byName) candidates.push_back(&entry);
        }
        const LibraryResource* chosen = nullptr;
        // One candidate is taken whatever its format. With several, the first one of the node's
        // format wins: given a VST3 and an LV2 entry, a node marked VST3 gets the former, and a
        // node without a format gets neither.
        if (candidates.size() == 1) {
            chosen = candidates.front();
        } else if (candidates.size() > 1 && !format.empty()) {
            for (const LibraryResource* entry : candidates)
                if (metadata(*entry, "pluginFormat").value_or("") == format) {
                    chosen = entry;
                    break;
                }
        }
        if (chosen == nullptr) continue;
        util::AppendSessionLog(GetEffectiveSettingsDirectory(), "Hosted plugin resource remapped nodeId=" + node.id +
                                                                    ", missingId=" + ref->resourceId +
                                                                    ", resolvedId=" + chosen->id);
        ref->resourceId = chosen->id;
        // The old path belonged to the missing entry; keeping it would pair the new id with
        // another file.
        ref->filePath.clear();
    }
}

void PluginController::TryRemapHostedPluginResources(Preset& preset) const {
    TryRemapHostedPluginResourcesInGraph(preset.graph);
    for (PresetScene& scene : preset.scenes) TryRemapHostedPluginResourcesInGraph(scene.graph);
}

// To be called after a node's resource has changed, with the key that HostedPluginResourceKey gave
// before the change. An equal key means the same plug-in, whose state remains valid. True means
// that config keys were erased.
bool PluginController::ClearStaleHostedPluginState(GraphNode& node, const std::string& keyBefore) {
    if (!controller_detail::IsHostedPluginNode(node) || controller_detail::HostedPluginResourceKey(node) == keyBefore)
        return false;
    // Without either state key the node is left untouched, identity keys included, and no change
    // is reported.
    if (!node.config.contains("pluginStateBase64") && !node.config.contains("pluginStateBase64Length")) return false;
    node.config.erase("pluginStateBase64");
    node.config.erase("pluginStateBase64Length");
    for (const char* key : kIdentityKeys) node.config.erase(key);
    return true;
}

// Asks the node's processor for its last error and forwards it to the UI. True means that a
// message was sent; false covers a missing processor as well as a load without an error.
bool PluginController::ReportHostedPluginResourceLoadFailure(const std::string& nodeId, const ResourceRef& ref,
                                                             int slotIndex) {
    if (nodeId.empty() || ref.resourceType != "plugin" || !workingPreset) return false;
    const std::string slot = !activePresetId.empty() ? activePresetId : workingPreset->id;
    if (slot.empty()) return false;
    std::string error;
    std::string code;
    {
        // A unique_lock because it may be released early: a hosted processor answers GetConfig
        // without the mutex, any other processor while it is held.
        std::unique_lock lock(engineMutex);
        EffectProcessor* processor = mixer.GetNodeProcessor(slot, nodeId);
        if (processor == nullptr) return false;
        if (controller_detail::IsHostedPluginProcessor(processor)) {
            // Asked with the engine free; it lives on: hosted nodes die on this thread.
            lock.unlock();
        }
        error = processor->GetConfig("lastError");
        code = processor->GetConfig("lastErrorCode");
    }
    if (error.empty()) return false;
    json message = {
        {"type", "hostedPluginResourceLoadFailed"}, {"nodeId", nodeId}, {"resourceType", "plugin"}, {"message", error}};
    if (!code.empty()) message["errorCode"] = code;
    // A negative index means that the caller named no particular slot, so the field is left out.
    if (slotIndex >= 0) message["resourceIndex"] = slotIndex;
    if (!ref.resourceId.empty()) message["resourceId"] = ref.resourceId;
    // The reference's own path comes first, and a path resolved from it is the fallback. If
    // neither exists, the message has no "filePath".
    if (!ref.filePath.empty())
        message["filePath"] = util::PathToUtf8(ref.filePath);
    else if (const auto resolved = ResolveResourceRef(ref))
        message["filePath"] = util::PathToUtf8(*resolved);
    SendMessageToUI(message.dump());
    return true;
}

// Empties the slot whose load failed, then drops the library entry if nothing uses it. `ref` must
// not be the node's own entry, because the reset would clear the id that the library part still
// needs.
void PluginController::DiscardFailedHostedPluginResourceSelection(const std::string& nodeId, const ResourceRef& ref,
                                                                  int slotIndex) {
    if (nodeId.empty() || ref.resourceType != "plugin") return;
    // A load that could not be scheduled says nothing against the plug-in.
    if (workingPreset && !activePresetId.empty() &&
        ReadLiveNodeConfig(activePresetId, nodeId, "lastErrorCode") == "thread-scheduling")
        return;

    SignalGraph* target = ResolveEditTarget();
    GraphNode* node = target != nullptr ? FindNode(*target, nodeId) : nullptr;
    if (node != nullptr) {
        ResourceRef* reset = nullptr;
        // A negative index selects the first plug-in slot. Otherwise the index counts all of the
        // node's resources, and one out of range resets nothing.
        if (slotIndex < 0) {
            for (ResourceRef& candidate : node->resources)
                if (candidate.resourceType == "plugin") {
                    reset = &candidate;
                    break;
                }
        } else if (static_cast<std::size_t>(slotIndex) < node->resources.size()) {
            reset = &node->resources[static_cast<std::size_t>(slotIndex)];
        }
        // The entry is emptied and not removed, so the indices of the resources after it stay the
        // same and the slot can be filled again.
        if (reset != nullptr) {
            *reset = ResourceRef{};
            reset->resourceType = "plugin";
        }
    }

    // The failed entry leaves the library only when nothing else names it:
    // the edited preset (after the reset above), another slot, a stored document.
    if (!ref.resourceId.empty()) {
        if (std::optional<LibraryResource> entry = resourceLibrary.LookupResource("plugin", ref.resourceId)) {
            // The edit target is tested separately so that a graph held outside the working preset
            // counts as well.
            bool used = (workingPreset && PresetUsesPlugin(*workingPreset, entry->id)) ||
                        (target != nullptr && GraphUsesPlugin(*target, entry->id));
            for (const auto& [slotId, text] : presetJsonBySlot) {
                // The active slot's cached text was written before the reset above and may still
                // name the plug-in; the working copy has already answered for it.
                if (used || slotId == activePresetId) continue;
                try {
                    if (const std::optional<Preset> preset = PresetStorage::DeserializeFromJson(text))
                        used = PresetUsesPlugin(*preset, entry->id);
                } catch (const std::exception&) {
                }
            }
            if (!used) {
                const std::string key = "plugin:" + entry->id;
                // The visitor cannot stop the walk, so `used` stays true once a stored document
                // names "plugin:" followed by the id.
                ForEachStoredResourceUse(
                    [&](const std::string& useKey, const ResourceUse&) { used = used || useKey == key; });
            }
            if (!used) {
                // Entries whose provider is not "local" leave the library in memory only; the
                // store is not asked to remove them.
                const auto provider = entry->metadata.find("provider");
                const bool local = provider != entry->metadata.end() && provider->second == "local";
                resourceLibrary.RemoveResource("plugin", ref.resourceId);
                if (local && !ResourceLibrary::RemoveFromStore(Store(), "plugin", entry->id))
                    AppendSessionLog("Could not remove the library resource plugin:" +
                                     controller_detail::EscapeForLog(entry->id) + " from the store");
            }
        }
    }

    // The library part above runs even when the node is gone; without a node there is no reset to
    // show or apply.
    if (node == nullptr) return;
    // In this mode the composite state is broadcast instead, and the active preset is not applied
    // again.
    if (IsCompositeEditMode()) {
        BroadcastCompositeEditState();
        return;
    }
    if (workingPreset) {
        // The sync comes before the apply, so the reset slot is carried over first and the plug-in
        // that failed is not requested again from an old scene graph.
        SyncActivePresetSceneGraph();
        ApplyActivePresetInItsSlot();
        fullStateBroadcastPending = true;
    }
}

// The counterpart of the failure report. It does not ask the processor, so the caller must already
// know that the load succeeded. Index and id are left out when negative or empty, as they are
// there.
void PluginController::NotifyHostedPluginResourceLoadCompleted(const std::string& nodeId, const ResourceRef& ref,
                                                               int slotIndex) {
    if (nodeId.empty() || ref.resourceType != "plugin") return;
    json message = {{"type", "hostedPluginResourceLoadCompleted"}, {"nodeId", nodeId}, {"resourceType", "plugin"}};
    if (slotIndex >= 0) message["resourceIndex"] = slotIndex;
    if (!ref.resourceId.empty()) message["resourceId"] = ref.resourceId;
    SendMessageToUI(message.dump());
}

}  // namespace raredazo
