/*
 * Text becomes a system-exclusive message that passes between threads through a mailbox holding
 * one message. Update skips text it has already built, converts the rest with ToDisplayText and
 * BuildSetTextSysEx, and stores the bytes under messageMutex; TakeSysEx copies them out. A newer
 * message overwrites one still waiting, so the display gets the latest text and not every change
 * in between. hasMessage changes only under the mutex but is also read without it, as a cheap
 * early exit.
 */
#include "engine/automation/ControllerDisplayFeed.h"

#include <algorithm>
#include <cstdint>

namespace raredazo {

namespace {

// Transliterations of U+00C0 .. U+00FF, indexed by code point - 0xC0.
constexpr std::array<std::string_view, 64> kLatin1Letters = {
    "A", "A", "A", "A", "A", "A", "AE", "C",   // C0..C7
    "E", "E", "E", "E", "I", "I", "I",  "I",   // C8..CF
    "D", "N", "O", "O", "O", "O", "O",  "x",   // D0..D7
    "O", "U", "U", "U", "U", "Y", "Th", "ss",  // D8..DF
    "a", "a", "a", "a", "a", "a", "ae", "c",   // E0..E7
    "e", "e", "e", "e", "i", "i", "i",  "i",   // E8..EF
    "d", "n", "o", "o", "o", "o", "o",  "/",   // F0..F7
    "o", "u", "u", "u", "u", "y", "th", "y",   // F8..FF
};

// The views point at string literals, so they stay valid after the call. One code point can yield
// up to three characters, which is why ToDisplayText cuts to length only after converting.
std::string_view TextForCodePoint(std::uint32_t codePoint) {
    if (codePoint >= 0xC0 && codePoint <= 0xFF) return kLatin1Letters[codePoint - 0xC0];
    switch (codePoint) {
        case 0x00A0:
        case 0x2002:
        case 0x2003:
        case 0x2009:
            return " ";
        case 0x2010:
        case 0x2011:
        case 0x2012:
        case 0x2013:
        case 0x2014:
        case 0x2015:
        case 0x2212:
            return "-";
        case 0x00B4:
        case 0x2018:
        case 0x2019:
        case 0x201A:
        case 0x2032:
            return "'";
        case 0x00AB:
        case 0x00BB:
        case 0x201C:
        case 0x201D:
        case 0x201E:
        case 0x2033:
            return "\"";
        case 0x2026:
            return "...";
        default:
            return "?";
    }
}

// Decodes the well-formed sequence starting at utf8[pos]; its length in bytes,
// or 0 when the bytes there are not a well-formed multi-byte sequence.
std::size_t DecodeSequence(std::string_view utf8, std::size_t pos, std::uint32_t& codePoint) {
    // E2 80 93 takes the three-byte branch: 0x02, then 0x80, then 0x2013, which is shown as "-".
    // The caller must ignore codePoint when 0 is returned, as it may be partly filled.
    const auto lead = static_cast<unsigned char>(utf8[pos]);
    std::size_t length = 0;
    // The smallest code point that needs this many bytes. It rejects overlong forms: C0 AF decodes
    // to 0x2F, below 0x80, and so counts as malformed.
    std::uint32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (utf8.size() - pos < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(utf8[pos + i]);
        if ((next & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::size_t ControllerDisplayFeed::BuildSetTextSysEx(unsigned char line, std::string_view text,
                                                     std::array<unsigned char, kMaxSysExBytes>& out) {
    // Seven framing bytes and 32 of text fill `out` exactly. The text "abc" puts the closing F7 at
    // index 9 and returns 10.
    const std::size_t n = std::min(text.size(), kMaxTextBytes);
    out[0] = 0xF0;
    out[1] = 0x7D;
    out[2] = 0x56;  // 'V'
    out[3] = 0x4B;  // 'K'
    out[4] = 0x07;  // set display text
    out[5] = line & 0x7F;
    // A data byte with its top bit set would be read as a status byte and break the message. The
    // mask garbles non-ASCII text, so Update converts it first.
    for (std::size_t i = 0; i < n; ++i) out[6 + i] = static_cast<unsigned char>(text[i]) & 0x7F;
    out[6 + n] = 0xF7;
    return 7 + n;
}

std::string ControllerDisplayFeed::ToDisplayText(std::string_view utf8) {
    std::string result;
    result.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const auto byte = static_cast<unsigned char>(utf8[pos]);
        if (byte < 0x80) {
            result.push_back(byte < 0x20 || byte == 0x7F ? ' ' : static_cast<char>(byte));
            ++pos;
            continue;
        }
        std::uint32_t codePoint = 0;
        const std::size_t length = DecodeSequence(utf8, pos, codePoint);
        if (length == 0) {
            // Stray or malformed: one mark, and the following bytes are looked at again.
            result.push_back('?');
            ++pos;
            continue;
        }
        result.append(TextForCodePoint(codePoint));
        pos += length;
    }

    const std::size_t first = result.find_first_not_of(' ');
    // Text of spaces alone ends here, so the search for the last non-space below always finds one.
    if (first == std::string::npos) return {};
    result.erase(0, first);
    // The cut falls between the two trims: leading spaces don't use up the 32 characters, and a
    // space left at the end by the cut is still removed.
    if (result.size() > kMaxTextBytes) result.resize(kMaxTextBytes);
    const std::size_t last = result.find_last_not_of(' ');
    result.resize(last + 1);
    return result;
}

void ControllerDisplayFeed::Update(std::string_view text, bool enabled) {
    if (!enabled) {
        lastSent.reset();
        // Only Update sets this flag, so no message can appear between this test and the lock.
        if (hasMessage.load()) {
            std::lock_guard lock(messageMutex);
            hasMessage.store(false);
        }
        return;
    }

    // Taken only while enabled, so a refresh requested while the feed is off waits for the first
    // enabled Update.
    const bool refresh = refreshRequested.exchange(false);
    if (!refresh && lastSent && *lastSent == text) return;

    // Built before locking: the mutex is then held only for a short copy, and TakeSysEx seldom
    // finds it busy.
    std::array<unsigned char, kMaxSysExBytes> built{};
    const std::size_t length = BuildSetTextSysEx(0, ToDisplayText(text), built);
    {
        std::lock_guard lock(messageMutex);
        message = built;
        messageLength = length;
        hasMessage.store(true);
    }
    lastSent = std::string(text);
}

void ControllerDisplayFeed::RequestRefresh() noexcept {
    refreshRequested.store(true);
}

std::size_t ControllerDisplayFeed::TakeSysEx(std::span<unsigned char> out) noexcept {
    // Audio thread: one flag test, a try-lock and a copy of at most 39 bytes.
    if (!hasMessage.load()) return 0;
    std::unique_lock lock(messageMutex, std::try_to_lock);
    // The flag is tested again because Update may have withdrawn the message since the first test;
    // messageLength may be read only under the lock.
    if (!lock.owns_lock() || !hasMessage.load() || out.size() < messageLength) return 0;
    std::copy_n(message.begin(), messageLength, out.begin());
    hasMessage.store(false);
    return messageLength;
}

}  // namespace raredazo
