// Adding, deleting, replacing, moving, renaming and setting the channel mode
// of nodes in the edited graph.

#include <chrono>

#include "engine/controller/PluginController.h"
#include "engine/editing/GraphEditing.h"
#include "engine/editing/NodeEditRequest.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/JsonRead.h"

namespace raredazo {

using controller_detail::FindGraphNode;
using nlohmann::json;

namespace {

// Counted in bytes: 128 ASCII letters fit, but only 42 characters of three bytes each.
constexpr std::size_t kMaxTitleBytes = 128;

// Returns void so that a handler can report and leave in a single return statement.
void ReportEditError(PluginController& controller, const char* title, const std::string& detail) {
    controller.ReportErrorToUI(title, detail);
}

// Defaults of every parameter, overlaid by the type's starting preset (the
// default factory preset, else the first factory preset).
void SeedNewNodeParams(std::map<std::string, double>& params, const EffectTypeInfo& info) {
    // Defaults go in first so that a starting preset which names only some parameters leaves the
    // others at their default.
    for (const ParameterDef& def : info.parameters) params[def.key] = def.defaultValue;
    // With factory presets A and B, B marked default, B is taken; with neither marked, A. Without
    // a factory preset the plain defaults stand.
    const EffectPresetDefinition* start = nullptr;
    for (const EffectPresetDefinition& preset : info.presets)
        if (preset.factory && preset.isDefault) {
            start = &preset;
            break;
        }
    if (start == nullptr)
        for (const EffectPresetDefinition& preset : info.presets)
            if (preset.factory) {
                start = &preset;
                break;
            }
    if (start != nullptr)
        for (const auto& [key, value] : start->parameters) params[key] = value;
}

// The request's own parameters, configuration, references and names on top of what the type gave.
void ApplyRequestedNodeFields(GraphNode& node, const editing::NodeFields& fields) {
    // Parameters and configuration replace values key by key, while resources are appended to
    // those the node already has. An empty label or category keeps the one from the type.
    for (const auto& [key, value] : fields.params) node.params[key] = value;
    for (const auto& [key, value] : fields.config) node.config[key] = value;
    node.resources.insert(node.resources.end(), fields.resources.begin(), fields.resources.end());
    if (!fields.label.empty()) node.label = fields.label;
    if (!fields.category.empty()) node.category = fields.category;
}

// Space, tab, line feed and carriage return off both ends; at most 128 bytes,
// never cutting a UTF-8 character in two.
std::string CleanTitle(const std::string& text) {
    const char* kSpace = " \t\n\r";
    const std::size_t first = text.find_first_not_of(kSpace);
    // Empty or all-blank text gives an empty title, so a rename with such text clears the title.
    if (first == std::string::npos) return {};
    // For "  Lead " the first kept index is 2 and the last is 5, so 5 - 2 + 1 = 4 bytes are
    // copied.
    std::string title = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
    if (title.size() > kMaxTitleBytes) {
        // title[cut] is the first byte to go. While it is a continuation byte the cut moves back:
        // a three-byte character at 126 to 128 moves it from 128 to 126, and the whole character
        // is dropped.
        std::size_t cut = kMaxTitleBytes;
        while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) --cut;
        title.resize(cut);
    }
    return title;
}

// The first node with the id in every scene graph and in the preset's own graph.
template <typename Fn>
void ForNodeInEveryGraph(Preset& preset, const std::string& nodeId, Fn fn) {
    // Scenes that lack the node are passed over. The callback can run several times, once for each
    // graph that has the node.
    for (PresetScene& scene : preset.scenes)
        if (GraphNode* copy = FindGraphNode(scene.graph, nodeId)) fn(*copy);
    if (GraphNode* copy = FindGraphNode(preset.graph, nodeId)) fn(*copy);
}

}  // namespace

