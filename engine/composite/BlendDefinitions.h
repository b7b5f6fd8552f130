#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/graph/SignalGraph.h"
#include "engine/presets/Preset.h"

// Model blends: JSON definitions that fill the nodes of the neural blend type
// (exactly "8a22c0f8-413b-42c1-b9ba-d543cf011d9e", never its alias) whose
// config names them with "blendId". A definition stays a JSON value: the
// engine reads "id", "name", "blendMode", "models" and "modelMappings" and
// keeps every other member as given.
namespace raredazo::controller_detail {

inline constexpr const char* kBlendNodeType = "8a22c0f8-413b-42c1-b9ba-d543cf011d9e";

// The node's "blendId" when it is a blend node, else "".
std::string GetNodeBlendId(const GraphNode& node);
// True when blendId is not empty and a node of the graph names it.
bool GraphPlaysBlend(const SignalGraph& graph, const std::string& blendId);
// GraphPlaysBlend for the preset's graph or any of its scenes' graphs.
bool PresetUsesBlend(const Preset& preset, const std::string& blendId);
// The first object element of the array whose "id" equals blendId; null for a
// library that is not an array, an empty id or no match. Raises the JSON
// library's type error for an element whose "id" is not text.
const nlohmann::json* FindBlendDefinition(const nlohmann::json& blends, const std::string& blendId);
// Like FindBlendDefinition, but passes over elements whose "id" is not text
// instead of raising: filling nodes must not stop at one wrongly typed blend.
const nlohmann::json* FindWellTypedBlendDefinition(const nlohmann::json& blends, const std::string& blendId);
// Fills one blend node from its definition (null: no such blend, the node's
// resources are cleared). Raises the JSON library's type error for a wrongly
// typed "name", "blendMode" or mapping "id" / "parameterId"; the node may then
// be partly filled.
void ApplyBlendDefinitionToNode(GraphNode& node, const nlohmann::json* definition);
// Fills every blend node of the graph from the library; stops at the first
// type error, which it raises.
void ApplyBlendDefinitionsToGraph(SignalGraph& graph, const nlohmann::json& blends);
// The distinct model ids of a blend, mappings first then "models", in order of
// first appearance; empty ids skipped.
std::vector<std::string> CollectBlendModelIds(const nlohmann::json& blend);

}  // namespace raredazo::controller_detail
