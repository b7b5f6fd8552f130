/*
 * Compares signal graphs member by member and converts them to and from JSON. A graph passes its
 * nodes and edges down to their own functions, and a node passes on its resource references; the
 * same GraphJsonForm travels along, so its hooks and switches decide path spelling, which
 * resources are written and how strict reading is. Writing leaves out most members that are empty
 * or at their usual value, and reading fills those gaps again. Wrongly typed text, ports and gains
 * throw, while unusable entries of the number and config maps are skipped.
 */
#include "engine/graph/SignalGraph.h"

#include <cmath>

#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/presets/LegacyParamMigration.h"

namespace raredazo {

using nlohmann::json;

namespace {

// Exact comparison; two NaNs count as equal so that a graph always equals its copy.
bool SameNumber(double a, double b) {
    // Zero and negative zero also count as equal; there is no tolerance.
    return a == b || (std::isnan(a) && std::isnan(b));
}

bool SameNumberMap(const std::map<std::string, double>& a, const std::map<std::string, double>& b) {
    // The loop below tests only the end of `a`, so equal sizes are what keep `ib` from running
    // past the end of `b`.
    if (a.size() != b.size()) return false;
    // Both maps iterate in key order, so equal maps meet the same key at every step.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia->first != ib->first || !SameNumber(ia->second, ib->second)) return false;
    return true;
}

bool SameRef(const ResourceRef& a, const ResourceRef& b) {
    if (a.resourceType != b.resourceType || a.resourceId != b.resourceId || !(a.filePath == b.filePath) ||
        a.embeddedId != b.embeddedId || a.parameterId != b.parameterId)
        return false;
    // Presence is compared first: an absent value differs from a present 0, and the next line may
    // then dereference both sides.
    if (a.parameterValue.has_value() != b.parameterValue.has_value()) return false;
    if (a.parameterValue && !SameNumber(*a.parameterValue, *b.parameterValue)) return false;
    // Metadata counts here although SerializeResourceRef does not write it, so a reference
    // carrying metadata differs from its copy read back from JSON unless form.finishNode restores
    // it.
    return SameNumberMap(a.parameters, b.parameters) && a.metadata == b.metadata;
}

bool SameNode(const GraphNode& a, const GraphNode& b) {
    if (a.id != b.id || a.type != b.type || a.category != b.category || a.label != b.label || a.enabled != b.enabled ||
        !SameNumberMap(a.params, b.params) || a.config != b.config)
        return false;
    if (a.resources.size() != b.resources.size()) return false;
    // References are compared by position, so the same ones in another order make the nodes
    // differ.
    for (std::size_t i = 0; i < a.resources.size(); ++i)
        if (!SameRef(a.resources[i], b.resources[i])) return false;
    return a.title == b.title && a.channelMode == b.channelMode;
}

bool SameEdge(const GraphEdge& a, const GraphEdge& b) {
    return a.from == b.from && a.to == b.to && a.fromPort == b.fromPort && a.toPort == b.toPort &&
           SameNumber(a.gain, b.gain);
}

// Text members: absent gives empty, another type throws.
using json_read::CheckedTextOr;

// A number map; members that are not finite numbers are skipped.
std::map<std::string, double> NumberMap(const json& object, const char* key) {
    std::map<std::string, double> result;
    const auto it = object.find(key);
    // A missing member or one that is not an object gives an empty map instead of throwing.
    if (it == object.end() || !it->is_object()) return result;
    for (const auto& [name, value] : it->items())
        if (json_read::IsFiniteNumber(value)) result.emplace(name, value.get<double>());
    return result;
}

// A port: a number truncated toward zero, or a boolean as 1 or 0; missing gives 0.
std::int32_t Port(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return 0;
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    // A null that is present is not a number and throws, unlike a missing port.
    if (!it->is_number()) json_read::ThrowWrongType("port must be number", *it);
    return json_read::TruncatedInt32(*it);
}

json NumberObject(const std::map<std::string, double>& values) {
    // Starting from an object makes an empty map {} and not null. A NaN value becomes null once
    // the JSON is dumped as text, and NumberMap skips it when it is read back.
    json object = json::object();
    for (const auto& [key, value] : values) object[key] = value;
    return object;
}

[[noreturn]] void ThrowNotObject(const char* what, const json& value) {
    json_read::ThrowWrongType(what, value);
}

}  // namespace

// Any one of three locators is enough: type and id together, a file path, or an embedded id. A
// type without an id locates nothing, and parameter members do not count.
bool LocatesResource(const ResourceRef& ref) {
    return (!ref.resourceType.empty() && !ref.resourceId.empty()) || !ref.filePath.empty() || !ref.embeddedId.empty();
}

// Nodes and edges are compared in list order, so a graph with the same content listed differently
// is unequal.
bool SignalGraph::operator==(const SignalGraph& other) const {
    if (nodes.size() != other.nodes.size()) return false;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (!SameNode(nodes[i], other.nodes[i])) return false;
    if (edges.size() != other.edges.size()) return false;
    for (std::size_t i = 0; i < edges.size(); ++i)
        if (!SameEdge(edges[i], other.edges[i])) return false;
    return true;
}

json SerializeResourceRef(const ResourceRef& ref, const GraphJsonForm& form) {
    json object = json::object();
    if (!ref.resourceType.empty()) object["resourceType"] = ref.resourceType;
    if (!ref.resourceId.empty()) object["resourceId"] = ref.resourceId;
    if (!ref.filePath.empty())
        object["filePath"] = form.storedPath ? form.storedPath(ref.filePath) : util::PathToUtf8(ref.filePath);
    if (!ref.embeddedId.empty()) object["embeddedId"] = ref.embeddedId;
    if (!ref.parameterId.empty()) object["parameterId"] = ref.parameterId;
    // Tests presence, not the value, so a parameter value of 0 is still written.
    if (ref.parameterValue) object["parameterValue"] = *ref.parameterValue;
    if (!ref.parameters.empty()) object["parameters"] = NumberObject(ref.parameters);
    return object;
}

json SerializeNode(const GraphNode& node, const GraphJsonForm& form) {
    json object = json::object();
    object["id"] = node.id;
    object["type"] = node.type;
    if (!node.category.empty()) object["category"] = node.category;
    if (!node.label.empty()) object["label"] = node.label;
    if (!node.title.empty()) object["title"] = node.title;
    if (!node.channelMode.empty()) object["channelMode"] = node.channelMode;
    // Only the disabled state is written; without the member, DeserializeNode keeps the default of
    // GraphNode.
    if (!node.enabled) object["enabled"] = false;
    if (!node.params.empty()) object["params"] = NumberObject(node.params);
    if (!node.config.empty()) {
        json config = json::object();
        for (const auto& [key, value] : node.config) config[key] = value;
        object["config"] = std::move(config);
    }
    // Without a writesResources hook the references are written. Those that locate nothing are
    // dropped, so the array can end up empty, yet it is still stored.
    if (!node.resources.empty() && (!form.writesResources || form.writesResources(node))) {
        json resources = json::array();
        for (const auto& ref : node.resources)
            if (LocatesResource(ref)) resources.push_back(SerializeResourceRef(ref, form));
        object["resources"] = std::move(resources);
    }
    return object;
}

// Ports of 0 are left out because Port reads a missing one as 0. With a unityGainTolerance of
// 0.001, a gain of 1.0005 is left out and 0.5 is written.
json SerializeEdge(const GraphEdge& edge, const GraphJsonForm& form) {
    json object = json::object();
    object["from"] = edge.from;
    object["to"] = edge.to;
    if (edge.fromPort != 0) object["fromPort"] = edge.fromPort;
    if (edge.toPort != 0) object["toPort"] = edge.toPort;
    // A NaN gain fails the comparison and is left out.
    if (std::fabs(edge.gain - 1.0) > form.unityGainTolerance) object["gain"] = edge.gain;
    return object;
}

// Both arrays are written even when empty, in the graph's own order, which the equality operator
// relies on.
json SerializeSignalGraph(const SignalGraph& graph, const GraphJsonForm& form) {
    json nodes = json::array();
    for (const auto& node : graph.nodes) nodes.push_back(SerializeNode(node, form));
    json edges = json::array();
    for (const auto& edge : graph.edges) edges.push_back(SerializeEdge(edge, form));
    json object = json::object();
    object["nodes"] = std::move(nodes);
    object["edges"] = std::move(edges);
    return object;
}

ResourceRef DeserializeResourceRef(const json& value, const GraphJsonForm& form) {
    if (!value.is_object()) ThrowNotObject("type must be object", value);
    ResourceRef ref;
    // The older names are read (and checked) even when the newer ones are present.
    const std::string olderType = CheckedTextOr(value, "type");
    // Presence decides, not content: an empty "resourceType" still wins over a filled "type". The
    // id below follows the same rule.
    ref.resourceType = value.contains("resourceType") ? CheckedTextOr(value, "resourceType") : olderType;
    const std::string olderId = CheckedTextOr(value, "id");
    ref.resourceId = value.contains("resourceId") ? CheckedTextOr(value, "resourceId") : olderId;
    const std::string path = CheckedTextOr(value, "filePath");
    // The hook never receives an empty path; that goes through PathFromUtf8.
    ref.filePath = form.runtimePath && !path.empty() ? form.runtimePath(path) : util::PathFromUtf8(path);
    ref.embeddedId = CheckedTextOr(value, "embeddedId");
    ref.parameterId = CheckedTextOr(value, "parameterId");
    // A value that is not a finite number is ignored and leaves parameterValue absent.
    if (const auto it = value.find("parameterValue"); it != value.end() && json_read::IsFiniteNumber(*it))
        ref.parameterValue = it->get<double>();
    ref.parameters = NumberMap(value, "parameters");
    return ref;
}

GraphNode DeserializeNode(const json& value, const GraphJsonForm& form) {
    if (!value.is_object()) ThrowNotObject("type must be object", value);
    GraphNode node;
    node.id = CheckedTextOr(value, "id");
    node.type = CheckedTextOr(value, "type");
    node.category = CheckedTextOr(value, "category");
    // Read even when "label" is present, so a wrongly typed "displayName" throws either way.
    const std::string displayName = CheckedTextOr(value, "displayName");
    node.label = value.contains("label") ? CheckedTextOr(value, "label") : displayName;
    node.title = json_read::TextOr(value, "title");
    node.channelMode = json_read::TextOr(value, "channelMode");
    // "enabled" wins when both members exist. The older "bypassed" has the opposite sense: true
    // gives a disabled node. A value that is not a boolean throws in get.
    if (const auto it = value.find("enabled"); it != value.end())
        node.enabled = it->get<bool>();
    else if (const auto older = value.find("bypassed"); older != value.end())
        node.enabled = !older->get<bool>();
    node.params = NumberMap(value, "params");
    // Settings that are not strings are skipped.
    if (const auto it = value.find("config"); it != value.end() && it->is_object())
        for (const auto& [key, setting] : it->items())
            if (setting.is_string()) node.config.emplace(key, setting.get<std::string>());
    // Elements that are not objects are skipped here even under elementsMustBeObjects, which
    // governs only nodes and edges. Any "resources" array, even an empty one, keeps the older
    // single "resource" from being read.
    if (const auto it = value.find("resources"); it != value.end() && it->is_array()) {
        for (const auto& element : *it)
            if (element.is_object()) node.resources.push_back(DeserializeResourceRef(element, form));
    } else if (const auto older = value.find("resource");
               form.readsOlderResource && older != value.end() && older->is_object()) {
        node.resources.push_back(DeserializeResourceRef(*older, form));
    }
    // Migration runs once every member is read and before finishNode, so the hook sees the
    // migrated parameters.
    MigrateLegacyNodeParams(node);
    if (form.finishNode) form.finishNode(node);
    return node;
}

GraphEdge DeserializeEdge(const json& value) {
    if (!value.is_object()) ThrowNotObject("edge must be object", value);
    GraphEdge edge;
    edge.from = CheckedTextOr(value, "from");
    edge.to = CheckedTextOr(value, "to");
    edge.fromPort = Port(value, "fromPort");
    edge.toPort = Port(value, "toPort");
    // A missing gain keeps the default of GraphEdge, but one that is present must be finite: null
    // or text throws, where NumberMap would skip it.
    if (const auto it = value.find("gain"); it != value.end()) {
        if (!json_read::IsFiniteNumber(*it)) json_read::ThrowWrongType("gain must be a finite number", *it);
        edge.gain = it->get<double>();
    }
    return edge;
}

SignalGraph DeserializeSignalGraph(const json& value, const GraphJsonForm& form) {
    SignalGraph graph;
    // A value that is not an object gives an empty graph without throwing, even under
    // elementsMustBeObjects.
    if (!value.is_object()) return graph;
    if (const auto it = value.find("nodes"); it != value.end() && it->is_array()) {
        graph.nodes.reserve(it->size());
        // With elementsMustBeObjects set, an element of another type reaches DeserializeNode,
        // which throws and so abandons the whole graph; otherwise it is skipped.
        for (const auto& element : *it)
            if (form.elementsMustBeObjects || element.is_object())
                graph.nodes.push_back(DeserializeNode(element, form));
    }
    // Edges are taken as they stand: their ends are not checked against the node ids read above.
    if (const auto it = value.find("edges"); it != value.end() && it->is_array()) {
        graph.edges.reserve(it->size());
        for (const auto& element : *it)
            if (form.elementsMustBeObjects || element.is_object()) graph.edges.push_back(DeserializeEdge(element));
    }
    return graph;
}

}  // namespace raredazo
