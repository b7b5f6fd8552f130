#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Texts that the hosted plug-in node and its loader share: the trace writer,
// paths for messages, identity tokens and the messages about files that
// cannot be hosted. Free of JUCE, so the engine and its tests can use them.
namespace raredazo::hosted {

// The path's text as UTF-8 (the native bytes on Linux); empty for the empty path.
std::string ToDisplayPath(const std::filesystem::path& path);

// ASCII letters and digits lower-cased, every run of other bytes one "-",
// never a leading or trailing "-": "Acme Audio, Inc." -> "acme-audio-inc".
std::string NormalizePluginIdentityToken(std::string_view text);

// "<maker token>.<name token>", or the one that is not empty; a plug-in
// without a usable name takes the token of the bundle's stem instead.
std::string BuildPluginStableId(std::string_view manufacturer, std::string_view name,
                                const std::filesystem::path& bundle);

// One session-log entry prefixed with "[HostedPluginEffect] ".
void AppendHostedPluginTrace(std::string_view text);

// "VST3 (.vst3) and LV2 (.lv2)".
std::string GetSupportedPluginFormatsDescription();

// Why the file cannot be hosted, in words for the user; empty when it may be
// loadable (VST3, LV2, a bare ".so", a VST3 or LV2 bundle folder).
std::string DescribeUnsupportedPluginFile(const std::filesystem::path& path);

}  // namespace raredazo::hosted