// Puts a new node on an existing edge, or a splitter and mixer pair when the type is the splitter.
// The edge is named outright or found as an output of "insertAfter". All checks on the request
// come before the first change to the graph.
void PluginController::HandleAddSignalPathNodeRequest(const json& request) {
    // Comes before the edit target is resolved, so that the pointers below are taken from the
    // preset as the capture leaves it.
    CaptureLiveHostedPluginStateIntoActivePreset();
    const std::string effectType = json_read::CheckedTextOr(request, "effectType", "");
    const std::string insertAfter = json_read::CheckedTextOr(request, "insertAfter", "");
    const editing::EdgeRef edge = editing::ReadEdgeRef(request);
    const editing::NodeFields fields = editing::ReadNodeFields(request);
    constexpr const char* kTitle = "Add node failed";
    if (effectType.empty() || (insertAfter.empty() && edge.from.empty()))
        return ReportEditError(*this, kTitle, "Missing effectType or insertion target (insertAfter/edge)");
    SignalGraph* target = ResolveEditTarget();
    if (target == nullptr) return ReportEditError(*this, kTitle, "No active preset or composite");

    std::optional<std::size_t> at;
    // A complete edge takes precedence over "insertAfter". An edge with only one end filled in
    // falls through to the search by node.
    if (!edge.from.empty() && !edge.to.empty()) {
        at = editing::FindEdge(*target, edge);
    } else {
        // The output at port 0 is preferred wherever it stands in the list; only a node without
        // one gets its first edge of another port.
        for (std::size_t i = 0; i < target->edges.size() && !at; ++i)
            if (target->edges[i].from == insertAfter && target->edges[i].fromPort == 0) at = i;
        for (std::size_t i = 0; i < target->edges.size() && !at; ++i)
            if (target->edges[i].from == insertAfter) at = i;
    }
    if (!at) return ReportEditError(*this, kTitle, "Could not find target edge for insertion");

    const EffectRegistry& registry = EffectRegistry::Instance();
    const std::string type = registry.Resolve(effectType);
    // A splitter comes with its mixer, and the request's label, parameters and resources are not
    // used for the pair. No cycle test is needed: two new nodes placed on an existing edge cannot
    // close a loop.
    if (type == executor_ids::kSplitterType) {
        // InsertSplitOnEdge requires free ids, which is why both are made unique first.
        const std::string splitterId = controller_detail::MakeUniqueNodeId(*target, "split");
        const std::string mixerId = controller_detail::MakeUniqueNodeId(*target, "mix");
        controller_detail::InsertSplitOnEdge(*target, *at, splitterId, mixerId);
        CommitStructuralEdit();
        return;
    }

    GraphNode node;
    const auto ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The clock may have stepped back onto an id the graph already holds.
    node.id = controller_detail::MakeUniqueNodeId(*target, type + "_" + std::to_string(ticks));
    node.type = type;
    // A type the registry does not know is still added, as a "utility" node labelled with the
    // requested name. Replacing a node refuses such a type.
    if (const std::optional<EffectTypeInfo> info = registry.GetTypeInfo(type)) {
        node.category = info->category;
        node.label = info->name;
        SeedNewNodeParams(node.params, *info);
    } else {
        node.category = "utility";
        node.label = effectType;
    }
    // Applied after the type's defaults, so that the request has the last word.
    ApplyRequestedNodeFields(node, fields);
    RefreshWasmNodeDescriptor(node);

    // Copied before the first change, because the refusal below puts it back.
    const std::vector<GraphEdge> edgesBefore = target->edges;
    GraphEdge& split = target->edges[*at];
    // A to B at port 1 with gain 0.5 becomes A to the new node at port 0 with gain 1, then the new
    // node to B at port 1 with gain 0.5. The tail must be copied before the old edge is
    // overwritten.
    const GraphEdge tail{node.id, split.to, 0, split.toPort, split.gain};
    split.to = node.id;
    split.toPort = 0;
    split.gain = 1.0;
    // The push may move the edges in memory, so `split` must not be used from here on.
    target->edges.push_back(tail);
    target->nodes.push_back(std::move(node));
    if (!controller_detail::IsGraphAcyclic(*target)) {
        // Refused: the graph is left as it was, the new node with it.
        target->edges = edgesBefore;
        // The new node was pushed last, so removing the last one takes out exactly that node.
        target->nodes.pop_back();
        return ReportEditError(*this, kTitle, "Operation would create a cycle");
    }
    CommitStructuralEdit();
}

// Changes the node in place: its id and the edges stay, so the connections survive the new type.
// Title and channel mode are also left as they were.
void PluginController::HandleReplaceSignalPathNodeRequest(const json& request) {
    CaptureLiveHostedPluginStateIntoActivePreset();
    const std::string nodeId = json_read::CheckedTextOr(request, "nodeId", "");
    const std::string newType = json_read::CheckedTextOr(request, "newEffectType", "");
    const editing::NodeFields fields = editing::ReadNodeFields(request);
    constexpr const char* kTitle = "Replace node failed";
    if (nodeId.empty() || newType.empty())
        return ReportEditError(*this, kTitle, "Missing nodeId or newEffectType parameter");
    SignalGraph* target = ResolveEditTarget();
    if (target == nullptr) return ReportEditError(*this, kTitle, "No active preset or composite");
    GraphNode* node = FindGraphNode(*target, nodeId);
    if (node == nullptr) return ReportEditError(*this, kTitle, "Node not found: " + nodeId);
    const EffectRegistry& registry = EffectRegistry::Instance();
    const std::optional<EffectTypeInfo> info = registry.GetTypeInfo(newType);
    // Tested before the node is touched, so an unknown type leaves the old effect whole.
    if (!info) return ReportEditError(*this, kTitle, "Unknown effect type: " + newType);

    // The resolved type is stored, so an alias in the request does not end up in the graph.
    node->type = registry.Resolve(newType);
    node->label = info->name;
    node->category = info->category;
    // A node that was bypassed comes back switched on.
    node->enabled = true;
    // The old keys and references belonged to the former effect. They go before the new defaults
    // and the request's fields are laid in, or they would mix with them.
    node->params.clear();
    node->config.clear();
    node->resources.clear();
    SeedNewNodeParams(node->params, *info);
    ApplyRequestedNodeFields(*node, fields);
    RefreshWasmNodeDescriptor(*node);
    CommitStructuralEdit();
}

