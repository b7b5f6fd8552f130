#pragma once

#include <filesystem>
#include <string>

// File helpers of the library's import and save paths.
namespace raredazo::controller_detail {

// True exactly when the status of the path reads without error and names a
// regular file (links followed). Only such files get a content hash: plug-in
// bundles (folders) and missing paths do not.
bool ShouldHashResourceFile(const std::filesystem::path& path);

// The plug-in format the path names: "vst3", "au", "lv2", "clap", "aax", "vst2" or "".
std::string InferPluginFormatFromPath(const std::filesystem::path& path);

// The extension a saved file of the type gets when its name has none:
// ".nam", ".wav", ".wasm", else ".bin".
std::string DefaultResourceExtension(const std::string& resourceType);

// The first 12 characters of a hash text (all of it when shorter).
std::string ShortHash(const std::string& hash);

// Lexically normal UTF-8 text: how library paths are compared with each other.
std::string ComparableLibraryPath(const std::filesystem::path& path);

}  // namespace raredazo::controller_detail
