#pragma once

#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace raredazo::controller_detail {

// The app setting that holds the installed-pack records, newest first.
inline constexpr const char* kInstalledPacksSettingKey = "toneSharing.installedPacks";

// Removes every string element of the array that ids holds; the rest keep their order.
void EraseIds(nlohmann::json& list, const std::unordered_set<std::string>& ids);

// Takes the ids out of a folder tree; a folder emptied by it (and without
// subfolders left) is dropped, one that was already empty stays; elements
// that are not objects are dropped.
void PrunePresetFolders(nlohmann::json& folders, const std::unordered_set<std::string>& ids);

}  // namespace raredazo::controller_detail
