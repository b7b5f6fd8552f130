/*
 * Checks how composite effect definitions are written to JSON and read back. Writing leaves out
 * optional members that are empty or at their default. Reading fills in defaults, converts some
 * values, ignores some that do not fit and throws on others, and the tests fix which is which. A
 * layout is held as text in the definition but as a JSON value in the written form, so it comes
 * back compact with sorted keys.
 */
#include "engine/composite/CompositeEffectDefinition.h"

#include <string>

#include <gtest/gtest.h>

namespace raredazo {
namespace {

using nlohmann::json;

// The JSON library keeps object members sorted by key, so the expected lists below are
// alphabetical whatever order the writer uses.
std::vector<std::string> Keys(const json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// The message of the error a reading raises, or "" when it reads.
std::string ReadError(const json& value) {
    // Catches the JSON library's errors alone. An exception of another kind goes on to the test
    // framework and fails the test.
    try {
        DeserializeCompositeEffectDefinition(value);
    } catch (const json::exception& e) {
        return e.what();
    }
    return "";
}

// Uses values that differ from the defaults, such as version 3, curve "log" and allowBrowseFile
// false, so that a member lost in writing or reading shows up in the comparison.
CompositeEffectDefinition FullDefinition() {
    CompositeEffectDefinition d;
    d.id = "stack";
    d.name = "Stack \xc3\xa9";  // non-ASCII stays as it is
    d.category = "amp";
    d.description = "two stages";
    d.author = "me";
    d.tags = {"a", "b"};
    d.version = 3;
    GraphNode node;
    node.id = "g";
    node.type = "gain";
    node.params["gainDb"] = -3.0;
    d.innerGraph.nodes.push_back(node);
    d.innerGraph.edges.push_back({"__input__", "g", 0, 0, 1.0});
    ExposedParameter drive;
    drive.paramId = "drive";
    drive.displayName = "Drive";
    drive.nodeId = "g";
    drive.nodeParamKey = "gainDb";
    drive.minValue = -12.0;
    drive.maxValue = 6.5;
    drive.defaultValue = 0.25;
    drive.unit = "dB";
    drive.curve = "log";
    d.exposedParams.push_back(drive);
    ExposedResource slot;
    slot.resourceId = "ir";
    slot.nodeId = "g";
    slot.resourceType = "ir";
    slot.resourceIndex = 2;
    slot.allowBrowseFile = false;
    slot.parameterId = "mic";
    slot.parameterValue = 0.5;
    d.exposedResources.push_back(slot);
    // Already compact and with sorted keys, because the round trip gives the layout back in that
    // form and the test compares the text exactly.
    d.layout = R"({"a":1,"b":[true,null]})";
    d.createdAt = "2026-01-01T00:00:00Z";
    d.modifiedAt = "2026-01-02T00:00:00Z";
    return d;
}

TEST(CompositeDefinitionJson, AnEmptyObjectReadsAsDefaultsAndIsNotValid) {
    const CompositeEffectDefinition d = DeserializeCompositeEffectDefinition(json::object());
    EXPECT_EQ(d, CompositeEffectDefinition{});
    EXPECT_EQ(d.version, 1);
    // Reading and validity are separate steps: a definition without an id reads without an error,
    // so a caller has to ask for validity itself.
    EXPECT_FALSE(IsValidCompositeDefinition(d));
}

TEST(CompositeDefinitionJson, WritersLeaveOutWhatIsEmpty) {
    CompositeEffectDefinition minimal;
    // These six members are written even when empty. Others, such as description, author, tags and
    // layout, appear only when they hold something.
    EXPECT_EQ(Keys(SerializeCompositeEffectDefinition(minimal)),
              (std::vector<std::string>{"category", "exposedParams", "id", "innerGraph", "name", "version"}));
    EXPECT_EQ(SerializeCompositeEffectDefinition(minimal)["exposedParams"], json::array());

    ExposedParameter parameter;
    // Seven members, with the default curve "linear" left out.
    EXPECT_EQ(Keys(SerializeExposedParameter(parameter)).size(), 7u);
    // The default must be written as a floating-point number and not as an integer, so the
    // member's JSON type does not depend on its value.
    EXPECT_TRUE(SerializeExposedParameter(parameter)["minValue"].is_number_float());
    parameter.curve = "log";
    EXPECT_EQ(SerializeExposedParameter(parameter)["curve"], "log");
    parameter.curve = "Linear";  // only the exact "linear" is left out
    EXPECT_EQ(SerializeExposedParameter(parameter)["curve"], "Linear");

    ExposedResource slot;
    EXPECT_EQ(Keys(SerializeExposedResource(slot)),
              (std::vector<std::string>{"allowBrowseFile", "displayName", "nodeId", "resourceId", "resourceIndex",
                                        "resourceType"}));

    // A layout that does not parse is dropped, and the rest of the definition is still written.
    // The second text begins with a valid object, but what follows it makes the whole text
    // invalid, so it is dropped too.
    minimal.layout = "{not json";
    EXPECT_FALSE(SerializeCompositeEffectDefinition(minimal).contains("layout"));
    minimal.layout = R"({"a":1} // trailing)";
    EXPECT_FALSE(SerializeCompositeEffectDefinition(minimal).contains("layout"));
}

TEST(CompositeDefinitionJson, MembersOfTheWrongTypeFailTheWholeReading) {
    // A wrong type deep inside, such as a null curve in one exposed parameter, fails the whole
    // definition and not just that entry. The last case shows the exception: a list, graph or
    // layout that is itself of the wrong kind is skipped.
    const struct {
        json value;
        std::string error;  // "" reads
    } cases[] = {
        {json::array(), "cannot use value() with array"},
        {{{"id", 5}}, "type must be string, but is number"},
        {{{"name", nullptr}}, "type must be string, but is null"},
        {{{"version", "2"}}, "type must be number, but is string"},
        {{{"createdAt", false}}, "type must be string, but is boolean"},
        {{{"exposedParams", {{{"curve", nullptr}}}}}, "type must be string, but is null"},
        {{{"exposedParams", {{{"minValue", "1"}}}}}, "type must be number, but is string"},
        {{{"exposedParams", {{{"maxValue", true}}}}}, "type must be number, but is boolean"},
        {{{"exposedResources", {{{"allowBrowseFile", 1}}}}}, "type must be boolean, but is number"},
        {{{"innerGraph", {{"nodes", {{{"id", 3}}}}}}}, "type must be string, but is number"},
        // Ignored rather than failing.
        {{{"tags", "solo"}, {"innerGraph", "g"}, {"exposedParams", 4}, {"layout", nullptr}}, ""},
    };
    for (const auto& c : cases) {
        // The expected text is searched for within the message, since the library puts its own
        // prefix with an error number in front.
        const std::string error = ReadError(c.value);
        if (c.error.empty())
            EXPECT_EQ(error, "") << c.value;
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << c.value << " gave " << error;
    }
}

TEST(CompositeDefinitionJson, ReadersConvertWhatTheyAccept) {
    const CompositeEffectDefinition d = DeserializeCompositeEffectDefinition(json::parse(R"({
        "version": 2.9,
        "tags": ["a", 1, "b"],
        "exposedParams": [1, {"paramId": "p"}, {"paramId": "q", "minValue": 2, "curve": "log"}],
        "exposedResources": [{"resourceIndex": true, "parameterValue": "x"}, {"parameterValue": 1}, "skip"],
        "layout": {"b": 1, "a": "\u00e9"}
    })"));
    // The fraction is cut off and not rounded, so 2.9 gives 2.
    EXPECT_EQ(d.version, 2);
    // List entries of the wrong kind are dropped one by one: the number 1 here, the number 1 among
    // the parameters and "skip" among the resources. The entries around them keep their order.
    EXPECT_EQ(d.tags, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(d.exposedParams.size(), 2u);
    ExposedParameter p;
    p.paramId = "p";
    EXPECT_EQ(d.exposedParams[0], p);
    EXPECT_EQ(d.exposedParams[1].minValue, 2.0);
    EXPECT_EQ(d.exposedParams[1].curve, "log");
    ASSERT_EQ(d.exposedResources.size(), 2u);
    // A boolean is taken as a number here, so true gives 1. The parameterValue "x" is not a number
    // and leaves the optional unset, whereas a string as minValue makes the reading fail.
    EXPECT_EQ(d.exposedResources[0].resourceIndex, 1);
    EXPECT_FALSE(d.exposedResources[0].parameterValue.has_value());
    EXPECT_TRUE(d.exposedResources[0].allowBrowseFile);
    EXPECT_EQ(d.exposedResources[1].parameterValue, 1.0);
    // The keys come back sorted, and the escaped character comes back as its two UTF-8 bytes.
    EXPECT_EQ(d.layout, "{\"a\":\"\xc3\xa9\",\"b\":1}");
    EXPECT_EQ(SerializeCompositeEffectDefinition(d)["layout"], json::parse(R"({"a":"\u00e9","b":1})"));

    // A fraction far beyond the 32-bit range is held at its end.
    EXPECT_EQ(DeserializeCompositeEffectDefinition({{"version", 1e20}}).version, 2147483647);
    EXPECT_EQ(DeserializeCompositeEffectDefinition({{"version", true}}).version, 1);
}

// An integer past 32 bits is held at the end like a fraction, not wrapped:
// 2^32 + 1 is no version 1.
TEST(CompositeDefinitionJson, AnIntegerPast32BitsIsHeldAtItsEnd) {
    // The index -4294967295 is -2^32 + 1, which would also wrap to 1. It is held at -2147483648
    // instead.
    const CompositeEffectDefinition d = DeserializeCompositeEffectDefinition(
        {{"version", 4294967297LL}, {"exposedResources", {{{"resourceIndex", -4294967295LL}}}}});
    EXPECT_EQ(d.version, 2147483647);
    ASSERT_EQ(d.exposedResources.size(), 1u);
    // Written as a subtraction because 2147483648 does not fit in an int, so the plain literal
    // would have a wider type.
    EXPECT_EQ(d.exposedResources[0].resourceIndex, -2147483647 - 1);
}

TEST(CompositeDefinitionJson, WritingThenReadingGivesTheSameDefinition) {
    const CompositeEffectDefinition d = FullDefinition();
    const json written = SerializeCompositeEffectDefinition(d);
    // Goes through text as a file would, indented by two and with non-ASCII characters left
    // unescaped, so the name's UTF-8 bytes are tested as well.
    EXPECT_EQ(DeserializeCompositeEffectDefinition(json::parse(written.dump(2, ' ', false))), d);
    // The layout is stored as nested JSON and not as a quoted string, so its members can be
    // reached directly.
    EXPECT_EQ(written["layout"]["b"], json::parse("[true,null]"));

    // A layout written with spaces comes back compact and key-sorted.
    CompositeEffectDefinition spaced = d;
    spaced.layout = R"({ "b" : 2, "a" : 1 })";
    EXPECT_EQ(DeserializeCompositeEffectDefinition(SerializeCompositeEffectDefinition(spaced)).layout,
              R"({"a":1,"b":2})");
}

}  // namespace
}  // namespace raredazo
