/*
 * Runs imported presets through the identifier check and the sanitizer and compares the outcome
 * field by field. The first test feeds single strings to the check. The second builds one preset
 * whose main graph, scenes, global chains and embedded resource each hold something to clean,
 * sanitizes it in place once, and then reads all its results from that same object. The edges
 * matter as much as the nodes, since an edge names its ends by identifier and must follow a
 * renamed node.
 */
#include <gtest/gtest.h>

#include "engine/archives/ImportedPresetSanitizer.h"

namespace raredazo::test {
namespace {

using controller_detail::IsSafeImportedNodeId;
using controller_detail::SanitizeImportedPreset;

// Type is fixed to "gain" because these tests vary only the identifier; resources and config are
// added afterwards to the nodes that need them.
GraphNode Node(const std::string& id) {
    GraphNode node;
    node.id = id;
    node.type = "gain";
    return node;
}

TEST(ImportedPresetSanitizer, SafeIdentifiers) {
    struct Case {
        std::string id;
        bool safe;
    };
    // The limit is 64 characters: 64 times 'a' passes and 65 fails. Underscores and digits pass,
    // while the empty string, a space, a dot, a slash, a colon and non-ASCII bytes are refused.
    const Case cases[] = {{"amp_1", true},
                          {"__input__", true},
                          {"__output__", true},
                          {std::string(64, 'a'), true},
                          {std::string(65, 'a'), false},
                          {"", false},
                          {"amp 1", false},
                          {"x.y", false},
                          {"a/b", false},
                          {"caf\xc3\xa9", false},
                          {"a:b", false}};
    for (const Case& c : cases) EXPECT_EQ(IsSafeImportedNodeId(c.id), c.safe) << c.id;
}

TEST(ImportedPresetSanitizer, UnsafeNodesGetOneIdentifierAcrossEveryGraph) {
    Preset preset;
    preset.id = "keep me";
    preset.name = "Name";
    preset.graph.nodes = {Node("__input__"), Node("amp 1"), Node(std::string(65, 'b')), Node("ok")};
    preset.graph.nodes[1].config["pluginPath"] = "/usr/lib/x.so";
    ResourceRef ref;
    ref.resourceType = "nam";
    ref.resourceId = "m";
    ref.filePath = "/home/u/m.nam";
    preset.graph.nodes[3].resources.push_back(ref);
    // Neither "x.y" nor "ghost" has a node. The first is also an unsafe identifier with no
    // replacement to point to, so its edge is dropped; the second is safe as it stands, so its
    // edge stays.
    preset.graph.edges = {{"__input__", "amp 1", 0, 1, 0.5},
                          {"amp 1", "x.y", 0, 0, 1.0},
                          {"ok", "ghost", 0, 0, 1.0},
                          {"amp 1", "ok", 0, 0, 1.0}};
    PresetScene scene;
    scene.id = "s1";
    scene.graph.nodes = {Node("amp 1")};
    scene.graph.edges = {{"__input__", "amp 1", 0, 0, 1.0}};
    preset.scenes.push_back(scene);
    PresetScene other;
    other.id = "s2";
    other.graph.edges = {{"amp 1", "__output__", 0, 0, 1.0}};  // follows a node of another graph
    preset.scenes.push_back(other);
    GlobalSignalChainConfig chain;
    chain.preChainGraph.nodes = {Node("pre node")};
    chain.postChainGraph.nodes = {Node("post")};
    chain.postChainGraph.nodes[0].resources.push_back(ref);
    preset.globalSignalChain = chain;
    EmbeddedResource embedded;
    embedded.id = "e";
    embedded.data = "abc";
    embedded.originalPath = "/home/u/e.wav";
    preset.embeddedResources.push_back(embedded);

    SanitizeImportedPreset(preset);

    // The replacement is generated, so the test reads it here and checks the other graphs against
    // it. A scene that got its own replacement for "amp 1" would fail these comparisons.
    const std::string amp = preset.graph.nodes[1].id;
    EXPECT_EQ(amp.size(), 36u);
    EXPECT_TRUE(IsSafeImportedNodeId(amp));
    EXPECT_EQ(preset.graph.nodes[2].id.size(), 36u);
    EXPECT_NE(preset.graph.nodes[2].id, amp);
    EXPECT_EQ(preset.graph.nodes[0].id, "__input__");
    EXPECT_EQ(preset.graph.nodes[3].id, "ok");
    // Config values pass through unchanged, even one that holds a path, unlike the filePath and
    // originalPath fields checked below, which come back empty.
    EXPECT_EQ(preset.graph.nodes[1].config.at("pluginPath"), "/usr/lib/x.so");
    ASSERT_EQ(preset.graph.edges.size(), 3u);  // the edge to x.y is gone, the order kept
    EXPECT_EQ(preset.graph.edges[0].to, amp);
    EXPECT_EQ(preset.graph.edges[0].toPort, 1);
    EXPECT_EQ(preset.graph.edges[0].gain, 0.5);
    EXPECT_EQ(preset.graph.edges[1].to, "ghost");
    EXPECT_EQ(preset.graph.edges[2].from, amp);
    EXPECT_EQ(preset.scenes[0].graph.nodes[0].id, amp);
    EXPECT_EQ(preset.scenes[0].graph.edges[0].to, amp);
    EXPECT_EQ(preset.scenes[1].graph.edges[0].from, amp);
    EXPECT_EQ(preset.globalSignalChain->preChainGraph.nodes[0].id.size(), 36u);
    EXPECT_TRUE(preset.globalSignalChain->postChainGraph.nodes[0].resources[0].filePath.empty());
    EXPECT_TRUE(preset.graph.nodes[3].resources[0].filePath.empty());
    EXPECT_EQ(preset.graph.nodes[3].resources[0].resourceId, "m");
    EXPECT_TRUE(preset.embeddedResources[0].originalPath.empty());
    EXPECT_EQ(preset.embeddedResources[0].data, "abc");
    EXPECT_EQ(preset.id, "keep me");
}

}  // namespace
}  // namespace raredazo::test
