/*
 * Reads members of JSON objects under several policies for absent and mistyped values, and parses
 * documents with a bound on their nesting. The member readers start at FindMember, directly or
 * through another reader, then test the type and give the value, a fallback, nothing or a
 * type_error. Integer members end in TruncatedWithin, which clamps, while TruncatedInt32 throws on
 * the same overflow. For documents, a plain scan of the text counts brackets before the parser
 * builds anything, and the same limit can be checked on a value already built.
 */
#include "engine/foundation/JsonRead.h"

#include <cmath>
#include <istream>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

namespace raredazo::json_read {

using nlohmann::json;

// The result points into `object`: it holds only while that value lives and is not modified, so
// don't pass a temporary and keep the pointer.
const json* FindMember(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

namespace {

// The JSON library's own words for a member of the wrong type.
[[noreturn]] void ThrowNotNumber(const json& value) {
    ThrowWrongType("type must be number", value);
}

// A number cut toward zero and held within [lo, hi]; NaN gives the fallback.
template <typename Int>
Int TruncatedWithin(const json& value, Int fallback) {
    constexpr Int lo = std::numeric_limits<Int>::min();
    constexpr Int hi = std::numeric_limits<Int>::max();
    // Unsigned comes first because is_number_integer() is true for unsigned values as well, and
    // 2^63 read as int64_t would turn negative. For a 32-bit Int, 3000000000 gives 2147483647.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(hi) ? hi : static_cast<Int>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        return v < lo ? lo : v > hi ? hi : static_cast<Int>(v);
    }
    // Cutting comes before the range tests, so -2.7 becomes -2. Infinities survive trunc and are
    // caught by the two comparisons below.
    const double v = std::trunc(value.get<double>());
    if (std::isnan(v)) return fallback;
    // -lo (2^31 or 2^63) is exact as a double; hi itself may not be.
    if (v >= -static_cast<double>(lo)) return hi;
    if (v <= static_cast<double>(lo)) return lo;
    // Only values strictly inside the range get here; converting a double outside it to an integer
    // is undefined behaviour.
    return static_cast<Int>(v);
}

// Absent gives the fallback; a boolean counts as 0 or 1 when `boolCounts`;
// any other number is cut toward zero and held within the type.
template <typename Int>
Int CheckedTruncatedOr(const json& object, std::string_view key, Int fallback, bool boolCounts) {
    const json* value = FindMember(object, key);
    if (value == nullptr) return fallback;
    // Must precede the number test, which a boolean fails.
    if (boolCounts && value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (!value->is_number()) ThrowNotNumber(*value);
    return TruncatedWithin(*value, fallback);
}

}  // namespace

const json* FindObject(const json& object, std::string_view key) {
    const json* value = FindMember(object, key);
    return value != nullptr && value->is_object() ? value : nullptr;
}

const json* FindArray(const json& object, std::string_view key) {
    const json* value = FindMember(object, key);
    return value != nullptr && value->is_array() ? value : nullptr;
}

json MemberOr(const json& object, std::string_view key, json fallback) {
    const json* value = FindMember(object, key);
    return value != nullptr ? *value : std::move(fallback);
}

json ObjectOr(const json& object, std::string_view key, json fallback) {
    const json* value = FindObject(object, key);
    return value != nullptr ? *value : std::move(fallback);
}

json ArrayOr(const json& object, std::string_view key, json fallback) {
    const json* value = FindArray(object, key);
    return value != nullptr ? *value : std::move(fallback);
}

// Tells an explicit null from an absent key, which the Or and Optional readers treat alike.
bool IsNullMember(const json& object, std::string_view key) {
    const json* value = FindMember(object, key);
    return value != nullptr && value->is_null();
}

void RequireObject(const json& value) {
    if (!value.is_object())
        throw json::type_error::create(306, std::string("cannot use value() with ") + value.type_name(), &value);
}

std::string TextOr(const json& object, std::string_view key, std::string fallback) {
    const json* value = FindMember(object, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : fallback;
}

std::string FlaggedTextOr(const json& object, std::string_view key, std::string fallback, bool& wrongType) {
    const json* value = FindMember(object, key);
    if (value == nullptr) return fallback;
    if (!value->is_string()) {
        // The flag is only ever raised, so one variable can be passed through a run of reads and
        // tested once at the end.
        wrongType = true;
        return {};
    }
    return value->get<std::string>();
}

std::string CheckedTextOr(const json& object, std::string_view key, std::string fallback) {
    const json* value = FindMember(object, key);
    // No type test is needed here: get<std::string>() itself throws type_error 302 for anything
    // but a string.
    return value == nullptr ? fallback : value->get<std::string>();
}

std::optional<std::string> OptionalText(const json& object, std::string_view key) {
    const json* value = FindMember(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::string> CheckedOptionalText(const json& object, std::string_view key) {
    const json* value = FindMember(object, key);
    if (value == nullptr) return std::nullopt;
    return value->get<std::string>();
}

double NumberOr(const json& object, std::string_view key, double fallback) {
    // NaN and infinities are numbers too and come through unchanged; OptionalFiniteNumber is the
    // reader that drops them.
    return OptionalNumber(object, key).value_or(fallback);
}

std::optional<double> OptionalNumber(const json& object, std::string_view key) {
    const json* value = FindMember(object, key);
    if (value == nullptr || !value->is_number()) return std::nullopt;
    // An integer beyond 2^53 may be rounded to the nearest double.
    return value->get<double>();
}

std::optional<double> OptionalFiniteNumber(const json& object, std::string_view key) {
    const std::optional<double> number = OptionalNumber(object, key);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

double CheckedNumberOr(const json& object, std::string_view key, double fallback) {
    const json* value = FindMember(object, key);
    if (value == nullptr) return fallback;
    // The library would turn a boolean into some number types; never here.
    if (!value->is_number()) ThrowNotNumber(*value);
    return value->get<double>();
}

bool IsFiniteNumber(const json& value) {
    return value.is_number() && (!value.is_number_float() || std::isfinite(value.get<double>()));
}

bool BoolOr(const json& object, std::string_view key, bool fallback) {
    const json* value = FindMember(object, key);
    return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

std::optional<bool> OptionalBool(const json& object, std::string_view key) {
    const json* value = FindMember(object, key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

bool CheckedBoolOr(const json& object, std::string_view key, bool fallback) {
    const json* value = FindMember(object, key);
    return value == nullptr ? fallback : value->get<bool>();
}

std::int32_t CheckedWholeInt32Or(const json& object, std::string_view key, std::int32_t fallback) {
    const json* value = FindMember(object, key);
    if (value == nullptr) return fallback;
    // The test looks at how the number is stored, not at its value: 3 passes and 3.0 throws. An
    // integer that is merely too large passes and is clamped next, so 5000000000 gives 2147483647.
    if (!value->is_number_integer()) ThrowWrongType("type must be an integer", *value);
    return TruncatedWithin(*value, fallback);
}

std::optional<std::int64_t> OptionalWholeInt64(const json& object, std::string_view key) {
    const json* value = FindMember(object, key);
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    // The 0 is never returned: the fallback serves NaN alone, and an integer cannot be NaN.
    return TruncatedWithin<std::int64_t>(*value, 0);
}

std::int32_t CheckedTruncatedInt32Or(const json& object, std::string_view key, std::int32_t fallback) {
    // Int is deduced from the type of `fallback`, which therefore sets the range the number is
    // held within.
    return CheckedTruncatedOr(object, key, fallback, false);
}

std::int32_t CheckedBoolCountingInt32Or(const json& object, std::string_view key, std::int32_t fallback) {
    return CheckedTruncatedOr(object, key, fallback, true);
}

std::int64_t CheckedBoolCountingInt64Or(const json& object, std::string_view key, std::int64_t fallback) {
    return CheckedTruncatedOr(object, key, fallback, true);
}

std::int32_t TruncatedInt32(const json& value) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    // The same order as in TruncatedWithin, unsigned before signed, but a value out of range
    // throws instead of being held at the end: 2147483648 is refused.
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
    // A value that is not a number throws here, from get<double>(). The fraction goes before the
    // range test, so 2147483647.9 is accepted as 2147483647, while 2147483648.0 is refused.
    const double v = std::trunc(value.get<double>());
    // Both 32-bit limits are exact as doubles, so plain comparisons suffice here, unlike the
    // 64-bit case in TruncatedWithin.
    if (!std::isfinite(v) || v < lo || v > hi) ThrowWrongType("integer out of range", value);
    return static_cast<std::int32_t>(v);
}

void ThrowWrongType(const char* what, const json& value) {
    throw json::type_error::create(302, std::string(what) + ", but is " + value.type_name(), &value);
}

// ---- Documents from outside ----

namespace {

// The 1-based byte at which arrays and objects first nest deeper than
// `limit`, or 0 when they never do.
std::size_t ByteNestingDeeperThan(std::string_view text, std::size_t limit) {
    // One pass with a counter and two flags, so the scan itself cannot run out of stack. Bracket
    // kinds are not matched against each other: a `}` closes a `[` here, and it is left to the
    // parser to reject such text.
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char ch = text[at];
        if (inString) {
            // The character after a backslash is skipped whatever it is, so an escaped quote does
            // not end the string and the second of two backslashes does not escape what follows.
            if (escaped)
                escaped = false;
            else if (ch == '\\')
                escaped = true;
            else if (ch == '"')
                inString = false;
            continue;
        }
        if (ch == '"') {
            inString = true;
        } else if (ch == '[' || ch == '{') {
            // With limit 2, the text [[[ reaches depth 3 at index 2 and gives 3. Since positions
            // count from 1, 0 is free to mean "never".
            if (++depth > limit) return at + 1;
        } else if ((ch == ']' || ch == '}') && depth > 0) {
            // A closing bracket with nothing open is ignored; otherwise the unsigned depth would
            // wrap to a huge number and the next opening bracket would be miscounted.
            --depth;
        }
    }
    return 0;
}

}  // namespace

bool NestsDeeperThan(std::string_view text, std::size_t limit) {
    return ByteNestingDeeperThan(text, limit) != 0;
}

bool ValueNestsDeeperThan(const json& value, std::size_t limit) {
    // An explicit stack of values still to visit, each with its depth. The root counts as level 1,
    // as in the text scan, so both checks agree on the same document.
    std::vector<std::pair<const json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        // A copy, not a reference: pop_back destroys the entry, and emplace_back below may move
        // the storage.
        const auto [next, depth] = pending.back();
        pending.pop_back();
        // Scalars add no level. With limit 1, [1] passes, but [[]] does not, its inner array being
        // at level 2.
        if (!next->is_structured()) continue;
        if (depth > limit) return true;
        // For an object this loop visits the member values.
        for (const json& child : *next) pending.emplace_back(&child, depth + 1);
    }
    return false;
}

json ParseDocument(std::string_view text, std::size_t limit) {
    // The refusal uses the same exception type as a syntax error, so callers need one handler for
    // both, and it carries the byte where the limit was passed.
    if (const std::size_t at = ByteNestingDeeperThan(text, limit); at != 0)
        throw json::parse_error::create(101, at, "nested deeper than " + std::to_string(limit) + " levels", nullptr);
    // The arguments mean no callback, exceptions on, and comments not ignored, so a comment is a
    // syntax error.
    return json::parse(text, nullptr, true, false);
}

json ParseDocument(std::istream& in, std::size_t limit) {
    // The whole stream goes into memory first, because the depth scan must see the text before the
    // parser does. An empty stream gives empty text, which the parser refuses.
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return ParseDocument(text, limit);
}

json ParseDocumentOrDiscarded(std::string_view text, std::string* error, std::size_t limit) {
    // Only the library's own exceptions become a discarded value; others, such as std::bad_alloc,
    // still reach the caller.
    try {
        return ParseDocument(text, limit);
    } catch (const json::exception& e) {
        if (error != nullptr) *error = e.what();
        // A discarded value differs from null, so a document that is just `null` still counts as
        // parsed. Callers test is_discarded(), not is_null().
        return json(json::value_t::discarded);
    }
}

}  // namespace raredazo::json_read
