#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace raredazo {

// The graph's fixed input and output nodes, and the types of the splitter and
// the mixer, whose ports the executor routes itself.
namespace executor_ids {
inline constexpr const char* kInput = "__input__";
inline constexpr const char* kOutput = "__output__";
inline constexpr const char* kSplitterType = "f5f2541b-fcea-4cfd-9e62-eeddf583ef4e";
inline constexpr const char* kMixerType = "d7d1e40f-9c79-4582-9a82-d5fa5bbbfb97";
}  // namespace executor_ids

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

// What a document that carries graphs adds to the graph form. The defaults
// give the form of the global chains, the global effect settings and the inner
// graphs of composites; the preset document fills in its own.
struct GraphJsonForm {
    // The text stored for a reference's path; unset writes the path's elements
    // joined by single slashes.
    std::function<std::string(const std::filesystem::path&)> storedPath;
    // The path a stored text reads back as; unset takes the text as it is.
    std::function<std::filesystem::path(const std::string&)> runtimePath;
    // Whether a node's references are written; unset writes them for every node.
    std::function<bool(const GraphNode&)> writesResources;
    // Applied to every node after it is read and its older parameters migrated.
    std::function<void(GraphNode&)> finishNode;
    // An edge gain within this distance of 1.0 is left out on writing.
    double unityGainTolerance = 1e-12;
    // A "nodes" or "edges" element that is not an object ends the read
    // instead of being skipped.
    bool elementsMustBeObjects = false;
    // The older single "resource" member of a node is read.
    bool readsOlderResource = true;
};

// Writers never fail. Readers throw the JSON library's type_error when a
// member that must be a string, a boolean or a number has another type, when a
// port does not fit a 32-bit integer and when a gain is not finite; members of
// a container type that does not fit are skipped.
nlohmann::json SerializeSignalGraph(const SignalGraph& graph, const GraphJsonForm& form = {});
nlohmann::json SerializeNode(const GraphNode& node, const GraphJsonForm& form = {});
nlohmann::json SerializeEdge(const GraphEdge& edge, const GraphJsonForm& form = {});
nlohmann::json SerializeResourceRef(const ResourceRef& ref, const GraphJsonForm& form = {});
SignalGraph DeserializeSignalGraph(const nlohmann::json& value, const GraphJsonForm& form = {});
GraphNode DeserializeNode(const nlohmann::json& value, const GraphJsonForm& form = {});
GraphEdge DeserializeEdge(const nlohmann::json& value);
ResourceRef DeserializeResourceRef(const nlohmann::json& value, const GraphJsonForm& form = {});

} // namespace raredazo
