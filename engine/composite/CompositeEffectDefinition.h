#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/effects/framework/EffectTypeInfo.h"
#include "engine/graph/SignalGraph.h"

namespace raredazo {

// One outer parameter of a composite, mapped onto a parameter of an inner node.
struct ExposedParameter {
    std::string paramId;
    std::string displayName;
    std::string nodeId;
    std::string nodeParamKey;
    double minValue = 0.0;
    double maxValue = 1.0;
    double defaultValue = 0.0;
    std::string unit;
    std::string curve = "linear";
};

// A user-defined effect type whose inside is a whole signal graph.
// (Its JSON form and library come with the composite library itself.)
struct CompositeEffectDefinition {
    std::string id;
    std::string name;
    std::string category;
    std::string description;
    std::string author;
    std::vector<std::string> tags;
    std::int32_t version = 1;
    SignalGraph innerGraph;
    std::vector<ExposedParameter> exposedParams;
    std::vector<ExposedResource> exposedResources;
    std::string layout;
    std::string createdAt;
    std::string modifiedAt;
};

} // namespace raredazo
