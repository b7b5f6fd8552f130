/*
 * Searches and reshapes the signal graph, which is a list of nodes and a list of edges that refer
 * to nodes by id. The central question is at which mixer the branches of a splitter meet; FindJoin
 * and FindJoinOnce answer it by calling each other, and SetSplitBranchCount relies on the answer
 * to add or remove branches. Lookups are linear scans, and nothing is kept between calls. Pointers
 * from FindGraphNode point into the node list, so adding nodes can invalidate them.
 */
#include "engine/editing/GraphEditing.h"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace raredazo::controller_detail {

namespace {

// Nested splits are followed this many levels below the top split.
constexpr int kMaxJoinDepth = 17;
// Nodes examined on one branch before it counts as reaching no mixer.
constexpr int kJoinStepBudget = 500;

// The input falls back to the mixer's own defaults.
void ClearMixerInputParams(GraphNode& mixer, int port) {
    // Port 3 clears level_3, pan_3, delay_3 and mute_3.
    const std::string suffix = std::to_string(port);
    for (const char* key : {"level_", "pan_", "delay_", "mute_"}) mixer.params.erase(key + suffix);
}

// The edge with the lowest fromPort out of `id` (the first in list order among ties).
const GraphEdge* LowestPortEdgeFrom(const SignalGraph& graph, const std::string& id) {
    const GraphEdge* best = nullptr;
    for (const GraphEdge& edge : graph.edges)
        if (edge.from == id && (best == nullptr || edge.fromPort < best->fromPort)) best = &edge;
    return best;
}

// Answers already found in this search, by splitter and depth: a graph that
// nests or loops splitters into each other is searched once per pair instead of
// once per path, which could be exponential in the depth.
using JoinMemo = std::map<std::pair<std::string, int>, std::string>;

std::string FindJoin(const SignalGraph& graph, const std::string& splitterId, int depth, JoinMemo& memo);

// Walks each branch to the first mixer it meets and returns that mixer's id if all branches agree.
// The result is empty when the id is no splitter, the depth limit is reached, there are no
// branches, a branch reaches no mixer, or two branches reach different ones.
std::string FindJoinOnce(const SignalGraph& graph, const std::string& splitterId, int depth, JoinMemo& memo) {
    const GraphNode* splitter = FindGraphNode(graph, splitterId);
    if (splitter == nullptr || !IsSplitterNode(*splitter) || depth == kMaxJoinDepth) return {};
    std::string candidate;
    for (const GraphEdge& branch : graph.edges) {
        if (branch.from != splitterId) continue;
        std::string current = branch.to;
        std::string reached;
        // The budget ends a walk that circles through ordinary nodes, which the depth limit would
        // not catch.
        for (int budget = kJoinStepBudget; budget > 0; --budget) {
            const GraphNode* node = current.empty() ? nullptr : FindGraphNode(graph, current);
            if (node == nullptr) break;
            if (IsMixerNode(*node)) {
                reached = current;
                break;
            }
            std::string leaveFrom = current;
            if (IsSplitterNode(*node)) {
                // A nested split is crossed in one step: find its own join, then go on from that
                // mixer's output. With S to T, T's branches meeting at M1, and M1 leading to M2,
                // this branch of S reaches M2, not M1.
                leaveFrom = FindJoin(graph, current, depth + 1, memo);
                if (leaveFrom.empty()) break;
            }
            const GraphEdge* next = LowestPortEdgeFrom(graph, leaveFrom);
            current = next != nullptr ? next->to : std::string();
        }
        if (reached.empty()) return {};
        if (candidate.empty())
            candidate = reached;
        else if (candidate != reached)
            return {};
    }
    return candidate;
}

// Empty answers are remembered as well, so a failed search is not repeated. The depth belongs to
// the key because the same splitter can fail near the depth limit and succeed higher up.
std::string FindJoin(const SignalGraph& graph, const std::string& splitterId, int depth, JoinMemo& memo) {
    const auto key = std::make_pair(splitterId, depth);
    if (const auto known = memo.find(key); known != memo.end()) return known->second;
    std::string found = FindJoinOnce(graph, splitterId, depth, memo);
    memo.emplace(key, found);
    return found;
}

// The gain is left out: an edge is identified by its ends and ports.
bool SameEdge(const GraphEdge& a, const GraphEdge& b) {
    return a.from == b.from && a.to == b.to && a.fromPort == b.fromPort && a.toPort == b.toPort;
}

}  // namespace

