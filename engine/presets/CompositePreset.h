#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace raredazo {

// One mixer slot of a composite preset (a Rigstack).
struct CompositePresetSlot {
    std::string slotId;
    std::string presetId;
    double mix = 1.0;
    double pan = 0.0;
    bool mute = false;
    bool solo = false;

    bool operator==(const CompositePresetSlot&) const = default;
};

// A saved set of mixer slots with the mixer's mix gain. Plain value; nothing
// is enforced (ids may be empty or repeat, numbers are not limited).
struct CompositePreset {
    std::string id;
    std::string name;
    std::string description;
    std::vector<std::string> tags;
    std::string createdAt;
    std::string modifiedAt;
    std::vector<CompositePresetSlot> slots;
    double mixGainDb = 0.0;

    bool operator==(const CompositePreset&) const = default;
};

// Every member always written. Reading: every member optional (defaults when
// absent), a present member must have its type exactly (no coercion, no
// skipped element); any violation throws the JSON library's type_error.
void to_json(nlohmann::json& value, const CompositePreset& composite);
void from_json(const nlohmann::json& value, CompositePreset& composite);

// "<sanitised id>.composite.json" in the folder; empty for an id that names no
// safe file (empty, or with "..", "/" or "\" after sanitising).
std::filesystem::path SafeFilePath(const std::string& id, const std::filesystem::path& folder);

}  // namespace raredazo
