/*
 * Copies a script byte by byte while it is ASCII and rewrites everything else as escapes. The main
 * loop asks decode for one code point at a time and advances by the length it reports, with length
 * 0 as the sign of a bad sequence.
 */
#include "host/AsciiScript.h"

#include <cstdint>

namespace quillmoor::editor {
namespace {

void appendEscape(std::string& out, std::uint32_t unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// The code point of the UTF-8 sequence at `at`, and its length in bytes; 0 bytes
// for a sequence that is not valid (bad lead, bad continuation, overlong form,
// surrogate or past U+10FFFF).
std::uint32_t decode(std::string_view text, std::size_t at, std::size_t& length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t count = 0;
    std::uint32_t code = 0;
    std::uint32_t smallest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        count = 2;
        code = lead & 0x1F;
        smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        count = 3;
        code = lead & 0x0F;
        smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        count = 4;
        code = lead & 0x07;
        smallest = 0x10000;
    }
    length = 0;
    if (count == 0 || at + count > text.size()) return 0;
    for (std::size_t i = 1; i < count; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 80 gives 0, below 0x800, and F4 90 80 80
    // gives 0x110000.
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    length = count;
    return code;
}

}  // namespace

std::string EscapeNonAsciiForScript(std::string_view script) {
    std::string out;
    out.reserve(script.size() + 16);
    for (std::size_t at = 0; at < script.size();) {
        const unsigned char c = static_cast<unsigned char>(script[at]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++at;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = decode(script, at, length);
        // Skips a single byte so that valid text right behind it survives: E2 82 41 gives U+FFFD
        // twice and then A.
        if (length == 0) {
            code = 0xFFFD;
            length = 1;
        }
        // For U+1F600 the remainder is 0xF600, which gives the pair d83d and de00.
        if (code > 0xFFFF) {
            code -= 0x10000;
            appendEscape(out, 0xD800 + (code >> 10));
            appendEscape(out, 0xDC00 + (code & 0x3FF));
        } else {
            appendEscape(out, code);
        }
        at += length;
    }
    return out;
}

}  // namespace quillmoor::editor