GraphNode* FindGraphNode(SignalGraph& graph, const std::string& id) {
    for (GraphNode& node : graph.nodes)
        if (node.id == id) return &node;
    return nullptr;
}

const GraphNode* FindGraphNode(const SignalGraph& graph, const std::string& id) {
    for (const GraphNode& node : graph.nodes)
        if (node.id == id) return &node;
    return nullptr;
}

// If "eq" and "eq1" are taken, the result is "eq2". The id is not reserved, so the node must be
// added before asking again with the same base, or both calls return the same id.
std::string MakeUniqueNodeId(const SignalGraph& graph, const std::string& base) {
    std::string candidate = base;
    for (std::uint64_t n = 1; FindGraphNode(graph, candidate) != nullptr; ++n) candidate = base + std::to_string(n);
    return candidate;
}

// Repeatedly removes nodes with no incoming edges left. Nodes on a cycle, or fed by one, never get
// that far: with a to b, b to c and c to b, only a is removed, and 1 of 3 means a cycle. An empty
// graph counts as acyclic.
bool IsGraphAcyclic(const SignalGraph& graph) {
    std::unordered_map<std::string, int> inDegree;
    std::unordered_map<std::string, std::vector<const std::string*>> successors;
    for (const GraphNode& node : graph.nodes) inDegree.emplace(node.id, 0);
    for (const GraphEdge& edge : graph.edges) {
        // Ids that appear only in edges are counted as nodes too. Here emplace keeps a count that
        // already exists, where an assignment would reset it.
        inDegree.emplace(edge.from, 0);
        ++inDegree[edge.to];
        // Parallel edges are stored once each, matching the count above, so both must be worked
        // off before the target is ready.
        successors[edge.from].push_back(&edge.to);
    }
    std::deque<std::string> ready;
    for (const auto& [id, degree] : inDegree)
        if (degree == 0) ready.push_back(id);
    std::size_t visited = 0;
    while (!ready.empty()) {
        const std::string id = std::move(ready.front());
        ready.pop_front();
        ++visited;
        const auto next = successors.find(id);
        if (next == successors.end()) continue;
        for (const std::string* to : next->second)
            if (--inDegree[*to] == 0) ready.push_back(*to);
    }
    return visited == inDegree.size();
}

bool IsSplitterNode(const GraphNode& node) {
    return node.type == executor_ids::kSplitterType || node.type == "splitter";
}

bool IsMixerNode(const GraphNode& node) {
    return node.type == executor_ids::kMixerType || node.type == "mixer";
}

// Counts edges, so two edges to the same node are two branches, and an unknown id gives 0.
int CountSplitBranches(const SignalGraph& graph, const std::string& splitterId) {
    return static_cast<int>(std::count_if(graph.edges.begin(), graph.edges.end(),
                                          [&](const GraphEdge& edge) { return edge.from == splitterId; }));
}

std::string FindSplitJoinMixerId(const SignalGraph& graph, const std::string& splitterId) {
    JoinMemo memo;
    return FindJoin(graph, splitterId, 0, memo);
}

