/*
 * Turns custom effect entries into JSON and back, and holds them in a vector that mirrors the
 * document store's items of one type. Loading empties the vector, then parses, deserialises and
 * validates the stored items one by one, keeping the good ones. Edits touch the vector alone; they
 * reach the store when SaveToStore hands over the whole set, which is also how a removed entry
 * disappears there. Lookup, replacement and removal are linear scans by id.
 */
#include "engine/wasm/CustomEffectLibrary.h"

#include <algorithm>

#include "engine/foundation/JsonRead.h"
#include "engine/foundation/JsonStore.h"
#include "engine/foundation/SessionLog.h"

namespace raredazo {

using nlohmann::json;

bool CustomEffectLibraryEntry::IsValid() const {
    return !id.empty() && !name.empty() && !baseEffectType.empty() && !moduleResourceType.empty() &&
           !moduleResourceId.empty();
}

// The category is written even when empty, like the five required texts. Other empty fields are
// left out and read back as empty, so omitting them loses nothing.
json SerializeCustomEffectLibraryEntry(const CustomEffectLibraryEntry& entry) {
    json out = json::object();
    out["id"] = entry.id;
    out["name"] = entry.name;
    out["category"] = entry.category;
    out["baseEffectType"] = entry.baseEffectType;
    out["moduleResourceType"] = entry.moduleResourceType;
    out["moduleResourceId"] = entry.moduleResourceId;
    const auto optional = [&out](const char* key, const std::string& value) {
        if (!value.empty()) out[key] = value;
    };
    optional("description", entry.description);
    optional("latestRevisionId", entry.latestRevisionId);
    optional("thumbnailDataUrl", entry.thumbnailDataUrl);
    optional("origin", entry.origin);
    optional("createdAt", entry.createdAt);
    optional("updatedAt", entry.updatedAt);
    if (!entry.tags.empty()) out["tags"] = entry.tags;
    if (!entry.defaultParams.empty()) out["defaultParams"] = entry.defaultParams;
    if (entry.descriptorSummary.is_object() && !entry.descriptorSummary.empty())
        out["descriptorSummary"] = entry.descriptorSummary;
    return out;
}

// Fields are read first and validity is judged at the end, so one message covers whichever
// required text is missing or empty. On success `error` is left untouched.
std::optional<CustomEffectLibraryEntry> DeserializeCustomEffectLibraryEntry(const json& value, std::string* error) {
    if (!value.is_object()) {
        if (error != nullptr) *error = "Entry must be a JSON object";
        return std::nullopt;
    }
    CustomEffectLibraryEntry entry;
    entry.id = json_read::CheckedTextOr(value, "id");
    entry.name = json_read::CheckedTextOr(value, "name");
    entry.category = json_read::CheckedTextOr(value, "category");
    entry.description = json_read::CheckedTextOr(value, "description");
    entry.baseEffectType = json_read::CheckedTextOr(value, "baseEffectType");
    entry.moduleResourceType = json_read::CheckedTextOr(value, "moduleResourceType");
    entry.moduleResourceId = json_read::CheckedTextOr(value, "moduleResourceId");
    entry.latestRevisionId = json_read::CheckedTextOr(value, "latestRevisionId");
    entry.thumbnailDataUrl = json_read::CheckedTextOr(value, "thumbnailDataUrl");
    entry.origin = json_read::CheckedTextOr(value, "origin");
    entry.createdAt = json_read::CheckedTextOr(value, "createdAt");
    entry.updatedAt = json_read::CheckedTextOr(value, "updatedAt");
    // Elements of another type are dropped singly: ["warm", 3, "lo-fi"] gives "warm" and "lo-fi".
    // The parameters below are filtered the same way, keeping numbers alone; a boolean is no
    // number to the JSON library.
    if (const auto tags = value.find("tags"); tags != value.end() && tags->is_array())
        for (const json& tag : *tags)
            if (tag.is_string()) entry.tags.push_back(tag.get<std::string>());
    if (const auto params = value.find("defaultParams"); params != value.end() && params->is_object())
        for (const auto& [key, number] : params->items())
            if (number.is_number()) entry.defaultParams[key] = number.get<double>();
    if (const auto summary = value.find("descriptorSummary"); summary != value.end() && summary->is_object())
        entry.descriptorSummary = *summary;
    if (!entry.IsValid()) {
        if (error != nullptr)
            *error = "Entry is missing required id/name/baseEffectType/moduleResourceType/moduleResourceId fields";
        return std::nullopt;
    }
    return entry;
}

const CustomEffectLibraryEntry* CustomEffectLibrary::GetEntry(const std::string& id) const {
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
    return it == entries.end() ? nullptr : &*it;
}

// Does not check validity; the callers do that or fill the required texts. Appending may
// reallocate the vector, so a pointer from GetEntry must not be used after this call.
void CustomEffectLibrary::UpsertEntry(const CustomEffectLibraryEntry& entry) {
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == entry.id; });
    if (it != entries.end())
        *it = entry;
    else
        entries.push_back(entry);
}

bool CustomEffectLibrary::RemoveEntry(const std::string& id) {
    return std::erase_if(entries, [&](const auto& e) { return e.id == id; }) > 0;
}

// The library is emptied first, so a store without items leaves it empty. Entries are appended
// without comparing ids; were an id to occur twice, GetEntry would find the first.
void CustomEffectLibrary::LoadFromStore(const storage::JsonStore& store) {
    Clear();
    for (const storage::StoreItem& item : store.List(kStoreType)) {
        const std::optional<json> value = item.Parse();
        if (!value) continue;
        try {
            if (auto entry = DeserializeCustomEffectLibraryEntry(*value)) entries.push_back(std::move(*entry));
        } catch (const json::exception& e) {
            // One damaged entry must not keep the library (or the program) from starting.
            util::AppendSessionLog("[CustomEffectLibrary] Skipped stored custom effect " + item.id + ": " + e.what());
        }
    }
}

bool CustomEffectLibrary::SaveToStore(storage::JsonStore& store) const {
    std::vector<storage::StoreItem> items;
    items.reserve(entries.size());
    for (const CustomEffectLibraryEntry& entry : entries) {
        // The id is the item's key in the store, so an entry without one cannot be written.
        if (entry.id.empty()) continue;
        storage::StoreItem item;
        item.type = kStoreType;
        item.id = entry.id;
        // Invalid UTF-8 is replaced instead of making dump throw, so one odd text does not stop
        // the save of the others.
        item.json = SerializeCustomEffectLibraryEntry(entry).dump(-1, ' ', false, json::error_handler_t::replace);
        items.push_back(std::move(item));
    }
    return store.ReplaceAll(kStoreType, items);
}

}  // namespace raredazo
