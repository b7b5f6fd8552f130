#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/graph/SignalGraph.h"
#include "engine/hosted/HostedPluginIdentity.h"
#include "engine/presets/Preset.h"

// What the controller does with the hosted plug-in values of node configs:
// recognise hosted nodes, name the plug-in a node hosts, keep the state text
// away from the page, and summarise it for the session log (by length and
// hash, never the text). Pure functions of their arguments.
namespace raredazo::controller_detail {

// The node's type, or the processor's GetType, resolves to the hosted plug-in type.
bool IsHostedPluginNode(const GraphNode& node);
bool IsHostedPluginProcessor(const EffectProcessor* processor);

// "pluginStateBase64" of the node, or empty.
std::string GetHostedPluginNodeState(const GraphNode& node);

// "res:<id>" or "path:<generic path>" of the node's first "plugin" reference
// that has an id or a path; empty without one.
std::string HostedPluginResourceKey(const GraphNode& node);

// "stable:<pluginStableId>", else "id:<pluginIdentifier>", else the resource key.
std::string HostedPluginIdentityKey(const GraphNode& node);

// Both nodes name the same plug-in (equal identity keys; two empty keys match).
bool HostedPluginIdentityMatches(const GraphNode& a, const GraphNode& b);

// Every hosted node's "pluginStateBase64" becomes "pluginStateBase64Length".
void ScrubHostedPluginStateForUi(SignalGraph& graph);

// The stored form of the preset, scrubbed: what the page receives.
nlohmann::json SerializePresetForUi(const Preset& preset);

// A hosted node carries a length but no state: the page sent the preset back.
bool GraphHasScrubbedHostedPluginState(const SignalGraph& graph);
bool PresetHasScrubbedHostedPluginState(const Preset& preset);

// "<prefix>/<node>:state=<length>,hash=<hash>,scrubbed=<length>" per hosted node.
void AppendHostedPluginGraphSummary(const SignalGraph& graph, std::string_view prefix, std::vector<std::string>& items);

// The items of the main graph ("graph") and of each scene ("scene:<id>"),
// joined by "; ", or "no hosted plugin nodes".
std::string SummarizeHostedPluginState(const Preset& preset);

}  // namespace raredazo::controller_detail
