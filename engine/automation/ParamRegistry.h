#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace raredazo {

// One automation target: its range in its own units, two behaviour flags and
// the callbacks through which the slot table reads and moves it.
struct ParamRegistryEntry {
    std::string address;
    std::string label;
    std::string unit;
    double min = 0.0;
    double max = 1.0;
    bool isStepped = false;
    bool isTrigger = false;
    std::function<double()> getter;
    // The value in the target's units and a flag (the slot table passes true).
    std::function<void(double, bool)> setter;
};

// A target as the UI sees it (no callbacks).
struct ParamRegistryInfo {
    std::string address;
    std::string label;
    std::string unit;
    double min = 0.0;
    double max = 1.0;
    bool isStepped = false;
    bool isTrigger = false;

    bool operator==(const ParamRegistryInfo&) const = default;
};

// The named automation targets a slot can drive when its address is not a
// node address, and the grammar of node addresses "node.<type>.<paramId>".
// Filled once while the controller initialises, then only read (Find from
// the audio thread, under the engine mutex); it has no lock of its own.
class ParamRegistry {
public:
    // The last registration of an address wins; nothing is validated.
    void Register(const ParamRegistryEntry& entry);
    // Exact, case-sensitive lookup; one hash lookup, no allocation.
    const ParamRegistryEntry* Find(const std::string& address) const;
    // Every entry, ascending by address (byte order).
    std::vector<ParamRegistryInfo> GetAllInfo() const;

    // Longer than five characters and starting with "node.". No allocation.
    static bool IsNodeAddress(const std::string& address);
    // Splits "node.<type>.<param>" at the first '.' after "node."; the outputs
    // are written once that '.' is found, and true means both parts are non-empty.
    static bool ParseNodeAddress(const std::string& address, std::string& typePart, std::string& paramId);

private:
    std::unordered_map<std::string, ParamRegistryEntry> entries;
};

}  // namespace raredazo
