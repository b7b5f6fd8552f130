#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/archives/ArchiveIdentifiers.h"

namespace raredazo::controller_detail {

// One factory archive's cleaned effect presets made installable: canonical
// effect type ids, scoped preset ids, resource and blend references pointed at
// the installed copies. A preset naming something the archive did not install
// is dropped and its name appended to skippedNames; a repeated id is dropped silently.
nlohmann::json ScopeFactoryArchiveEffectPresets(const nlohmann::json& effectPresets, const std::string& archiveKey,
                                                const ArchiveIdMap& resourceIdMap, const ArchiveIdMap& blendIdMap,
                                                std::vector<std::string>& skippedNames);

// Appends every list of source to target's list of the same type.
void AppendEffectPresetsByType(nlohmann::json& target, const nlohmann::json& source);

}  // namespace raredazo::controller_detail