// Grows or shrinks a split whose branches meet at one mixer. Every refusal returns before the
// first change, so a failed call leaves the graph as it was.
SplitBranchCountResult SetSplitBranchCount(SignalGraph& graph, const std::string& splitterId, int count) {
    const GraphNode* splitter = FindGraphNode(graph, splitterId);
    if (splitter == nullptr || !IsSplitterNode(*splitter)) return {false, "That node is not a splitter"};
    if (count < kMinSplitBranches || count > kMaxSplitBranches)
        return {false, "A split has " + std::to_string(kMinSplitBranches) + " to " + std::to_string(kMaxSplitBranches) +
                           " branches"};
    const std::string mixerId = FindSplitJoinMixerId(graph, splitterId);
    GraphNode* mixer = mixerId.empty() ? nullptr : FindGraphNode(graph, mixerId);
    if (mixer == nullptr) return {false, "The split's branches do not meet at one mixer"};
    const int current = CountSplitBranches(graph, splitterId);
    if (current == count) return {};

    if (count > current) {
        // Edges from any node occupy a mixer input, not just those from this splitter. Splitter
        // ports continue after the highest in use, so ports 0 and 2 are followed by 3, whereas
        // free mixer inputs are filled from the lowest.
        std::vector<bool> used(kMaxSplitBranches, false);
        int nextBranchPort = 0;
        for (const GraphEdge& edge : graph.edges) {
            if (edge.to == mixerId && edge.toPort >= 0 && edge.toPort < kMaxSplitBranches)
                used[static_cast<std::size_t>(edge.toPort)] = true;
            if (edge.from == splitterId) nextBranchPort = std::max(nextBranchPort, edge.fromPort + 1);
        }
        std::vector<int> freeInputs;
        for (int port = 0; port < kMaxSplitBranches && static_cast<int>(freeInputs.size()) < count - current; ++port)
            if (!used[static_cast<std::size_t>(port)]) freeInputs.push_back(port);
        if (static_cast<int>(freeInputs.size()) < count - current)
            return {false, "The mixer has no free input for another branch"};
        for (int input : freeInputs) {
            // Only the edge list grows here, so the mixer pointer into the node list stays valid.
            // Settings left from an earlier branch on this input are cleared, or the new branch
            // would inherit them.
            graph.edges.push_back({splitterId, mixerId, nextBranchPort++, input, 1.0});
            ClearMixerInputParams(*mixer, input);
        }
        return {true, ""};
    }

    // A branch is empty when its edge runs straight from the splitter to the mixer. Only these may
    // go, so no effect node is left unconnected.
    std::vector<GraphEdge> empty;
    for (const GraphEdge& edge : graph.edges)
        if (edge.from == splitterId && edge.to == mixerId) empty.push_back(edge);
    const std::size_t needed = static_cast<std::size_t>(current - count);
    if (empty.size() < needed)
        return {false, "Only an empty branch can be removed: take the effects off a branch first"};
    // The highest splitter ports go first: with empty branches on ports 0, 1 and 3, removing one
    // takes port 3. The remaining ports keep their numbers.
    std::stable_sort(empty.begin(), empty.end(),
                     [](const GraphEdge& a, const GraphEdge& b) { return a.fromPort > b.fromPort; });
    empty.resize(needed);
    std::erase_if(graph.edges, [&](const GraphEdge& edge) {
        return std::any_of(empty.begin(), empty.end(), [&](const GraphEdge& taken) { return SameEdge(edge, taken); });
    });
    for (const GraphEdge& taken : empty) ClearMixerInputParams(*mixer, taken.toPort);
    return {true, ""};
}

void InsertSplitOnEdge(SignalGraph& graph, std::size_t edgeIndex, const std::string& splitterId,
                       const std::string& mixerId) {
    // The edge index must be in range and both ids must be unused; neither is checked. This
    // reference dies once push_back reallocates the list, so the edge is copied and changed before
    // anything is added.
    GraphEdge& target = graph.edges[edgeIndex];
    // The old gain and target port move to the edge after the mixer. A to B with gain 0.5 into
    // port 2 becomes A to the splitter at 1.0, two branches at 1.0, and the mixer to B with 0.5
    // into port 2, so the gain is applied once.
    const GraphEdge tail{mixerId, target.to, 0, target.toPort, target.gain};
    target.to = splitterId;
    target.toPort = 0;
    target.gain = 1.0;
    graph.edges.push_back({splitterId, mixerId, 0, 0, 1.0});
    graph.edges.push_back({splitterId, mixerId, 1, 1, 1.0});
    graph.edges.push_back(tail);
    GraphNode splitter;
    splitter.id = splitterId;
    splitter.type = executor_ids::kSplitterType;
    splitter.category = "utility";
    splitter.label = "Splitter";
    GraphNode mixer;
    mixer.id = mixerId;
    mixer.type = executor_ids::kMixerType;
    mixer.category = "utility";
    mixer.label = "Mixer";
    graph.nodes.push_back(std::move(splitter));
    graph.nodes.push_back(std::move(mixer));
}

}  // namespace raredazo::controller_detail
