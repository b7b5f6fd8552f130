#include "engine/graph/SignalGraph.h"

#include <cmath>

#include "engine/presets/LegacyParamMigration.h"

namespace raredazo {

using nlohmann::json;

namespace {

// Exact comparison; two NaNs count as equal so that a graph always equals its copy.
bool SameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool SameNumberMap(const std::map<std::string, double>& a, const std::map<std::string, double>& b)
{
    if (a.size() != b.size())
        return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia->first != ib->first || !SameNumber(ia->second, ib->second))
            return false;
    return true;
}

bool SameRef(const ResourceRef& a, const ResourceRef& b)
{
    if (a.resourceType != b.resourceType || a.resourceId != b.resourceId || !(a.filePath == b.filePath)
        || a.embeddedId != b.embeddedId || a.parameterId != b.parameterId)
        return false;
    if (a.parameterValue.has_value() != b.parameterValue.has_value())
        return false;
    if (a.parameterValue && !SameNumber(*a.parameterValue, *b.parameterValue))
        return false;
    return SameNumberMap(a.parameters, b.parameters) && a.metadata == b.metadata;
}

bool SameNode(const GraphNode& a, const GraphNode& b)
{
    if (a.id != b.id || a.type != b.type || a.category != b.category || a.label != b.label
        || a.enabled != b.enabled || !SameNumberMap(a.params, b.params) || a.config != b.config)
        return false;
    if (a.resources.size() != b.resources.size())
        return false;
    for (std::size_t i = 0; i < a.resources.size(); ++i)
        if (!SameRef(a.resources[i], b.resources[i]))
            return false;
    return a.title == b.title && a.channelMode == b.channelMode;
}

bool SameEdge(const GraphEdge& a, const GraphEdge& b)
{
    return a.from == b.from && a.to == b.to && a.fromPort == b.fromPort && a.toPort == b.toPort
        && SameNumber(a.gain, b.gain);
}

[[noreturn]] void ThrowNotNumber(const json& value)
{
    throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
}

// Reads a string member when present; a present member of another type throws.
std::string StringMember(const json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end())
        return {};
    return it->get<std::string>();
}

std::map<std::string, double> NumberMap(const json& object, const char* key)
{
    std::map<std::string, double> result;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_object())
        return result;
    for (const auto& [name, value] : it->items())
        if (value.is_number())
            result[name] = value.get<double>();
    return result;
}

std::int32_t PortMember(const json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end())
        return 0;
    // Numbers and booleans convert as the JSON library converts them (floats truncate).
    return it->get<std::int32_t>();
}

json NumberObject(const std::map<std::string, double>& values)
{
    json object = json::object();
    for (const auto& [key, value] : values)
        object[key] = value;
    return object;
}

GraphEdge DeserializeEdge(const json& value)
{
    GraphEdge edge;
    edge.from = StringMember(value, "from");
    edge.to = StringMember(value, "to");
    edge.fromPort = PortMember(value, "fromPort");
    edge.toPort = PortMember(value, "toPort");
    if (const auto it = value.find("gain"); it != value.end()) {
        if (!it->is_number())
            ThrowNotNumber(*it);
        edge.gain = it->get<double>();
    }
    return edge;
}

} // namespace

bool LocatesResource(const ResourceRef& ref)
{
    return (!ref.resourceType.empty() && !ref.resourceId.empty()) || !ref.filePath.empty() || !ref.embeddedId.empty();
}

bool SignalGraph::operator==(const SignalGraph& other) const
{
    if (nodes.size() != other.nodes.size())
        return false;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (!SameNode(nodes[i], other.nodes[i]))
            return false;
    if (edges.size() != other.edges.size())
        return false;
    for (std::size_t i = 0; i < edges.size(); ++i)
        if (!SameEdge(edges[i], other.edges[i]))
            return false;
    return true;
}

json SerializeResourceRef(const ResourceRef& ref)
{
    json object = json::object();
    if (!ref.resourceType.empty())
        object["resourceType"] = ref.resourceType;
    if (!ref.resourceId.empty())
        object["resourceId"] = ref.resourceId;
    if (!ref.filePath.empty()) {
        // Elements joined by single slashes: doubled separators collapse, a trailing one stays.
        std::string text;
        const auto& path = ref.filePath;
        if (path.has_root_name())
            text += path.root_name().generic_string();
        if (path.has_root_directory())
            text += '/';
        bool first = true;
        for (const auto& element : path.relative_path()) {
            if (!first)
                text += '/';
            text += element.generic_string();
            first = false;
        }
        object["filePath"] = text;
    }
    if (!ref.embeddedId.empty())
        object["embeddedId"] = ref.embeddedId;
    if (!ref.parameterId.empty())
        object["parameterId"] = ref.parameterId;
    if (ref.parameterValue)
        object["parameterValue"] = *ref.parameterValue;
    if (!ref.parameters.empty())
        object["parameters"] = NumberObject(ref.parameters);
    return object;
}

