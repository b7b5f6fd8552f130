#include "engine/hosted/PluginPath.h"

#include <array>
#include <string_view>
#include <utility>

namespace raredazo::pluginpath {

namespace {

constexpr std::array<std::pair<std::string_view, PluginFormat>, 8> kSuffixes = {{
    {".vst3", PluginFormat::Vst3},
    {".component", PluginFormat::Au},
    {".appex", PluginFormat::Au},
    {".lv2", PluginFormat::Lv2},
    {".clap", PluginFormat::Clap},
    {".aaxplugin", PluginFormat::Aax},
    {".vst", PluginFormat::Vst2},
    {".dll", PluginFormat::Vst2},
}};

std::string LowerName(const std::filesystem::path& path) {
    const std::u8string name = path.filename().u8string();
    std::string lower(name.begin(), name.end());
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool EndsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

PluginFormat FormatOfName(const std::string& lowerName, bool bundlesOnly) {
    for (const auto& [suffix, format] : kSuffixes) {
        if (bundlesOnly && suffix == ".dll")
            continue;
        if (EndsWith(lowerName, suffix))
            return format;
    }
    return PluginFormat::None;
}

}  // namespace

std::string PluginBrowseFilters() {
    return "*.vst3;*.component;*.appex;*.lv2;*.vst;*.so;*.ttl";
}

std::filesystem::path ResolvePluginBundlePath(const std::filesystem::path& path) {
    if (path.empty())
        return path;
    std::filesystem::path trimmed = path;
    if (!trimmed.has_filename() && trimmed.has_relative_path())
        trimmed = trimmed.parent_path();
    for (std::filesystem::path current = trimmed; current.has_relative_path(); current = current.parent_path())
        if (FormatOfName(LowerName(current), true) != PluginFormat::None)
            return current;
    return trimmed;
}

PluginFormat PluginFormatFromPath(const std::filesystem::path& path) {
    return FormatOfName(LowerName(ResolvePluginBundlePath(path)), false);
}

std::string PluginFormatId(PluginFormat format) {
    switch (format) {
    case PluginFormat::Vst3: return "vst3";
    case PluginFormat::Au: return "au";
    case PluginFormat::Lv2: return "lv2";
    case PluginFormat::Clap: return "clap";
    case PluginFormat::Aax: return "aax";
    case PluginFormat::Vst2: return "vst2";
    case PluginFormat::None: break;
    }
    return "";
}

}  // namespace raredazo::pluginpath
