/*
 * Converts between a snapshot of a plug-in's state and the Base64 text that stores it. Encoding
 * first lays all fields out as bytes and then turns those into text. Reading back takes two calls,
 * DecodeStrictBase64 for the bytes and ReadHostedPluginState for the fields, and each returns an
 * empty optional when it refuses its input. Writer and reader must agree on field order, widths
 * and byte order, so a change to the layout has to be made in both.
 */
#include "engine/hosted/HostedPluginState.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace raredazo::hosted {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Shifting puts the lowest byte first whatever the byte order of the machine: 258 is written as 2,
// 1, 0, 0.
void PutInt32(std::vector<std::uint8_t>& out, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

// A bounded little-endian reader; positions are 64-bit so no count can wrap.
class Reader {
public:
    explicit Reader(const std::vector<std::uint8_t>& bytes) : data(bytes) {}

    // Relies on the position never passing the end; otherwise this unsigned subtraction would wrap
    // to a huge number.
    std::uint64_t Remaining() const { return data.size() - position; }

    // A short read returns false and leaves both the position and the value untouched.
    bool ReadUInt32(std::uint32_t& value) {
        if (Remaining() < 4) return false;
        value = 0;
        for (int i = 0; i < 4; ++i)
            value |= static_cast<std::uint32_t>(data[position + static_cast<std::size_t>(i)]) << (8 * i);
        position += 4;
        return true;
    }

    bool ReadInt32(std::int32_t& value) {
        std::uint32_t bits = 0;
        if (!ReadUInt32(bits)) return false;
        value = static_cast<std::int32_t>(bits);
        return true;
    }

    // Makes no check of its own: the caller must already know that count is at most Remaining.
    void Skip(std::uint64_t count) { position += count; }
    std::size_t Position() const { return position; }

    // Bytes up to the next 0 (which is consumed) or the end of the data.
    std::string ReadCString() {
        std::string text;
        while (position < data.size() && data[position] != 0) text.push_back(static_cast<char>(data[position++]));
        if (position < data.size()) ++position;
        return text;
    }

private:
    // Held by reference, so the vector must outlive the reader and keep its contents meanwhile.
    const std::vector<std::uint8_t>& data;
    std::size_t position = 0;
};

// Inverse of kAlphabet. It gives -1 for "=" as well, so the decoder has to deal with padding
// before it calls this.
int AlphabetIndex(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string EncodeHostedPluginStateBase64(const HostedPluginStateSnapshot& snapshot) {
    if (snapshot.Empty()) return {};
    std::vector<std::uint8_t> bytes;
    bytes.reserve(256 + snapshot.state.size() + snapshot.parameters.size() * 16);
    bytes.insert(bytes.end(), kHostedPluginStateEnvelopeMagic.begin(), kHostedPluginStateEnvelopeMagic.end());
    PutInt32(bytes, 1);
    PutInt32(bytes, snapshot.program);
    PutInt32(bytes, static_cast<std::int32_t>(snapshot.parameters.size()));
    PutInt32(bytes, static_cast<std::int32_t>(snapshot.state.size()));
    bytes.insert(bytes.end(), snapshot.state.begin(), snapshot.state.end());
    for (const HostedParameterState& parameter : snapshot.parameters) {
        PutInt32(bytes, parameter.index);
        bytes.insert(bytes.end(), parameter.id.begin(), parameter.id.end());
        bytes.push_back(0);
        // The bit pattern of the float is stored, so no precision is lost on the way through the
        // text.
        PutInt32(bytes, static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(parameter.value)));
    }

    std::string text;
    // Rounds up to whole groups of three bytes, four characters each: 4 bytes need 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Three bytes form 24 bits, cut into four 6-bit indexes: 0x44, 0x45, 0x5A give 17, 4, 21, 26,
    // which is "REVa".
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += kAlphabet[(group >> 6) & 63];
        text += kAlphabet[group & 63];
    }
    // One byte left over gives two characters and "==", two give three characters and "=". The
    // single byte 1 becomes "AQ==".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> DecodeStrictBase64(std::string_view text) {
    // Empty text passes this test and decodes to an empty vector, not to a failure.
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool lastGroup = i + 4 == text.size();
        std::array<int, 4> v{};
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            if (c == '=') {
                // Only the third and fourth place of the last group, and "x=y" is not padding.
                if (!lastGroup || k < 2) return std::nullopt;
                ++padding;
                v[static_cast<std::size_t>(k)] = 0;
                continue;
            }
            if (padding > 0) return std::nullopt;
            v[static_cast<std::size_t>(k)] = AlphabetIndex(c);
            if (v[static_cast<std::size_t>(k)] < 0) return std::nullopt;
        }
        const std::uint32_t group = (static_cast<std::uint32_t>(v[0]) << 18) |
                                    (static_cast<std::uint32_t>(v[1]) << 12) | (static_cast<std::uint32_t>(v[2]) << 6) |
                                    static_cast<std::uint32_t>(v[3]);
        // Each padding character takes one byte off the group, so "AQ==" yields just the byte 1.
        bytes.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
        if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
    }
    return bytes;
}

