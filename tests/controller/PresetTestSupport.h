#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "engine/presets/Preset.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo::test {

// The gain effect's type identifier (its alias "gain" is written out as this).
inline constexpr const char* kGainType = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";

// A preset of `gains` serial gain nodes ("g0", "g1", ...) between the boundary
// nodes, each with "gainDb" 0, in one scene.
inline Preset GainChainPreset(const std::string& id, const std::string& name, int gains = 2) {
    Preset preset;
    preset.id = id;
    preset.name = name;
    std::string previous = "__input__";
    for (int i = 0; i < gains; ++i) {
        GraphNode node;
        node.id = "g" + std::to_string(i);
        node.type = kGainType;
        node.params["gainDb"] = 0.0;
        preset.graph.nodes.push_back(node);
        preset.graph.edges.push_back({previous, node.id, 0, 0, 1.0});
        previous = node.id;
    }
    preset.graph.edges.push_back({previous, "__output__", 0, 0, 1.0});
    NormalizePresetScenes(preset);
    return preset;
}

// The preset as a parsed document, for "loadPreset" and "addActivePreset" messages.
inline nlohmann::json PresetDocument(const Preset& preset) {
    return nlohmann::json::parse(PresetStorage::SerializeToJson(preset));
}

}  // namespace raredazo::test
