#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// What the program knows about plug-in files from their names alone. Every
// function works on the path text only: nothing touches the file system,
// follows links or keeps state, so any thread may call them.
namespace raredazo::pluginpath {

enum class PluginFormat : std::int32_t { None = 0, Vst3 = 1, AudioUnit = 2, Lv2 = 3, Clap = 4, Aax = 5, Vst2 = 6 };

// "vst3", "au", "lv2", "clap", "aax", "vst2"; empty for None and unknown values.
std::string_view PluginFormatId(PluginFormat format);

// "VST3 (.vst3)", "LV2 (.lv2)", …; empty for None and unknown values.
std::string_view PluginFormatDisplayName(PluginFormat format);

// The wildcard list (patterns separated by ";") of the plug-in file dialog:
// the bundle suffixes of VST3, Audio Unit, LV2 and VST2, then ".so" and ".ttl".
std::string PluginBrowseFilters();

// The path's own last name ends (ignoring ASCII case) in a bundle suffix;
// the path is not walked upward.
bool HasPluginBundleSuffix(const std::filesystem::path& path);

// The format of the bundle or file the path belongs to; None when no suffix fits.
PluginFormat PluginFormatFromPath(const std::filesystem::path& path);

// The bundle directory the path lies in or names (the outermost ancestor of
// the same name, so a module named like its bundle leads to the bundle), or the
// path without its trailing separator when it lies in no bundle.
std::filesystem::path ResolvePluginBundlePath(const std::filesystem::path& path);

}  // namespace raredazo::pluginpath
