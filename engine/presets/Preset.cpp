/*
 * Keeps a preset's working graph and its scene graphs complete and copies between them.
 * SetPresetActiveScene copies from scene to working graph and SyncPresetSceneFromGraph copies
 * back; both normalise first, so they find at least one scene and graphs with boundary nodes. All
 * changes are made in place on the caller's preset, and no state is kept between calls. An unknown
 * scene id leads to the first scene rather than to a failure.
 */
#include "engine/presets/Preset.h"

#include <algorithm>

namespace raredazo {

namespace {

constexpr const char* kInputId = "__input__";
constexpr const char* kOutputId = "__output__";

// A graph holding just its boundary nodes does not count as empty, so NormalizePresetScenes has to
// test a graph before adding them.
bool IsEmpty(const SignalGraph& graph) {
    return graph.nodes.empty() && graph.edges.empty();
}

// Looks for the id first, then the type, and appends a node only if both fail. If "__input__"
// exists beside another node of type "input", the other keeps its id, so the boundary id is not
// given twice.
void EnsureBoundaryNode(SignalGraph& graph, const std::string& id, const std::string& type) {
    auto byId = std::find_if(graph.nodes.begin(), graph.nodes.end(), [&](const GraphNode& n) { return n.id == id; });
    if (byId != graph.nodes.end()) {
        byId->type = type;
        return;
    }
    auto byType =
        std::find_if(graph.nodes.begin(), graph.nodes.end(), [&](const GraphNode& n) { return n.type == type; });
    if (byType != graph.nodes.end()) {
        // Copied because the edges are matched against the old id after the node has lost it.
        // Renaming "in" turns the edge in to amp into __input__ to amp.
        const std::string old = byType->id;
        byType->id = id;
        for (GraphEdge& edge : graph.edges) {
            if (edge.from == old) edge.from = id;
            if (edge.to == old) edge.to = id;
        }
        return;
    }
    GraphNode node;
    node.id = id;
    node.type = type;
    graph.nodes.push_back(std::move(node));
}

void EnsureGainParam(SignalGraph& graph, const std::string& id) {
    const auto it =
        std::find_if(graph.nodes.begin(), graph.nodes.end(), [&](const GraphNode& n) { return n.id == id; });
    // A stored gain stays: try_emplace leaves -6 at -6 and adds 0 only where the key is missing.
    if (it != graph.nodes.end()) it->params.try_emplace("gainDb", 0.0);
}

// The scene named by sceneId, else the first; null only without scenes.
PresetScene* SceneOrFirst(Preset& preset, const std::string& sceneId) {
    if (PresetScene* scene = FindPresetScene(preset, sceneId)) return scene;
    return preset.scenes.empty() ? nullptr : &preset.scenes.front();
}

}  // namespace

PresetScene* FindPresetScene(Preset& preset, const std::string& sceneId) {
    for (PresetScene& scene : preset.scenes)
        if (scene.id == sceneId) return &scene;
    return nullptr;
}

const PresetScene* FindPresetScene(const Preset& preset, const std::string& sceneId) {
    for (const PresetScene& scene : preset.scenes)
        if (scene.id == sceneId) return &scene;
    return nullptr;
}

std::string GetDefaultPresetSceneId(const Preset& preset) {
    return preset.scenes.empty() ? std::string("scene-1") : preset.scenes.front().id;
}

void EnsurePresetBoundaryGainNodes(SignalGraph& graph) {
    EnsureBoundaryNode(graph, kInputId, "input");
    EnsureBoundaryNode(graph, kOutputId, "output");
    EnsureGainParam(graph, kInputId);
    EnsureGainParam(graph, kOutputId);
}

void NormalizePresetScenes(Preset& preset) {
    // Skipped only when the working graph is empty and scenes exist; the copy then goes the other
    // way, further down.
    if (!IsEmpty(preset.graph) || preset.scenes.empty()) {
        if (preset.scenes.empty()) {
            PresetScene scene;
            scene.id = "scene-1";
            scene.title = "Scene 1";
            scene.graph = preset.graph;
            EnsurePresetBoundaryGainNodes(scene.graph);
            preset.scenes.push_back(std::move(scene));
        } else if (preset.scenes.size() == 1 && IsEmpty(preset.scenes.front().graph)) {
            // Applies to a sole scene. Among several scenes an empty one is not filled from the
            // working graph and gets just its boundary nodes below.
            preset.scenes.front().graph = preset.graph;
        }
    }
    for (std::size_t i = 0; i < preset.scenes.size(); ++i) {
        PresetScene& scene = preset.scenes[i];
        // Numbers count from one, so a third scene without id and title becomes "scene-3" and
        // "Scene 3".
        const std::string number = std::to_string(i + 1);
        if (scene.id.empty()) scene.id = "scene-" + number;
        if (scene.title.empty()) scene.title = "Scene " + number;
        EnsurePresetBoundaryGainNodes(scene.graph);
    }
    // Placed after the loop, so the first scene already has its boundary nodes when it is copied.
    if (IsEmpty(preset.graph)) preset.graph = preset.scenes.front().graph;
    EnsurePresetBoundaryGainNodes(preset.graph);
}

bool SetPresetActiveScene(Preset& preset, const std::string& sceneId, std::string* resolved) {
    NormalizePresetScenes(preset);
    PresetScene* scene = SceneOrFirst(preset, sceneId);
    if (scene == nullptr) return false;
    preset.graph.nodes = scene->graph.nodes;
    preset.graph.edges = scene->graph.edges;
    EnsurePresetBoundaryGainNodes(preset.graph);
    // The address test skips assigning the scene's id to itself.
    if (resolved != nullptr && resolved != &scene->id) *resolved = scene->id;
    return true;
}

void SyncPresetSceneFromGraph(Preset& preset, const std::string& sceneId) {
    NormalizePresetScenes(preset);
    PresetScene* scene = SceneOrFirst(preset, sceneId);
    if (scene == nullptr) return;
    EnsurePresetBoundaryGainNodes(preset.graph);
    scene->graph.nodes = preset.graph.nodes;
    scene->graph.edges = preset.graph.edges;
    EnsurePresetBoundaryGainNodes(scene->graph);
}

}  // namespace raredazo
