#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/graph/SignalGraph.h"

namespace raredazo {

// One entry of the user's resource library (a neural model, an impulse
// response, a module...).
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
};

// The in-memory index of library entries, keyed by "type:id". Executors hold a
// read-only pointer and resolve node resource references through it.
// (Persistence, import and the remaining listings come with the library's own work.)
class ResourceLibrary {
public:
    static std::string MakeKey(const std::string& type, const std::string& id);

    void AddResource(const LibraryResource& resource);
    std::optional<LibraryResource> LookupResource(const std::string& resourceType, const std::string& resourceId) const;
    std::optional<std::filesystem::path> ResolveResource(const ResourceRef& ref) const;
    std::vector<LibraryResource> GetAllResources() const;

private:
    const LibraryResource* Find(const std::string& type, const std::string& id) const;

    std::map<std::string, LibraryResource> entries;
};

} // namespace raredazo
