/*
 * Builds small graphs by hand and pins two behaviours: how graphs compare, and how they travel to
 * JSON and back. Equality is exact down to the last bit of a number, while the writer omits
 * default values and drops gains that are almost 1, so a graph can differ from its own reloaded
 * copy. Reading is lenient about containers and map entries of the wrong kind but throws on
 * wrongly typed scalar members. The helpers build nodes, edges and references, and the gate graph
 * is the common starting point that tests modify by index.
 */
#include "engine/graph/SignalGraph.h"

#include <functional>

#include <gtest/gtest.h>

namespace raredazo {
namespace {

using nlohmann::json;

GraphNode Node(const std::string& id, const std::string& type = {}) {
    GraphNode node;
    node.id = id;
    node.type = type;
    return node;
}

GraphEdge Edge(const std::string& from, const std::string& to, double gain = 1.0) {
    GraphEdge edge;
    edge.from = from;
    edge.to = to;
    edge.gain = gain;
    return edge;
}

ResourceRef FileRef(const std::filesystem::path& path) {
    ResourceRef ref;
    ref.filePath = path;
    return ref;
}

// Tests reach into this by position: nodes[1] is the gate, edges[0] carries gain 0.5 and edges[1]
// keeps the default 1.0. The gate is disabled because false is the value that gets written out.
// Reordering the nodes or edges here would break the change table and the expected JSON text.
SignalGraph GateGraph() {
    SignalGraph graph;
    graph.nodes.push_back(Node("__input__", "input"));
    GraphNode gate;
    gate.id = "gate_0";
    gate.type = "e8388de1-d262-4123-a123-8dbc56f657bc";
    gate.category = "dynamics";
    gate.label = "Noise Gate";
    gate.enabled = false;
    gate.params = {{"threshold", -50.0}};
    graph.nodes.push_back(gate);
    graph.nodes.push_back(Node("__output__", "output"));
    graph.edges.push_back(Edge("__input__", "gate_0", 0.5));
    graph.edges.push_back(Edge("gate_0", "__output__"));
    return graph;
}

TEST(SignalGraphEquality, DefaultGraphsAndCopiesAreEqual) {
    EXPECT_TRUE(SignalGraph{} == SignalGraph{});
    const auto graph = GateGraph();
    EXPECT_TRUE(graph == SignalGraph(graph));
}

TEST(SignalGraphEquality, EveryMemberDifferenceMakesGraphsUnequal) {
    struct Case {
        const char* name;
        std::function<void(SignalGraph&)> change;
    };
    // Each entry makes one small change that a tolerant or partial comparison would miss. The
    // first moves the threshold to the neighbouring double of -50, and the gain entry differs from
    // 1 by about 1e-13, which the writer treats as 1 but equality must not.
    const Case cases[] = {
        {"parameter by the smallest step",
         [](SignalGraph& g) { g.nodes[1].params["threshold"] = std::nextafter(-50.0, 0.0); }},
        {"extra zero parameter {a:1}/{a:1,b:0}", [](SignalGraph& g) { g.nodes[1].params["zz"] = 0.0; }},
        {"enabled", [](SignalGraph& g) { g.nodes[1].enabled = true; }},
        {"node order", [](SignalGraph& g) { std::swap(g.nodes[0], g.nodes[2]); }},
        {"edge gain 1.0000000000001", [](SignalGraph& g) { g.edges[1].gain = 1.0000000000001; }},
        {"edge port", [](SignalGraph& g) { g.edges[1].toPort = 1; }},
        {"reference metadata", [](SignalGraph& g) { g.nodes[1].resources[0].metadata["resourceHash"] = "x"; }},
        {"parameterValue 0 versus absent", [](SignalGraph& g) { g.nodes[1].resources[0].parameterValue = 0.0; }},
        {"trailing separator", [](SignalGraph& g) { g.nodes[1].resources[0].filePath = "/irs/cab.wav/"; }},
        {"channel mode", [](SignalGraph& g) { g.nodes[1].channelMode = "mono"; }},
    };
    auto base = GateGraph();
    // The entries that touch resources[0] rely on this reference, since the gate graph has none of
    // its own.
    base.nodes[1].resources.push_back(FileRef("/irs/cab.wav"));
    for (const auto& c : cases) {
        // A fresh copy for each case keeps changes from piling up, so a failure points at the one
        // member named in the message.
        auto changed = base;
        c.change(changed);
        EXPECT_FALSE(base == changed) << c.name;
    }
}

TEST(SignalGraphEquality, NumberMapsWithExtraKeyDiffer) {
    SignalGraph a;
    a.nodes.push_back(Node("n"));
    a.nodes[0].params = {{"a", 1.0}};
    auto b = a;
    b.nodes[0].params["b"] = 0.0;
    EXPECT_FALSE(a == b);
}

// std::filesystem::path compares element by element, so a doubled slash adds nothing: both paths
// split into "/", "irs" and "cab.wav". A trailing slash does add an empty last element, which is
// why that entry in the table above counts as a difference.
TEST(SignalGraphEquality, PathsCompareElementWise) {
    SignalGraph a;
    a.nodes.push_back(Node("n"));
    a.nodes[0].resources.push_back(FileRef("/irs/cab.wav"));
    auto b = a;
    b.nodes[0].resources[0].filePath = "/irs//cab.wav";
    EXPECT_TRUE(a == b);
}

// Reads the source after the move on purpose. A moved-from std::vector used for construction is
// empty, so this fails if the graph ever loses its move constructor and silently copies instead,
// leaving three nodes behind.
TEST(SignalGraphEquality, MovedFromGraphIsEmpty) {
    auto source = GateGraph();
    SignalGraph target(std::move(source));
    EXPECT_TRUE(source.nodes.empty());
    EXPECT_TRUE(source.edges.empty());
    EXPECT_EQ(target.nodes.size(), 3u);
}

// Compares the exact text, which also fixes what is left out: the gain of 1.0, unset ports, and
// empty labels, categories and maps. Keys come out in alphabetical order because nlohmann::json
// keeps objects sorted, so the order of writes in the serializer does not matter here.
TEST(SignalGraphJson, WritesTheNoiseGateExample) {
    EXPECT_EQ(SerializeSignalGraph(GateGraph()).dump(),
              R"({"edges":[{"from":"__input__","gain":0.5,"to":"gate_0"},{"from":"gate_0","to":"__output__"}],)"
              R"("nodes":[{"id":"__input__","type":"input"},{"category":"dynamics","enabled":false,"id":"gate_0",)"
              R"("label":"Noise Gate","params":{"threshold":-50.0},"type":"e8388de1-d262-4123-a123-8dbc56f657bc"},)"
              R"({"id":"__output__","type":"output"}]})");
}

// Sets members to values other than their defaults, since a forgotten default would come back
// unnoticed. Going through dumped text rather than the json object also covers number formatting
// and parsing.
TEST(SignalGraphJson, RoundTripKeepsTheGraph) {
    auto graph = GateGraph();
    graph.nodes[1].title = "My gate";
    graph.nodes[1].config = {{"mode", "fast"}};
    ResourceRef library;
    library.resourceType = "nam";
    library.resourceId = "m1";
    library.parameterId = "slot";
    library.parameterValue = 2.0;
    library.parameters = {{"blend", 0.25}};
    graph.nodes[1].resources.push_back(library);
    ResourceRef embedded;
    embedded.embeddedId = "e1";
    graph.nodes[1].resources.push_back(embedded);
    graph.edges[0].fromPort = 1;
    graph.edges[0].toPort = 3;
    EXPECT_TRUE(DeserializeSignalGraph(json::parse(SerializeSignalGraph(graph).dump())) == graph);
}

// A gain 1e-13 away from 1 is dropped and one 1e-6 away is written. The first edge therefore reads
// back as exactly 1.0, the default for a missing gain, and its tiny deviation is lost.
TEST(SignalGraphJson, EdgeGainToleranceOnWriting) {
    SignalGraph graph;
    graph.edges.push_back(Edge("a", "b", 1.0000000000001));
    graph.edges.push_back(Edge("a", "b", 1.000001));
    const auto written = SerializeSignalGraph(graph);
    EXPECT_FALSE(written["edges"][0].contains("gain"));
    EXPECT_TRUE(written["edges"][1].contains("gain"));
    EXPECT_EQ(DeserializeSignalGraph(written).edges[0].gain, 1.0);
}

TEST(SignalGraphJson, NonObjectsReadAsEmptyGraphs) {
    for (const auto& value : {json::array(), json("text"), json(3), json(nullptr), json::object()}) {
        const auto graph = DeserializeSignalGraph(value);
        EXPECT_TRUE(graph.nodes.empty() && graph.edges.empty()) << value.dump();
    }
    // A "nodes" value that is an object is ignored as a whole, whereas inside a real array only
    // the bad element, here the 3, is skipped and its neighbour survives.
    const auto graph = DeserializeSignalGraph(json::parse(R"({"nodes":{"a":1},"edges":[{"from":"a","to":"b"},3]})"));
    EXPECT_TRUE(graph.nodes.empty());
    EXPECT_EQ(graph.edges.size(), 1u);
}

TEST(SignalGraphJson, ReadsOlderNodeKeys) {
    struct Case {
        const char* text;
        bool enabled;
        const char* label;
    };
    // Presence decides, not content: "enabled" beats "bypassed" when both exist, and an empty
    // "label" still hides "displayName". "bypassed" is inverted, so true gives enabled == false.
    const Case cases[] = {
        {R"({"enabled":false,"bypassed":false})", false, ""},
        {R"({"bypassed":true})", false, ""},
        {R"({})", true, ""},
        {R"({"label":"","displayName":"Gate"})", true, ""},
        {R"({"displayName":"Gate"})", true, "Gate"},
    };
    for (const auto& c : cases) {
        const auto node = DeserializeNode(json::parse(c.text));
        EXPECT_EQ(node.enabled, c.enabled) << c.text;
        EXPECT_EQ(node.label, c.label) << c.text;
    }
}

TEST(SignalGraphJson, ReadsResourcesAndTheOlderSingleResource) {
    // An empty "resources" array counts as an answer and suppresses the older "resource". In the
    // next case "resources" is a string, so the older key is used, with its short names "type" and
    // "id".
    auto node = DeserializeNode(json::parse(R"({"resources":[],"resource":{"filePath":"/a.wav"}})"));
    EXPECT_TRUE(node.resources.empty());
    node = DeserializeNode(json::parse(R"({"resources":"x","resource":{"type":"ir","id":"cab"}})"));
    ASSERT_EQ(node.resources.size(), 1u);
    EXPECT_EQ(node.resources[0].resourceType, "ir");
    EXPECT_EQ(node.resources[0].resourceId, "cab");
    // The newer key wins over "type", and a parameterValue of the wrong type leaves the optional
    // empty instead of throwing.
    const auto ref = DeserializeResourceRef(json::parse(R"({"resourceType":"nam","type":"ir","parameterValue":"1"})"));
    EXPECT_EQ(ref.resourceType, "nam");
    EXPECT_FALSE(ref.parameterValue.has_value());
}

TEST(SignalGraphJson, SkipsMembersOfTheWrongTypeInsideMaps) {
    const auto node = DeserializeNode(json::parse(R"({"params":{"a":"x","b":true,"c":3},"config":{"k":1,"m":"v"}})"));
    EXPECT_EQ(node.params, (std::map<std::string, double>{{"c", 3.0}}));
    EXPECT_EQ(node.config, (std::map<std::string, std::string>{{"m", "v"}}));
}

// Conversion to int truncates 1.9 to 1 and turns true into 1. A boolean gain, by contrast, throws,
// because the library does not convert booleans to double.
TEST(SignalGraphJson, PortsConvertLikeTheJsonLibrary) {
    const auto graph = DeserializeSignalGraph(
        json::parse(R"({"edges":[{"from":"a","to":"b","fromPort":1.9},{"from":"a","to":"b","toPort":true}]})"));
    EXPECT_EQ(graph.edges[0].fromPort, 1);
    EXPECT_EQ(graph.edges[1].toPort, 1);
}

TEST(SignalGraphJson, WrongScalarTypesThrowTypeError) {
    // Older keys are type-checked even when a newer key overrides them, as the entries with
    // "displayName":1 and "type":5 show.
    const char* cases[] = {
        R"({"nodes":[{"id":3}]})",
        R"({"nodes":[{"label":null}]})",
        R"({"nodes":[{"displayName":1,"label":"x"}]})",
        R"({"nodes":[{"enabled":"yes"}]})",
        R"({"nodes":[{"bypassed":null}]})",
        R"({"nodes":[{"resources":[{"resourceType":"nam","type":5}]}]})",
        R"({"edges":[{"from":"a","to":"b","gain":true}]})",
        R"({"edges":[{"from":"a","to":"b","fromPort":"1"}]})",
        R"({"edges":[{"from":1,"to":"b"}]})",
    };
    for (const char* text : cases) EXPECT_THROW(DeserializeSignalGraph(json::parse(text)), json::type_error) << text;
    // Called directly, the node and reference readers reject a value that is not an object, unlike
    // the graph reader, which returns an empty graph.
    EXPECT_THROW(DeserializeNode(json::array()), json::type_error);
    EXPECT_THROW(DeserializeResourceRef(json("x")), json::type_error);
}

TEST(SignalGraphJson, WritesOnlyReferencesThatLocateSomething) {
    GraphNode node;
    // A parameterId alone locates nothing, so the reference is dropped, yet the "resources" key
    // stays as an empty array because the node's list was not empty.
    node.resources.emplace_back();
    node.resources[0].parameterId = "slot";
    const auto written = SerializeNode(node);
    EXPECT_EQ(written.dump(), R"({"id":"","resources":[],"type":""})");

    // Writing collapses the doubled slash but keeps the trailing one, which matters to path
    // equality.
    node.resources[0].filePath = "/music//irs/cab.wav/";
    EXPECT_EQ(SerializeNode(node)["resources"][0]["filePath"], "/music/irs/cab.wav/");
}

}  // namespace
}  // namespace raredazo
