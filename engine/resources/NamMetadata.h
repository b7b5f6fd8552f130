#pragma once

#include <filesystem>
#include <string>

#include "engine/resources/ResourceLibrary.h"

namespace raredazo::controller_detail {

// The descriptive members of a .nam model file, each the raw text found in the
// file (empty when not found). Numbers stay as written ("48000.0", "1e-3").
struct NamFileMetadata {
    std::string version;
    std::string architecture;
    std::string sampleRate;
    std::string name;
    std::string modeledBy;
    std::string gearMake;
    std::string gearModel;
    std::string gearType;
    std::string toneType;
    std::string inputLevelDbu;
    std::string outputLevelDbu;
    std::string date;  // "%04d-%02d-%02d" from the "date" object
    std::string finalLoss;

    bool operator==(const NamFileMetadata&) const = default;
};

// Reads at most the first 64 KiB of the file and scans them as text (the
// weights make model files megabytes long, so the file is never parsed).
// A missing, unreadable or empty file gives empty fields.
NamFileMetadata TryExtractNamMetadata(const std::filesystem::path& path);

// Copies what the file holds into the entry's metadata: "gear_type" replaces,
// every other key is only added when absent. Nothing else of the entry changes.
void EnrichNamResourceMetadata(LibraryResource& resource, const std::filesystem::path& path);

}  // namespace raredazo::controller_detail
