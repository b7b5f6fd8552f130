/*
 * Checks the byte envelope that carries a hosted plug-in's state, program and parameter values,
 * and the strict Base64 text around it. Header and PutRecord lay out envelopes byte by byte, so
 * the reader also meets input that the encoder did not write. One test goes from snapshot to text
 * to bytes and back; the others feed the decoder or the reader directly.
 */
#include "engine/hosted/HostedPluginState.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace raredazo::hosted {
namespace {

// Count and size go in as given, so a test can declare more than it appends. Each number is
// little-endian: 32768 becomes 00 80 00 00.
std::vector<std::uint8_t> Header(std::int32_t version, std::int32_t program, std::int32_t count, std::int32_t size) {
    std::vector<std::uint8_t> bytes(kHostedPluginStateEnvelopeMagic.begin(), kHostedPluginStateEnvelopeMagic.end());
    for (std::int32_t v : {version, program, count, size})
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
    return bytes;
}

// A record is the index, the id with a closing zero, and the value's bits. An empty id leaves just
// the zero, which makes the shortest record 4 + 1 + 4 = 9 bytes.
void PutRecord(std::vector<std::uint8_t>& bytes, std::int32_t index, const std::string& id, float value) {
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(index) >> (8 * i)));
    bytes.insert(bytes.end(), id.begin(), id.end());
    bytes.push_back(0);
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

TEST(HostedPluginState, EnvelopeRoundTripsThroughItsText) {
    HostedPluginStateSnapshot snapshot;
    // The zero in the middle would cut the state short if it were handled as a C string.
    snapshot.state = {1, 2, 3, 0, 255};
    snapshot.program = 3;
    snapshot.parameters = {{0, "gain", 0.25f}, {7, "", 1.0f}};
    const std::string text = EncodeHostedPluginStateBase64(snapshot);
    const auto bytes = DecodeStrictBase64(text);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(ReadHostedPluginState(*bytes), snapshot);
    EXPECT_EQ(EncodeHostedPluginStateBase64({}), "");
    // The text starts with the Base64 of the magic.
    EXPECT_EQ(text.substr(0, 8), "REVaQVZP");
}

TEST(HostedPluginState, StrictBase64) {
    EXPECT_EQ(DecodeStrictBase64("TWFu"), (std::vector<std::uint8_t>{'M', 'a', 'n'}));
    EXPECT_EQ(DecodeStrictBase64("TWE="), (std::vector<std::uint8_t>{'M', 'a'}));
    EXPECT_EQ(DecodeStrictBase64("TQ=="), (std::vector<std::uint8_t>{'M'}));
    EXPECT_EQ(DecodeStrictBase64(""), std::vector<std::uint8_t>{});
    // In turn: a line break, missing padding, too much padding, data after padding, padding inside
    // a group, the URL-safe alphabet and a leading space.
    for (const char* bad : {"TWFu\n", "TWF", "T===", "TQ==TWFu", "TW=u", "TWF-", " TWFu"})
        EXPECT_FALSE(DecodeStrictBase64(bad)) << bad;
}

TEST(HostedPluginState, CountsAndValuesAreBoundedByTheData) {
    auto withRecords = [](std::int32_t declared, int actual) {
        std::vector<std::uint8_t> bytes = Header(1, -1, declared, 0);
        for (int i = 0; i < actual; ++i) PutRecord(bytes, i, "", 0.5f);
        return bytes;
    };
    const auto accepted = ReadHostedPluginState(withRecords(32768, 32768));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->parameters.size(), 32768u);
    // All 32769 records are present here, so the count itself is refused, not a lack of data.
    EXPECT_FALSE(ReadHostedPluginState(withRecords(32769, 32769)));
    EXPECT_FALSE(ReadHostedPluginState(withRecords(-1, 0)));
    EXPECT_FALSE(ReadHostedPluginState(withRecords(std::numeric_limits<std::int32_t>::max(), 1)));

    // These buffers start with the magic, so a bad header is refused and does not fall back to
    // being raw state.
    EXPECT_FALSE(ReadHostedPluginState(Header(2, -1, 0, 0)));   // version
    EXPECT_FALSE(ReadHostedPluginState(Header(1, -1, 0, 4)));   // state larger than the data
    EXPECT_FALSE(ReadHostedPluginState(Header(1, -1, 0, -1)));  // negative size
    auto cut = withRecords(1, 1);
    cut.pop_back();  // a value of three bytes
    EXPECT_FALSE(ReadHostedPluginState(cut));

    // Finite values out of range are pulled into 0 to 1 and the envelope is still accepted.
    std::vector<std::uint8_t> values = Header(1, 2, 3, 0);
    PutRecord(values, 0, "a", 1.5f);
    PutRecord(values, 1, "b", -0.2f);
    PutRecord(values, 2, "c", 0.5f);
    const auto clamped = ReadHostedPluginState(values);
    ASSERT_TRUE(clamped);
    EXPECT_EQ(clamped->parameters[0].value, 1.0f);
    EXPECT_EQ(clamped->parameters[1].value, 0.0f);
    EXPECT_EQ(clamped->program, 2);

    // NaN has no nearest bound, so it fails the whole envelope.
    std::vector<std::uint8_t> notFinite = Header(1, -1, 1, 0);
    PutRecord(notFinite, 0, "", std::nanf(""));
    EXPECT_FALSE(ReadHostedPluginState(notFinite));

    // Bytes that are no envelope are the plug-in's own state.
    const std::vector<std::uint8_t> raw = {'<', 'x', '/', '>', 0, 1, 2, 3, 4};
    const auto plain = ReadHostedPluginState(raw);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->state, raw);
    EXPECT_EQ(plain->program, -1);
    EXPECT_TRUE(plain->parameters.empty());
}

}  // namespace
}  // namespace raredazo::hosted
