// The stored form of the resource library: one JSON object per entry, kept as
// store items of type "resource" (the live persistence) or as one array in
// "library.json".

#include <exception>
#include <fstream>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/JsonStore.h"
#include "engine/foundation/SessionLog.h"
#include "engine/resources/ResourceLibrary.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kStoreType = "resource";

// The path to store: relative to base when the file lies below it, else as held.
std::string StoredPathText(const fs::path& file, const fs::path& base) {
    std::error_code ec;
    const fs::path canonicalBase = fs::weakly_canonical(base, ec);
    if (!ec) {
        const fs::path canonicalFile = fs::weakly_canonical(file, ec);
        if (!ec) {
            const fs::path relative = canonicalFile.lexically_relative(canonicalBase);
            const bool usable = !relative.empty() && relative != fs::path(".") && *relative.begin() != fs::path("..");
            if (usable) return util::PathToUtf8(relative);
        }
    }
    return util::PathToUtf8(file);
}

json ResourceToJson(const LibraryResource& resource, const fs::path& base) {
    json object = {{"type", resource.type},
                   {"id", resource.id},
                   {"name", resource.name},
                   {"category", resource.category},
                   {"description", resource.description},
                   {"filePath", resource.filePath.empty() ? std::string() : StoredPathText(resource.filePath, base)},
                   {"hash", resource.hash},
                   {"tags", resource.tags}};
    if (!resource.metadata.empty()) object["metadata"] = resource.metadata;
    return object;
}

bool IsStoredPresent(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

// The entry an object stands for; none for a non-object or an object without
// type or identifier. Relative paths are looked up below each base in turn,
// the last base taken when none holds the file.
std::optional<LibraryResource> ResourceFromJson(const json& object, const std::vector<fs::path>& bases) {
    if (!object.is_object()) return std::nullopt;
    LibraryResource resource;
    resource.type = json_read::CheckedTextOr(object, "type");
    resource.id = json_read::CheckedTextOr(object, "id");
    if (resource.type.empty() || resource.id.empty()) return std::nullopt;
    resource.name = json_read::CheckedTextOr(object, "name");
    resource.category = json_read::CheckedTextOr(object, "category");
    resource.description = json_read::CheckedTextOr(object, "description");
    resource.hash = json_read::CheckedTextOr(object, "hash");
    const std::string pathText = json_read::CheckedTextOr(object, "filePath");
    if (!pathText.empty()) {
        const fs::path path = util::PathFromUtf8(pathText);
        if (path.has_root_directory() || bases.empty()) {
            resource.filePath = path;
        } else {
            resource.filePath = bases.back() / path;
            for (const fs::path& base : bases)
                if (IsStoredPresent(base / path)) {
                    resource.filePath = base / path;
                    break;
                }
        }
    }
    if (const auto tags = object.find("tags"); tags != object.end() && tags->is_array())
        for (const json& tag : *tags)
            if (tag.is_string()) resource.tags.push_back(tag.get<std::string>());
    if (const auto metadata = object.find("metadata"); metadata != object.end() && metadata->is_object())
        for (const auto& [key, value] : metadata->items()) {
            if (value.is_string())
                resource.metadata[key] = value.get<std::string>();
            else if (value.is_number() || value.is_boolean())
                resource.metadata[key] = value.dump();
        }
    return resource;
}

}  // namespace

bool ResourceLibrary::PutInStore(storage::JsonStore& store, const LibraryResource& resource, const fs::path& base) {
    if (resource.type.empty() || resource.id.empty()) return false;
    return store.Put(kStoreType, MakeStoreId(resource.type, resource.id), ResourceToJson(resource, base));
}

bool ResourceLibrary::RemoveFromStore(storage::JsonStore& store, const std::string& type, const std::string& id) {
    return store.Remove(kStoreType, MakeStoreId(type, id));
}

void ResourceLibrary::LoadFromStore(storage::JsonStore& store, const fs::path& base) {
    const std::vector<fs::path> bases = {base / "indexes", base};
    EntryMap loaded;
    for (const storage::StoreItem& item : store.List(kStoreType)) {
        const std::optional<json> value = item.Parse();
        if (!value) continue;
        // One damaged item (a member of the wrong type) costs only itself.
        try {
            if (auto resource = ResourceFromJson(*value, bases)) {
                std::string key = MakeKey(resource->type, resource->id);
                loaded.insert_or_assign(std::move(key), std::move(*resource));
            }
        } catch (const std::exception& e) {
            util::AppendSessionLog(store.DatabasePath().parent_path(),
                                   "[ResourceLibrary] Skipped stored resource " + item.id + ": " + e.what());
        }
    }
    // Readers see the old library or the new one, never half of it.
    std::unique_lock lock(mutex);
    entries.swap(loaded);
}

bool ResourceLibrary::SaveToStore(storage::JsonStore& store, const fs::path& base) const {
    std::vector<storage::StoreItem> items;
    {
        std::shared_lock lock(mutex);
        items.reserve(entries.size());
        for (const auto& [key, entry] : entries) {
            storage::StoreItem item;
            item.type = kStoreType;
            item.id = MakeStoreId(entry.type, entry.id);
            item.json = ResourceToJson(entry, base).dump();
            items.push_back(std::move(item));
        }
    }
    return store.ReplaceAll(kStoreType, items);
}

void ResourceLibrary::SaveToFile(const fs::path& file) const {
    const fs::path folder = file.parent_path();
    std::error_code ec;
    if (!folder.empty()) fs::create_directories(folder, ec);
    const fs::path base = folder.parent_path();
    json array = json::array();
    {
        std::shared_lock lock(mutex);
        for (const auto& [key, entry] : entries) array.push_back(ResourceToJson(entry, base));
    }
    util::WriteTextFileAtomic(file, array.dump(2));
}

void ResourceLibrary::LoadFromFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    EntryMap read;
    try {
        json value;
        // Only the first value counts: operator>> stops after it. Parsing
        // it needs no stack; a value nested deeper than documents may be is
        // refused whole before anything copies it.
        in >> value;
        if (value.is_array() && !json_read::ValueNestsDeeperThan(value)) {
            const fs::path folder = file.parent_path();
            const std::vector<fs::path> bases = {folder, folder.parent_path()};
            for (const json& element : value)
                if (auto resource = ResourceFromJson(element, bases)) {
                    std::string key = MakeKey(resource->type, resource->id);
                    read.insert_or_assign(std::move(key), std::move(*resource));
                }
        }
    } catch (const std::exception&) {
        // Entries read before the error stay.
    }
    std::unique_lock lock(mutex);
    for (auto& [key, entry] : read) entries.insert_or_assign(key, std::move(entry));
}

void ResourceLibrary::LoadFromDirectory(const fs::path& folder) {
    if (IsStoredPresent(folder) && IsStoredPresent(folder / "library.json")) LoadFromFile(folder / "library.json");
}

}  // namespace raredazo
