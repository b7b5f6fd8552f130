#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Reading members of JSON objects: page messages, documents, and files written
// by people or by older versions. Every reader is named by what it does with a
// member that is absent and with one of another type:
//   XOr          absent, or of another type (null included), gives the fallback;
//   OptionalX    absent, or of another type, gives nothing;
//   CheckedXOr   absent gives the fallback, another type (null included) throws
//                the JSON library's type_error 302 with the library's own text,
//                "type must be <kind>, but is <type>";
//   CheckedOptionalX  absent gives nothing, another type throws as above.
// A value that is not an object has no members, so every member is absent; a
// reader that must refuse such a value calls RequireObject first.
//
// A number is a JSON integer or floating-point number; a boolean is not one,
// except for the readers named BoolCounting, where true counts as 1 and false
// as 0. The member readers hold an integer beyond their type at its ends
// rather than wrapping it (TruncatedInt32, for one value, refuses it).
namespace raredazo::json_read {

// ---- Members of any type ----

// The member, or null when it is absent.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view key);

// The member when it is an object (an array), else null.
const nlohmann::json* FindObject(const nlohmann::json& object, std::string_view key);
const nlohmann::json* FindArray(const nlohmann::json& object, std::string_view key);

// A copy of the member whatever its type (null included); absent gives the fallback.
nlohmann::json MemberOr(const nlohmann::json& object, std::string_view key, nlohmann::json fallback);

// A copy of the member when it is an object (an array); else the fallback.
nlohmann::json ObjectOr(const nlohmann::json& object, std::string_view key,
                        nlohmann::json fallback = nlohmann::json::object());
nlohmann::json ArrayOr(const nlohmann::json& object, std::string_view key,
                       nlohmann::json fallback = nlohmann::json::array());

// The member is present and null.
bool IsNullMember(const nlohmann::json& object, std::string_view key);

// Throws the JSON library's type_error 306 "cannot use value() with <type>"
// when `value` is not an object: what reading a member of it with the
// library's value() gives.
void RequireObject(const nlohmann::json& value);

// ---- Text ----

// The member's text; absent, or of another type, gives the fallback.
std::string TextOr(const nlohmann::json& object, std::string_view key, std::string fallback = {});

// The member's text; absent gives the fallback, another type gives empty text
// and sets `wrongType` (left alone otherwise).
std::string FlaggedTextOr(const nlohmann::json& object, std::string_view key, std::string fallback, bool& wrongType);

// The member's text; absent gives the fallback, another type throws.
std::string CheckedTextOr(const nlohmann::json& object, std::string_view key, std::string fallback = {});

// The member's text when it is present and a string.
std::optional<std::string> OptionalText(const nlohmann::json& object, std::string_view key);

// The member's text; absent gives nothing, another type throws.
std::optional<std::string> CheckedOptionalText(const nlohmann::json& object, std::string_view key);

// ---- Numbers (never a boolean) ----

// The member's number; absent, or of another type, gives the fallback.
double NumberOr(const nlohmann::json& object, std::string_view key, double fallback);

// The member's number when it is present and a number.
std::optional<double> OptionalNumber(const nlohmann::json& object, std::string_view key);

// The member's number when it is present, a number and finite.
std::optional<double> OptionalFiniteNumber(const nlohmann::json& object, std::string_view key);

// The member's number; absent gives the fallback, another type throws.
double CheckedNumberOr(const nlohmann::json& object, std::string_view key, double fallback);

// A JSON number that is finite (integers always are).
bool IsFiniteNumber(const nlohmann::json& value);

// ---- Booleans ----

// The member's boolean; absent, or of another type, gives the fallback.
bool BoolOr(const nlohmann::json& object, std::string_view key, bool fallback);

// The member's boolean when it is present and a boolean.
std::optional<bool> OptionalBool(const nlohmann::json& object, std::string_view key);

// The member's boolean; absent gives the fallback, another type throws.
bool CheckedBoolOr(const nlohmann::json& object, std::string_view key, bool fallback);

// ---- Integers ----

// The member as a whole JSON integer; absent gives the fallback; a number
// written with a fraction or an exponent (3.0 too), a boolean or any other
// type throws type_error 302 "type must be an integer, but is <type>".
std::int32_t CheckedWholeInt32Or(const nlohmann::json& object, std::string_view key, std::int32_t fallback);

// The member when it is a whole JSON integer (not 3.0, not a boolean); an
// unsigned one beyond the signed range is held at its end.
std::optional<std::int64_t> OptionalWholeInt64(const nlohmann::json& object, std::string_view key);

// The member's number cut toward zero; absent gives the fallback, a NaN too;
// a boolean or any other type throws.
std::int32_t CheckedTruncatedInt32Or(const nlohmann::json& object, std::string_view key, std::int32_t fallback);

// As CheckedTruncatedInt32Or, but a boolean counts as 0 or 1, as the JSON
// library converts booleans to integers.
std::int32_t CheckedBoolCountingInt32Or(const nlohmann::json& object, std::string_view key, std::int32_t fallback);
std::int64_t CheckedBoolCountingInt64Or(const nlohmann::json& object, std::string_view key, std::int64_t fallback);

// A JSON number truncated toward zero to a signed 32-bit integer; a value
// outside that range, or not finite, throws the JSON library's type_error.
std::int32_t TruncatedInt32(const nlohmann::json& value);

// Throws the JSON library's type_error "<what>, but is <type>" for `value`.
[[noreturn]] void ThrowWrongType(const char* what, const nlohmann::json& value);

// ---- Documents from outside ----

// The deepest nesting of arrays and objects that a document from outside may
// have: host states, stored documents, preset, archive, layout and model
// files. The parser copes with any depth, but copying, comparing and writing a
// value out recurse once per level, and a document nested some thousand levels
// deep would overflow the stack. Page messages keep a lower limit of their own
// (MessageDispatcher), so that what a page sends still fits where a document
// holds it a few levels down.
inline constexpr std::size_t kMaxDocumentNesting = 512;

// True when arrays and objects nest deeper than `limit` anywhere in the text.
// Brackets inside strings do not count; the text need not be valid JSON.
bool NestsDeeperThan(std::string_view text, std::size_t limit = kMaxDocumentNesting);

// The same for a parsed value, walked without recursion.
bool ValueNestsDeeperThan(const nlohmann::json& value, std::size_t limit = kMaxDocumentNesting);

// The one JSON value of the text (whitespace around it; no comments, nothing
// after it), nesting at most `limit` levels. Text that is not such a value,
// and text nested deeper ("nested deeper than <limit> levels"), throw the
// JSON library's parse_error; a deeper text is refused before it is parsed.
nlohmann::json ParseDocument(std::string_view text, std::size_t limit = kMaxDocumentNesting);

// ParseDocument of everything left in the stream.
nlohmann::json ParseDocument(std::istream& in, std::size_t limit = kMaxDocumentNesting);

// ParseDocument without throwing: a discarded value (is_discarded()) in place
// of the error, whose text goes to `error` when one is given.
nlohmann::json ParseDocumentOrDiscarded(std::string_view text, std::string* error = nullptr,
                                        std::size_t limit = kMaxDocumentNesting);

}  // namespace raredazo::json_read
