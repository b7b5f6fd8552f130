#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/graph/SignalGraph.h"

namespace raredazo {

struct PresetScene {
    std::string id;
    std::string title;
    SignalGraph graph;
};

// A resource carried inside a preset.
struct EmbeddedResource {
    std::string id;
    std::string type;
    std::string name;
    std::string hash;
    std::string data;
    std::filesystem::path originalPath;
};

// A preset: a graph, or several scenes whose active one is mirrored in `graph`.
// (Least form for the engine core; the global chain carried with a preset and
// the further scalar fields come with the preset model.)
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
    SignalGraph graph;
    std::vector<PresetScene> scenes;
    std::vector<EmbeddedResource> embeddedResources;
};

}  // namespace raredazo
