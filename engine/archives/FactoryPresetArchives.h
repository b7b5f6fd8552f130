#pragma once

#include <filesystem>

namespace raredazo {
class IPluginHost;
}

namespace raredazo::controller_detail {

// The folder below "<settings>/resources/content" that holds the installed
// files of factory archives, and the "provider" metadata of their entries.
inline constexpr const char* kFactoryArchiveResourceProvider = "factory-archives";

// The factory folder: the assets folder's "ui/presets/factory", else its
// "presets/factory", when something exists there; else the user data
// folder's "presets/factory" (not tested). Loose factory presets lie there
// as "<id>.json" beside the factory archives.
std::filesystem::path ResolveFactoryPresetDirectory(const IPluginHost& host, const std::filesystem::path& userDataPath);

}  // namespace raredazo::controller_detail
