/*
 * Keeps automation targets in a hash map keyed by address, and tests and splits node addresses by
 * their text alone, without consulting the map.
 */
#include "engine/automation/ParamRegistry.h"

#include <algorithm>

namespace raredazo {

void ParamRegistry::Register(const ParamRegistryEntry& entry) {
    entries.insert_or_assign(entry.address, entry);
}

const ParamRegistryEntry* ParamRegistry::Find(const std::string& address) const {
    const auto it = entries.find(address);
    // The pointer leads into the map: it survives later insertions, but registering the same
    // address again overwrites the entry behind it.
    return it == entries.end() ? nullptr : &it->second;
}

std::vector<ParamRegistryInfo> ParamRegistry::GetAllInfo() const {
    std::vector<ParamRegistryInfo> infos;
    infos.reserve(entries.size());
    for (const auto& [address, entry] : entries)
        infos.push_back(
            {entry.address, entry.label, entry.unit, entry.min, entry.max, entry.isStepped, entry.isTrigger});
    // The map's iteration order is unspecified; sorting makes the list repeatable.
    std::sort(infos.begin(), infos.end(),
              [](const ParamRegistryInfo& a, const ParamRegistryInfo& b) { return a.address < b.address; });
    return infos;
}

bool ParamRegistry::IsNodeAddress(const std::string& address) {
    return address.size() > 5 && address.compare(0, 5, "node.") == 0;
}

bool ParamRegistry::ParseNodeAddress(const std::string& address, std::string& typePart, std::string& paramId) {
    if (!IsNodeAddress(address)) return false;
    const std::size_t dot = address.find('.', 5);
    if (dot == std::string::npos) return false;
    // "node.a.b.c" gives type "a" and parameter "b.c", since later dots stay in the parameter.
    typePart = address.substr(5, dot - 5);
    paramId = address.substr(dot + 1);
    return !typePart.empty() && !paramId.empty();
}

}  // namespace raredazo
