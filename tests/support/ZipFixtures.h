#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace raredazo::test {

// One entry of a zip archive made in a test.
struct ZipEntry {
    ZipEntry(std::string entryName, std::string entryData, bool storedOnly = false, std::string secret = {})
        : name(std::move(entryName)), data(std::move(entryData)), stored(storedOnly), password(std::move(secret)) {}

    std::string name;
    std::string data;
    // Stored without compression (fast for large or many entries).
    bool stored = false;
    // Encrypted (traditional PKWARE) with this password when not empty.
    std::string password;
};

// The archive's bytes, written by libzip in memory; entries in the given order.
std::vector<std::uint8_t> MakeZip(const std::vector<ZipEntry>& entries);

// A preset archive: "preset.json" (single) or "presets.json" holding the
// document, then "resources/<name>" for each file.
std::vector<std::uint8_t> MakePresetArchive(const nlohmann::json& document, bool single,
                                            const std::vector<std::pair<std::string, std::string>>& files = {});

// Rewrites the uncompressed size that the local and central headers of the
// named entry declare (a lying archive). False when the entry is not found.
bool PatchDeclaredSize(std::vector<std::uint8_t>& zip, const std::string& name, std::uint32_t size);

}  // namespace raredazo::test
