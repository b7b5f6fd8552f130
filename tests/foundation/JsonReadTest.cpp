/*
 * Pins down what the json_read readers give for members that are present, absent, wrongly typed or
 * out of range, and how deep a document may nest. The table tests compare text: Reading wraps a
 * reader and Shown turns its result into a string, so readers with different return types share
 * one table. EveryReader supplies the rows and kEveryTypeKeys the columns, so a change to the keys
 * must be matched in each row. The other tests hold error messages against the JSON library's own,
 * and check that text, parser and finished value agree on depth.
 */
#include "engine/foundation/JsonRead.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace raredazo {
namespace {

using nlohmann::json;

// What each reader gives for a string, a number, null and an absent member, and
// for a value that is not an object.
TEST(JsonRead, AbsentAndWronglyTypedMembers) {
    const json object = {{"s", "text"}, {"n", 3}, {"z", nullptr}};
    // The array holds "s" as an element, not as a member name, so a lookup of "s" must still end
    // in the fallback.
    const json notObject = json::array({"s"});

    EXPECT_EQ(json_read::TextOr(object, "s", "f"), "text");
    EXPECT_EQ(json_read::TextOr(object, "n", "f"), "f");
    EXPECT_EQ(json_read::TextOr(object, "z", "f"), "f");
    EXPECT_EQ(json_read::TextOr(object, "absent", "f"), "f");
    EXPECT_EQ(json_read::TextOr(notObject, "s", "f"), "f");

    // One flag serves three calls, so the order counts: the good and the absent member come first
    // and must leave it false, then the number raises it.
    bool wrong = false;
    EXPECT_EQ(json_read::FlaggedTextOr(object, "s", "f", wrong), "text");
    EXPECT_EQ(json_read::FlaggedTextOr(object, "absent", "f", wrong), "f");
    EXPECT_FALSE(wrong);
    // A wrong type gives an empty string here, not the fallback "f", so a caller has to look at
    // the flag to tell it from a member that really is empty.
    EXPECT_EQ(json_read::FlaggedTextOr(object, "n", "f", wrong), "");
    EXPECT_TRUE(wrong);

    EXPECT_EQ(json_read::CheckedTextOr(object, "s", "f"), "text");
    EXPECT_EQ(json_read::CheckedTextOr(object, "absent", "f"), "f");
    EXPECT_EQ(json_read::CheckedTextOr(notObject, "s", "f"), "f");
    // The checked reader falls back for an absent member but throws for one that is present with
    // another type, and a null member counts as present.
    EXPECT_THROW(json_read::CheckedTextOr(object, "n"), json::type_error);
    EXPECT_THROW(json_read::CheckedTextOr(object, "z"), json::type_error);

    EXPECT_EQ(json_read::OptionalText(object, "s"), "text");
    EXPECT_FALSE(json_read::OptionalText(object, "n"));
    EXPECT_FALSE(json_read::OptionalText(object, "absent"));
}

// The fraction is cut toward zero before the range is judged: -2147483648.9 becomes -2147483648
// and fits, although the uncut number lies below the smallest int32.
TEST(JsonRead, TruncatedInt32KeepsToItsRange) {
    EXPECT_EQ(json_read::TruncatedInt32(json(1.9)), 1);
    EXPECT_EQ(json_read::TruncatedInt32(json(-1.9)), -1);
    EXPECT_EQ(json_read::TruncatedInt32(json(2147483647)), 2147483647);
    // The smallest int is written as a subtraction because 2147483648 does not fit an int, so a
    // plain -2147483648 would have a wider type.
    EXPECT_EQ(json_read::TruncatedInt32(json(-2147483648LL)), -2147483647 - 1);
    EXPECT_EQ(json_read::TruncatedInt32(json(-2147483648.9)), -2147483647 - 1);
    // Out of range means an exception here, whereas the CheckedTruncatedInt32Or cases further down
    // expect the nearest end of the range. 4294967296 is a telling value: kept to its low 32 bits
    // it would pass as 0.
    for (const json& outside :
         {json(2147483648LL), json(-2147483649LL), json(4294967296ULL), json(2147483648.0),
          json(std::numeric_limits<double>::infinity()), json(std::numeric_limits<double>::quiet_NaN())})
        EXPECT_THROW(json_read::TruncatedInt32(outside), json::type_error) << outside;
}

// A member of every JSON type; the columns of the tables below.
const json kEveryType = {{"text", "t"},    {"int", 7},        {"float", -2.5}, {"true", true},
                         {"false", false}, {"null", nullptr}, {"array", {1}},  {"object", {{"a", 1}}}};
// The order is kept apart from kEveryType because a JSON object sorts its keys. "absent" must stay
// first and must not be a member of kEveryType: expected[0] also serves as the answer for values
// that are not objects.
const std::vector<std::string> kEveryTypeKeys = {"absent", "text", "int",   "float", "true",
                                                 "false",  "null", "array", "object"};

// What a read gave, as text: a string as it is, a number or other JSON value
// as JSON (non-finite numbers by name), "nothing" for an empty optional or a
// null pointer, and "throws <id>" for the JSON library's type_error.
std::string Shown(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    // dump() writes NaN and the infinities as null, so without this branch they could not be told
    // from a real null member.
    if (value.is_number_float() && !std::isfinite(value.get<double>()))
        return std::isnan(value.get<double>()) ? "nan" : value.get<double>() > 0 ? "inf" : "-inf";
    // A whole double keeps its ".0" in the dump, so 7 read as a double shows as "7.0" and read as
    // an integer as "7". The tables thus check the kind of number returned as well as its value.
    return value.dump();
}
template <typename T>
std::string Shown(const std::optional<T>& value) {
    return value ? Shown(json(*value)) : "nothing";
}
// A pointer to a JSON null shows as "null" and a null pointer as "nothing", which keeps a null
// member apart from an absent one in the FindMember row.
std::string Shown(const json* value) {
    return value != nullptr ? Shown(*value) : "nothing";
}

using Read = std::function<std::string(const json& object, const std::string& key)>;

// Gives readers of different return types one signature. The reader is copied into the returned
// function, so a temporary lambda may be passed in. An exception other than type_error is not
// turned into text and fails the test that runs the reader.
template <typename Reader>
Read Reading(Reader reader) {
    return [reader](const json& object, const std::string& key) {
        try {
            // The branch is chosen at compile time from the return type: a pointer, something with
            // has_value() (an optional), or a plain value that is first put into a json. The
            // conditions do not run the reader.
            if constexpr (std::is_same_v<decltype(reader(object, key)), const json*>)
                return Shown(reader(object, key));
            else if constexpr (requires { reader(object, key).has_value(); })
                return Shown(reader(object, key));
            else
                return Shown(json(reader(object, key)));
        } catch (const json::type_error& e) {
            return "throws " + std::to_string(e.id);
        }
    };
}

// One reader with its expected outcomes; the name only labels failure messages.
struct Row {
    const char* reader;
    Read read;
    std::vector<std::string> expected;  // one per key of kEveryTypeKeys
};

// A reader that takes just the object and the key is passed by name. One with a fallback needs a
// lambda, since a function pointer carries no default arguments. The fallbacks "fb", 0.5 and -99
// equal no value in kEveryType, so a fallback cannot be mistaken for a value that was read. For
// the bool readers, whose fallback is true, the "false" column shows that the member is read.
std::vector<Row> EveryReader() {
    using namespace json_read;
    // Short names for the outcomes the rows repeat.
    const std::string n = "nothing", p = "throws 302", w = "wrong type, ";
    // The integer rows differ in how they take -2.5 and the booleans: the whole-number readers
    // refuse both, the truncating one cuts -2.5 to -2 but refuses booleans, and the counting ones
    // also take true as 1 and false as 0.
    return {
        {"FindMember", Reading(FindMember), {n, "t", "7", "-2.5", "true", "false", "null", "[1]", R"({"a":1})"}},
        {"FindObject", Reading(FindObject), {n, n, n, n, n, n, n, n, R"({"a":1})"}},
        {"FindArray", Reading(FindArray), {n, n, n, n, n, n, n, "[1]", n}},
        {"MemberOr",
         Reading([](const json& o, const std::string& k) { return MemberOr(o, k, "fb"); }),
         {"fb", "t", "7", "-2.5", "true", "false", "null", "[1]", R"({"a":1})"}},
        {"ObjectOr",
         Reading([](const json& o, const std::string& k) { return ObjectOr(o, k, "fb"); }),
         {"fb", "fb", "fb", "fb", "fb", "fb", "fb", "fb", R"({"a":1})"}},
        {"ArrayOr",
         Reading([](const json& o, const std::string& k) { return ArrayOr(o, k, "fb"); }),
         {"fb", "fb", "fb", "fb", "fb", "fb", "fb", "[1]", "fb"}},
        {"IsNullMember",
         Reading(IsNullMember),
         {"false", "false", "false", "false", "false", "false", "true", "false", "false"}},
        {"TextOr",
         Reading([](const json& o, const std::string& k) { return TextOr(o, k, "fb"); }),
         {"fb", "t", "fb", "fb", "fb", "fb", "fb", "fb", "fb"}},
        {"FlaggedTextOr",
         Reading([](const json& o, const std::string& k) {
             // The flag is joined to the text so that one string shows both. As w ends right after
             // the comma, a reader that returned its fallback along with the flag would show
             // "wrong type, fb" and fail.
             bool wrongType = false;
             const std::string text = FlaggedTextOr(o, k, "fb", wrongType);
             return wrongType ? "wrong type, " + text : text;
         }),
         {"fb", "t", w, w, w, w, w, w, w}},
        {"CheckedTextOr",
         Reading([](const json& o, const std::string& k) { return CheckedTextOr(o, k, "fb"); }),
         {"fb", "t", p, p, p, p, p, p, p}},
        {"OptionalText", Reading(OptionalText), {n, "t", n, n, n, n, n, n, n}},
        {"CheckedOptionalText", Reading(CheckedOptionalText), {n, "t", p, p, p, p, p, p, p}},
        {"NumberOr",
         Reading([](const json& o, const std::string& k) { return NumberOr(o, k, 0.5); }),
         {"0.5", "0.5", "7.0", "-2.5", "0.5", "0.5", "0.5", "0.5", "0.5"}},
        {"OptionalNumber", Reading(OptionalNumber), {n, n, "7.0", "-2.5", n, n, n, n, n}},
        {"OptionalFiniteNumber", Reading(OptionalFiniteNumber), {n, n, "7.0", "-2.5", n, n, n, n, n}},
        {"CheckedNumberOr",
         Reading([](const json& o, const std::string& k) { return CheckedNumberOr(o, k, 0.5); }),
         {"0.5", p, "7.0", "-2.5", p, p, p, p, p}},
        {"BoolOr",
         Reading([](const json& o, const std::string& k) { return BoolOr(o, k, true); }),
         {"true", "true", "true", "true", "true", "false", "true", "true", "true"}},
        {"OptionalBool", Reading(OptionalBool), {n, n, n, n, "true", "false", n, n, n}},
        {"CheckedBoolOr",
         Reading([](const json& o, const std::string& k) { return CheckedBoolOr(o, k, true); }),
         {"true", p, p, p, "true", "false", p, p, p}},
        {"CheckedWholeInt32Or",
         Reading([](const json& o, const std::string& k) { return CheckedWholeInt32Or(o, k, -99); }),
         {"-99", p, "7", p, p, p, p, p, p}},
        {"OptionalWholeInt64", Reading(OptionalWholeInt64), {n, n, "7", n, n, n, n, n, n}},
        {"CheckedTruncatedInt32Or",
         Reading([](const json& o, const std::string& k) { return CheckedTruncatedInt32Or(o, k, -99); }),
         {"-99", p, "7", "-2", p, p, p, p, p}},
        {"CheckedBoolCountingInt32Or",
         Reading([](const json& o, const std::string& k) { return CheckedBoolCountingInt32Or(o, k, -99); }),
         {"-99", p, "7", "-2", "1", "0", p, p, p}},
        {"CheckedBoolCountingInt64Or",
         Reading([](const json& o, const std::string& k) { return CheckedBoolCountingInt64Or(o, k, -99); }),
         {"-99", p, "7", "-2", "1", "0", p, p, p}},
    };
}

// Each reader against a member of each JSON type, and against values that
// are not objects, whose members are all absent.
TEST(JsonRead, EveryReaderOverEveryType) {
    for (const Row& row : EveryReader()) {
        // Must come before the loop, which indexes expected by the number of keys and would read
        // past the end of a short row.
        ASSERT_EQ(row.expected.size(), kEveryTypeKeys.size()) << row.reader;
        for (std::size_t i = 0; i < kEveryTypeKeys.size(); ++i)
            EXPECT_EQ(row.read(kEveryType, kEveryTypeKeys[i]), row.expected[i])
                << row.reader << " " << kEveryTypeKeys[i];
        // These values hold "text" as an element, are that string themselves, or are null or a
        // number. Even the checked readers must treat the member as absent here instead of
        // throwing.
        for (const json& notObject : {json::array({"text"}), json("text"), json(), json(3)})
            EXPECT_EQ(row.read(notObject, "text"), row.expected[0]) << row.reader << " on " << notObject.dump();
    }
}

// The readers that throw say what the JSON library itself says for the same
// conversion, so that a message that fails to read logs the same text as
// before.
TEST(JsonRead, TypeErrorsSpeakAsTheLibrary) {
    using namespace json_read;
    // Returns the message of the type_error that a call throws, so a reader and the library can be
    // compared as two strings.
    const auto what = [](const std::function<void()>& read) {
        try {
            read();
        } catch (const json::type_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    for (const char* key : {"int", "true", "null", "array"}) {
        // Looking up a missing key with [] on a const object is undefined, so the keys listed in
        // these loops must exist in kEveryType.
        const json& member = kEveryType[key];
        EXPECT_EQ(what([&] { CheckedTextOr(kEveryType, key); }), what([&] { member.get<std::string>(); })) << key;
        EXPECT_EQ(what([&] { CheckedOptionalText(kEveryType, key); }), what([&] { member.get<std::string>(); })) << key;
    }
    for (const char* key : {"text", "int", "null", "object"})
        EXPECT_EQ(what([&] { CheckedBoolOr(kEveryType, key, false); }), what([&] { kEveryType[key].get<bool>(); }))
            << key;
    for (const char* key : {"text", "true", "null", "array"}) {
        // The library's conversion to double refuses booleans, which is why "true" can stand in
        // this list.
        const std::string library = what([&] { kEveryType[key].get<double>(); });
        EXPECT_EQ(what([&] { CheckedNumberOr(kEveryType, key, 0); }), library) << key;
        EXPECT_EQ(what([&] { CheckedTruncatedInt32Or(kEveryType, key, 0); }), library) << key;
    }
    EXPECT_EQ(what([&] { CheckedNumberOr(kEveryType, "true", 0); }),
              "[json.exception.type_error.302] type must be number, but is boolean");
    // This reader accepts booleans too, yet its message names just "number" as the wanted type.
    EXPECT_EQ(what([&] { CheckedBoolCountingInt64Or(kEveryType, "text", 0); }),
              "[json.exception.type_error.302] type must be number, but is string");
    // The library's type name for a float is "number", hence a message that asks for an integer
    // and complains of a number.
    EXPECT_EQ(what([&] { CheckedWholeInt32Or(kEveryType, "float", 0); }),
              "[json.exception.type_error.302] type must be an integer, but is number");
    EXPECT_EQ(what([&] { CheckedWholeInt32Or(kEveryType, "true", 0); }),
              "[json.exception.type_error.302] type must be an integer, but is boolean");
    // value() is the yardstick because the library throws from it when the value is not an object.
    for (const json& notObject : {json::array(), json(3), json(), json("x")})
        EXPECT_EQ(what([&] { RequireObject(notObject); }), what([&] { (void)notObject.value("k", 0); }))
            << notObject.dump();
    // An empty object is enough; no member is required.
    EXPECT_EQ(what([&] { RequireObject(json::object()); }), "no error");
}

// Non-finite numbers and the ends of the integer types. Integers beyond the
// reader's type are held at its ends; a NaN is no number to cut.
TEST(JsonRead, NonFiniteNumbersAndIntegerLimits) {
    using namespace json_read;
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Whether a value is stored as an integer or a float matters as much as its size. 2^63 is a
    // float one above the largest int64, and the two "frac" values come back into the int32 range
    // once their fraction is cut.
    const json edges = {{"nan", std::numeric_limits<double>::quiet_NaN()},
                        {"inf", inf},
                        {"-inf", -inf},
                        {"i32max", 2147483647},
                        {"i32max+1", 2147483648LL},
                        {"i32min", -2147483648LL},
                        {"i32min-1", -2147483649LL},
                        {"i64min", std::numeric_limits<std::int64_t>::min()},
                        {"u64max", std::numeric_limits<std::uint64_t>::max()},
                        {"2^63", 9223372036854775808.0},
                        {"-2^63", -9223372036854775808.0},
                        {"frac", 2147483647.9},
                        {"-frac", -2147483648.9},
                        {"big", 1e300}};
    // The columns: two number readers, then the integer readers (-99 their fallback).
    const Read columns[] = {
        Reading(OptionalFiniteNumber),
        Reading([](const json& o, const std::string& k) { return CheckedNumberOr(o, k, 0); }),
        Reading([](const json& o, const std::string& k) { return CheckedWholeInt32Or(o, k, -99); }),
        Reading(OptionalWholeInt64),
        Reading([](const json& o, const std::string& k) { return CheckedTruncatedInt32Or(o, k, -99); }),
        Reading([](const json& o, const std::string& k) { return CheckedBoolCountingInt32Or(o, k, -99); }),
        Reading([](const json& o, const std::string& k) { return CheckedBoolCountingInt64Or(o, k, -99); }),
    };
    const std::string n = "nothing", p = "throws 302";
    const std::string i32max = "2147483647", i32min = "-2147483648";
    const std::string i64max = "9223372036854775807", i64min = "-9223372036854775808";
    // This is 2^63 as the library prints a double, shortened to digits that read back to the same
    // number. The smallest int64 is exactly -2^63, so it shows the same text in the floating-point
    // columns.
    const std::string e63 = "9.223372036854776e+18";
    // The whole-number readers go by the stored type: 2^63 has no fraction but is a float, so it
    // is refused, while the integer 2147483648 is held at 2147483647 by the 32-bit reader and
    // passes the 64-bit one unchanged. The cutting readers hold floats at the ends as well, and
    // give their fallback -99 for NaN.
    const struct {
        const char* key;
        std::vector<std::string> expected;
    } cases[] = {
        // key          OptionalFinite   CheckedNumberOr  Whole32 Whole64  Trunc32 Counting32 Counting64
        {"nan", {n, "nan", p, n, "-99", "-99", "-99"}},
        {"inf", {n, "inf", p, n, i32max, i32max, i64max}},
        {"-inf", {n, "-inf", p, n, i32min, i32min, i64min}},
        {"i32max", {"2147483647.0", "2147483647.0", i32max, i32max, i32max, i32max, i32max}},
        {"i32max+1", {"2147483648.0", "2147483648.0", i32max, "2147483648", i32max, i32max, "2147483648"}},
        {"i32min", {"-2147483648.0", "-2147483648.0", i32min, i32min, i32min, i32min, i32min}},
        {"i32min-1", {"-2147483649.0", "-2147483649.0", i32min, "-2147483649", i32min, i32min, "-2147483649"}},
        {"i64min", {"-" + e63, "-" + e63, i32min, i64min, i32min, i32min, i64min}},
        {"u64max", {"1.8446744073709552e+19", "1.8446744073709552e+19", i32max, i64max, i32max, i32max, i64max}},
        {"2^63", {e63, e63, p, n, i32max, i32max, i64max}},
        {"-2^63", {"-" + e63, "-" + e63, p, n, i32min, i32min, i64min}},
        {"frac", {"2147483647.9", "2147483647.9", p, n, i32max, i32max, i32max}},
        {"-frac", {"-2147483648.9", "-2147483648.9", p, n, i32min, i32min, i32min}},
        {"big", {"1e+300", "1e+300", p, n, i32max, i32max, i64max}},
    };
    for (const auto& c : cases) {
        // Guards the indexing below: a case needs one outcome per column, in the order of the
        // columns array.
        ASSERT_EQ(c.expected.size(), std::size(columns)) << c.key;
        for (std::size_t i = 0; i < std::size(columns); ++i)
            EXPECT_EQ(columns[i](edges, c.key), c.expected[i]) << c.key << ", column " << i;
    }
    // Non-finite numbers count as numbers for the readers that do not ask for finite ones.
    EXPECT_EQ(Reading(OptionalNumber)(edges, "nan"), "nan");
    EXPECT_EQ(Reading([](const json& o, const std::string& k) { return NumberOr(o, k, 0); })(edges, "-inf"), "-inf");
}

// Documents from outside: one value within the nesting limit, or an error
// that says why; the text and the parsed value are measured alike.
TEST(JsonRead, DocumentsAreParsedWithinTheNestingLimit) {
    // Builds arrays inside one another around an empty one: nested(2) is "[[]]", which counts as
    // two levels.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::size_t limit = json_read::kMaxDocumentNesting;
    struct Case {
        std::string text;
        std::size_t limit;
        const char* error;  // empty: parsed
    };
    // Error positions count bytes from 1 and name the first bracket that goes too deep. With a
    // limit of 512 that is byte 513, whether the text is 513 or 40000 levels deep; in the object
    // case it is the inner "{" at byte 12. The string that starts with an escaped quote catches a
    // scan that takes this quote for the end of the string and counts the brackets after it.
    const Case cases[] = {
        {nested(limit), limit, ""},
        {nested(limit + 1), limit,
         "[json.exception.parse_error.101] parse error at byte 513: nested deeper than 512 levels"},
        {nested(40000), limit,
         "[json.exception.parse_error.101] parse error at byte 513: nested deeper than 512 levels"},
        {R"({"a":{"b":[1]}})", 3, ""},
        {R"({"a":{"b":[{}]}})", 3,
         "[json.exception.parse_error.101] parse error at byte 12: nested deeper than 3 levels"},
        {R"(["[[[[", "\"[[[["])", 1, ""},  // brackets in strings are text
        {" 7 ", limit, ""},
        {"[1] [2]", limit, "syntax error"},      // one value only
        {"[1] // note", limit, "syntax error"},  // no comments
        {"[1", limit, "syntax error"},
        {"", limit, "syntax error"},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters because the deepest text is 80000 characters long.
        SCOPED_TRACE(c.text.substr(0, 40));
        std::string error;
        const json parsed = json_read::ParseDocumentOrDiscarded(c.text, &error, c.limit);
        if (*c.error == '\0') {
            ASSERT_FALSE(parsed.is_discarded()) << error;
            EXPECT_EQ(parsed, json::parse(c.text));
            EXPECT_FALSE(json_read::ValueNestsDeeperThan(parsed, c.limit));
        } else {
            EXPECT_TRUE(parsed.is_discarded());
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            // The throwing form must refuse the same texts, malformed ones as well as those nested
            // too deeply.
            EXPECT_THROW(json_read::ParseDocument(c.text, c.limit), json::parse_error);
        }
        // The scan of the text judges depth alone: for a malformed but shallow text such as "[1"
        // it must answer false.
        EXPECT_EQ(json_read::NestsDeeperThan(c.text, c.limit), error.find("nested deeper") != std::string::npos);
    }
    // A value built in code is measured without recursion, however deep.
    json deep = json::array();
    // Starts at one level and adds one per step, ending at 40001. Moving the value in avoids
    // copying the whole nest at each step.
    for (int level = 0; level < 40000; ++level) deep = json::array({std::move(deep)});
    EXPECT_TRUE(json_read::ValueNestsDeeperThan(deep));
    // A limit equal to the exact depth is not exceeded.
    EXPECT_FALSE(json_read::ValueNestsDeeperThan(deep, 40001));
}

}  // namespace
}  // namespace raredazo
