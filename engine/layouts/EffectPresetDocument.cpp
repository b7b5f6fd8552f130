/*
 * Shapes, searches and trims a JSON preset document in which "byEffectType" maps a type key to an
 * array of preset entries. Normalising guarantees that this member is an object, while the other
 * functions tolerate malformed parts by skipping them or returning early.
 */
#include "engine/layouts/EffectPresetDocument.h"

#include "engine/foundation/JsonRead.h"

namespace raredazo::effect_presets {

using nlohmann::json;

json NormalizeEffectPresetsDocument(json document) {
    if (!document.is_object()) document = json::object();
    const auto it = document.find("byEffectType");
    if (it == document.end() || !it->is_object()) document["byEffectType"] = json::object();
    return document;
}

// The result points into the caller's document and lasts only as long as that entry stays in
// place. With duplicate ids the first match wins.
const json* FindEffectPresetEntry(const json& byEffectType, const std::string& typeKey, const std::string& presetId) {
    if (!byEffectType.is_object()) return nullptr;
    const auto list = byEffectType.find(typeKey);
    if (list == byEffectType.end() || !list->is_array()) return nullptr;
    for (const json& entry : *list) {
        if (!entry.is_object()) continue;
        // A non-text "id" is the library's type error, which ends the request.
        if (json_read::CheckedTextOr(entry, "id") == presetId) return &entry;
    }
    return nullptr;
}

bool IsTransientNodeConfigKey(std::string_view key) {
    return key == "showPluginEditor" || key == "openPluginEditor" || key == "lastErrorCode" ||
           key == "pluginStateBase64Length";
}

// Works on its by-value parameter and swaps each plugin state text for its length, so the page
// need not receive the state itself.
json ScrubEffectPresetsForUi(json byEffectType) {
    if (!byEffectType.is_object()) return byEffectType;
    for (json& list : byEffectType) {
        if (!list.is_array()) continue;
        for (json& entry : list) {
            if (!entry.is_object()) continue;
            const auto config = entry.find("config");
            if (config == entry.end() || !config->is_object()) continue;
            const auto state = config->find("pluginStateBase64");
            if (state == config->end() || !state->is_string()) continue;
            // Measured before the erase, which destroys the string. The length is stored as text:
            // "abcd" leaves "4".
            const std::size_t length = state->get_ref<const std::string&>().size();
            config->erase(state);
            (*config)["pluginStateBase64Length"] = std::to_string(length);
        }
    }
    return byEffectType;
}

}  // namespace raredazo::effect_presets
