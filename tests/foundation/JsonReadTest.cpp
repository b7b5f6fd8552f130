#include "engine/foundation/JsonRead.h"

#include <limits>

#include <gtest/gtest.h>

namespace raredazo {
namespace {

using nlohmann::json;

// What each reader gives for a string, a number, null and an absent member, and
// for a value that is not an object.
TEST(JsonRead, AbsentAndWronglyTypedMembers) {
    const json object = {{"s", "text"}, {"n", 3}, {"z", nullptr}};
    const json notObject = json::array({"s"});

    EXPECT_EQ(json_read::TextOr(object, "s", "f"), "text");
    EXPECT_EQ(json_read::TextOr(object, "n", "f"), "f");
    EXPECT_EQ(json_read::TextOr(object, "z", "f"), "f");
    EXPECT_EQ(json_read::TextOr(object, "absent", "f"), "f");
    EXPECT_EQ(json_read::TextOr(notObject, "s", "f"), "f");

    bool wrong = false;
    EXPECT_EQ(json_read::TextOr(object, "s", "f", wrong), "text");
    EXPECT_EQ(json_read::TextOr(object, "absent", "f", wrong), "f");
    EXPECT_FALSE(wrong);
    EXPECT_EQ(json_read::TextOr(object, "n", "f", wrong), "");
    EXPECT_TRUE(wrong);

    EXPECT_EQ(json_read::CheckedTextOr(object, "s", "f"), "text");
    EXPECT_EQ(json_read::CheckedTextOr(object, "absent", "f"), "f");
    EXPECT_EQ(json_read::CheckedTextOr(notObject, "s", "f"), "f");
    EXPECT_THROW(json_read::CheckedTextOr(object, "n"), json::type_error);
    EXPECT_THROW(json_read::CheckedTextOr(object, "z"), json::type_error);

    EXPECT_EQ(json_read::OptionalText(object, "s"), "text");
    EXPECT_FALSE(json_read::OptionalText(object, "n"));
    EXPECT_FALSE(json_read::OptionalText(object, "absent"));
}

TEST(JsonRead, TruncatedInt32KeepsToItsRange) {
    EXPECT_EQ(json_read::TruncatedInt32(json(1.9)), 1);
    EXPECT_EQ(json_read::TruncatedInt32(json(-1.9)), -1);
    EXPECT_EQ(json_read::TruncatedInt32(json(2147483647)), 2147483647);
    EXPECT_EQ(json_read::TruncatedInt32(json(-2147483648LL)), -2147483647 - 1);
    EXPECT_EQ(json_read::TruncatedInt32(json(-2147483648.9)), -2147483647 - 1);
    for (const json& outside :
         {json(2147483648LL), json(-2147483649LL), json(4294967296ULL), json(2147483648.0),
          json(std::numeric_limits<double>::infinity()), json(std::numeric_limits<double>::quiet_NaN())})
        EXPECT_THROW(json_read::TruncatedInt32(outside), json::type_error) << outside;
}

}  // namespace
}  // namespace raredazo
