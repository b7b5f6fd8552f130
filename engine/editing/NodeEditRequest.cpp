/*
 * Turns the JSON of signal path requests into plain structures and builds the JSON for saving a
 * browsed file. An edge is read into an EdgeRef and then looked up in a graph by FindEdge, which
 * gives an index that holds only until the edge list changes. Nothing here changes a graph or
 * keeps state.
 */
#include "engine/editing/NodeEditRequest.h"

#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"

namespace raredazo::editing {

using nlohmann::json;

EdgeRef ReadEdgeObject(const json& edge) {
    EdgeRef ref;
    ref.from = json_read::CheckedTextOr(edge, "from", "");
    ref.to = json_read::CheckedTextOr(edge, "to", "");
    ref.fromPort = json_read::CheckedWholeInt32Or(edge, "fromPort", 0);
    ref.toPort = json_read::CheckedWholeInt32Or(edge, "toPort", 0);
    return ref;
}

EdgeRef ReadEdgeRef(const json& request) {
    const auto edge = request.find("edge");
    // The default result has empty ends, which the callers take as "no edge given".
    if (edge == request.end() || !edge->is_object()) return {};
    return ReadEdgeObject(*edge);
}

std::optional<std::size_t> FindEdge(const SignalGraph& graph, const EdgeRef& edge) {
    for (std::size_t i = 0; i < graph.edges.size(); ++i) {
        const GraphEdge& e = graph.edges[i];
        // Ports are compared because two nodes can be joined by parallel edges, as a splitter is
        // to its mixer at ports 0 and 1. Gain plays no part.
        if (e.from == edge.from && e.to == edge.to && e.fromPort == edge.fromPort && e.toPort == edge.toPort) return i;
    }
    return std::nullopt;
}

NodeFields ReadNodeFields(const json& request) {
    NodeFields fields;
    fields.label = json_read::CheckedTextOr(request, "label", "");
    fields.category = json_read::CheckedTextOr(request, "category", "");
    // Entries of another type are skipped one by one; the rest of the object still counts.
    if (const auto params = request.find("params"); params != request.end() && params->is_object())
        for (const auto& [key, value] : params->items())
            if (value.is_number()) fields.params[key] = value.get<double>();
    if (const auto config = request.find("config"); config != request.end() && config->is_object())
        for (const auto& [key, value] : config->items())
            if (value.is_string()) fields.config[key] = value.get<std::string>();
    if (const auto resources = request.find("resources"); resources != request.end() && resources->is_array())
        for (const json& element : *resources)
            if (element.is_object())
                if (ResourceRef ref = DeserializeResourceRef(element); LocatesResource(ref))
                    fields.resources.push_back(std::move(ref));
    return fields;
}

json BuildLocalSaveRequest(const BrowseTarget& target, const std::filesystem::path& file) {
    // "amp.v2.nam" is saved under the name "amp.v2".
    json save = {{"filePath", util::PathToUtf8(file)},
                 {"resourceType", target.resourceType},
                 {"nodeId", target.nodeId},
                 {"name", util::PathToUtf8(file.stem())},
                 {"category", target.category.empty() ? std::string("Local") : target.category},
                 {"metadata", {{"provider", "local"}}}};
    // A negative index means no slot was named, so the member is left out.
    if (target.resourceIndex >= 0) save["resourceIndex"] = target.resourceIndex;
    if (!target.exposedResourceId.empty()) save["exposedResourceId"] = target.exposedResourceId;
    if (target.openPluginEditorAfterLoad) save["openPluginEditorAfterLoad"] = true;
    return save;
}

}  // namespace raredazo::editing
