/*
 * Saves, loads, lists and deletes composite presets in two places: a document store keyed by item
 * type and id, and a folder with one file per preset. Both routes share SerializeToJson and
 * DeserializeFromJson, so the stored text is the same in either. The file methods take their path
 * from SafeFilePath, which makes saving, loading and deleting agree on the name for an id.
 */
#include "engine/presets/CompositePresetStorage.h"

#include <fstream>
#include <sstream>

#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kItemType = "composite";
// Without ".json", because path::stem() removes just the last extension: "rig.composite.json" has
// the stem "rig.composite".
constexpr std::string_view kSuffix = ".composite";

// Gives nullopt when the file cannot be opened or a read error sets badbit. An empty file gives an
// empty string: inserting no characters sets failbit on the output stream, not on the input.
std::optional<std::string> ReadWholeFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

bool IsCompositeFileName(const fs::path& path) {
    if (path.extension() != ".json") return false;
    const std::string stem = path.stem().string();
    // The size test comes first, as the unsigned subtraction would wrap for a stem shorter than
    // the suffix.
    return stem.size() >= kSuffix.size() && stem.compare(stem.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

}  // namespace

std::string CompositePresetStorage::SerializeToJson(const CompositePreset& composite) {
    return json(composite).dump(2);
}

std::optional<CompositePreset> CompositePresetStorage::DeserializeFromJson(const std::string& text) {
    // Covers the conversion as well as the parse: from_json throws for a document that is valid
    // JSON but has a member of the wrong type.
    try {
        const json value = json_read::ParseDocumentOrDiscarded(text);
        if (value.is_discarded()) return std::nullopt;
        return value.get<CompositePreset>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool CompositePresetStorage::SaveToStore(storage::JsonStore& store, const CompositePreset& composite) {
    // An empty id is refused before anything is written. A type_error from SerializeToJson passes
    // on to the caller here, whereas SaveToFile turns it into false.
    if (composite.id.empty()) return false;
    return store.PutRaw(kItemType, composite.id, SerializeToJson(composite));
}

std::optional<CompositePreset> CompositePresetStorage::LoadFromStore(const storage::JsonStore& store,
                                                                     const std::string& id) {
    const std::optional<std::string> text = store.GetRaw(kItemType, id);
    if (!text) return std::nullopt;
    return DeserializeFromJson(*text);
}

std::vector<CompositePreset> CompositePresetStorage::ListAllFromStore(const storage::JsonStore& store) {
    std::vector<CompositePreset> composites;
    for (const storage::StoreItem& item : store.List(kItemType))
        if (auto composite = DeserializeFromJson(item.json)) composites.push_back(std::move(*composite));
    return composites;
}

bool CompositePresetStorage::DeleteFromStore(storage::JsonStore& store, const std::string& id) {
    return store.Remove(kItemType, id);
}

bool CompositePresetStorage::SaveToFile(const CompositePreset& composite, const fs::path& folder) {
    try {
        fs::create_directories(folder);
        const fs::path file = SafeFilePath(composite.id, folder);
        if (file.empty()) return false;
        return util::WriteTextFileAtomic(file, SerializeToJson(composite));
    } catch (...) {
        return false;
    }
}

std::optional<CompositePreset> CompositePresetStorage::LoadById(const std::string& id, const fs::path& folder) {
    const fs::path file = SafeFilePath(id, folder);
    // An empty path means the id names no usable file; it is treated like a file that does not
    // exist.
    if (file.empty() || !fs::exists(file)) return std::nullopt;
    try {
        const std::optional<std::string> text = ReadWholeFile(file);
        if (!text) return std::nullopt;
        return DeserializeFromJson(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<CompositePreset> CompositePresetStorage::ListAll(const fs::path& folder) {
    std::vector<CompositePreset> composites;
    // A folder that does not exist yet is an empty list; directory_iterator would throw for it.
    if (!fs::exists(folder)) return composites;
    try {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            if (!entry.is_regular_file() || !IsCompositeFileName(entry.path())) continue;
            const std::optional<std::string> text = ReadWholeFile(entry.path());
            // One unreadable file is passed over and the walk goes on; only an exception ends it.
            if (!text) continue;
            if (auto composite = DeserializeFromJson(*text)) composites.push_back(std::move(*composite));
        }
    } catch (const std::exception&) {
        // The walk ends here; what was gathered is kept.
    }
    return composites;
}

bool CompositePresetStorage::DeleteById(const std::string& id, const fs::path& folder) {
    const fs::path file = SafeFilePath(id, folder);
    if (file.empty() || !fs::exists(file)) return false;
    try {
        return fs::remove(file);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace raredazo
