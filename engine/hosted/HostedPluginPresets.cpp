/*
 * Reads and rewrites the plug-in values that hosted nodes carry in their config. The state text
 * lives under one key and its length under another: scrubbing swaps the first for the second,
 * detection looks for a length without a state, and the summary reports both. The preset functions
 * apply the graph functions to the main graph and then to the graph of each scene, so a rule
 * changed at graph level holds for both.
 */
#include "engine/hosted/HostedPluginPresets.h"

#include "engine/controller/ControllerUtils.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/hosted/JuceHostedPluginEffect.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo::controller_detail {

namespace {

// The resolved id is compared, not the raw text, so any type name the registry maps to the hosted
// plug-in type counts as well.
bool IsHostedType(const std::string& type) {
    return EffectRegistry::Instance().Resolve(type) == kJuceHostedPluginTypeId;
}

// A missing key and an empty value look the same to callers.
std::string ConfigValue(const GraphNode& node, const char* key) {
    const auto it = node.config.find(key);
    return it != node.config.end() ? it->second : std::string();
}

}  // namespace

bool IsHostedPluginNode(const GraphNode& node) {
    return IsHostedType(node.type);
}

bool IsHostedPluginProcessor(const EffectProcessor* processor) {
    return processor != nullptr && IsHostedType(processor->GetType());
}

std::string GetHostedPluginNodeState(const GraphNode& node) {
    return ConfigValue(node, "pluginStateBase64");
}

// Order among the references comes first: an earlier one with only a path beats a later one with
// an id. Within one reference the id beats the path.
std::string HostedPluginResourceKey(const GraphNode& node) {
    for (const ResourceRef& ref : node.resources) {
        if (ref.resourceType != "plugin" || (ref.resourceId.empty() && ref.filePath.empty())) continue;
        if (!ref.resourceId.empty()) return "res:" + ref.resourceId;
        // Generic form: runs of separators collapse to one; the root and a trailing separator stay.
        std::string path;
        // For example, "/a//b/" becomes "/a/b/", so doubled separators do not make two keys of one
        // path.
        for (const char c : ref.filePath.generic_string())
            if (c != '/' || path.empty() || path.back() != '/') path += c;
        return "path:" + path;
    }
    return {};
}

// The prefixes keep the three kinds of key apart: a stable id never equals an identifier or a
// resource key with the same text.
std::string HostedPluginIdentityKey(const GraphNode& node) {
    if (std::string stable = ConfigValue(node, "pluginStableId"); !stable.empty()) return "stable:" + stable;
    if (std::string identifier = ConfigValue(node, "pluginIdentifier"); !identifier.empty()) return "id:" + identifier;
    return HostedPluginResourceKey(node);
}

bool HostedPluginIdentityMatches(const GraphNode& a, const GraphNode& b) {
    return HostedPluginIdentityKey(a) == HostedPluginIdentityKey(b);
}

void ScrubHostedPluginStateForUi(SignalGraph& graph) {
    for (GraphNode& node : graph.nodes) {
        if (!IsHostedPluginNode(node)) continue;
        const auto state = node.config.find("pluginStateBase64");
        if (state == node.config.end()) continue;
        // The length must be taken before the erase, which destroys the text and invalidates the
        // iterator. A node without a state was skipped above, so a length it already carries is
        // kept.
        const std::string length = std::to_string(state->second.size());
        node.config.erase(state);
        node.config["pluginStateBase64Length"] = length;
    }
}

nlohmann::json SerializePresetForUi(const Preset& preset) {
    // Scrubbing changes the graphs in place, so it is done on a copy and the caller's preset keeps
    // its state.
    Preset copy = preset;
    ScrubHostedPluginStateForUi(copy.graph);
    for (PresetScene& scene : copy.scenes) ScrubHostedPluginStateForUi(scene.graph);
    return nlohmann::json::parse(PresetStorage::SerializeToJson(copy));
}

bool GraphHasScrubbedHostedPluginState(const SignalGraph& graph) {
    for (const GraphNode& node : graph.nodes) {
        if (!IsHostedPluginNode(node) || !node.config.contains("pluginStateBase64Length")) continue;
        // An empty state beside a length counts as scrubbed too; a node with a real state does
        // not, even if a length was left in its config.
        const auto state = node.config.find("pluginStateBase64");
        if (state == node.config.end() || state->second.empty()) return true;
    }
    return false;
}

bool PresetHasScrubbedHostedPluginState(const Preset& preset) {
    if (GraphHasScrubbedHostedPluginState(preset.graph)) return true;
    for (const PresetScene& scene : preset.scenes)
        if (GraphHasScrubbedHostedPluginState(scene.graph)) return true;
    return false;
}

void AppendHostedPluginGraphSummary(const SignalGraph& graph, std::string_view prefix,
                                    std::vector<std::string>& items) {
    for (const GraphNode& node : graph.nodes) {
        if (!IsHostedPluginNode(node)) continue;
        const auto state = node.config.find("pluginStateBase64");
        const auto scrubbed = node.config.find("pluginStateBase64Length");
        std::string item(prefix);
        item += "/" + node.id + ":state=";
        item += state != node.config.end() ? std::to_string(state->second.size()) : "0";
        item += ",hash=";
        item += state != node.config.end() ? HashStringForLog(state->second) : "<none>";
        item += ",scrubbed=";
        item += scrubbed != node.config.end() ? scrubbed->second : "0";
        items.push_back(std::move(item));
    }
}

std::string SummarizeHostedPluginState(const Preset& preset) {
    std::vector<std::string> items;
    AppendHostedPluginGraphSummary(preset.graph, "graph", items);
    for (const PresetScene& scene : preset.scenes)
        AppendHostedPluginGraphSummary(scene.graph, "scene:" + scene.id, items);
    if (items.empty()) return "no hosted plugin nodes";
    std::string text;
    for (const std::string& item : items) {
        if (!text.empty()) text += "; ";
        text += item;
    }
    return text;
}

}  // namespace raredazo::controller_detail