// Joins the node's predecessor directly to its successor, which needs exactly one edge on each
// side.
void PluginController::HandleDeleteSignalPathNodeRequest(const json& request) {
    CaptureLiveHostedPluginStateIntoActivePreset();
    const std::string nodeId = json_read::CheckedTextOr(request, "nodeId", "");
    constexpr const char* kTitle = "Delete node failed";
    if (nodeId.empty()) return;
    SignalGraph* target = ResolveEditTarget();
    if (target == nullptr) return ReportEditError(*this, kTitle, "No active preset or composite");
    if (FindGraphNode(*target, nodeId) == nullptr) return ReportEditError(*this, kTitle, "Node not found: " + nodeId);

    std::optional<std::size_t> in, out;
    int ins = 0, outs = 0;
    for (std::size_t i = 0; i < target->edges.size(); ++i) {
        // The index keeps the first match while the count goes on, so that a second connection is
        // noticed.
        if (target->edges[i].to == nodeId && ins++ == 0) in = i;
        if (target->edges[i].from == nodeId && outs++ == 0) out = i;
    }
    // A count of 0 on either side is refused just as 2 is, so both indices below hold a value.
    if (ins != 1 || outs != 1)
        return ReportEditError(*this, kTitle, "Node has multiple connections. Remove branch effects first.");
    // With A to N and N to B at port 1 with gain 0.5, the first edge becomes A to B at port 1 with
    // gain 0.5. That reverses an insertion by the add handler.
    GraphEdge& incoming = target->edges[*in];
    const GraphEdge& outgoing = target->edges[*out];
    incoming.to = outgoing.to;
    incoming.toPort = outgoing.toPort;
    incoming.gain = outgoing.gain;
    // `outgoing` refers to an edge removed here, so its values had to be copied first. After the
    // redirection no edge leads to the node any more.
    std::erase_if(target->edges, [&](const GraphEdge& edge) { return edge.from == nodeId; });
    std::erase_if(target->nodes, [&](const GraphNode& node) { return node.id == nodeId; });
    CommitStructuralEdit();
}

