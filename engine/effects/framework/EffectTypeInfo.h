#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace raredazo {

// Suggested control curve of a parameter. Readers treat any other non-zero value as Linear.
enum class ParamTaper : std::int32_t { None = 0, Log = 1, Linear = 2 };

// One parameter of an effect type. The numbers are descriptive only: nothing
// here clamps or snaps; each effect applies its own limits.
struct ParameterDef {
    std::string key;
    std::string name;
    double defaultValue = 0.0;
    double min = 0.0;
    double max = 1.0;
    std::string unit;
    std::string group;
    bool advanced = false;
    double step = 0.0;
    std::vector<std::string> labels;      // label i names min + i * step
    std::vector<std::string> legacyKeys;  // earlier keys of the same parameter
    ParamTaper taper = ParamTaper::None;

    bool operator==(const ParameterDef&) const = default;
};

// A named set of parameter values of one effect type.
struct EffectPresetDefinition {
    std::string id;
    std::string name;
    bool factory = true;
    bool isDefault = false;
    std::map<std::string, double> parameters;
    std::vector<std::string> parameterOrder;

    bool operator==(const EffectPresetDefinition&) const = default;
};

// A resource slot that an effect type exposes.
struct ExposedResource {
    std::string resourceId;
    std::string displayName;
    std::string nodeId;
    std::string resourceType;
    std::int32_t resourceIndex = 0;
    bool allowBrowseFile = true;
    std::string parameterId;
    std::optional<double> parameterValue;

    bool operator==(const ExposedResource&) const = default;
};

// One registered effect type.
struct EffectTypeInfo {
    std::string id;  // lower-case UUID text, or "composite:<definition id>"
    std::string name;
    std::string category;
    std::string description;
    bool requiresResource = false;
    bool tempoSync = false;  // nodes receive the host tempo as "bpm"
    std::string resourceType;
    std::vector<std::string> resourceFilterHint;
    std::vector<ParameterDef> parameters;
    std::vector<EffectPresetDefinition> presets;
    std::vector<ExposedResource> exposedResources;
    // For built-in types the first alias is the readable name the effect reports from GetType.
    std::vector<std::string> aliases;

    bool operator==(const EffectTypeInfo&) const = default;
};

// One row of a family's constant parameter table (`kParams`).
struct EffectParamSpec {
    const char* key = "";
    const char* name = "";
    double defaultValue = 0.0;
    double min = 0.0;
    double max = 0.0;
    const char* unit = "";
    const char* group = "";
    bool advanced = false;
    double step = 0.0;
    std::span<const char* const> labels{};
    ParamTaper taper = ParamTaper::None;
};

// `value` moved to the nearest whole number of steps from `origin`, halves away
// from the origin; a step of 0 leaves it as it is.
inline double SnapToStep(double value, double origin, double step) {
    return step > 0.0 ? origin + step * std::round((value - origin) / step) : value;
}

// The value a row holds for an incoming value: clamped to the row, then snapped
// to the row's step counted from its minimum.
inline double RowValue(const EffectParamSpec& row, double value) {
    return SnapToStep(std::min(std::max(value, row.min), row.max), row.min, row.step);
}

// Stores an incoming value into a row's slot as RowValue gives it; a value that
// is not finite is ignored. Returns whether the slot changed. Safe on the audio
// thread.
inline bool StoreParam(const EffectParamSpec& row, double value, double& slot) {
    if (!std::isfinite(value)) return false;
    const double v = RowValue(row, value);
    if (v == slot) return false;
    slot = v;
    return true;
}

// Converts one table row into a definition (no legacy keys).
ParameterDef ToParameterDef(const EffectParamSpec& spec);

// Turns a constant parameter table into definitions, in table order.
template <std::size_t N>
std::vector<ParameterDef> BuildParameterDefs(const std::array<EffectParamSpec, N>& table) {
    std::vector<ParameterDef> defs;
    defs.reserve(N);
    for (const EffectParamSpec& spec : table) defs.push_back(ToParameterDef(spec));
    return defs;
}

namespace factory_presets {

// Builds factory presets from a type's parameter list: every parameter that is
// not excluded at its default, then the listed values, stored exactly as given.
struct Builder {
    const std::vector<ParameterDef>& params;  // must outlive the builder
    std::vector<std::string> excludedKeys;

    EffectPresetDefinition Make(const char* id, const char* name,
                                std::initializer_list<std::pair<const char*, double>> values = {}) const;
};

}  // namespace factory_presets

}  // namespace raredazo
