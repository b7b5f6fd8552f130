/*
 * Small helpers without state of their own: they clean up titles for comparison, check that an id
 * can serve as a file name, and read the transpose setting by searching the pre-chain graph for
 * its node.
 */
#include "engine/presets/PresetManagementUtils.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>

#include "engine/controller/IPluginHost.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo::controller_detail {

namespace {

constexpr const char* kTransposeType = "9b89cc46-e05b-4f06-981e-1d74d1f628cf";

}  // namespace

std::string NormalizePresetTitle(std::string title) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    const auto first = std::find_if_not(title.begin(), title.end(), space);
    // The base of the reverse iterator lies one past the last non-space character. For a blank
    // title it is the beginning while first is the end, so the comparison below yields an empty
    // string.
    const auto last = std::find_if_not(title.rbegin(), title.rend(), space).base();
    std::string trimmed = first < last ? std::string(first, last) : std::string();
    for (char& c : trimmed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return trimmed;
}

bool IsPresetFileId(const std::string& id) {
    if (id.empty() || id == "." || id == "..") return false;
    return id.find('/') == std::string::npos && id.find('\\') == std::string::npos;
}

const GraphNode* FindNodeByIdOrType(const SignalGraph& graph, const std::string& nodeId, const std::string& type) {
    // All ids are tried before any type, so a later node with the right id beats an earlier one of
    // the right type.
    for (const GraphNode& node : graph.nodes)
        if (node.id == nodeId) return &node;
    for (const GraphNode& node : graph.nodes)
        if (node.type == type) return &node;
    return nullptr;
}

int GetGlobalTransposeFromChainConfig(const GlobalSignalChainConfig& config) {
    const GraphNode* node = FindNodeByIdOrType(config.preChainGraph, "global_transpose", kTransposeType);
    if (node == nullptr || !node->enabled) return 0;
    const auto it = node->params.find("semitones");
    // NaN would pass through clamp, and converting it to int is undefined.
    if (it == node->params.end() || std::isnan(it->second)) return 0;
    // For example, 14.2 gives 12 and -2.5 gives -3.
    return static_cast<int>(std::round(std::clamp(it->second, -12.0, 12.0)));
}

}  // namespace raredazo::controller_detail
