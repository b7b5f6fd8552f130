#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/graph/SignalGraph.h"
#include "engine/mixer/GlobalSignalChainConfig.h"

namespace raredazo {

struct PresetScene {
    std::string id;
    std::string title;
    SignalGraph graph;

    bool operator==(const PresetScene&) const = default;
};

// A resource carried inside a preset.
struct EmbeddedResource {
    std::string id;
    std::string type;
    std::string name;
    std::string hash;
    std::string data;
    std::filesystem::path originalPath;

    bool operator==(const EmbeddedResource&) const = default;
};

// A preset: metadata, its graph (or the active scene's graph), its scenes and
// the resources it carries. Copies are memberwise.
struct Preset {
    std::string id;
    std::string name;
    std::string author;
    std::string category;
    std::string description;
    std::int32_t version = 1;
    std::string createdAt;
    std::string modifiedAt;
    std::vector<std::string> tags;
    std::optional<double> designedPeakInputDbfs;
    std::optional<GlobalSignalChainConfig> globalSignalChain;
    SignalGraph graph;
    std::vector<PresetScene> scenes;
    std::vector<EmbeddedResource> embeddedResources;

    bool operator==(const Preset&) const = default;
};

// Makes sure the graph has its boundary nodes "__input__" and "__output__",
// each with a "gainDb" parameter, adding what is missing.
void EnsurePresetBoundaryGainNodes(SignalGraph& graph);

} // namespace raredazo
