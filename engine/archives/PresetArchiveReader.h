#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/archives/ArchiveZip.h"
#include "engine/foundation/JsonRead.h"
#include "engine/presets/Preset.h"

namespace raredazo::controller_detail {

// One used resource descriptor of an archive with the bytes of its file.
struct FactoryArchiveResourceEntry {
    std::string id;
    std::string name;
    std::string category;
    std::string type;
    std::string fileName;
    std::string hash;
    std::vector<std::uint8_t> data;
};

// The validated content of one preset archive (".quillmoor.preset" or
// ".quillmoor.presets"), read wholly in memory. Identifiers are still those
// of the archive.
struct ParsedFactoryPresetArchive {
    std::vector<Preset> presets;
    std::vector<nlohmann::json> blends;
    std::vector<FactoryArchiveResourceEntry> resources;
    nlohmann::json presetFolders = nlohmann::json::array();
    nlohmann::json effectPresets = nlohmann::json::object();
    nlohmann::json tone3000Resources = nlohmann::json::array();
    std::size_t tone3000ResourceCount = 0;
};

// Bounds of an archive read beyond those of the zip reader.
struct PresetArchiveLimits {
    ZipReadLimits zip;
    // The bytes of "preset.json" / "presets.json".
    std::uint64_t maxDocumentBytes = 64ull * 1024 * 1024;
    // Nesting of arrays and objects in that document.
    std::size_t maxDocumentNesting = json_read::kMaxDocumentNesting;
};

// Reads the archive's bytes into one record, or sets `error` to the single
// reason it failed. The last component of archivePath names the archive in the
// preset parse error only. A resource descriptor member of the wrong JSON type
// raises the JSON library's type error.
std::optional<ParsedFactoryPresetArchive> ParseFactoryPresetArchive(const std::filesystem::path& archivePath,
                                                                    const std::vector<std::uint8_t>& bytes,
                                                                    std::string& error,
                                                                    const PresetArchiveLimits& limits = {});

// The archive's "effectPresets" cleaned: effect type to non-empty arrays of
// {"id", "name", "parameters" (numbers only), ["resources" without paths],
// ["config" (strings only)]}. Anything malformed is left out silently.
nlohmann::json ReadArchiveEffectPresets(const nlohmann::json& value);

}  // namespace raredazo::controller_detail
