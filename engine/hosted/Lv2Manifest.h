#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace raredazo::hosted {

// The URIs of the plug-ins (subjects typed lv2:Plugin) that a bundle's
// "manifest.ttl" declares, in the order they appear, each once. A small
// Turtle reader: prefixes, IRIs, prefixed names, "a"/rdf:type, ";" and ","
// lists; literals and blank nodes are skipped. An unreadable manifest gives none.
std::vector<std::string> ListLv2ManifestPluginUris(const std::filesystem::path& bundle);
std::vector<std::string> ParseLv2ManifestPluginUris(std::string_view turtle, std::string_view baseUri);

}  // namespace raredazo::hosted
