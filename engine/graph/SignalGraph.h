#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/effects/framework/ExecutorIds.h"
#include "engine/effects/framework/ResourceRef.h"

namespace raredazo {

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

}  // namespace raredazo
