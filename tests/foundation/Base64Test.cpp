/*
 * Checks the Base64 functions with fixed vectors, irregular input and a long round trip.
 * EncodeBase64 is held to the standard alphabet with "=" padding. DecodeBase64 accepts more than
 * the encoder makes, but gives no bytes at all when an invalid character comes before the padding.
 */
#include "engine/foundation/Base64.h"

#include <gtest/gtest.h>

namespace raredazo::util {
namespace {

std::vector<uint8_t> B(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(Base64, EncodesRfc4648Vectors) {
    const struct {
        std::string plain, encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeBase64(B(c.plain)), c.encoded);
        EXPECT_EQ(DecodeBase64(c.encoded), B(c.plain));
    }
    // The bits 11111011 11111111 split into 62, 63 and 60 (the last group filled up with zeros),
    // so both special characters of the standard alphabet appear.
    EXPECT_EQ(EncodeBase64({0xfb, 0xff}), "+/8=");
}

TEST(Base64, DecodesLeniently) {
    const struct {
        std::string text;
        std::vector<uint8_t> expected;
    } cases[] = {
        {" Zm9v\r\n Ym\tFy\n", B("foobar")},  // whitespace anywhere
        {"Zm9vYg", B("foob")},                // no padding
        {"Zm9vYmE", B("fooba")},
        {"Zg==!!not base64", B("f")},  // everything after "=" ignored
        {"-_8", {0xfb, 0xff}},         // URL-safe alphabet
        {"+_-/", {0xfb, 0xff, 0xbf}},  // both alphabets mixed
        {"Zm9v!", {}},                 // invalid byte before "="
        {"Zm\xc3\xa9v", {}},           // non-ASCII byte
        {"Z", {}},                     // fewer than 8 bits: nothing
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.text), c.expected) << c.text;
}

TEST(Base64, RoundTripsEveryByteValueAtEveryLength) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<uint8_t>(255 - i));
        const std::string encoded = EncodeBase64(bytes);
        // Each started group of three bytes takes four characters: 1 byte gives 4, 4 bytes give 8.
        ASSERT_EQ(encoded.size(), (bytes.size() + 2) / 3 * 4);
        ASSERT_EQ(DecodeBase64(encoded), bytes);
    }
}

}  // namespace
}  // namespace raredazo::util
