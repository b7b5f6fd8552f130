/*
 * Cleans an imported preset in two passes over one list of its graphs. The first pass only reads,
 * filling a rename table shared by the whole preset; the second rewrites nodes and edges from it
 * and blanks paths. Because the table is shared, an identifier used in several graphs gets the
 * same replacement in each.
 */
#include "engine/archives/ImportedPresetSanitizer.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "engine/controller/ControllerUtils.h"

namespace raredazo::controller_detail {

namespace {

bool IsSafeIdByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The pointers lead into the preset itself, so they hold only while its scenes are not resized and
// its global chain is not replaced.
std::vector<SignalGraph*> CollectGraphs(Preset& preset) {
    std::vector<SignalGraph*> graphs{&preset.graph};
    for (PresetScene& scene : preset.scenes) graphs.push_back(&scene.graph);
    if (preset.globalSignalChain) {
        graphs.push_back(&preset.globalSignalChain->preChainGraph);
        graphs.push_back(&preset.globalSignalChain->postChainGraph);
    }
    return graphs;
}

}  // namespace

bool IsSafeImportedNodeId(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (const char c : id)
        if (!IsSafeIdByte(static_cast<unsigned char>(c))) return false;
    return true;
}

void SanitizeImportedPreset(Preset& preset) {
    const std::vector<SignalGraph*> graphs = CollectGraphs(preset);
    // Has to be complete before any node changes, since the old identifier is the lookup key for
    // nodes and edges alike.
    std::unordered_map<std::string, std::string> renamed;
    for (const SignalGraph* graph : graphs)
        for (const GraphNode& node : graph->nodes)
            if (!IsSafeImportedNodeId(node.id) && renamed.count(node.id) == 0)
                renamed.emplace(node.id, GenerateGuidV4String());

    for (SignalGraph* graph : graphs) {
        for (GraphNode& node : graph->nodes) {
            if (!IsSafeImportedNodeId(node.id)) {
                if (const auto it = renamed.find(node.id); it != renamed.end()) node.id = it->second;
            }
            for (ResourceRef& ref : node.resources) ref.filePath.clear();
        }
        // Every endpoint resolves through the table; an unsafe one it lacks
        // names no node anywhere in the preset, so its edge goes.
        auto rewrite = [&](std::string& endpoint) {
            // A well-formed endpoint is kept without checking that a node bears it.
            if (IsSafeImportedNodeId(endpoint)) return true;
            const auto it = renamed.find(endpoint);
            if (it == renamed.end()) return false;
            endpoint = it->second;
            return true;
        };
        std::vector<GraphEdge> edges;
        edges.reserve(graph->edges.size());
        // Works on a copy, so an edge whose second endpoint fails is discarded whole.
        for (GraphEdge edge : graph->edges)
            if (rewrite(edge.from) && rewrite(edge.to)) edges.push_back(std::move(edge));
        graph->edges = std::move(edges);
    }
    for (EmbeddedResource& resource : preset.embeddedResources) resource.originalPath.clear();
}

}  // namespace raredazo::controller_detail
