#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo {

// One "key=value" line of a module's descriptor text, both sides trimmed.
struct WasmMetadataEntry {
    std::string key;
    std::string value;

    bool operator==(const WasmMetadataEntry&) const = default;
};

// A guest parameter: the node parameter `definition.key` drives guest slot `slot` (0..7).
struct WasmGuestParameterDescriptor {
    std::size_t slot = 0;
    ParameterDef definition;

    bool operator==(const WasmGuestParameterDescriptor&) const = default;
};

// A WebAssembly module's self-description. Default-constructed it is the empty
// descriptor: what a node holds without a module or for a module without one.
struct WasmModuleDescriptor {
    std::vector<WasmMetadataEntry> entries;
    std::string name;
    std::string version;
    std::string description;
    std::string category = "utility";
    std::string thumbnailDataUrl;
    std::vector<WasmGuestParameterDescriptor> parameters;
    std::vector<ExposedResource> resources;

    bool operator==(const WasmModuleDescriptor&) const = default;
};

}  // namespace raredazo
