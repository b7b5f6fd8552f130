#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The user's effect presets: one UI storage document "effect-presets.json",
// {"byEffectType": {<type key as the page gave it>: [entry, ...]}, ...}, where
// an entry is {"id": "efp-<uuid>", "name", "parameters": {key: number},
// "config": {key: text}, "resources": [resource reference JSON]} ("config" and
// "resources" only when saved from a node). Members this code does not know
// are kept. Factory effect presets have the same "byEffectType" shape
// (PluginController::factoryEffectPresetsByType, keyed by canonical type id) and
// live only in memory.
namespace raredazo::effect_presets {

inline constexpr const char* kDocumentName = "effect-presets.json";

// The value as a document: a non-object becomes {}, a missing or non-object
// "byEffectType" becomes {}; every other member stays.
nlohmann::json NormalizeEffectPresetsDocument(nlohmann::json document);

// The first object entry of byEffectType[typeKey] whose "id" equals presetId
// exactly; null when the key is missing, not an array, or nothing matches.
// The pointer is valid while the object is unchanged.
const nlohmann::json* FindEffectPresetEntry(const nlohmann::json& byEffectType, const std::string& typeKey,
                                            const std::string& presetId);

// The four configuration keys that describe a running node rather than its
// sound; never stored in or applied from an effect preset.
bool IsTransientNodeConfigKey(std::string_view key);

// Every entry's "config"."pluginStateBase64" text replaced by its byte length
// as a decimal text in "pluginStateBase64Length", so plug-in states never
// travel to the page. Nothing else changes.
nlohmann::json ScrubEffectPresetsForUi(nlohmann::json byEffectType);

}  // namespace raredazo::effect_presets
