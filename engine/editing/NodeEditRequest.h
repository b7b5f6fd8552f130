#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/graph/SignalGraph.h"

// Readers of the members that the signal path requests share. A member of the
// wrong JSON type raises the JSON library's type error, before anything changes.
namespace raredazo::editing {

// The "edge" member: from, to and ports; all defaults when it is absent or not an object.
struct EdgeRef {
    std::string from;
    std::string to;
    std::int32_t fromPort = 0;
    std::int32_t toPort = 0;
};

EdgeRef ReadEdgeRef(const nlohmann::json& request);
// An edge of the request's form from an object already chosen.
EdgeRef ReadEdgeObject(const nlohmann::json& edge);

// The first edge with the same from, to and ports.
std::optional<std::size_t> FindEdge(const SignalGraph& graph, const EdgeRef& edge);

// "params" (numbers only), "config" (texts only), "resources" (objects that
// name something), "label" and "category" of an add or replace request.
struct NodeFields {
    std::map<std::string, double> params;
    std::map<std::string, std::string> config;
    std::vector<ResourceRef> resources;
    std::string label;
    std::string category;
};

NodeFields ReadNodeFields(const nlohmann::json& request);

// What a node's file dialog asks the library to save: the chosen file, named
// by its file name without the last extension, in the request's category or
// "Local", for the node and slot the dialog was opened for.
struct BrowseTarget {
    std::string nodeId;
    std::string resourceType;
    std::int32_t resourceIndex = -1;
    std::string exposedResourceId;
    std::string category;
    bool openPluginEditorAfterLoad = false;
};

nlohmann::json BuildLocalSaveRequest(const BrowseTarget& target, const std::filesystem::path& file);

}  // namespace raredazo::editing
