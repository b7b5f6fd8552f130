// One node and one edge, read through each document that carries a graph: a
// preset, a composite definition and a global chain. All three go through the
// same reader, so each either reads the same node and edge or refuses the whole.

#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/composite/CompositeEffectDefinition.h"
#include "engine/graph/SignalGraph.h"
#include "engine/mixer/GlobalSignalChainConfig.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {
namespace {

using nlohmann::json;

// Given as an identifier because the preset reader resolves aliases; a type changed there would
// make its node differ from the other two.
constexpr const char* kGate = "e8388de1-d262-4123-a123-8dbc56f657bc";
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The graph read back, or nothing when the document was refused.
using Read = std::optional<SignalGraph>;

// json::array is spelled out because plain braces around a single json value can be taken as a
// copy of it instead of a one-element array.
json GraphOf(const json& node, const json& edge) {
    return {{"nodes", json::array({node})}, {"edges", json::array({edge})}};
}

// This reader reports a refusal as an empty optional, where the other two throw. Because of the
// text form, the NaN and infinite gains arrive here as null and still have to be refused.
Read ThroughPreset(const json& graph) {
    // A preset travels as text, where a non-finite number is written as null.
    const json doc = {{"id", "p"}, {"name", "P"}, {"scenes", json::array({{{"id", "s"}, {"graph", graph}}})}};
    const std::optional<Preset> preset = PresetStorage::DeserializeFromJson(doc.dump());
    if (!preset) return std::nullopt;
    // The preset adds its boundary nodes; keep the one under test.
    SignalGraph result = preset->scenes.at(0).graph;
    // The size check and the equality below expect a single node, so the boundary nodes go; the
    // edges stay as read.
    std::erase_if(result.nodes, [](const GraphNode& n) { return n.id == "__input__" || n.id == "__output__"; });
    return result;
}

// Only json::exception counts as a refusal. An exception of another kind escapes and fails the
// test.
Read ThroughComposite(const json& graph) {
    try {
        return DeserializeCompositeEffectDefinition({{"id", "c"}, {"innerGraph", graph}}).innerGraph;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

Read ThroughGlobalChain(const json& graph) {
    try {
        return json{{"preChainGraph", graph}}.get<GlobalSignalChainConfig>().preChainGraph;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// One node and one edge with a single expectation, since the three readers must agree on whether
// the graph can be read.
struct Case {
    const char* name;
    json node;
    json edge;
    bool readable;
};

// The three results are compared with one another, not with expected values;
// ReadValuesFollowTheGraphForm pins the values that the lenient rules give.
TEST(GraphJsonForms, OneNodeReadsTheSameInEveryDocument) {
    const json full = {{"id", "n"},
                       {"type", kGate},
                       {"category", "dynamics"},
                       {"label", "Gate"},
                       {"title", "My gate"},
                       {"channelMode", "dualMono"},
                       {"enabled", false},
                       {"params", {{"threshold", -50.0}, {"count", 3}}},
                       {"config", {{"mode", "hard"}}},
                       {"resources", json::array({{{"resourceType", "ir"},
                                                   {"resourceId", "x"},
                                                   {"filePath", "/irs/a.wav"},
                                                   {"parameterValue", 0.5},
                                                   {"parameters", {{"mix", 1}}}}})}};
    // No node is called m, so reading an edge does not depend on both of its ends existing.
    const json edge = {{"from", "n"}, {"to", "m"}, {"fromPort", 1}, {"toPort", 2}, {"gain", 0.5}};
    // Carries neither ports nor gain, so that in the cases using it the node alone decides whether
    // the graph is read.
    const json plainEdge = {{"from", "n"}, {"to", "m"}};
    // Two kinds of wrong input are told apart. A wrong type is skipped for title, channelMode, the
    // containers, the values in params and config, a resource that is not an object and
    // parameterValue. It refuses the whole graph for ids, labels, the enabled and bypassed flags,
    // a resource's path, edge ends, ports and gain. Ports must also fit int32: 4294967297 is 2^32
    // + 1, which cut to 32 bits would pass for port 1.
    const Case cases[] = {
        {"every member", full, edge, true},
        {"no members", json::object(), json::object(), true},
        {"older names",
         {{"id", "n"},
          {"displayName", "Old"},
          {"bypassed", true},
          {"resources", json::array({{{"type", "nam"}, {"id", "m1"}}})}},
         plainEdge,
         true},
        {"ports from a fraction and a boolean",
         full,
         {{"from", "n"}, {"to", "m"}, {"fromPort", 1.9}, {"toPort", true}},
         true},
        {"ports at the ends of int32",
         full,
         {{"from", "n"}, {"to", "m"}, {"fromPort", 2147483647}, {"toPort", -2147483648LL}},
         true},
        {"containers of the wrong type skipped",
         {{"id", "n"},
          {"title", 5},
          {"channelMode", false},
          {"params", "x"},
          {"config", json::array()},
          {"resources", json::object()}},
         plainEdge,
         true},
        {"members of the wrong type skipped inside containers",
         {{"id", "n"},
          {"params", {{"s", "1"}, {"b", true}, {"ok", 2}}},
          {"config", {{"n", 1}, {"ok", "y"}}},
          {"resources", json::array({5, {{"filePath", "a.wav"}, {"parameterValue", "1"}}})}},
         plainEdge,
         true},
        {"non-finite parameter values dropped",
         {{"id", "n"},
          {"params", {{"nan", kNan}, {"inf", kInf}, {"ok", 1}}},
          {"resources", json::array({{{"filePath", "a.wav"}, {"parameterValue", kInf}}})}},
         plainEdge,
         true},
        {"NaN gain", full, {{"from", "n"}, {"to", "m"}, {"gain", kNan}}, false},
        {"infinite gain", full, {{"from", "n"}, {"to", "m"}, {"gain", -kInf}}, false},
        {"gain as text", full, {{"from", "n"}, {"to", "m"}, {"gain", "0.5"}}, false},
        {"port beyond int32", full, {{"from", "n"}, {"to", "m"}, {"fromPort", 2147483648LL}}, false},
        {"port below int32", full, {{"from", "n"}, {"to", "m"}, {"toPort", -2147483649LL}}, false},
        {"unsigned port beyond int32", full, {{"from", "n"}, {"to", "m"}, {"toPort", 4294967297ULL}}, false},
        {"fractional port beyond int32", full, {{"from", "n"}, {"to", "m"}, {"fromPort", 1e10}}, false},
        {"port as text", full, {{"from", "n"}, {"to", "m"}, {"fromPort", "1"}}, false},
        {"port null", full, {{"from", "n"}, {"to", "m"}, {"fromPort", nullptr}}, false},
        {"edge end as number", full, {{"from", 3}, {"to", "m"}}, false},
        {"id as number", {{"id", 7}}, plainEdge, false},
        {"label null", {{"id", "n"}, {"label", nullptr}}, plainEdge, false},
        {"older display name as number beside a label",
         {{"id", "n"}, {"label", "L"}, {"displayName", 1}},
         plainEdge,
         false},
        {"enabled as text", {{"id", "n"}, {"enabled", "yes"}}, plainEdge, false},
        {"bypassed as number", {{"id", "n"}, {"bypassed", 0}}, plainEdge, false},
        {"resource path as number", {{"id", "n"}, {"resources", json::array({{{"filePath", 5}}})}}, plainEdge, false},
        {"older resource id as number beside the newer",
         {{"id", "n"}, {"resources", json::array({{{"resourceId", "r"}, {"id", 2}}})}},
         plainEdge,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json graph = GraphOf(c.node, c.edge);
        const Read preset = ThroughPreset(graph);
        const Read composite = ThroughComposite(graph);
        const Read chain = ThroughGlobalChain(graph);
        EXPECT_EQ(composite.has_value(), c.readable);
        EXPECT_EQ(chain.has_value(), c.readable);
        EXPECT_EQ(preset.has_value(), c.readable);
        // A refused case has nothing to compare, and a reader that disagreed has failed above and
        // must not be dereferenced below.
        if (!c.readable || !composite || !chain || !preset) continue;
        // Without the size checks, three graphs that had all lost their node or edge would still
        // compare equal.
        ASSERT_EQ(composite->nodes.size(), 1u);
        ASSERT_EQ(composite->edges.size(), 1u);
        EXPECT_TRUE(*composite == *chain);
        EXPECT_TRUE(*composite == *preset);
    }
}

// Checks the values themselves, which comparing the readers with each other cannot show. The
// composite stands in for the other two here.
TEST(GraphJsonForms, ReadValuesFollowTheGraphForm) {
    const json graph =
        GraphOf({{"id", "n"},
                 {"displayName", "Old"},
                 {"bypassed", true},
                 {"params", {{"nan", kNan}, {"ok", 2}, {"s", "x"}}},
                 {"resources", json::array({{{"type", "nam"}, {"id", "m1"}, {"parameterValue", kInf}}})}},
                {{"from", "n"}, {"to", "m"}, {"fromPort", 1.9}, {"toPort", true}});
    const Read read = ThroughComposite(graph);
    ASSERT_TRUE(read);
    const GraphNode& node = read->nodes.at(0);
    EXPECT_EQ(node.label, "Old");
    // The older flag has the opposite sense: bypassed true is read as enabled false.
    EXPECT_FALSE(node.enabled);
    // The NaN and the text are dropped one by one, and the integer 2 beside them is kept as 2.0.
    EXPECT_EQ(node.params, (std::map<std::string, double>{{"ok", 2.0}}));
    ASSERT_EQ(node.resources.size(), 1u);
    EXPECT_EQ(node.resources[0].resourceType, "nam");
    EXPECT_EQ(node.resources[0].resourceId, "m1");
    // The infinite value is left unset, but the resource that carried it stays.
    EXPECT_FALSE(node.resources[0].parameterValue);
    // A fraction is cut toward zero, so 1.9 gives port 1, and true also counts as 1.
    EXPECT_EQ(read->edges.at(0).fromPort, 1);
    EXPECT_EQ(read->edges.at(0).toPort, 1);
}

// Where the preset document differs from the graph form, kept because stored
// presets and composites were read that way: the preset refuses a node that is
// not an object, leaves the older single "resource" unread and resolves a
// type's alias.
TEST(GraphJsonForms, PresetKeepsItsOwnRules) {
    const json edge = {{"from", "n"}, {"to", "m"}};
    // The 5 makes the preset refuse everything, while the other two skip it and keep n, which
    // leaves one node.
    const json notObject = {{"nodes", json::array({5, {{"id", "n"}}})}, {"edges", json::array({edge})}};
    EXPECT_FALSE(ThroughPreset(notObject));
    ASSERT_TRUE(ThroughComposite(notObject));
    EXPECT_EQ(ThroughComposite(notObject)->nodes.size(), 1u);
    EXPECT_EQ(ThroughGlobalChain(notObject)->nodes.size(), 1u);

    // The composite turns the single object into one entry of resources. The preset accepts the
    // node but leaves the list empty. Index 0 is the same node in both because ThroughPreset
    // removes the boundary nodes.
    const json older = GraphOf({{"id", "n"}, {"resource", {{"filePath", "/a.wav"}}}}, edge);
    EXPECT_EQ(ThroughComposite(older)->nodes.at(0).resources.size(), 1u);
    EXPECT_TRUE(ThroughPreset(older)->nodes.at(0).resources.empty());
}

}  // namespace
}  // namespace raredazo
