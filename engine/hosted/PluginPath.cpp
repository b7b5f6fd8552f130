/*
 * Works out which plug-in bundle a path belongs to, and which format that is, by comparing
 * lowercased names with one table of suffixes. ResolvePluginBundlePath climbs from the given path
 * to the bundle directory, and PluginFormatFromPath matches the name of that result, so a module
 * deep inside a bundle gets the bundle's format. The browse filter is built from the same table,
 * while the ids and display names are fixed texts.
 */
#include "engine/hosted/PluginPath.h"

#include <array>
#include <cctype>
#include <optional>

#include "engine/foundation/FileIO.h"

namespace raredazo::pluginpath {

namespace {

struct FormatSuffix {
    std::string_view suffix;
    PluginFormat format;
    // False for a suffix that names a plain file: ".dll" still yields a format, but the climb to a
    // bundle does not stop at it and the browse filter leaves it out.
    bool isBundle;
};

// Tested in this order; no suffix is the end of another one.
constexpr std::array<FormatSuffix, 8> kFormatSuffixes = {{
    {".vst3", PluginFormat::Vst3, true},
    {".component", PluginFormat::AudioUnit, true},
    {".appex", PluginFormat::AudioUnit, true},
    {".lv2", PluginFormat::Lv2, true},
    {".clap", PluginFormat::Clap, true},
    {".aaxplugin", PluginFormat::Aax, true},
    {".vst", PluginFormat::Vst2, true},
    {".dll", PluginFormat::Vst2, false},
}};

// Files inside a bundle that the user may pick instead of the bundle itself.
constexpr std::array<std::string_view, 2> kPayloadExtensions = {".so", ".ttl"};

// "/a/Amp.vst3/" has an empty last name, so its parent "/a/Amp.vst3" is returned. A bare root is
// its own parent and comes back unchanged.
std::filesystem::path StripTrailingSeparator(const std::filesystem::path& p) {
    if (p.has_filename()) return p;
    if (p.has_parent_path() && p.parent_path() != p) return p.parent_path();
    return p;
}

std::string LowerFilename(const std::filesystem::path& p) {
    std::string name = util::PathToUtf8(StripTrailingSeparator(p).filename());
    // Bytes of UTF-8 text above 0x7F can be negative as char, and std::tolower is undefined for
    // such values, hence the cast.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::optional<FormatSuffix> MatchSuffix(std::string_view lowerName, bool bundlesOnly) {
    for (const FormatSuffix& entry : kFormatSuffixes) {
        if (bundlesOnly && !entry.isBundle) continue;
        // The name must be longer than the suffix: "amp.vst3" matches, a directory called just
        // ".vst3" does not.
        if (lowerName.size() > entry.suffix.size() && lowerName.ends_with(entry.suffix)) return entry;
    }
    return std::nullopt;
}

}  // namespace

std::string_view PluginFormatId(PluginFormat format) {
    switch (format) {
        case PluginFormat::Vst3:
            return "vst3";
        case PluginFormat::AudioUnit:
            return "au";
        case PluginFormat::Lv2:
            return "lv2";
        case PluginFormat::Clap:
            return "clap";
        case PluginFormat::Aax:
            return "aax";
        case PluginFormat::Vst2:
            return "vst2";
        case PluginFormat::None:
            break;
    }
    return {};
}

std::string_view PluginFormatDisplayName(PluginFormat format) {
    switch (format) {
        case PluginFormat::Vst3:
            return "VST3 (.vst3)";
        case PluginFormat::AudioUnit:
            return "Audio Unit (.component)";
        case PluginFormat::Lv2:
            return "LV2 (.lv2)";
        case PluginFormat::Clap:
            return "CLAP (.clap)";
        case PluginFormat::Aax:
            return "AAX (.aaxplugin)";
        case PluginFormat::Vst2:
            return "VST2 (.dll/.vst)";
        case PluginFormat::None:
            break;
    }
    return {};
}

std::string PluginBrowseFilters() {
    std::string filters;
    for (const FormatSuffix& entry : kFormatSuffixes) {
        if (!entry.isBundle) continue;
        // CLAP and AAX are recognised by path but not offered for browsing. The finished text is
        // "*.vst3;*.component;*.appex;*.lv2;*.vst;*.so;*.ttl".
        if (entry.format != PluginFormat::Vst3 && entry.format != PluginFormat::AudioUnit &&
            entry.format != PluginFormat::Lv2 && entry.format != PluginFormat::Vst2)
            continue;
        if (!filters.empty()) filters += ';';
        filters += '*';
        filters += entry.suffix;
    }
    for (const std::string_view extension : kPayloadExtensions) {
        filters += ";*";
        filters += extension;
    }
    return filters;
}

bool HasPluginBundleSuffix(const std::filesystem::path& path) {
    return MatchSuffix(LowerFilename(path), true).has_value();
}

PluginFormat PluginFormatFromPath(const std::filesystem::path& path) {
    // The bundle is found first: "/p/Amp.lv2/amp.so" resolves to "/p/Amp.lv2" and gives Lv2. A
    // ".dll" outside a bundle stays as it is and still matches, since plain file suffixes count
    // here.
    const auto entry = MatchSuffix(LowerFilename(ResolvePluginBundlePath(path)), false);
    return entry ? entry->format : PluginFormat::None;
}

std::filesystem::path ResolvePluginBundlePath(const std::filesystem::path& path) {
    if (path.empty()) return {};
    const std::filesystem::path stripped = StripTrailingSeparator(path);

    std::optional<std::filesystem::path> bundle;
    // The climb starts at the path itself, so the nearest bundle is found first.
    for (std::filesystem::path current = stripped;;) {
        if (MatchSuffix(LowerFilename(current), true)) {
            bundle = current;
            break;
        }
        const std::filesystem::path parent = current.parent_path();
        // The climb ends at a root, which is its own parent, or at the first part of a relative
        // path, whose parent is empty.
        if (parent.empty() || parent == current) break;
        current = parent;
    }
    if (!bundle) return stripped;

    // A module named like its bundle (Amp.vst3/Contents/x86_64-win/Amp.vst3)
    // belongs to the outer bundle: the outermost ancestor of the same name wins.
    const std::string name = LowerFilename(*bundle);
    std::filesystem::path result = *bundle;
    for (std::filesystem::path current = *bundle;;) {
        const std::filesystem::path parent = current.parent_path();
        if (parent.empty() || parent == current) break;
        current = parent;
        // Whole names are compared, so for "Suite.vst3/Amp.vst3" the result stays the inner
        // bundle.
        if (LowerFilename(current) == name) result = current;
    }
    return result;
}

}  // namespace raredazo::pluginpath
