/*
 * Builds the messages, trace lines and stable ids for plug-ins picked from disk.
 * DescribeUnsupportedPluginFile judges a path by its kind and name without loading anything, and
 * returns empty text when it has no objection, so a non-empty result is the explanation itself.
 * The identity part shares its token rules with controller_detail, which keeps ids built on either
 * side comparable.
 */
#include "engine/hosted/HostedPluginTexts.h"

#include <cctype>
#include <system_error>

#include "engine/foundation/FileIO.h"
#include "engine/foundation/SessionLog.h"
#include "engine/hosted/HostedPluginIdentity.h"
#include "engine/hosted/PluginPath.h"

namespace raredazo::hosted {

std::string ToDisplayPath(const std::filesystem::path& path) {
    return util::PathToUtf8(path);
}

std::string NormalizePluginIdentityToken(std::string_view text) {
    return controller_detail::NormalizeHostedPluginIdentityToken(text);
}

// Falls back to the bundle's file name when the name leaves no token: maker "Foo", an empty name
// and "My Synth.vst3" give "foo.my-synth".
std::string BuildPluginStableId(std::string_view manufacturer, std::string_view name,
                                const std::filesystem::path& bundle) {
    const std::string maker = NormalizePluginIdentityToken(manufacturer);
    std::string plugin = NormalizePluginIdentityToken(name);
    if (plugin.empty()) plugin = NormalizePluginIdentityToken(ToDisplayPath(bundle.stem()));
    if (!maker.empty() && !plugin.empty()) return maker + "." + plugin;
    return maker.empty() ? plugin : maker;
}

void AppendHostedPluginTrace(std::string_view text) {
    std::string line = "[HostedPluginEffect] ";
    line += text;
    util::AppendSessionLog(line);
}

std::string GetSupportedPluginFormatsDescription() {
    std::string text(pluginpath::PluginFormatDisplayName(pluginpath::PluginFormat::Vst3));
    text += " and ";
    text += pluginpath::PluginFormatDisplayName(pluginpath::PluginFormat::Lv2);
    return text;
}

std::string DescribeUnsupportedPluginFile(const std::filesystem::path& path) {
    // The error_code overload does not throw. A path whose status cannot be read skips the folder
    // test and is judged by its name alone.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // Bundles can be folders themselves, so only a folder without a bundle suffix is refused here.
    if (!ec && std::filesystem::is_directory(status) && !pluginpath::HasPluginBundleSuffix(path))
        return "'" + ToDisplayPath(path) +
               "' is a folder, not a plugin. Select the plugin itself, or a file inside its bundle. "
               "Supported formats: " +
               GetSupportedPluginFormatsDescription() + ".";

    switch (pluginpath::PluginFormatFromPath(path)) {
        case pluginpath::PluginFormat::Vst3:
        case pluginpath::PluginFormat::Lv2:
            return {};
        case pluginpath::PluginFormat::AudioUnit:
            return "Audio Unit plugins are only supported on macOS. Please select the VST3 version of this plugin "
                   "instead.";
        case pluginpath::PluginFormat::Clap:
            return "CLAP plugins are not supported. Please select the VST3 version of this plugin instead.";
        case pluginpath::PluginFormat::Aax:
            return "AAX (Pro Tools) plugins are not supported. Please select the VST3 version of this plugin instead.";
        case pluginpath::PluginFormat::Vst2:
            return "This looks like a VST2 plugin, which is not supported. Please install and select the VST3 "
                   "version of this plugin instead.";
        // An unknown format is not refused yet; the extension decides below.
        case pluginpath::PluginFormat::None:
            break;
    }

    std::string extension = ToDisplayPath(path.filename().extension());
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of UTF-8 text can have where char is signed.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A shared library whose path shows no known format gets no objection, and ".SO" counts as
    // well since the extension was lower-cased.
    if (extension == ".so") return {};
    return "Unrecognized plugin file type '" + (extension.empty() ? std::string("(none)") : extension) +
           "'. Supported plugin formats on this platform: " + GetSupportedPluginFormatsDescription() + ".";
}

}  // namespace raredazo::hosted
