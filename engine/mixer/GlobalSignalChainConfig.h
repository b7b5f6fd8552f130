#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "engine/graph/SignalGraph.h"

namespace raredazo {

// The global pre-chain (between the guitar input and the preset voices) and
// post-chain (between the mixed voices and the output), with the scalar settings
// that go with them. The field names are the JSON keys. Empty graphs are valid:
// every reader replaces an empty graph by the default graph of its chain.
struct GlobalSignalChainConfig {
    SignalGraph preChainGraph;
    SignalGraph postChainGraph;
    double inputGain = 0.0;  // dB
    bool monoMode = false;
    std::int32_t inputChannel = 0;  // 0 left, 1 right, 2 both averaged
    bool dualMono = false;
    double outputGain = 0.0;  // dB
    bool limiterEnabled = false;

    bool operator==(const GlobalSignalChainConfig&) const = default;

    // Input, noise gate, transposer, output; the effects bypassed at registered defaults.
    static SignalGraph BuildDefaultPreChainGraph();
    // Input, parametric equaliser, doubler, output; the effects bypassed at registered defaults.
    static SignalGraph BuildDefaultPostChainGraph();
    static GlobalSignalChainConfig CreateDefault();

    SignalGraph BuildPreChainGraph() const { return preChainGraph; }
    SignalGraph BuildPostChainGraph() const { return postChainGraph; }
};

namespace global_chain {
inline constexpr const char* kGateType = "e8388de1-d262-4123-a123-8dbc56f657bc";
inline constexpr const char* kTransposeType = "9b89cc46-e05b-4f06-981e-1d74d1f628cf";
inline constexpr const char* kEqType = "4b4025ca-64cd-4180-be79-81873b618dba";
inline constexpr const char* kDoublerType = "778aaef4-40e3-4efa-8782-6a8bfa1d1661";
inline constexpr const char* kGateId = "global_gate";
inline constexpr const char* kTransposeId = "global_transpose";
inline constexpr const char* kEqId = "global_eq";
inline constexpr const char* kDoublerId = "global_doubler";

// A graph with neither nodes nor edges; readers replace it by their chain's default.
inline bool IsEmptyGraph(const SignalGraph& graph) {
    return graph.nodes.empty() && graph.edges.empty();
}
}  // namespace global_chain

// Writes all eight members, also at their defaults.
void to_json(nlohmann::json& j, const GlobalSignalChainConfig& c);
// Reads into an existing config; missing scalars reset to their defaults, missing
// graphs keep their value, empty graphs become the defaults. Throws the JSON
// library's type_error for a value that is not an object or a member of the wrong type.
void from_json(const nlohmann::json& j, GlobalSignalChainConfig& c);

}  // namespace raredazo
