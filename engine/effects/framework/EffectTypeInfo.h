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
#include <string_view>
#include <type_traits>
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

// How a row holds a finite value once it is clamped to the row's range.
enum class ParamSnap : std::uint8_t {
    Step,      // the nearest multiple of the step counted from the minimum, halves upward; as given without a step
    Free,      // as given: the step only guides the controls
    Truncate,  // the whole part, toward zero
    Round,     // the nearest whole number, halves away from zero
    Switch,    // the maximum above the middle of the range, else the minimum
};

// What a row does with a value that is not finite.
enum class NonFiniteRule : std::uint8_t {
    Ignored,     // NaN and the infinities change nothing
    NaNIgnored,  // NaN changes nothing; an infinity is clamped to its end of the range
    NaNToMax,    // NaN stores the maximum; an infinity is clamped to its end
    NaNToMin,    // NaN stores the minimum; an infinity is clamped to its end
    ToDefault,   // NaN and the infinities store the default
    ToMax,       // NaN and the infinities store the maximum
};

// The labels of a row without labels, for rows too long for one line.
inline constexpr std::span<const char* const> kNoLabels{};

// One row of a family's constant parameter table (`kParams`). The catalogue
// builds the type's parameter definition from it and the effect stores the
// values that reach it through it (StoreParam), so one row fixes both.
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
    ParamSnap snap = ParamSnap::Step;
    NonFiniteRule nonFinite = NonFiniteRule::Ignored;
};

// `value` moved to the nearest whole number of steps from `origin`, halves away
// from the origin; a step of 0 leaves it as it is.
inline double SnapToStep(double value, double origin, double step) {
    return step > 0.0 ? origin + step * std::round((value - origin) / step) : value;
}

// The value a row holds for an incoming value that is not NaN: clamped to the
// row (an infinity to its end), then held by the row's snap.
inline double RowValue(const EffectParamSpec& row, double value) {
    const double v = std::min(std::max(value, row.min), row.max);
    switch (row.snap) {
        case ParamSnap::Step:
            return SnapToStep(v, row.min, row.step);
        case ParamSnap::Free:
            return v;
        case ParamSnap::Truncate:
            return std::trunc(v);
        case ParamSnap::Round:
            return std::round(v);
        case ParamSnap::Switch:
            return v > 0.5 * (row.min + row.max) ? row.max : row.min;
    }
    return v;
}

// The value a row holds for any incoming value, or nothing when the row's rule
// for non-finite values ignores it.
inline std::optional<double> StoredValue(const EffectParamSpec& row, double value) {
    if (std::isfinite(value)) return RowValue(row, value);
    switch (row.nonFinite) {
        case NonFiniteRule::Ignored:
            return std::nullopt;
        case NonFiniteRule::NaNIgnored:
            if (std::isnan(value)) return std::nullopt;
            break;
        case NonFiniteRule::NaNToMax:
            if (std::isnan(value)) return RowValue(row, row.max);
            break;
        case NonFiniteRule::NaNToMin:
            if (std::isnan(value)) return RowValue(row, row.min);
            break;
        case NonFiniteRule::ToDefault:
            return row.defaultValue;
        case NonFiniteRule::ToMax:
            return RowValue(row, row.max);
    }
    return RowValue(row, value);
}

// Stores an incoming value into a row's slot as StoredValue gives it, converted
// to the slot's type (double, float, int or bool). A float slot takes a finite
// value as a float before the row clamps it, as the effect would read it.
// Returns whether the slot changed. Safe on the audio thread.
template <typename T>
bool StoreParam(const EffectParamSpec& row, double value, T& slot) {
    std::optional<double> v;
    if constexpr (std::is_same_v<T, float>) {
        v = std::isfinite(value) ? RowValue(row, static_cast<float>(value)) : StoredValue(row, value);
    } else {
        v = StoredValue(row, value);
    }
    if (!v) return false;
    const auto held = static_cast<T>(*v);
    if (held == slot) return false;
    slot = held;
    return true;
}

// A family's table whose rows all share one rule for non-finite values.
template <std::size_t N>
constexpr std::array<EffectParamSpec, N> WithNonFiniteRule(const EffectParamSpec (&rows)[N], NonFiniteRule rule) {
    std::array<EffectParamSpec, N> table{};
    for (std::size_t i = 0; i < N; ++i) {
        table[i] = rows[i];
        table[i].nonFinite = rule;
    }
    return table;
}

// Index of the row with the given key, found while compiling: a key that no
// row has does not compile. For switches over a family's rows.
template <std::size_t N>
consteval std::size_t RowOf(const std::array<EffectParamSpec, N>& rows, std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
        if (key == rows[i].key) return i;
    }
    throw "no row has this key";
}

// Index of the row with the given key, or rows.size() when no row has it.
constexpr std::size_t RowIndex(std::span<const EffectParamSpec> rows, std::string_view key) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (key == rows[i].key) return i;
    }
    return rows.size();
}

// One member of an effect, named by the key of the row that sets it.
template <typename Slot>
struct KeyedSlot {
    std::string_view key;
    Slot slot;
};

// The members of a table's rows in row order, each placed by its row's key
// while compiling: a key that no row has, a row bound twice or a row left
// unbound does not compile. For effects that keep each row in a member.
template <typename Slot, std::size_t N, std::size_t M>
consteval std::array<Slot, N> SlotsByKey(const std::array<EffectParamSpec, N>& rows,
                                         const KeyedSlot<Slot> (&slots)[M]) {
    std::array<Slot, N> bound{};
    std::array<bool, N> taken{};
    for (const KeyedSlot<Slot>& s : slots) {
        const std::size_t r = RowIndex(rows, s.key);
        if (r == N) throw "no row has this key";
        if (taken[r]) throw "a row is bound twice";
        taken[r] = true;
        bound[r] = s.slot;
    }
    for (const bool t : taken) {
        if (!t) throw "a row is left unbound";
    }
    return bound;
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
