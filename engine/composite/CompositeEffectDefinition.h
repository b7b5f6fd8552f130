#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/effects/framework/EffectTypeInfo.h"
#include "engine/graph/SignalGraph.h"

namespace raredazo {

// One outer parameter of a composite, mapped onto a parameter of an inner node.
// "log" in `curve` only shapes the control the UI draws; the inner node always
// receives the plain clamped value.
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

    bool operator==(const ExposedParameter&) const = default;
};

// A user-defined effect type "composite:<id>" whose inside is a whole signal
// graph. `layout` is the UI's own layout, kept as compact JSON text; the engine
// never looks inside it. `version`, `createdAt` and `modifiedAt` are carried
// through unchanged.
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

    bool operator==(const CompositeEffectDefinition&) const = default;
};

// Non-empty id and name and at least one inner node: only such definitions are
// stored and registered.
bool IsValidCompositeDefinition(const CompositeEffectDefinition& definition);

// The JSON form shared by definition files, UI messages and the edit target.
// Optional members are written only when they carry something; a layout that
// is not strict JSON is left out.
nlohmann::json SerializeExposedParameter(const ExposedParameter& parameter);
nlohmann::json SerializeExposedResource(const ExposedResource& resource);
nlohmann::json SerializeCompositeEffectDefinition(const CompositeEffectDefinition& definition);

// The readers raise the JSON library's type_error for a present member of the
// wrong type (null counts as present) and never substitute a default for it;
// they do not check validity.
ExposedParameter DeserializeExposedParameter(const nlohmann::json& value);
ExposedResource DeserializeExposedResource(const nlohmann::json& value);
CompositeEffectDefinition DeserializeCompositeEffectDefinition(const nlohmann::json& value);

}  // namespace raredazo
