/*
 * Builds a straight-line preset for tests: it lists the nodes in order between a fixed input and
 * output node, then joins each node to the next.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/presets/Preset.h"

namespace raredazo::test {

// A preset __input__ -> nodes (id, type)... -> __output__, named after its id.
inline Preset ChainPreset(const std::vector<std::pair<std::string, std::string>>& nodes, const std::string& id = "p") {
    Preset preset;
    preset.id = id;
    preset.name = id;
    const auto add = [&](const std::string& nodeId, const std::string& type) {
        GraphNode node;
        node.id = nodeId;
        node.type = type;
        preset.graph.nodes.push_back(node);
    };
    add("__input__", "input");
    for (const auto& [nodeId, type] : nodes) add(nodeId, type);
    add("__output__", "output");
    // Nodes must already be in chain order. An empty list leaves two nodes and one edge, input
    // straight to output.
    for (std::size_t i = 0; i + 1 < preset.graph.nodes.size(); ++i) {
        GraphEdge edge;
        edge.from = preset.graph.nodes[i].id;
        edge.to = preset.graph.nodes[i + 1].id;
        preset.graph.edges.push_back(edge);
    }
    return preset;
}

}  // namespace raredazo::test
