/*
 * Checks how a JSON library of blends fills in graph nodes that name a blend in their config.
 * ApplyBlendDefinitionsToGraph looks up the blend and sets the node's resources, blend mode, label
 * and parameter defaults; most tests reach it through Applied, which wraps one node in a graph.
 * The rest covers the lookup itself, the queries for whether a graph or preset plays a blend, the
 * listing of model ids, and the error raised for wrongly typed members.
 */
#include "engine/composite/BlendDefinitions.h"

#include <gtest/gtest.h>

namespace raredazo::controller_detail {
namespace {

using nlohmann::json;

GraphNode BlendNode(const std::string& blendId, const std::string& type = kBlendNodeType) {
    GraphNode node;
    node.id = "blend-" + blendId;
    node.type = type;
    node.config["blendId"] = blendId;
    return node;
}

// The node after the library was applied to a graph holding only it.
GraphNode Applied(GraphNode node, const json& blends) {
    // The node was taken by value, so a test can apply the same one repeatedly and each time start
    // from its original state.
    SignalGraph graph;
    graph.nodes.push_back(std::move(node));
    ApplyBlendDefinitionsToGraph(graph, blends);
    return graph.nodes[0];
}

std::vector<double> Positions(const GraphNode& node) {
    std::vector<double> positions;
    // -1.0 stands for a resource without a position, which makes a missing one fail the comparison
    // instead of passing as 0.
    for (const ResourceRef& ref : node.resources) positions.push_back(ref.parameterValue.value_or(-1.0));
    return positions;
}

TEST(BlendDefinitions, PlainModelsAreSpreadEvenlyAndInterpolated) {
    const json library = json::parse(R"([
        {"id": "three", "name": "Three", "models": ["a", "b", "c"]},
        {"id": "one", "models": ["a"]},
        {"id": "gappy", "models": ["a", 5, "c"], "blendMode": "snap"}
    ])");
    const GraphNode three = Applied(BlendNode("three"), library);
    // A model's position is its index divided by the count less one: 0/2, 1/2 and 2/2.
    EXPECT_EQ(Positions(three), (std::vector<double>{0.0, 0.5, 1.0}));
    ASSERT_EQ(three.resources.size(), 3u);
    EXPECT_EQ(three.resources[1].resourceType, "nam");
    EXPECT_EQ(three.resources[1].resourceId, "b");
    EXPECT_TRUE(three.resources[1].parameterId.empty());
    EXPECT_TRUE(three.resources[1].parameters.empty());
    // The blend gives no mode of its own, so "interpolate" is the default written to the node.
    EXPECT_EQ(three.config.at("blendMode"), "interpolate");
    EXPECT_EQ(three.label, "Three");
    EXPECT_TRUE(three.params.empty());

    // A single model has no span to divide, since count less one is 0, and is placed at 0.
    EXPECT_EQ(Positions(Applied(BlendNode("one"), library)), (std::vector<double>{0.0}));
    const GraphNode gappy = Applied(BlendNode("gappy"), library);
    // The number in the list is skipped without an error and the two models left sit at the ends
    // of the range.
    EXPECT_EQ(Positions(gappy), (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(gappy.config.at("blendMode"), "snap");

    // The alias is not a blend node here.
    const GraphNode alias = BlendNode("three", "amp_nam_blend");
    EXPECT_EQ(Applied(alias, library).resources.size(), 0u);
    EXPECT_FALSE(Applied(alias, library).config.count("blendMode"));
}

TEST(BlendDefinitions, MappedModelsTakeTheirPositionsAndSeedMedians) {
    const json library = json::parse(R"([
        {"id": "gain", "models": ["ignored"], "modelMappings": [
            {"id": "lo", "parameterId": "gain", "parameterValue": 2},
            {"id": "hi", "parameterId": "gain", "parameterValue": 8}]},
        {"id": "space", "modelMappings": [
            {"id": "m0", "parameterId": "drive", "parameters": {"drive": 3, "bass": 1, "name": "x"}},
            "not an object",
            {"id": "m2", "parameters": {"drive": 3}},
            {"id": ""}]},
        {"id": "odd", "modelMappings": [
            {"id": "a", "parameterId": "t", "parameterValue": 1}, {"id": "b", "parameterId": "t", "parameterValue": 9},
            {"id": "c", "parameterId": "t", "parameterValue": 4}]},
        {"id": "even", "modelMappings": [
            {"id": "a", "parameterId": "t", "parameterValue": 10}, {"id": "b", "parameterId": "t", "parameterValue": 1},
            {"id": "c", "parameterId": "t", "parameterValue": 3}, {"id": "d", "parameterId": "t", "parameterValue": 2}]},
        {"id": "skipped", "models": ["a"], "modelMappings": [{"id": ""}, 3]}
    ])");
    const GraphNode gain = Applied(BlendNode("gain"), library);
    // The mappings win over the plain list, so "ignored" does not become a resource.
    EXPECT_EQ(Positions(gain), (std::vector<double>{2.0, 8.0}));
    EXPECT_EQ(gain.resources[0].parameterId, "gain");
    // This mapping has no parameters object; the map is made from its parameterId and
    // parameterValue.
    EXPECT_EQ(gain.resources[1].parameters, (std::map<std::string, double>{{"gain", 8.0}}));
    // The default is the median of the mapped values, (2 + 8) / 2 = 5. It fills a gap only: the
    // node below already has 7.0 and keeps it.
    EXPECT_EQ(gain.params.at("gain"), 5.0);
    GraphNode set = BlendNode("gain");
    set.params["gain"] = 7.0;
    EXPECT_EQ(Applied(set, library).params.at("gain"), 7.0);

    const GraphNode space = Applied(BlendNode("space"), library);
    // Four entries give two resources, as the string and the mapping with an empty id are dropped.
    ASSERT_EQ(space.resources.size(), 2u);
    // The mapping has no parameterValue, so the position comes from the entry in its parameters
    // that parameterId names, drive = 3.
    EXPECT_EQ(space.resources[0].parameterValue, 3.0);
    EXPECT_EQ(space.resources[0].parameterId, "drive");
    // The text value under "name" is left out, because only numbers can go into this map.
    EXPECT_EQ(space.resources[0].parameters, (std::map<std::string, double>{{"bass", 1.0}, {"drive", 3.0}}));
    // Third of four (index 2): placed at 2/3, with no parameter of its own.
    EXPECT_DOUBLE_EQ(*space.resources[1].parameterValue, 2.0 / 3.0);
    EXPECT_TRUE(space.resources[1].parameterId.empty());
    EXPECT_EQ(space.resources[1].parameters, (std::map<std::string, double>{{"drive", 3.0}}));

    // Sorted, the values are 1, 4 and 9, so the middle one is 4. The library lists them out of
    // order, so taking the middle entry without sorting would give 9.
    EXPECT_EQ(Applied(BlendNode("odd"), library).params.at("t"), 4.0);
    // An even count averages the middle two: 1, 2, 3, 10 gives (2 + 3) / 2 = 2.5, where a mean
    // would give 4.
    EXPECT_EQ(Applied(BlendNode("even"), library).params.at("t"), 2.5);
    // A non-empty mapping list decides alone, even when nothing in it is kept.
    EXPECT_TRUE(Applied(BlendNode("skipped"), library).resources.empty());
}

TEST(BlendDefinitions, LookupLabelsAndMissingBlends) {
    const json library = json::parse(R"([{"id": "x", "name": "First", "models": ["a"]},
                                         {"id": "x", "name": "Second", "models": ["b", "c"]},
                                         {"id": "nameless", "models": ["a"]}])");
    GraphNode labelled = BlendNode("x");
    labelled.label = "Mine";
    const GraphNode first = Applied(labelled, library);
    EXPECT_EQ(first.label, "Mine");
    // Two blends share this id and the first one wins; the second would have brought two models.
    EXPECT_EQ(first.resources.size(), 1u);
    EXPECT_EQ(Applied(BlendNode("nameless"), library).label, "");

