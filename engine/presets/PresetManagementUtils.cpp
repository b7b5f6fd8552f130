#include "engine/presets/PresetManagementUtils.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>

#include "engine/controller/IPluginHost.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/hosted/JuceHostedPluginEffect.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo::controller_detail {

namespace {

constexpr const char* kTransposeType = "9b89cc46-e05b-4f06-981e-1d74d1f628cf";

template <typename Fn>
void ForEachGraph(const Preset& preset, Fn&& fn) {
    fn(preset.graph, std::string("graph"));
    for (const PresetScene& scene : preset.scenes)
        fn(scene.graph, "scene " + scene.id);
}

}  // namespace

std::string NormalizePresetTitle(std::string title) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    const auto first = std::find_if_not(title.begin(), title.end(), space);
    const auto last = std::find_if_not(title.rbegin(), title.rend(), space).base();
    std::string trimmed = first < last ? std::string(first, last) : std::string();
    for (char& c : trimmed)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return trimmed;
}

bool IsPresetFileId(const std::string& id) {
    if (id.empty() || id == "." || id == "..")
        return false;
    return id.find('/') == std::string::npos && id.find('\\') == std::string::npos;
}

const GraphNode* FindNodeByIdOrType(const SignalGraph& graph, const std::string& nodeId, const std::string& type) {
    for (const GraphNode& node : graph.nodes)
        if (node.id == nodeId)
            return &node;
    for (const GraphNode& node : graph.nodes)
        if (node.type == type)
            return &node;
    return nullptr;
}

int GetGlobalTransposeFromChainConfig(const GlobalSignalChainConfig& config) {
    const GraphNode* node = FindNodeByIdOrType(config.preChainGraph, "global_transpose", kTransposeType);
    if (node == nullptr || !node->enabled)
        return 0;
    const auto it = node->params.find("semitones");
    if (it == node->params.end() || std::isnan(it->second))
        return 0;
    return static_cast<int>(std::round(std::clamp(it->second, -12.0, 12.0)));
}

bool IsHostedPluginNode(const GraphNode& node) {
    return node.type == kJuceHostedPluginTypeId || EffectRegistry::Instance().Resolve(node.type) == kJuceHostedPluginTypeId;
}

nlohmann::json SerializePresetForUi(const Preset& preset) {
    Preset copy = preset;
    auto scrub = [](SignalGraph& graph) {
        for (GraphNode& node : graph.nodes) {
            const auto it = node.config.find("pluginStateBase64");
            if (it == node.config.end())
                continue;
            const std::size_t length = it->second.size();
            node.config.erase(it);
            node.config["pluginStateBase64Length"] = std::to_string(length);
        }
    };
    scrub(copy.graph);
    for (PresetScene& scene : copy.scenes)
        scrub(scene.graph);
    return nlohmann::json::parse(PresetStorage::SerializeToJson(copy));
}

bool PresetHasScrubbedHostedPluginState(const Preset& preset) {
    bool scrubbed = false;
    ForEachGraph(preset, [&](const SignalGraph& graph, const std::string&) {
        for (const GraphNode& node : graph.nodes)
            if (IsHostedPluginNode(node) && node.config.count("pluginStateBase64Length") != 0 &&
                node.config.count("pluginStateBase64") == 0)
                scrubbed = true;
    });
    return scrubbed;
}

std::string SummarizeHostedPluginState(const Preset& preset) {
    std::string summary;
    ForEachGraph(preset, [&](const SignalGraph& graph, const std::string& where) {
        for (const GraphNode& node : graph.nodes) {
            if (!IsHostedPluginNode(node))
                continue;
            const auto state = node.config.find("pluginStateBase64");
            const auto length = node.config.find("pluginStateBase64Length");
            if (!summary.empty())
                summary += "; ";
            summary += where + "/" + node.id + ":";
            if (state != node.config.end())
                summary += "state=" + std::to_string(state->second.size()) + "B";
            else if (length != node.config.end())
                summary += "scrubbed(" + length->second + "B)";
            else
                summary += "none";
        }
    });
    return summary.empty() ? std::string("no hosted plugins") : summary;
}

}  // namespace raredazo::controller_detail
