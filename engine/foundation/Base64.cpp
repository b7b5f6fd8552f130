/*
 * Converts bytes to Base64 text and back. The encoder sizes its output up front and overwrites it
 * in place, while the decoder maps characters to six-bit values through a table and shifts them
 * into bytes.
 */
#include "engine/foundation/Base64.h"

#include <array>

namespace raredazo::util {

std::string EncodeBase64(const std::vector<uint8_t>& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    char* o = out.data();
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t group = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        *o++ = kAlphabet[(group >> 18) & 63];
        *o++ = kAlphabet[(group >> 12) & 63];
        *o++ = kAlphabet[(group >> 6) & 63];
        *o++ = kAlphabet[group & 63];
    }
    // A final group of one or two bytes; the "=" padding is already in place.
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t group = uint32_t(bytes[i]) << 16;
        if (rest == 2) group |= uint32_t(bytes[i + 1]) << 8;
        *o++ = kAlphabet[(group >> 18) & 63];
        *o++ = kAlphabet[(group >> 12) & 63];
        // With one byte left, two characters are written and two "=" stay: "M" becomes "TQ==".
        if (rest == 2) *o++ = kAlphabet[(group >> 6) & 63];
    }
    return out;
}

namespace {

std::array<int32_t, 256> MakeDecodeTable() {
    std::array<int32_t, 256> table{};
    table.fill(-1);
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = c - 'A';
    for (int c = 'a'; c <= 'z'; ++c) table[c] = c - 'a' + 26;
    for (int c = '0'; c <= '9'; ++c) table[c] = c - '0' + 52;
    table['+'] = table['-'] = 62;
    table['/'] = table['_'] = 63;
    return table;
}

bool IsBase64Whitespace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::vector<uint8_t> DecodeBase64(const std::string& text) {
    static const std::array<int32_t, 256> decodeTable = MakeDecodeTable();
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t accumulator = 0;
    // Unread bits in the accumulator minus 8, so zero or more means a byte is ready. For "TWFu" it
    // runs -2, 4, 2, 0, giving a byte at each of the last three.
    int pendingBits = -8;
    for (const char ch : text) {
        // A plain char may be negative, which would index outside the table.
        const auto c = static_cast<unsigned char>(ch);
        if (IsBase64Whitespace(c)) continue;
        if (c == '=') break;
        const int32_t value = decodeTable[c];
        if (value < 0) return {};
        accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
        pendingBits += 6;
        if (pendingBits >= 0) {
            out.push_back(static_cast<uint8_t>((accumulator >> pendingBits) & 0xFF));
            pendingBits -= 8;
        }
    }
    // Fewer than 8 leftover bits are dropped unchecked: "QQ" holds 12 bits and yields one byte.
    return out;
}

}  // namespace raredazo::util