json SerializeNode(const GraphNode& node)
{
    json object = json::object();
    object["id"] = node.id;
    object["type"] = node.type;
    if (!node.category.empty())
        object["category"] = node.category;
    if (!node.label.empty())
        object["label"] = node.label;
    if (!node.title.empty())
        object["title"] = node.title;
    if (!node.channelMode.empty())
        object["channelMode"] = node.channelMode;
    if (!node.enabled)
        object["enabled"] = false;
    if (!node.params.empty())
        object["params"] = NumberObject(node.params);
    if (!node.config.empty()) {
        json config = json::object();
        for (const auto& [key, value] : node.config)
            config[key] = value;
        object["config"] = std::move(config);
    }
    if (!node.resources.empty()) {
        json resources = json::array();
        for (const auto& ref : node.resources)
            if (LocatesResource(ref))
                resources.push_back(SerializeResourceRef(ref));
        object["resources"] = std::move(resources);
    }
    return object;
}

json SerializeSignalGraph(const SignalGraph& graph)
{
    json object = json::object();
    object["nodes"] = json::array();
    object["edges"] = json::array();
    for (const auto& node : graph.nodes)
        object["nodes"].push_back(SerializeNode(node));
    for (const auto& edge : graph.edges) {
        json e = json::object();
        e["from"] = edge.from;
        e["to"] = edge.to;
        if (edge.fromPort != 0)
            e["fromPort"] = edge.fromPort;
        if (edge.toPort != 0)
            e["toPort"] = edge.toPort;
        // A NaN gain fails the comparison and is left out.
        if (std::fabs(edge.gain - 1.0) > 1e-12)
            e["gain"] = edge.gain;
        object["edges"].push_back(std::move(e));
    }
    return object;
}

ResourceRef DeserializeResourceRef(const json& value)
{
    if (!value.is_object())
        throw json::type_error::create(302, std::string("type must be object, but is ") + value.type_name(), &value);
    ResourceRef ref;
    const std::string olderType = StringMember(value, "type");
    ref.resourceType = value.contains("resourceType") ? StringMember(value, "resourceType") : olderType;
    const std::string olderId = StringMember(value, "id");
    ref.resourceId = value.contains("resourceId") ? StringMember(value, "resourceId") : olderId;
    ref.filePath = std::filesystem::path(StringMember(value, "filePath"));
    ref.embeddedId = StringMember(value, "embeddedId");
    ref.parameterId = StringMember(value, "parameterId");
    if (const auto it = value.find("parameterValue"); it != value.end() && it->is_number())
        ref.parameterValue = it->get<double>();
    ref.parameters = NumberMap(value, "parameters");
    return ref;
}

GraphNode DeserializeNode(const json& value)
{
    if (!value.is_object())
        throw json::type_error::create(302, std::string("type must be object, but is ") + value.type_name(), &value);
    GraphNode node;
    node.id = StringMember(value, "id");
    node.type = StringMember(value, "type");
    node.category = StringMember(value, "category");
    const std::string displayName = StringMember(value, "displayName");
    node.label = value.contains("label") ? StringMember(value, "label") : displayName;
    if (const auto it = value.find("title"); it != value.end() && it->is_string())
        node.title = it->get<std::string>();
    if (const auto it = value.find("channelMode"); it != value.end() && it->is_string())
        node.channelMode = it->get<std::string>();
    if (const auto it = value.find("enabled"); it != value.end())
        node.enabled = it->get<bool>();
    else if (const auto older = value.find("bypassed"); older != value.end())
        node.enabled = !older->get<bool>();
    node.params = NumberMap(value, "params");
    if (const auto it = value.find("config"); it != value.end() && it->is_object())
        for (const auto& [key, setting] : it->items())
            if (setting.is_string())
                node.config[key] = setting.get<std::string>();
    if (const auto it = value.find("resources"); it != value.end() && it->is_array()) {
        for (const auto& element : *it)
            if (element.is_object())
                node.resources.push_back(DeserializeResourceRef(element));
    } else if (const auto older = value.find("resource"); older != value.end() && older->is_object()) {
        node.resources.push_back(DeserializeResourceRef(*older));
    }
    MigrateLegacyNodeParams(node);
    return node;
}

SignalGraph DeserializeSignalGraph(const json& value)
{
    SignalGraph graph;
    if (!value.is_object())
        return graph;
    if (const auto it = value.find("nodes"); it != value.end() && it->is_array())
        for (const auto& element : *it)
            if (element.is_object())
                graph.nodes.push_back(DeserializeNode(element));
    if (const auto it = value.find("edges"); it != value.end() && it->is_array())
        for (const auto& element : *it)
            if (element.is_object())
                graph.edges.push_back(DeserializeEdge(element));
    return graph;
}

} // namespace raredazo
