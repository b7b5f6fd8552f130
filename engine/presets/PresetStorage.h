#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/foundation/JsonStore.h"
#include "engine/presets/Preset.h"

namespace raredazo {

// The preset document and the two homes of presets: files (one preset per
// file, resource paths relative to the file's folder) and items of type
// "preset" in the document store. No state. Readers never throw and never
// log; they answer absent for a document they cannot read. Writers throw the
// JSON library's type_error for text that is not UTF-8 (the file writers turn
// it into false).
class PresetStorage {
public:
    // The document: members in key order, indented by 2, scenes always written
    // (the preset is normalised on a copy), the working graph never.
    static std::string SerializeToJson(const Preset& preset);
    static std::optional<Preset> DeserializeFromJson(const std::string& text);

    // The file form: the document with resource paths below the file's folder
    // stored relative to it, and without "designedPeakInputDbfs". Folders are
    // created; the file is replaced atomically.
    static bool SaveToFile(const Preset& preset, const std::filesystem::path& file);
    static std::optional<Preset> LoadFromFile(const std::filesystem::path& file);
    // "<id>.json" per preset; ids that would not name a file directly inside
    // the folder are skipped. Throws std::filesystem::filesystem_error when the
    // folder cannot be created.
    static void SaveAllToDirectory(const std::vector<Preset>& presets, const std::filesystem::path& folder);
    // Every readable "*.json" file of the folder in listing order, unsorted;
    // empty for a missing folder. Throws when the folder cannot be listed.
    static std::vector<Preset> LoadAllFromDirectory(const std::filesystem::path& folder);

    [[nodiscard]] static bool SaveToStore(storage::JsonStore& store, const Preset& preset);
    static std::optional<Preset> LoadFromStore(const storage::JsonStore& store, const std::string& id);
    // Readable presets in ascending item id order; unreadable items are skipped.
    static std::vector<Preset> LoadAllFromStore(const storage::JsonStore& store);
    static bool ExistsInStore(const storage::JsonStore& store, const std::string& id);
    [[nodiscard]] static bool RemoveFromStore(storage::JsonStore& store, const std::string& id);
};

}  // namespace raredazo
