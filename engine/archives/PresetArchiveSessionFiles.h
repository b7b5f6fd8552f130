#pragma once

#include <filesystem>

namespace raredazo::controller_detail {

// Below the settings folder: the parent of every archive session's root.
inline constexpr const char* kPresetArchiveSessionRootFolder = "sessions/preset-archive";
// The provider folder of session resources and their "provider" metadata.
inline constexpr const char* kPresetArchiveSessionResourceProvider = "preset-archive-session";

std::filesystem::path PresetArchiveSessionsFolder(const std::filesystem::path& settingsDirectory);

// Removes root with everything below it when it is a real folder (not a link)
// directly below the sessions folder; false when it is not one or stays.
bool RemovePresetArchiveSessionRoot(const std::filesystem::path& settingsDirectory, const std::filesystem::path& root);

}  // namespace raredazo::controller_detail
