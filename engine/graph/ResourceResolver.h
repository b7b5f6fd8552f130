#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "engine/effects/framework/ResourceRef.h"

namespace raredazo {

// What an executor asks of the resource library, which implements it: the
// facts of an entry that a reference names, and the file a reference loads.
// Asked on the executor's loader threads and on the message thread.
class ResourceResolver {
public:
    // What a library entry adds to a reference that names it.
    struct EntryFacts {
        std::string hash;
        std::map<std::string, std::string> metadata;
    };

    virtual ~ResourceResolver() = default;

    // The entry of that type and id, with the library's fallbacks for scoped
    // ids; none when there is no such entry.
    virtual std::optional<EntryFacts> LookupEntryFacts(const std::string& type, const std::string& id) const = 0;
    // The file a node should load for the reference, preferring present files.
    virtual std::optional<std::filesystem::path> ResolveResource(const ResourceRef& ref) const = 0;
};

}  // namespace raredazo
