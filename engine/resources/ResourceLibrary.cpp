/*
 * Holds the library's entries in one ordered map and answers lookups by exact key first, then by
 * the part of an identifier after its last "__". The lookups share FindLocked, whose pointer is
 * good only while the caller holds the lock, so callers copy what they need before letting go.
 * Resolving a reference tries the matching entry's file, then the files of related entries, then
 * the reference's own path. Its disk tests run between and after two short locked sections, on
 * copied paths.
 */
#include "engine/resources/ResourceLibrary.h"

#include <mutex>
#include <system_error>

#include "engine/foundation/FileIO.h"

namespace raredazo {

namespace {

const std::string kScopeSeparator = "__";

// The size test comes first because the subtraction would wrap around for a suffix longer than the
// text.
bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The text after the last "__", or the whole identifier when it has none.
std::string BaseIdentifier(const std::string& id) {
    // The last separator counts: "a__b__cab" gives "cab", and "pack__" gives an empty text, which
    // callers have to expect.
    const auto scope = id.rfind(kScopeSeparator);
    return scope == std::string::npos ? id : id.substr(scope + kScopeSeparator.size());
}

// Whether the file exists (links followed). A relative path is never
// resolved against the working directory: it counts as absent.
bool IsPresent(const std::filesystem::path& path) {
    if (!path.has_root_directory()) return false;
    std::error_code error;
    // The error_code overload does not throw on a failing query; an error counts as absent, like a
    // missing file.
    const auto status = std::filesystem::status(path, error);
    return !error && std::filesystem::exists(status);
}

}  // namespace

std::string ResourceLibrary::MakeKey(const std::string& type, const std::string& id) {
    std::string key;
    key.reserve(type.size() + 1 + id.size());
    key += type;
    key += ':';
    key += id;
    return key;
}

std::string ResourceLibrary::MakeStoreId(const std::string& type, const std::string& id) {
    return MakeKey(type, id);
}

void ResourceLibrary::Clear() {
    std::unique_lock lock(mutex);
    entries.clear();
}

void ResourceLibrary::AddResource(const LibraryResource& resource) {
    std::string key = MakeKey(resource.type, resource.id);
    std::unique_lock lock(mutex);
    entries.insert_or_assign(std::move(key), resource);
}

void ResourceLibrary::UpdateResource(const std::string& type, const std::string& id, const LibraryResource& resource) {
    const std::string key = MakeKey(type, id);
    std::unique_lock lock(mutex);
    if (const auto it = entries.find(key); it != entries.end()) it->second = resource;
}

// Only the exact key is removed, without the scoped fallbacks of a lookup: with "pack__cab" in the
// library, HasResource finds it for "cab", yet removing "cab" leaves it there. An absent key
// changes nothing.
void ResourceLibrary::RemoveResource(const std::string& type, const std::string& id) {
    const std::string key = MakeKey(type, id);
    std::unique_lock lock(mutex);
    entries.erase(key);
}

// For type "ir" and "packA__cab" it tries the key "ir:packA__cab", then "ir:cab", then scans for
// an identifier ending in "__cab", such as "packB__cab". An unscoped identifier goes from the
// exact key straight to the scan. When several entries fit, the first in key order wins, so the
// answer does not depend on the order of insertion.
const LibraryResource* ResourceLibrary::FindLocked(const std::string& type, const std::string& id) const {
    if (const auto it = entries.find(MakeKey(type, id)); it != entries.end()) return &it->second;
    if (id.find(kScopeSeparator) != std::string::npos) {
        const std::string suffix = BaseIdentifier(id);
        // "pack__" names only itself.
        if (suffix.empty()) return nullptr;
        if (const auto it = entries.find(MakeKey(type, suffix)); it != entries.end()) return &it->second;
        const std::string scopedSuffix = kScopeSeparator + suffix;
        // Comparing entry.id with the bare suffix is not covered by the key lookup above:
        // UpdateResource can leave an entry under a key that no longer matches its fields.
        for (const auto& [key, entry] : entries)
            if (entry.type == type && (entry.id == suffix || EndsWith(entry.id, scopedSuffix))) return &entry;
        return nullptr;
    }
    // The separator in front keeps "cab" from matching "mycab"; only a scoped "pack__cab" fits.
    const std::string scopedId = kScopeSeparator + id;
    for (const auto& [key, entry] : entries)
        if (entry.type == type && EndsWith(entry.id, scopedId)) return &entry;
    return nullptr;
}

std::optional<LibraryResource> ResourceLibrary::LookupResource(const std::string& type, const std::string& id) const {
    // The copy in the return statement is made before the lock is released; afterwards another
    // thread may change or erase the entry.
    std::shared_lock lock(mutex);
    if (const LibraryResource* entry = FindLocked(type, id)) return *entry;
    return std::nullopt;
}

std::optional<ResourceResolver::EntryFacts> ResourceLibrary::LookupEntryFacts(const std::string& type,
                                                                              const std::string& id) const {
    std::shared_lock lock(mutex);
    if (const LibraryResource* entry = FindLocked(type, id)) return EntryFacts{entry->hash, entry->metadata};
    return std::nullopt;
}

bool ResourceLibrary::HasResource(const std::string& type, const std::string& id) const {
    std::shared_lock lock(mutex);
    return FindLocked(type, id) != nullptr;
}

std::optional<std::filesystem::path> ResourceLibrary::ResolveResource(const ResourceRef& ref) const {
    // Without both a type and an identifier there is nothing to look up, so the reference's own
    // path decides alone.
    if (ref.resourceType.empty() || ref.resourceId.empty()) {
        if (IsPresent(ref.filePath)) return ref.filePath;
        return std::nullopt;
    }

    // The file system is asked only after the lock is released: a slow or
    // hung mount must not hold up the message thread's changes.
    bool found = false;
    std::filesystem::path foundPath;
    std::string foundHash;
    {
        std::shared_lock lock(mutex);
        if (const LibraryResource* entry = FindLocked(ref.resourceType, ref.resourceId)) {
            found = true;
            foundPath = entry->filePath;
            foundHash = entry->hash;
        }
    }
    if (found && IsPresent(foundPath)) return foundPath;

    const std::string base = BaseIdentifier(ref.resourceId);
    std::vector<std::filesystem::path> candidates;
    {
        // The library may have changed since the first lock was released. The found path and hash
        // are copies, so this scan can work with slightly old values but not with freed ones.
        std::shared_lock lock(mutex);
        for (const auto& [key, entry] : entries) {
            if (entry.type != ref.resourceType) continue;
            const auto original = entry.metadata.find("originalId");
            // Besides matching by identifier, an entry qualifies when its "originalId" is the base
            // identifier, or when it has the same hash as the entry found above. The hash must not
            // be empty, or all entries without one would count as the same content.
            const bool candidate = entry.id == base ||
                                   (entry.id.size() >= base.size() + 2 && EndsWith(entry.id, base)) ||
                                   (original != entry.metadata.end() && original->second == base) ||
                                   (found && !foundHash.empty() && entry.hash == foundHash);
            if (candidate) candidates.push_back(entry.filePath);
        }
    }
    // Key order decides between several candidates; the first one whose file is present is taken.
    for (auto& candidate : candidates)
        if (IsPresent(candidate)) return std::move(candidate);

    // A found entry's path wins even when its file is missing: the node then
    // reports that file as missing instead of silently loading another.
    if (found) return foundPath;
    // Reached only when the lookup at the top found no entry.
    if (IsPresent(ref.filePath)) return ref.filePath;
    return std::nullopt;
}

std::vector<LibraryResource> ResourceLibrary::GetAllResources() const {
    std::shared_lock lock(mutex);
    std::vector<LibraryResource> result;
    result.reserve(entries.size());
    for (const auto& [key, entry] : entries) result.push_back(entry);
    return result;
}

std::vector<LibraryResource> ResourceLibrary::GetResourcesByType(const std::string& type) const {
    std::shared_lock lock(mutex);
    std::vector<LibraryResource> result;
    for (const auto& [key, entry] : entries)
        if (entry.type == type) result.push_back(entry);
    return result;
}

std::vector<LibraryResource> ResourceLibrary::GetResourcesByCategory(const std::string& type,
                                                                     const std::string& category) const {
    std::shared_lock lock(mutex);
    std::vector<LibraryResource> result;
    for (const auto& [key, entry] : entries)
        if (entry.type == type && entry.category == category) result.push_back(entry);
    return result;
}

// Entries sharing one file give one pair each, so a path can occur more than once.
std::vector<std::pair<std::string, std::string>> ResourceLibrary::GetResourcePathIndex() const {
    std::shared_lock lock(mutex);
    std::vector<std::pair<std::string, std::string>> index;
    index.reserve(entries.size());
    for (const auto& [key, entry] : entries)
        if (!entry.filePath.empty()) index.emplace_back(util::PathToUtf8(entry.filePath), entry.id);
    return index;
}

std::size_t ResourceLibrary::Size() const {
    std::shared_lock lock(mutex);
    return entries.size();
}

}  // namespace raredazo
