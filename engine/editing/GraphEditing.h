#pragma once

#include <string>

#include "engine/graph/SignalGraph.h"

namespace raredazo::controller_detail {

inline constexpr int kMinSplitBranches = 2;
inline constexpr int kMaxSplitBranches = 4;

// `base` when no node bears it, else `base` followed by the first free 1, 2, 3, ...
std::string MakeUniqueNodeId(const SignalGraph& graph, const std::string& base);

// Kahn's check over node ids; an edge naming an id that no node bears brings
// that id in as a node of its own.
bool IsGraphAcyclic(const SignalGraph& graph);

// Exact type tests: the type's UUID or its readable alias, nothing else.
bool IsSplitterNode(const GraphNode& node);
bool IsMixerNode(const GraphNode& node);

// The edges that leave the splitter, whatever their ports and targets.
int CountSplitBranches(const SignalGraph& graph, const std::string& splitterId);

// The one mixer at which every branch of the splitter arrives, following the
// lowest-port path out of each node (nested splits are jumped over); empty when
// the branches end elsewhere or meet at different mixers.
std::string FindSplitJoinMixerId(const SignalGraph& graph, const std::string& splitterId);

struct SplitBranchCountResult {
    bool changed = false;
    std::string error;
};

// Grows a split onto free mixer inputs or drops its highest empty branches.
SplitBranchCountResult SetSplitBranchCount(SignalGraph& graph, const std::string& splitterId, int count);

// Splits the edge in place: from → splitter(0), splitter(0, 1) → mixer(0, 1),
// mixer(0) → the old target at its old port and gain. The two ids must be free.
void InsertSplitOnEdge(SignalGraph& graph, std::size_t edgeIndex, const std::string& splitterId,
                       const std::string& mixerId);

// The first node with the id, or null.
GraphNode* FindGraphNode(SignalGraph& graph, const std::string& id);
const GraphNode* FindGraphNode(const SignalGraph& graph, const std::string& id);

}  // namespace raredazo::controller_detail
