#include "engine/presets/Preset.h"

#include <algorithm>

namespace raredazo {

namespace {

void EnsureBoundary(SignalGraph& graph, const char* id, const char* type, bool atFront)
{
    auto it = std::find_if(graph.nodes.begin(), graph.nodes.end(), [&](const GraphNode& n) { return n.id == id; });
    if (it == graph.nodes.end()) {
        GraphNode node;
        node.id = id;
        node.type = type;
        it = graph.nodes.insert(atFront ? graph.nodes.begin() : graph.nodes.end(), std::move(node));
    }
    it->params.try_emplace("gainDb", 0.0);
}

} // namespace

void EnsurePresetBoundaryGainNodes(SignalGraph& graph)
{
    EnsureBoundary(graph, "__input__", "input", true);
    EnsureBoundary(graph, "__output__", "output", false);
}

} // namespace raredazo
