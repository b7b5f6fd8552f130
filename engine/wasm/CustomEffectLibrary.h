#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace raredazo {

// One custom effect built on a WebAssembly module.
// (Least form for the controller core: the stored entry is kept as its JSON
// object; the entry's own fields come with the custom effect library.)
struct CustomEffectLibraryEntry {
    nlohmann::json stored = nlohmann::json::object();
};

// The custom effect entries, in library order.
struct CustomEffectLibrary {
    std::vector<CustomEffectLibraryEntry> entries;
};

// The stored JSON object of one entry.
inline nlohmann::json SerializeCustomEffectLibraryEntry(const CustomEffectLibraryEntry& entry) { return entry.stored; }

}  // namespace raredazo
