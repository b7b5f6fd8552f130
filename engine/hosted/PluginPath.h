#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace raredazo::pluginpath {

// The wildcard list (patterns separated by ";") of the plug-in files the
// program can host, for the plug-in file dialog.
std::string PluginBrowseFilters();

enum class PluginFormat : std::int32_t { None = 0, Vst3 = 1, Au = 2, Lv2 = 3, Clap = 4, Aax = 5, Vst2 = 6 };

// The plug-in bundle that holds the path: the path itself or its nearest
// parent whose name ends (ignoring ASCII case) in a bundle suffix (".vst3",
// ".component", ".appex", ".lv2", ".clap", ".aaxplugin", ".vst"). A path in no
// bundle comes back without its trailing separator. Purely lexical.
std::filesystem::path ResolvePluginBundlePath(const std::filesystem::path& path);

// The format named by the suffix of the bundle that holds the path (".dll" is VST2 too).
PluginFormat PluginFormatFromPath(const std::filesystem::path& path);

// "vst3", "au", "lv2", "clap", "aax", "vst2"; "" for none.
std::string PluginFormatId(PluginFormat format);

}  // namespace raredazo::pluginpath
