#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/presets/Preset.h"

namespace raredazo {

// The preset document form.
// (Least form for the controller core: descriptive fields, graph and scenes;
// legacy migration, embedded resources and the global chain come with the
// preset model.)
class PresetStorage {
public:
    static std::string SerializeToJson(const Preset& preset);
    // Empty when the text is not a preset document (an object with a string "id").
    static std::optional<Preset> DeserializeFromJson(const std::string& text);
    static std::optional<Preset> LoadFromFile(const std::filesystem::path& path);
};

}  // namespace raredazo
