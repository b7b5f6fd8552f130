#pragma once

// Custom effects: named, user-visible effects built on the WebAssembly effect
// type, each pointing at one module in the resource library. Kept in the
// document store as items of type "custom-effect", one per entry.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace raredazo {

namespace storage {
class JsonStore;
}

struct CustomEffectLibraryEntry {
    std::string id;
    std::string name;
    std::string category;
    std::string description;
    std::string baseEffectType;
    std::string moduleResourceType;
    std::string moduleResourceId;
    std::string latestRevisionId;
    std::string thumbnailDataUrl;
    std::vector<std::string> tags;
    std::map<std::string, double> defaultParams;
    nlohmann::json descriptorSummary = nlohmann::json::object();
    std::string origin;
    std::string createdAt;
    std::string updatedAt;

    // The five texts a usable entry needs are all set.
    bool IsValid() const;

    bool operator==(const CustomEffectLibraryEntry&) const = default;
};

// The entry's JSON object: required texts always, the others only when set.
nlohmann::json SerializeCustomEffectLibraryEntry(const CustomEffectLibraryEntry& entry);

// Reads an entry; no value with the reason in `error` (when given). A text key
// holding another JSON type raises the JSON library's type error.
std::optional<CustomEffectLibraryEntry> DeserializeCustomEffectLibraryEntry(const nlohmann::json& value,
                                                                            std::string* error = nullptr);

// The entries in load order, then in the order they were added. Message thread only.
class CustomEffectLibrary {
public:
    static constexpr const char* kStoreType = "custom-effect";

    const std::vector<CustomEffectLibraryEntry>& Entries() const { return entries; }

    // The first entry with exactly this id; valid until the library next changes.
    const CustomEffectLibraryEntry* GetEntry(const std::string& id) const;
    // Replaces the first entry of the same id in place, or appends.
    void UpsertEntry(const CustomEffectLibraryEntry& entry);
    // Removes every entry of this id; true when one was removed.
    bool RemoveEntry(const std::string& id);
    void Clear() { entries.clear(); }

    // Replaces the content with the store's items; unreadable items are skipped
    // (and logged when their JSON reads but a text key has another type).
    void LoadFromStore(const storage::JsonStore& store);
    // Replaces the store's items with the entries; true when the store committed.
    [[nodiscard]] bool SaveToStore(storage::JsonStore& store) const;

private:
    std::vector<CustomEffectLibraryEntry> entries;
};

}  // namespace raredazo