    GraphNode missing = BlendNode("gone");
    // Stale resources from an earlier blend must go when the blend cannot be found, while the
    // label and parameters stay as they were.
    missing.resources.resize(2);
    missing.label = "kept";
    missing.params["gain"] = 3.0;
    const GraphNode cleared = Applied(missing, json::array());
    EXPECT_TRUE(cleared.resources.empty());
    EXPECT_EQ(cleared.label, "kept");
    EXPECT_EQ(cleared.params.at("gain"), 3.0);

    EXPECT_EQ(FindBlendDefinition(json::object(), "x"), nullptr);
    EXPECT_EQ(FindBlendDefinition(library, ""), nullptr);
    // The result points into the library itself, so it must not be used after the library is
    // changed or destroyed.
    EXPECT_EQ(FindBlendDefinition(library, "x"), &library[0]);

    SignalGraph graph;
    // The node's blendId is empty as well, which shows that an empty id matches nothing rather
    // than matching every node without a blend.
    graph.nodes.push_back(BlendNode(""));
    EXPECT_FALSE(GraphPlaysBlend(graph, ""));
    graph.nodes.push_back(BlendNode("x"));
    EXPECT_TRUE(GraphPlaysBlend(graph, "x"));
    Preset preset;
    // The preset has its graph in a scene, so the query has to look through the scenes.
    preset.scenes.push_back(PresetScene{});
    preset.scenes[0].graph = graph;
    EXPECT_TRUE(PresetUsesBlend(preset, "x"));
    EXPECT_FALSE(PresetUsesBlend(preset, "y"));
}

TEST(BlendDefinitions, ModelIdsAreListedOnceMappingsFirst) {
    const json blend = json::parse(R"({"modelMappings": [{"id": "a"}, {"id": "b"}, 3], "models": ["b", "c", "", 4]})");
    // "b" is in both lists but appears once, at its place among the mappings. Entries of the wrong
    // type and empty ids are skipped.
    EXPECT_EQ(CollectBlendModelIds(blend), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(CollectBlendModelIds(json::array({"a"})).empty());
}

TEST(BlendDefinitions, AWronglyTypedMemberRaisesTheLibraryError) {
    // Unlike a stray entry in a list, a known member of the wrong type throws. In the last library
    // the bad id belongs to the entry before the match, so the lookup already throws on its way to
    // "x".
    for (const char* text :
         {R"([{"id": "x", "name": 7, "models": ["a"]}])", R"([{"id": "x", "blendMode": true}])",
          R"([{"id": "x", "modelMappings": [{"id": 3}]}])",
          R"([{"id": "x", "modelMappings": [{"id": "a", "parameterId": 1}]}])", R"([{"id": 5}, {"id": "x"}])"})
        EXPECT_THROW(Applied(BlendNode("x"), json::parse(text)), json::type_error) << text;
}

}  // namespace
}  // namespace raredazo::controller_detail
