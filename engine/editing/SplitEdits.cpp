// Splitting an edge into parallel branches, collapsing an empty split and
// changing the number of branches.

#include <algorithm>

#include "engine/controller/PluginController.h"
#include "engine/editing/GraphEditing.h"
#include "engine/editing/NodeEditRequest.h"
#include "engine/foundation/JsonRead.h"

namespace raredazo {

using nlohmann::json;

// Checks the request, finds the edge, then places a splitter and a mixer on it. Each rejection
// returns before the insert and the commit.
void PluginController::HandleSplitSignalPathEdgeRequest(const json& request) {
    // The capture comes before the target is resolved, so the pointer and index taken below belong
    // to the graph as it stands afterwards.
    CaptureLiveHostedPluginStateIntoActivePreset();
    constexpr const char* kTitle = "Split failed";
    SignalGraph* target = ResolveEditTarget();
    if (target == nullptr) return ReportErrorToUI(kTitle, "No active preset or composite");
    const auto edgeMember = request.find("edge");
    if (edgeMember == request.end() || !edgeMember->is_object()) return ReportErrorToUI(kTitle, "Missing edge payload");
    const editing::EdgeRef edge = editing::ReadEdgeObject(*edgeMember);
    if (edge.from.empty() || edge.to.empty()) return ReportErrorToUI(kTitle, "Edge is missing from/to");
    // An index, not a pointer: it holds only while the edge list keeps its order, so leave the
    // edges alone until the insert has used it.
    const std::optional<std::size_t> at = editing::FindEdge(*target, edge);
    if (!at) return ReportErrorToUI(kTitle, "Target edge not found");
    // Neither node is in the graph while the ids are made, so the graph cannot keep the two apart;
    // the different stems do.
    const std::string splitterId = controller_detail::MakeUniqueNodeId(*target, "split");
    const std::string mixerId = controller_detail::MakeUniqueNodeId(*target, "mix");
    controller_detail::InsertSplitOnEdge(*target, *at, splitterId, mixerId);
    CommitStructuralEdit();
}

// Scans the edges once, validates what it found, and only then edits. With A->S, two S->M branches
// and M->B, the A->S edge is redirected to B, and S, M and the other edges go.
void PluginController::HandleCollapseSignalPathSplitRequest(const json& request) {
    CaptureLiveHostedPluginStateIntoActivePreset();
    constexpr const char* kTitle = "Collapse split failed";
    SignalGraph* target = ResolveEditTarget();
    if (target == nullptr) return ReportErrorToUI(kTitle, "No active preset or composite");
    const std::string splitterId = json_read::CheckedTextOr(request, "splitterId", "");
    std::string mixerId = json_read::CheckedTextOr(request, "mixerId", "");
    // The mixer id is optional: without one it is looked up from the splitter, and an empty result
    // falls into the error below.
    if (mixerId.empty() && !splitterId.empty()) mixerId = controller_detail::FindSplitJoinMixerId(*target, splitterId);
    if (splitterId.empty() || mixerId.empty()) return ReportErrorToUI(kTitle, "Missing splitterId/mixerId");

    // Only a real split folds back: a splitter and a mixer, one edge into the
    // splitter and one out of the mixer, and every mixer input a branch of this
    // splitter. Anything else would lose audio paths.
    const GraphNode* splitter = controller_detail::FindGraphNode(*target, splitterId);
    const GraphNode* mixer = controller_detail::FindGraphNode(*target, mixerId);
    // These keep the last match, so they identify the edge only when the matching count is exactly
    // 1.
    std::optional<std::size_t> in, out;
    int ins = 0, outs = 0, mixerInputs = 0;
    // Points into the edge list, so it must not be used once edges are erased.
    std::vector<const GraphEdge*> branches;
    for (std::size_t i = 0; i < target->edges.size(); ++i) {
        const GraphEdge& edge = target->edges[i];
        if (edge.from == splitterId) branches.push_back(&edge);
        if (edge.from == mixerId) {
            out = i;
            ++outs;
        }
        if (edge.to == splitterId) {
            in = i;
            ++ins;
        }
        if (edge.to == mixerId && edge.from != splitterId) ++mixerInputs;
    }
    // The null tests must stay first, since the later operands dereference both nodes. Passing
    // also guarantees that in and out are set.
    if (splitter == nullptr || mixer == nullptr || !controller_detail::IsSplitterNode(*splitter) ||
        !controller_detail::IsMixerNode(*mixer) || ins != 1 || outs != 1)
        return ReportErrorToUI(kTitle, "Split is not connected correctly");
    // With no branch nothing flows from splitter to mixer, and folding would create a connection
    // that was not there.
    if (branches.empty())
        return ReportErrorToUI(kTitle, "Can only collapse an empty split (remove branch effects first)");
    for (const GraphEdge* branch : branches)
        if (branch->to != mixerId)
            return ReportErrorToUI(kTitle, "Can only collapse an empty split (remove branch effects first)");
    // Every branch is empty; a mixer input fed from elsewhere would be cut off.
    if (mixerInputs != 0) return ReportErrorToUI(kTitle, "Split is not connected correctly");

    const GraphEdge tail = target->edges[*out];
    // The surviving edge keeps its source and takes destination, port and gain from the tail.
    GraphEdge& incoming = target->edges[*in];
    incoming.to = tail.to;
    incoming.toPort = tail.toPort;
    incoming.gain = tail.gain;
    // Runs after the redirect: the sole edge into the splitter now ends elsewhere, so no test for
    // that end is needed.
    std::erase_if(target->edges, [&](const GraphEdge& edge) {
        return edge.from == splitterId || edge.from == mixerId || edge.to == mixerId;
    });
    // The splitter and mixer pointers are invalid from here on.
    std::erase_if(target->nodes, [&](const GraphNode& node) { return node.id == splitterId || node.id == mixerId; });
    CommitStructuralEdit();
}

void PluginController::HandleSetSplitBranchCountRequest(const json& request) {
    CaptureLiveHostedPluginStateIntoActivePreset();
    constexpr const char* kTitle = "Change branches failed";
    SignalGraph* target = ResolveEditTarget();
    if (target == nullptr) return ReportErrorToUI(kTitle, "No active preset or composite");
    const auto splitter = request.find("splitterId");
    const auto count = request.find("count");
    // Floating-point numbers are rejected too, so 3.0 does not count as 3.
    if (splitter == request.end() || !splitter->is_string() || count == request.end() || !count->is_number_integer())
        return ReportErrorToUI(kTitle, "Missing splitterId/count");
    // A count far outside the int range is simply outside 2..4.
    const auto wide = count->is_number_unsigned()
                          ? static_cast<std::int64_t>(std::min<std::uint64_t>(count->get<std::uint64_t>(), 1000))
                          : count->get<std::int64_t>();
    // Clamping before narrowing keeps bad counts bad: 4294967299 would wrap to 3 as a 32-bit int,
    // but arrives as 1000.
    const int branches = static_cast<int>(std::clamp<std::int64_t>(wide, -1, 1000));
    const controller_detail::SplitBranchCountResult result =
        controller_detail::SetSplitBranchCount(*target, splitter->get<std::string>(), branches);
    if (!result.error.empty()) return ReportErrorToUI(kTitle, result.error);
    // A request that changes nothing ends without a commit.
    if (result.changed) CommitStructuralEdit();
}

}  // namespace raredazo