// Takes the node out of its chain and sets it on another edge, without touching the node itself.
// The destination is a complete edge or, failing that, the first output of "targetNodeId".
// Requests that would leave the node where it is end silently.
void PluginController::HandleReorderSignalPathNodeRequest(const json& request) {
    CaptureLiveHostedPluginStateIntoActivePreset();
    const std::string nodeId = json_read::CheckedTextOr(request, "nodeId", "");
    const std::string targetNodeId = json_read::CheckedTextOr(request, "targetNodeId", "");
    const editing::EdgeRef edge = editing::ReadEdgeRef(request);
    constexpr const char* kTitle = "Reorder node failed";
    if (nodeId.empty() || (targetNodeId.empty() && edge.from.empty())) return;
    SignalGraph* target = ResolveEditTarget();
    if (target == nullptr) return ReportEditError(*this, kTitle, "No active preset or composite");
    const GraphNode* node = FindGraphNode(*target, nodeId);
    if (node == nullptr) return ReportEditError(*this, kTitle, "Node not found");
    // A splitter or mixer moved alone would tear its branches apart.
    if (controller_detail::IsSplitterNode(*node) || controller_detail::IsMixerNode(*node))
        return ReportEditError(*this, kTitle, "Cannot move splitter/mixer nodes");

    std::optional<std::size_t> in, out;
    int ins = 0, outs = 0;
    for (std::size_t i = 0; i < target->edges.size(); ++i) {
        if (target->edges[i].to == nodeId && ins++ == 0) in = i;
        if (target->edges[i].from == nodeId && outs++ == 0) out = i;
    }
    // A missing connection and a surplus one get separate messages here. Past both tests there is
    // exactly one edge in and one out.
    if (ins == 0 || outs == 0)
        return ReportEditError(*this, kTitle, "Node is not fully connected (missing input or output connection)");
    if (ins > 1 || outs > 1)
        return ReportEditError(*this, kTitle, "Node has multiple connections. Remove branch effects first.");

    std::optional<std::size_t> at;
    if (!edge.from.empty() && !edge.to.empty()) {
        // Either end being the node means it already sits at that edge.
        if (edge.from == nodeId || edge.to == nodeId) return;
        at = editing::FindEdge(*target, edge);
        if (!at) return ReportEditError(*this, kTitle, "Cannot find target edge");
    } else {
        if (targetNodeId == nodeId) return;
        if (FindGraphNode(*target, targetNodeId) == nullptr)
            return ReportEditError(*this, kTitle, "Target node not found");
        // The first match in list order is taken, whatever its port.
        for (std::size_t i = 0; i < target->edges.size() && !at; ++i)
            if (target->edges[i].from == targetNodeId) at = i;
        if (!at) return ReportEditError(*this, kTitle, "Cannot find target position");
        // The node already follows the target directly, so there is nothing to move.
        if (target->edges[*at].to == nodeId) return;
    }

    // The three indices are valid for the copy as well. They are distinct, because the tests above
    // turned away a destination edge that starts or ends at the node.
    std::vector<GraphEdge> edges = target->edges;
    // Both edges are copied by value, since their places in the list are overwritten or erased
    // below.
    const GraphEdge outgoing = edges[*out];
    const GraphEdge into = edges[*at];
    // Moving N behind B in A-N, N-B, B-C: the first edge becomes A-B, the third becomes B-N, N-B
    // is erased and N-C is appended. The result is A-B, B-N, N-C, which cannot hold a cycle if the
    // graph had none.
    edges[*in].to = outgoing.to;
    edges[*in].toPort = outgoing.toPort;
    edges[*in].gain = outgoing.gain;
    edges[*at].to = nodeId;
    edges[*at].toPort = 0;
    edges[*at].gain = 1.0;
    // Erasing shifts the later edges down by one, so it has to follow the last use of the indices.
    edges.erase(edges.begin() + static_cast<std::ptrdiff_t>(*out));
    // The port and gain of the destination edge go to the new last link, so the node behind it is
    // fed as before.
    edges.push_back({nodeId, into.to, 0, into.toPort, into.gain});
    target->edges = std::move(edges);
    CommitStructuralEdit();
}

// A missing or unknown node ends the request without a message. The title is set on the edited
// node first, and outside composite editing on its copies in the preset as well.
void PluginController::HandleRenameSignalPathNodeRequest(const json& request) {
    const std::string nodeId = json_read::CheckedTextOr(request, "nodeId", "");
    const std::string title = CleanTitle(json_read::TextOr(request, "title"));
    SignalGraph* target = ResolveEditTarget();
    GraphNode* node = target != nullptr && !nodeId.empty() ? FindGraphNode(*target, nodeId) : nullptr;
    if (node == nullptr) return;
    node->title = title;
    if (IsCompositeEditMode()) {
        BroadcastCompositeEditState();
        return;
    }
    // A title belongs to the node in every scene of the preset.
    ForNodeInEveryGraph(*workingPreset, nodeId, [&](GraphNode& copy) { copy.title = title; });
    // A title does not change the sound, so the slot is not applied again; only the stored state,
    // the UI and the host are brought up to date.
    SyncActivePresetSceneGraph();
    MirrorActivePresetJson();
    fullStateBroadcastPending = true;
    NotifyHostStateChanged();
}

void PluginController::HandleSetSignalPathNodeChannelModeRequest(const json& request) {
    const std::string nodeId = json_read::CheckedTextOr(request, "nodeId", "");
    std::string mode = json_read::TextOr(request, "channelMode");
    // Any other text, "stereo" included, becomes empty, which stands for no special mode.
    if (mode != "mono" && mode != "monoLeft" && mode != "monoRight") mode.clear();
    SignalGraph* target = ResolveEditTarget();
    GraphNode* node = target != nullptr && !nodeId.empty() ? FindGraphNode(*target, nodeId) : nullptr;
    // An unchanged mode stops here and spares the slot a needless re-application.
    if (node == nullptr || node->channelMode == mode) return;
    node->channelMode = mode;
    if (IsCompositeEditMode()) {
        BroadcastCompositeEditState();
        return;
    }
    ForNodeInEveryGraph(*workingPreset, nodeId, [&](GraphNode& copy) { copy.channelMode = mode; });
    // The scene graph is synced before the slot is applied, so that the slot gets the new mode.
    SyncActivePresetSceneGraph();
    ApplyActivePresetInItsSlot();
    BroadcastState(StateScope::Full);
}

}  // namespace raredazo
