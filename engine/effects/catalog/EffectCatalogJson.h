#pragma once

// The JSON form of effect type descriptions that the UI's "effectCatalog"
// message carries, and its reading back. Writing then reading keeps every
// field the message carries; the description, the aliases, the tempo flag,
// the legacy keys and the default-preset flag are not part of the message.
//
// Readers never throw: malformed input yields an empty optional and, when an
// error string is given, a short reason.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo::effect_catalog {

nlohmann::json ParameterToJson(const ParameterDef& def);
std::optional<ParameterDef> ParameterFromJson(const nlohmann::json& json, std::string* error = nullptr);

nlohmann::json PresetToJson(const EffectPresetDefinition& preset);
std::optional<EffectPresetDefinition> PresetFromJson(const nlohmann::json& json, std::string* error = nullptr);

nlohmann::json ExposedResourceToJson(const ExposedResource& slot);
std::optional<ExposedResource> ExposedResourceFromJson(const nlohmann::json& json, std::string* error = nullptr);

// One entry of the "catalog" array. "exposedResources" is written only when the
// type lists slots of its own; a composite type's slots come from its
// definition and are added by the sender.
nlohmann::json TypeEntryToJson(const EffectTypeInfo& info);
std::optional<EffectTypeInfo> TypeEntryFromJson(const nlohmann::json& json, std::string* error = nullptr);

// {"type": "effectCatalog", "catalog": [...]}, entries in the order given.
nlohmann::json CatalogMessage(const std::vector<EffectTypeInfo>& types);
std::optional<std::vector<EffectTypeInfo>> CatalogFromMessage(const nlohmann::json& message,
                                                              std::string* error = nullptr);

}  // namespace raredazo::effect_catalog
