#include "engine/resources/ResourceLibrary.h"

#include <system_error>

namespace raredazo {

namespace {

const std::string kScopeSeparator = "__";

bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A relative path is never resolved against the working directory.
bool IsPresent(const std::filesystem::path& path)
{
    if (!path.has_root_directory())
        return false;
    std::error_code error;
    return std::filesystem::exists(path, error) && !error;
}

} // namespace

std::string ResourceLibrary::MakeKey(const std::string& type, const std::string& id)
{
    return type + ":" + id;
}

void ResourceLibrary::AddResource(const LibraryResource& resource)
{
    entries[MakeKey(resource.type, resource.id)] = resource;
}

const LibraryResource* ResourceLibrary::Find(const std::string& type, const std::string& id) const
{
    if (const auto it = entries.find(MakeKey(type, id)); it != entries.end())
        return &it->second;
    const auto scope = id.rfind(kScopeSeparator);
    if (scope != std::string::npos) {
        const std::string suffix = id.substr(scope + kScopeSeparator.size());
        if (suffix.empty())
            return nullptr;
        if (const auto it = entries.find(MakeKey(type, suffix)); it != entries.end())
            return &it->second;
        for (const auto& [key, entry] : entries)
            if (entry.type == type && (entry.id == suffix || EndsWith(entry.id, kScopeSeparator + suffix)))
                return &entry;
        return nullptr;
    }
    for (const auto& [key, entry] : entries)
        if (entry.type == type && EndsWith(entry.id, kScopeSeparator + id))
            return &entry;
    return nullptr;
}

std::optional<LibraryResource> ResourceLibrary::LookupResource(const std::string& resourceType,
                                                               const std::string& resourceId) const
{
    if (const auto* entry = Find(resourceType, resourceId))
        return *entry;
    return std::nullopt;
}

std::optional<std::filesystem::path> ResourceLibrary::ResolveResource(const ResourceRef& ref) const
{
    if (ref.resourceType.empty() || ref.resourceId.empty()) {
        if (IsPresent(ref.filePath))
            return ref.filePath;
        return std::nullopt;
    }
    const LibraryResource* found = Find(ref.resourceType, ref.resourceId);
    if (found != nullptr && IsPresent(found->filePath))
        return found->filePath;

    const auto scope = ref.resourceId.rfind(kScopeSeparator);
    const std::string base =
        scope != std::string::npos ? ref.resourceId.substr(scope + kScopeSeparator.size()) : ref.resourceId;
    for (const auto& [key, entry] : entries) {
        if (entry.type != ref.resourceType)
            continue;
        const auto original = entry.metadata.find("originalId");
        const bool candidate = entry.id == base || (entry.id.size() >= base.size() + 2 && EndsWith(entry.id, base))
            || (original != entry.metadata.end() && original->second == base)
            || (found != nullptr && !found->hash.empty() && entry.hash == found->hash);
        if (candidate && IsPresent(entry.filePath))
            return entry.filePath;
    }
    if (found != nullptr)
        return found->filePath;
    if (IsPresent(ref.filePath))
        return ref.filePath;
    return std::nullopt;
}

std::vector<LibraryResource> ResourceLibrary::GetAllResources() const
{
    std::vector<LibraryResource> result;
    result.reserve(entries.size());
    for (const auto& [key, entry] : entries)
        result.push_back(entry);
    return result;
}

} // namespace raredazo
