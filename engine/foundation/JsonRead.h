#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Reading members of JSON objects written by people or by older versions.
// Each reader says what an absent member and a member of another type give;
// a value that is not an object has no members, so every member is absent.
namespace raredazo::json_read {

// The member's text; absent, or of another type, gives the fallback.
std::string TextOr(const nlohmann::json& object, std::string_view key, std::string fallback = {});

// The member's text; absent gives the fallback, another type gives empty text
// and sets `wrongType` (left alone otherwise).
std::string TextOr(const nlohmann::json& object, std::string_view key, std::string fallback, bool& wrongType);

// The member's text; absent gives the fallback, another type (null included)
// throws the JSON library's type_error.
std::string CheckedTextOr(const nlohmann::json& object, std::string_view key, std::string fallback = {});

// The member's text when it is present and a string.
std::optional<std::string> OptionalText(const nlohmann::json& object, std::string_view key);

// A JSON number that is finite (integers always are).
bool IsFiniteNumber(const nlohmann::json& value);

// A JSON number truncated toward zero to a signed 32-bit integer; a value
// outside that range, or not finite, throws the JSON library's type_error.
std::int32_t TruncatedInt32(const nlohmann::json& value);

// Throws the JSON library's type_error "<what>, but is <type>" for `value`.
[[noreturn]] void ThrowWrongType(const char* what, const nlohmann::json& value);

}  // namespace raredazo::json_read
