// Scene normalisation, scene switching and boundary nodes of presets.

#include <gtest/gtest.h>

#include "engine/presets/Preset.h"

namespace raredazo {
namespace {

GraphNode Node(const std::string& id, const std::string& type, std::map<std::string, double> params = {}) {
    GraphNode node;
    node.id = id;
    node.type = type;
    node.params = std::move(params);
    return node;
}

GraphEdge Edge(const std::string& from, const std::string& to) {
    GraphEdge edge;
    edge.from = from;
    edge.to = to;
    return edge;
}

// Flattens the nodes to "id:type" strings in graph order, so one vector comparison checks
// identity, type and position together. Edges and params are left out and need checks of their
// own.
std::vector<std::string> Ids(const SignalGraph& graph) {
    std::vector<std::string> ids;
    for (const GraphNode& node : graph.nodes) ids.push_back(node.id + ":" + node.type);
    return ids;
}

// Holds two wired nodes and no boundary nodes, so normalising a preset that uses it has to add
// both the input and the output.
SignalGraph GateAmp() {
    SignalGraph graph;
    graph.nodes = {Node("gate", "gate"), Node("amp", "amp_builtin")};
    graph.edges = {Edge("gate", "amp")};
    return graph;
}

TEST(PresetModel, DefaultsAndDeepCopies) {
    Preset preset;
    EXPECT_EQ(preset.version, 2);
    EXPECT_FALSE(preset.designedPeakInputDbfs);
    EXPECT_FALSE(preset.globalSignalChain);
    EXPECT_TRUE(preset.scenes.empty());

    preset.graph = GateAmp();
    preset.scenes.push_back({"s", "S", GateAmp()});
    preset.embeddedResources.push_back({"e", "ir", "E", "", "abc", {}});
    preset.globalSignalChain = GlobalSignalChainConfig{};
    Preset copy = preset;
    // operator[] inserts the key into the copy's map. If the two presets shared nodes, the
    // original's params would no longer be empty in the check below.
    copy.graph.nodes[0].params["x"] = 1.0;
    copy.scenes[0].title = "changed";
    copy.embeddedResources[0].data = "xyz";
    EXPECT_TRUE(preset.graph.nodes[0].params.empty());
    EXPECT_EQ(preset.scenes[0].title, "S");
    EXPECT_EQ(preset.embeddedResources[0].data, "abc");

    // Covers assignment in both directions of the optional chain: first from a preset that has one
    // into a freshly reset preset, then from one without it, which must clear the value already
    // there.
    copy = Preset{};
    copy = preset;
    EXPECT_EQ(copy, preset);
    Preset withoutChain;
    copy = withoutChain;
    EXPECT_FALSE(copy.globalSignalChain);

    Preset moved = std::move(copy);
    // The moved-from preset must have empty containers. Assigning to it on the next line then
    // shows that it can still be used as a target.
    EXPECT_TRUE(copy.scenes.empty() && copy.graph.nodes.empty());  // NOLINT(bugprone-use-after-move)
    copy = moved;
    EXPECT_EQ(copy, moved);
}

TEST(PresetScenes, EmptyPresetGetsOneSceneWithBoundaryNodes) {
    Preset preset;
    // The default id is known before any scene exists, and asking for it must not create the
    // scene; only normalising does that.
    EXPECT_EQ(GetDefaultPresetSceneId(preset), "scene-1");
    EXPECT_TRUE(preset.scenes.empty());
    NormalizePresetScenes(preset);
    ASSERT_EQ(preset.scenes.size(), 1u);
    EXPECT_EQ(preset.scenes[0].id, "scene-1");
    EXPECT_EQ(preset.scenes[0].title, "Scene 1");
    const std::vector<std::string> expected{"__input__:input", "__output__:output"};
    EXPECT_EQ(Ids(preset.scenes[0].graph), expected);
    EXPECT_EQ(Ids(preset.graph), expected);
    EXPECT_TRUE(preset.graph.edges.empty());
    for (const GraphNode& node : preset.graph.nodes) {
        EXPECT_EQ(node.params, (std::map<std::string, double>{{"gainDb", 0.0}}));
        EXPECT_TRUE(node.enabled);
    }
    // Normalising must be idempotent: the second run has to recognise the scene and the boundary
    // nodes of the first and add nothing.
    const Preset once = preset;
    NormalizePresetScenes(preset);
    EXPECT_EQ(preset, once);
}

TEST(PresetScenes, WorkingGraphSeedsOnlyAMissingOrEmptyScene) {
    Preset fresh;
    fresh.graph = GateAmp();
    NormalizePresetScenes(fresh);
    // Missing boundary nodes go to the end, input before output, so the existing nodes keep their
    // positions.
    const std::vector<std::string> appended{"gate:gate", "amp:amp_builtin", "__input__:input", "__output__:output"};
    EXPECT_EQ(Ids(fresh.scenes.at(0).graph), appended);
    EXPECT_EQ(fresh.scenes[0].graph.edges.size(), 1u);  // boundary nodes stay unwired

    // A scene that exists but has an empty graph is treated like a missing one and filled from the
    // working graph.
    Preset emptyScene;
    emptyScene.graph = GateAmp();
    emptyScene.scenes.push_back({"a", "A", {}});
    NormalizePresetScenes(emptyScene);
    EXPECT_EQ(Ids(emptyScene.scenes[0].graph), appended);

    // Once a scene has nodes of its own, normalising copies in neither direction: the scene keeps
    // "comp" and the working graph keeps "gate", even though they disagree.
    Preset differing;
    differing.graph = GateAmp();
    SignalGraph other;
    other.nodes = {Node("comp", "compressor")};
    differing.scenes.push_back({"a", "A", other});
    NormalizePresetScenes(differing);
    EXPECT_EQ(differing.scenes[0].graph.nodes[0].id, "comp");
    EXPECT_EQ(differing.graph.nodes[0].id, "gate");

    // An unknown id still succeeds by falling back to the first scene, and the out parameter
    // reports the scene really chosen. The switch replaces the working graph with that scene's
    // graph, so the gate chain is gone from it. Null is accepted when the caller does not need the
    // id.
    std::string chosen = "unchanged";
    EXPECT_TRUE(SetPresetActiveScene(differing, "nope", &chosen));
    EXPECT_EQ(chosen, "a");
    EXPECT_EQ(differing.graph, differing.scenes[0].graph);
    EXPECT_TRUE(SetPresetActiveScene(differing, "a", nullptr));
}

TEST(PresetScenes, EmptyIdsAndTitlesAreNumberedByPosition) {
    Preset preset;
    preset.scenes = {{"", "", {}}, {"mine", "", {}}, {"", "Third", {}}};
    preset.scenes[1].id = "scene-3";  // the number given to the third scene is taken already
    NormalizePresetScenes(preset);
    EXPECT_EQ(preset.scenes[0].id, "scene-1");
    EXPECT_EQ(preset.scenes[0].title, "Scene 1");
    EXPECT_EQ(preset.scenes[1].title, "Scene 2");
    EXPECT_EQ(preset.scenes[2].id, "scene-3");
    // Duplicate ids are left in place, so a lookup returns the first match and the third scene is
    // hidden behind the second. The lookup is also case-sensitive.
    EXPECT_EQ(FindPresetScene(preset, "scene-3"), &preset.scenes[1]);
    EXPECT_EQ(FindPresetScene(std::as_const(preset), "Scene-3"), nullptr);
}

TEST(PresetScenes, BoundaryNodesAreRenamedOrRetyped) {
    SignalGraph graph;
    // Two different repairs are set up. "in1" is the first node of type input and takes the
    // reserved id, while "in2" stays as it is. The last node already has the reserved output id
    // but the wrong type, so only its type changes.
    graph.nodes = {Node("in1", "input"), Node("in2", "input"), Node("amp", "amp_builtin"),
                   Node("__output__", "gain", {{"gainDb", -6.0}, {"x", 1.0}})};
    graph.edges = {Edge("in1", "amp"), Edge("amp", "in1")};
    EnsurePresetBoundaryGainNodes(graph);
    EXPECT_EQ(Ids(graph),
              (std::vector<std::string>{"__input__:input", "in2:input", "amp:amp_builtin", "__output__:output"}));
    // Both ends of the edges have to follow the rename, or they would point at an id that no node
    // has any more.
    EXPECT_EQ(graph.edges[0].from, "__input__");
    EXPECT_EQ(graph.edges[1].to, "__input__");
    // gainDb is filled with 0.0 only where it is missing; the retyped output node keeps its -6.0
    // and its unrelated "x".
    EXPECT_EQ(graph.nodes[0].params.at("gainDb"), 0.0);
    EXPECT_EQ(graph.nodes[3].params, (std::map<std::string, double>{{"gainDb", -6.0}, {"x", 1.0}}));
}

TEST(PresetScenes, SyncCopiesTheWorkingGraphIntoTheScene) {
    Preset preset;
    preset.scenes = {{"a", "A", GateAmp()}, {"b", "B", {}}};
    NormalizePresetScenes(preset);
    ASSERT_TRUE(SetPresetActiveScene(preset, "b"));
    // This edits the working graph alone. The scene sees the new node only after the sync call
    // below, which must leave scene "a" untouched.
    preset.graph.nodes.push_back(Node("delay", "delay_digital"));
    SyncPresetSceneFromGraph(preset, "b");
    EXPECT_EQ(preset.scenes[1].graph, preset.graph);
    EXPECT_EQ(preset.scenes[0].graph.nodes[0].id, "gate");
    SyncPresetSceneFromGraph(preset, "missing");  // falls back to the first scene
    EXPECT_EQ(preset.scenes[0].graph, preset.graph);
}

}  // namespace
}  // namespace raredazo
