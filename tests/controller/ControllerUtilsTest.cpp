/*
 * Pins down the controller's small helpers: hiding secrets in JSON, hashing and escaping text for
 * the log, clamping, timestamps, identifiers and the error reply. Each test calls its helper
 * directly, without a controller. The scrubbing tests also fix how far redaction reaches and how
 * little stack it may use.
 */
#include "engine/controller/ControllerUtils.h"

#include <cmath>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/SmallStack.h"

namespace raredazo::controller_detail {
namespace {

TEST(ControllerUtils, SensitiveKeysAreFoundAsSubstringsIgnoringCase) {
    for (const char* key : {"AccessToken", "x-api_key", "SessionId", "my-password-hint", "tokenize", "Cookie",
                            "authorization", "client_secret", "CREDENTIALS", "apikey", "session-id"})
        EXPECT_TRUE(IsSensitiveDebugKey(key)) << key;
    // "session" alone passes although "SessionId" and "session-id" do not.
    for (const char* key : {"", "user", "passport", "session", "auth"}) EXPECT_FALSE(IsSensitiveDebugKey(key)) << key;
}

TEST(ControllerUtils, ScrubRedactsSensitiveValuesInNestedObjectsButNotArrayElements) {
    nlohmann::json value =
        nlohmann::json::parse(R"({"auth":{"Cookie":{"a":1},"list":[{"secret":"s"},"token"]},"name":"n"})");
    ScrubSensitiveJson(value, "");
    // "auth" is no sensitive key, so its object is searched. The object under "Cookie" is replaced
    // whole, while the array's bare "token" is a value, not a key, and stays.
    EXPECT_EQ(value.dump(), R"({"auth":{"Cookie":"<redacted>","list":[{"secret":"<redacted>"},"token"]},"name":"n"})");
}

// The documents scrubbed come from the page and the host: however deep one
// nests, scrubbing it needs no more stack than a shallow one.
TEST(ControllerUtils, ScrubReachesAnyDepthOnASmallStack) {
    // 512 KiB over 40000 levels leaves about 13 bytes a level, too little for a call frame, so a
    // recursive walk would overflow.
    constexpr int kLevels = 40000;
    nlohmann::json value = {{"token", "t"}, {"name", "n"}};
    for (int level = 0; level < kLevels; ++level)
        value = {{"a", std::move(value)}, {"list", nlohmann::json::array({{{"password", "p"}}})}};
    test::RunOnStackOf(512 * 1024, [&] { ScrubSensitiveJson(value, ""); });
    // Steps down by pointer and compares one shallow list per level, since comparing the whole
    // value would itself recurse through every level.
    const nlohmann::json* inner = &value;
    for (int level = 0; level < kLevels; ++level) {
        ASSERT_EQ(inner->at("list"), nlohmann::json::parse(R"([{"password":"<redacted>"}])")) << level;
        inner = &inner->at("a");
    }
    EXPECT_EQ(*inner, nlohmann::json({{"token", "<redacted>"}, {"name", "n"}}));
}

TEST(ControllerUtils, LogHashIsFnv1aWithSixteenDigits) {
    EXPECT_EQ(HashStringForLog(""), "0xcbf29ce484222325");
    EXPECT_EQ(HashStringForLog("a"), "0xaf63dc4c8601ec8c");
}

TEST(ControllerUtils, ClampValueTakesTheLowerBoundForNaN) {
    EXPECT_EQ(ClampValue(5, 0, 1), 1);
    EXPECT_EQ(ClampValue(-1, 0, 1), 0);
    // NaN fails every ordering comparison, so it needs an outcome of its own.
    EXPECT_EQ(ClampValue(std::nan(""), 0, 1), 0);
    EXPECT_EQ(ClampValue(0.5, 2, 1), 1);  // lo above hi gives hi
}

TEST(ControllerUtils, UtcTimestampHasTheStoredForm) {
    EXPECT_TRUE(std::regex_match(BuildUtcIsoTimestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST(ControllerUtils, GuidsAreVersionFourWithEveryOtherBitRandom) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    // Every random nibble position takes more than one value over a few hundred
    // identifiers; a generator that fixed or reused bits would fail this.
    std::vector<std::set<char>> nibbles(36);
    for (int i = 0; i < 400; ++i) {
        const std::string id = GenerateGuidV4String();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        EXPECT_EQ(id[14], '4');
        seen.insert(id);
        for (std::size_t p = 0; p < id.size(); ++p) nibbles[p].insert(id[p]);
    }
    EXPECT_EQ(seen.size(), 400u);
    // The hyphens sit at 8, 13, 18 and 23 and the version digit at 14; these positions avoid them
    // and touch all five groups. With 400 draws from 16 digits, more than 8 different ones is a
    // loose demand.
    for (std::size_t p : {0u, 7u, 9u, 15u, 20u, 24u, 35u}) EXPECT_GT(nibbles[p].size(), 8u) << "position " << p;
    EXPECT_EQ(nibbles[19].size(), 4u);  // variant digit: 8, 9, a, b

    const std::string user = GenerateUserPresetId();
    // The prefix takes 5 characters and the identifier 36.
    EXPECT_EQ(user.size(), 41u);
    EXPECT_EQ(user.substr(0, 5), "user-");
}

TEST(ControllerUtils, LogEscapingKeepsPageTextOnOneLine) {
    // The backslash is doubled too, so a real line break and a typed backslash followed by n stay
    // distinguishable in the log.
    EXPECT_EQ(EscapeForLog("a\nb\r\tc\\d\x01\x7f"), "a\\nb\\r\\tc\\\\d\\x01\\x7f");
    EXPECT_EQ(EscapeForLog("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(ControllerUtils, NotAvailableErrorNamesTheType) {
    const auto error = nlohmann::json::parse(BuildNotAvailableErrorJson("loadPreset"));
    EXPECT_EQ(error["type"], "error");
    EXPECT_TRUE(error["message"].is_string());
    EXPECT_NE(error["detail"].get<std::string>().find("\"loadPreset\""), std::string::npos);
}

}  // namespace
}  // namespace raredazo::controller_detail
