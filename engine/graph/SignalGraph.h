#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace raredazo {

// What a node loads: a library entry (type and id), a file, or a resource
// embedded in the preset that holds the graph. `metadata` is filled in when the
// executor resolves the reference and never enters the JSON form.
struct ResourceRef {
    std::string resourceType;
    std::string resourceId;
    std::filesystem::path filePath;
    std::string embeddedId;
    std::string parameterId;
    std::optional<double> parameterValue;
    std::map<std::string, double> parameters;
    std::map<std::string, std::string> metadata;
};

// True when the reference names a library entry (type and id), a file or an
// embedded resource; references that locate nothing are never written or loaded.
bool LocatesResource(const ResourceRef& ref);

struct GraphNode {
    std::string id;
    std::string type;
    std::string category;
    std::string label;
    bool enabled = true;
    std::map<std::string, double> params;
    std::map<std::string, std::string> config;
    std::vector<ResourceRef> resources;
    std::string title;
    std::string channelMode;
};

struct GraphEdge {
    std::string from;
    std::string to;
    std::int32_t fromPort = 0;
    std::int32_t toPort = 0;
    double gain = 1.0;
};

// A chain of effects as plain data. Equality is exact and memberwise; nodes
// and edges are matched by position.
struct SignalGraph {
    std::vector<GraphNode> nodes;
    std::vector<GraphEdge> edges;

    bool operator==(const SignalGraph& other) const;
};

// The graph form used by the global chains, the global effect settings and the
// inner graphs of composites. Writers never fail; readers throw the JSON
// library's type_error when a scalar member has the wrong type.
nlohmann::json SerializeSignalGraph(const SignalGraph& graph);
nlohmann::json SerializeNode(const GraphNode& node);
nlohmann::json SerializeResourceRef(const ResourceRef& ref);
SignalGraph DeserializeSignalGraph(const nlohmann::json& value);
GraphNode DeserializeNode(const nlohmann::json& value);
ResourceRef DeserializeResourceRef(const nlohmann::json& value);

} // namespace raredazo
