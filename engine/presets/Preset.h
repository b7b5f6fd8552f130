#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/graph/SignalGraph.h"
#include "engine/mixer/GlobalSignalChainConfig.h"

namespace raredazo {

// One scene of a preset: an alternative graph of the same preset.
struct PresetScene {
    std::string id;
    std::string title;
    SignalGraph graph;

    bool operator==(const PresetScene&) const = default;
};

// A resource file carried inside a preset rather than referenced from the
// library. `data` is carried verbatim; nothing here encodes or decodes it.
struct EmbeddedResource {
    std::string id;
    std::string type;
    std::string name;
    std::string hash;
    std::string data;
    std::filesystem::path originalPath;

    bool operator==(const EmbeddedResource&) const = default;
};

// A preset: metadata, the working graph of the scene being played, its scenes
// and the resources it carries. A plain value owned whole by its holder; copies
// are deep. The global gains and chain are runtime members set when the preset
// is prepared for the engine: no document carries them.
struct Preset {
    std::string id;
    std::string name;
    std::string author;
    std::string category;
    std::string description;
    std::int32_t version = 2;
    std::string createdAt;
    std::string modifiedAt;
    std::vector<std::string> tags;
    std::optional<double> designedPeakInputDbfs;
    double globalInputGain = 0.0;
    double globalOutputGain = 0.0;
    std::optional<GlobalSignalChainConfig> globalSignalChain;
    SignalGraph graph;
    std::vector<PresetScene> scenes;
    std::vector<EmbeddedResource> embeddedResources;

    bool operator==(const Preset&) const = default;
};

// The first scene whose id equals sceneId byte for byte; null when none does.
// The pointer lives until scenes are added or removed.
PresetScene* FindPresetScene(Preset& preset, const std::string& sceneId);
const PresetScene* FindPresetScene(const Preset& preset, const std::string& sceneId);

// The id of the first scene; "scene-1" for a preset without scenes.
std::string GetDefaultPresetSceneId(const Preset& preset);

// At least one scene, every scene with an id and a title, every graph (the
// working graph too) with its boundary nodes, and a working graph that is never
// empty. The working graph seeds the first scene only when there is none or a
// single empty one. Idempotent.
void NormalizePresetScenes(Preset& preset);

// Normalises, then makes the working graph a copy of the scene's graph (the
// first scene when no scene has that id). `resolved`, when given, receives the
// id of the scene chosen.
bool SetPresetActiveScene(Preset& preset, const std::string& sceneId, std::string* resolved = nullptr);

// Normalises, then copies the working graph into the scene (the first scene
// when no scene has that id).
void SyncPresetSceneFromGraph(Preset& preset, const std::string& sceneId);

// Gives the graph its boundary nodes "__input__" (type "input") and
// "__output__" (type "output"), each with a "gainDb" parameter (0 when
// missing). A node of the boundary type with another id is renamed, with its
// edges; new boundary nodes are appended unwired.
void EnsurePresetBoundaryGainNodes(SignalGraph& graph);

}  // namespace raredazo
