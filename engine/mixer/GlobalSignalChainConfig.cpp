/*
 * Builds the default pre- and post-chain graphs and converts the configuration to and from JSON.
 * Both defaults go through SerialChain, which joins two bypassed effects in a row between an input
 * and an output node. Reading falls back on the same builders when a graph is still empty after
 * the JSON has been applied, so a configuration that was read successfully has no empty graph.
 */
#include "engine/mixer/GlobalSignalChainConfig.h"

#include <string>

#include "engine/foundation/JsonRead.h"
#include "engine/presets/LegacyParamMigration.h"

namespace raredazo {

namespace {

using nlohmann::json;

GraphNode BoundaryNode(const char* id, const char* type) {
    GraphNode node;
    node.id = id;
    node.type = type;
    return node;
}

GraphNode EffectNode(const char* id, const char* type, const char* category, const char* label) {
    GraphNode node;
    node.id = id;
    node.type = type;
    node.category = category;
    node.label = label;
    node.enabled = false;
    // Runs after the type is set, because the node is all it receives to find the defaults by.
    ApplyDefaultParamsFromRegistry(node);
    return node;
}

GraphEdge Link(const char* from, const char* to) {
    GraphEdge edge;
    edge.from = from;
    edge.to = to;
    return edge;
}

SignalGraph SerialChain(GraphNode first, GraphNode second) {
    SignalGraph graph;
    // The ids are copied before the nodes are moved into the graph, as the edges below still need
    // them.
    const std::string firstId = first.id;
    const std::string secondId = second.id;
    graph.nodes.push_back(BoundaryNode("__input__", "input"));
    graph.nodes.push_back(std::move(first));
    graph.nodes.push_back(std::move(second));
    graph.nodes.push_back(BoundaryNode("__output__", "output"));
    // The edges fix the signal order. The default pre-chain becomes __input__ to global_gate,
    // global_gate to global_transpose, global_transpose to __output__.
    graph.edges.push_back(Link("__input__", firstId.c_str()));
    graph.edges.push_back(Link(firstId.c_str(), secondId.c_str()));
    graph.edges.push_back(Link(secondId.c_str(), "__output__"));
    return graph;
}

}  // namespace

SignalGraph GlobalSignalChainConfig::BuildDefaultPreChainGraph() {
    return SerialChain(EffectNode(global_chain::kGateId, global_chain::kGateType, "dynamics", "Noise Gate"),
                       EffectNode(global_chain::kTransposeId, global_chain::kTransposeType, "modulation", "Transpose"));
}

SignalGraph GlobalSignalChainConfig::BuildDefaultPostChainGraph() {
    return SerialChain(EffectNode(global_chain::kEqId, global_chain::kEqType, "eq", "Global EQ"),
                       EffectNode(global_chain::kDoublerId, global_chain::kDoublerType, "modulation", "Doubler"));
}

// The scalars keep their member initialisers. A plainly constructed configuration differs from
// this one in that its graphs are empty.
GlobalSignalChainConfig GlobalSignalChainConfig::CreateDefault() {
    GlobalSignalChainConfig config;
    config.preChainGraph = BuildDefaultPreChainGraph();
    config.postChainGraph = BuildDefaultPostChainGraph();
    return config;
}

void to_json(nlohmann::json& j, const GlobalSignalChainConfig& c) {
    // Discards whatever j held before. Empty graphs are written as they are, and become the
    // defaults when read back.
    j = nlohmann::json::object();
    j["inputGain"] = c.inputGain;
    j["monoMode"] = c.monoMode;
    j["inputChannel"] = c.inputChannel;
    j["dualMono"] = c.dualMono;
    j["outputGain"] = c.outputGain;
    j["limiterEnabled"] = c.limiterEnabled;
    j["preChainGraph"] = SerializeSignalGraph(c.preChainGraph);
    j["postChainGraph"] = SerializeSignalGraph(c.postChainGraph);
}

void from_json(const nlohmann::json& j, GlobalSignalChainConfig& c) {
    // Checked before any member is assigned, so a value that is not an object leaves c unchanged.
    // Later failures come after some members have been replaced, since each is assigned as it is
    // read.
    json_read::RequireObject(j);
    c.inputGain = json_read::CheckedNumberOr(j, "inputGain", 0.0);
    c.monoMode = json_read::CheckedBoolOr(j, "monoMode", false);
    c.inputChannel = json_read::CheckedBoolCountingInt32Or(j, "inputChannel", 0);
    c.dualMono = json_read::CheckedBoolOr(j, "dualMono", false);
    c.outputGain = json_read::CheckedNumberOr(j, "outputGain", 0.0);
    c.limiterEnabled = json_read::CheckedBoolOr(j, "limiterEnabled", false);
    // A graph member that is null, a string or otherwise not an object is treated as missing and
    // does not throw here.
    if (const auto it = j.find("preChainGraph"); it != j.end() && it->is_object())
        c.preChainGraph = DeserializeSignalGraph(*it);
    if (const auto it = j.find("postChainGraph"); it != j.end() && it->is_object())
        c.postChainGraph = DeserializeSignalGraph(*it);
    // Tested after both reads, which covers an empty graph in the JSON as well as a missing one in
    // a fresh configuration.
    if (global_chain::IsEmptyGraph(c.preChainGraph))
        c.preChainGraph = GlobalSignalChainConfig::BuildDefaultPreChainGraph();
    if (global_chain::IsEmptyGraph(c.postChainGraph))
        c.postChainGraph = GlobalSignalChainConfig::BuildDefaultPostChainGraph();
}

}  // namespace raredazo
