#include "engine/foundation/JsonRead.h"

#include <cmath>
#include <limits>

namespace raredazo::json_read {

using nlohmann::json;

namespace {

const json* Member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string TextOr(const json& object, std::string_view key, std::string fallback) {
    const json* value = Member(object, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : fallback;
}

std::string TextOr(const json& object, std::string_view key, std::string fallback, bool& wrongType) {
    const json* value = Member(object, key);
    if (value == nullptr) return fallback;
    if (!value->is_string()) {
        wrongType = true;
        return {};
    }
    return value->get<std::string>();
}

std::string CheckedTextOr(const json& object, std::string_view key, std::string fallback) {
    const json* value = Member(object, key);
    return value == nullptr ? fallback : value->get<std::string>();
}

std::optional<std::string> OptionalText(const json& object, std::string_view key) {
    const json* value = Member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

bool IsFiniteNumber(const json& value) {
    return value.is_number() && (!value.is_number_float() || std::isfinite(value.get<double>()));
}

std::int32_t TruncatedInt32(const json& value) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(hi)) ThrowWrongType("integer out of range", value);
        return static_cast<std::int32_t>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < lo || v > hi) ThrowWrongType("integer out of range", value);
        return static_cast<std::int32_t>(v);
    }
    const double v = std::trunc(value.get<double>());
    if (!std::isfinite(v) || v < lo || v > hi) ThrowWrongType("integer out of range", value);
    return static_cast<std::int32_t>(v);
}

void ThrowWrongType(const char* what, const json& value) {
    throw json::type_error::create(302, std::string(what) + ", but is " + value.type_name(), &value);
}

}  // namespace raredazo::json_read
