#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/foundation/FileSystem.h"

// The debug snapshot file: one JSON document, replaced by every snapshot.
namespace raredazo::controller_detail {

// The settings folder joined with "logs/debug-state.json".
std::filesystem::path ResolveDebugSnapshotPath(const FileSystem& fileSystem);

// The wall-clock time, whole seconds, local time, "%Y-%m-%d %H:%M:%S".
std::string FormatTimestamp();

// Writes the value with two-space indentation (UTF-8 as is) through a
// temporary file and a rename, creating the parent folders first. Never
// throws; false with the reason in `error` when nothing was written (an empty
// path, text that is not valid UTF-8, a folder or file that cannot be made).
bool SaveJsonFile(const FileSystem& fileSystem, const std::filesystem::path& path, const nlohmann::json& value,
                  std::string* error = nullptr);

}  // namespace raredazo::controller_detail
