#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace raredazo::storage {

class JsonStore;

// What one run of the legacy import (or its composite catch-up) did.
struct MigrationReport {
    bool ran = false;       // this call started importing
    bool ok = false;        // the store is in the imported state afterwards
    int64_t itemCount = 0;  // items written
    std::vector<std::string> notes;
    std::vector<std::string> failures;

    bool operator==(const MigrationReport&) const = default;
};

// Copies the older JSON file tree into the open store once, in one
// transaction, and records that in the store's meta table. The old files are
// never changed; a marker file beside them tells people they are frozen.
// settingsFolder: the settings directory; presetFolder: the user preset folder;
// compositeFolder: the composite preset folder.
MigrationReport MigrateLegacyJsonTree(JsonStore& store, const std::filesystem::path& settingsFolder,
                                      const std::filesystem::path& presetFolder,
                                      const std::filesystem::path& compositeFolder);

// Brings in composite presets that an earlier import did not copy, leaving
// every id the store already holds alone.
MigrationReport ImportMissedCompositePresets(JsonStore& store, const std::filesystem::path& compositeFolder);

}  // namespace raredazo::storage
