#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/foundation/JsonStore.h"
#include "engine/presets/CompositePreset.h"

namespace raredazo {

// Composite preset documents as items of type "composite" in the document
// store or as "<id>.composite.json" files. No state. Readers never throw for
// unreadable documents; list functions leave them out silently.
class CompositePresetStorage {
public:
    // Indented by 2, UTF-8 unescaped; throws type_error for text that is not UTF-8.
    static std::string SerializeToJson(const CompositePreset& composite);
    static std::optional<CompositePreset> DeserializeFromJson(const std::string& text);

    [[nodiscard]] static bool SaveToStore(storage::JsonStore& store, const CompositePreset& composite);
    static std::optional<CompositePreset> LoadFromStore(const storage::JsonStore& store, const std::string& id);
    // In ascending item id order.
    static std::vector<CompositePreset> ListAllFromStore(const storage::JsonStore& store);
    [[nodiscard]] static bool DeleteFromStore(storage::JsonStore& store, const std::string& id);

    static bool SaveToFile(const CompositePreset& composite, const std::filesystem::path& folder);
    static std::optional<CompositePreset> LoadById(const std::string& id, const std::filesystem::path& folder);
    // Files of the folder in listing order; a walk that fails part-way returns
    // what was gathered.
    static std::vector<CompositePreset> ListAll(const std::filesystem::path& folder);
    static bool DeleteById(const std::string& id, const std::filesystem::path& folder);
};

}  // namespace raredazo
