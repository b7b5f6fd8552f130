#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph/ResourceResolver.h"
#include "engine/graph/SignalGraph.h"

namespace raredazo {

namespace storage {
class JsonStore;
}

// One entry of the user's resource library (a neural model, an impulse
// response, a module, a hosted plug-in...). Texts are compared byte by byte.
struct LibraryResource {
    std::string type;
    std::string id;
    std::string name;
    std::string category;
    std::string description;
    std::filesystem::path filePath;
    std::string hash;
    std::vector<std::string> tags;
    std::map<std::string, std::string> metadata;

    bool operator==(const LibraryResource&) const = default;
};

// The in-memory index of library entries, keyed by "type:id" in byte order.
// Every listing and every scan walks that order; every result is a copy.
//
// The message thread changes entries while executor loader threads resolve
// references (never the audio thread), so the map sits behind a shared mutex:
// reads share it, changes take it alone, and resolution asks the file system
// only after letting it go.
//
// The library does not store itself: whoever changes an entry stores or
// removes its store item right after (PutInStore, RemoveFromStore).
class ResourceLibrary : public ResourceResolver {
public:
    ResourceLibrary() = default;
    ResourceLibrary(const ResourceLibrary&) = delete;
    ResourceLibrary& operator=(const ResourceLibrary&) = delete;

    // The type, one colon and the identifier, unescaped ("ir" + "cab-1" -> "ir:cab-1").
    static std::string MakeKey(const std::string& type, const std::string& id);
    // The identifier of the entry's store item: the same text as its key.
    static std::string MakeStoreId(const std::string& type, const std::string& id);

    void Clear();
    // Inserts under the resource's own key, replacing every field of an entry already there.
    void AddResource(const LibraryResource& resource);
    // Replaces the entry under exactly MakeKey(type, id), keeping that key even
    // when the new fields name another; nothing when the key is absent.
    void UpdateResource(const std::string& type, const std::string& id, const LibraryResource& resource);
    void RemoveResource(const std::string& type, const std::string& id);

    // The exact key, else the scoped-identifier fallbacks: a scoped id
    // ("scope__id") finds its suffix, an unscoped id finds a scoped entry.
    std::optional<LibraryResource> LookupResource(const std::string& type, const std::string& id) const;
    // LookupResource's hash and metadata, for the executors.
    std::optional<EntryFacts> LookupEntryFacts(const std::string& type, const std::string& id) const override;
    bool HasResource(const std::string& type, const std::string& id) const;
    // The file a node should load for the reference, preferring present files.
    std::optional<std::filesystem::path> ResolveResource(const ResourceRef& ref) const override;

    std::vector<LibraryResource> GetAllResources() const;
    std::vector<LibraryResource> GetResourcesByType(const std::string& type) const;
    std::vector<LibraryResource> GetResourcesByCategory(const std::string& type, const std::string& category) const;
    // (generic path text, id) for every entry with a file path, in key order.
    std::vector<std::pair<std::string, std::string>> GetResourcePathIndex() const;
    std::size_t Size() const;

    // ---- Persistence: store items of type "resource" and "library.json" ----
    // Paths are stored relative to `base` when they lie below it.
    [[nodiscard]] static bool PutInStore(storage::JsonStore& store, const LibraryResource& resource,
                                         const std::filesystem::path& base);
    [[nodiscard]] static bool RemoveFromStore(storage::JsonStore& store, const std::string& type,
                                              const std::string& id);
    // Replaces the contents with the stored entries; relative paths are looked
    // up below base/"indexes" first, then below base.
    void LoadFromStore(storage::JsonStore& store, const std::filesystem::path& base);
    // Replaces every "resource" item by the entries, in one transaction.
    [[nodiscard]] bool SaveToStore(storage::JsonStore& store, const std::filesystem::path& base) const;
    void SaveToFile(const std::filesystem::path& file) const;
    // Adds the entries of a library file to those present.
    void LoadFromFile(const std::filesystem::path& file);
    void LoadFromDirectory(const std::filesystem::path& folder);

private:
    using EntryMap = std::map<std::string, LibraryResource>;

    // Called with the mutex held (shared or alone).
    const LibraryResource* FindLocked(const std::string& type, const std::string& id) const;

    mutable std::shared_mutex mutex;
    EntryMap entries;
};

}  // namespace raredazo
