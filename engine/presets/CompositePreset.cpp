/*
 * Converts composite presets to and from JSON values and derives the file path that belongs to an
 * id. Writing runs through to_json, which has SlotToJson build each slot; reading runs through
 * from_json, which has SlotFromJson read each slot. Both readers start from default-constructed
 * structs and pass the current field as the fallback, so the defaults live in the struct
 * declarations alone.
 */
#include "engine/presets/CompositePreset.h"

#include "engine/foundation/JsonRead.h"
#include "engine/foundation/PathSanitizer.h"

namespace raredazo {

using nlohmann::json;

namespace {

// Raises type_error 302, the exception the JSON library itself uses for a type mismatch, so
// callers handle these checks and the library's own in one way.
[[noreturn]] void WrongType(const char* key, const char* expected, const json& value) {
    throw json::type_error::create(302, std::string(key) + " must be " + expected + ", but is " + value.type_name(),
                                   &value);
}

json SlotToJson(const CompositePresetSlot& slot) {
    return json{{"slotId", slot.slotId}, {"presetId", slot.presetId}, {"mix", slot.mix},
                {"pan", slot.pan},       {"mute", slot.mute},         {"solo", slot.solo}};
}

CompositePresetSlot SlotFromJson(const json& value) {
    if (!value.is_object()) WrongType("slot", "object", value);
    CompositePresetSlot slot;
    slot.slotId = json_read::CheckedTextOr(value, "slotId", slot.slotId);
    slot.presetId = json_read::CheckedTextOr(value, "presetId", slot.presetId);
    slot.mix = json_read::CheckedNumberOr(value, "mix", slot.mix);
    slot.pan = json_read::CheckedNumberOr(value, "pan", slot.pan);
    slot.mute = json_read::CheckedBoolOr(value, "mute", slot.mute);
    slot.solo = json_read::CheckedBoolOr(value, "solo", slot.solo);
    return slot;
}

}  // namespace

void to_json(json& value, const CompositePreset& composite) {
    json slots = json::array();
    for (const CompositePresetSlot& slot : composite.slots) slots.push_back(SlotToJson(slot));
    value =
        json{{"id", composite.id},        {"name", composite.name},           {"description", composite.description},
             {"tags", composite.tags},    {"createdAt", composite.createdAt}, {"modifiedAt", composite.modifiedAt},
             {"slots", std::move(slots)}, {"mixGainDb", composite.mixGainDb}};
}

void from_json(const json& value, CompositePreset& composite) {
    if (!value.is_object()) WrongType("composite preset", "object", value);
    // Read into a local and moved out at the very end: a throw part-way leaves the caller's object
    // as it was, and nothing it held earlier survives into the result.
    CompositePreset read;
    read.id = json_read::CheckedTextOr(value, "id", read.id);
    read.name = json_read::CheckedTextOr(value, "name", read.name);
    read.description = json_read::CheckedTextOr(value, "description", read.description);
    if (const auto it = value.find("tags"); it != value.end()) {
        if (!it->is_array()) WrongType("tags", "array", *it);
        for (const json& tag : *it) {
            if (!tag.is_string()) WrongType("tag", "string", tag);
            read.tags.push_back(tag.get<std::string>());
        }
    }
    read.createdAt = json_read::CheckedTextOr(value, "createdAt", read.createdAt);
    read.modifiedAt = json_read::CheckedTextOr(value, "modifiedAt", read.modifiedAt);
    if (const auto it = value.find("slots"); it != value.end()) {
        if (!it->is_array()) WrongType("slots", "array", *it);
        for (const json& slot : *it) read.slots.push_back(SlotFromJson(slot));
    }
    read.mixGainDb = json_read::CheckedNumberOr(value, "mixGainDb", read.mixGainDb);
    composite = std::move(read);
}

std::filesystem::path SafeFilePath(const std::string& id, const std::filesystem::path& folder) {
    if (id.empty()) return {};
    const std::string name = util::SanitizeFilename(id);
    // Tested after sanitising, so the name that is really used is the one checked and the result
    // stays a direct child of the folder. A name that still holds two dots in a row, such as
    // "a..b", is refused as well.
    if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos)
        return {};
    // CompositePresetStorage finds files by this same ending when it lists a folder; the two must
    // change together.
    return folder / (name + ".composite.json");
}

}  // namespace raredazo