std::optional<HostedPluginStateSnapshot> ReadHostedPluginState(const std::vector<std::uint8_t>& bytes) {
    HostedPluginStateSnapshot snapshot;
    const std::size_t magicSize = kHostedPluginStateEnvelopeMagic.size();
    // The length test comes first so that memcmp never reads past the end. Bytes without the magic
    // are a valid result, not an error.
    if (bytes.size() < magicSize || std::memcmp(bytes.data(), kHostedPluginStateEnvelopeMagic.data(), magicSize) != 0) {
        snapshot.state = bytes;
        return snapshot;
    }

    Reader reader(bytes);
    reader.Skip(magicSize);
    std::int32_t version = 0;
    std::int32_t count = 0;
    std::int32_t stateSize = 0;
    if (!reader.ReadInt32(version) || version != 1 || !reader.ReadInt32(snapshot.program) || !reader.ReadInt32(count) ||
        !reader.ReadInt32(stateSize))
        return std::nullopt;
    // The unsigned cast rejects negative counts with the same comparison: -1 turns into
    // 4294967295, far above the limit. The state size must fit in the bytes left before iterators
    // are built from it.
    if (static_cast<std::uint32_t>(count) > static_cast<std::uint32_t>(kHostedPluginStateMaxParameters) ||
        stateSize < 0 || static_cast<std::uint64_t>(stateSize) > reader.Remaining())
        return std::nullopt;
    const auto stateBegin = bytes.begin() + static_cast<std::ptrdiff_t>(reader.Position());
    snapshot.state.assign(stateBegin, stateBegin + stateSize);
    reader.Skip(static_cast<std::uint64_t>(stateSize));

    // The count comes from the data, so the reservation is also limited by the bytes left: a count
    // of 30000 with 20 bytes remaining reserves 5 records.
    snapshot.parameters.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(count), reader.Remaining() / 5 + 1)));
    for (std::int32_t i = 0; i < count; ++i) {
        HostedParameterState parameter;
        if (!reader.ReadInt32(parameter.index))
            parameter.index = 0;  // a cut-short index reads as 0; the value below then fails
        parameter.id = reader.ReadCString();
        std::uint32_t bits = 0;
        if (!reader.ReadUInt32(bits)) return std::nullopt;
        const float value = std::bit_cast<float>(bits);
        // This has to come before the clamp, whose comparisons are false for NaN and would let it
        // through. Finite values outside the range are kept but limited, so 1.5 is read as 1.
        if (!std::isfinite(value)) return std::nullopt;
        parameter.value = std::clamp(value, 0.0f, 1.0f);
        snapshot.parameters.push_back(std::move(parameter));
    }
    return snapshot;
}

}  // namespace raredazo::hosted
