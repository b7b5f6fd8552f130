/*
 * Decodes WAV and AIFF or AIFF-C files into interleaved float samples with a channel count and a
 * sample rate. LoadAudioFile picks one of two readers by extension; each reader walks the file's
 * chunks in order, keeps the format fields in locals and decodes as soon as it meets the sample
 * chunk, so the format chunk has to come first. The amount of sample data is compared with the
 * real file length before a buffer is allocated. The output is cleared on entry and filled only
 * after the last sample is decoded, so a false return leaves it empty.
 */
#include "engine/effects/cabinets/IRWav.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <utility>

#include "engine/foundation/FileIO.h"
#include "engine/foundation/FileSampleRates.h"

namespace raredazo::irwav {

// Builds the value byte by byte, so the result doesn't depend on the host's byte order. A short
// read returns 0, which a file can also hold; callers tell the two apart by testing the stream,
// which stays failed.
template <typename T>
T ReadLittleEndian(std::istream& in) {
    unsigned char bytes[sizeof(T)] = {};
    in.read(reinterpret_cast<char*>(bytes), sizeof(T));
    if (!in) return 0;
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
    return value;
}

template <typename T>
T ReadBigEndian(std::istream& in) {
    unsigned char bytes[sizeof(T)] = {};
    in.read(reinterpret_cast<char*>(bytes), sizeof(T));
    if (!in) return 0;
    T value = 0;
    // Each step moves the earlier bytes up by one place: 00 00 BB 80 ends as 0xBB80, which is
    // 48000.
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | bytes[i]);
    return value;
}

// The template bodies live in this source file, so other translation units can link only against
// the types instantiated here. A new width needs its own line.
template std::uint16_t ReadLittleEndian<std::uint16_t>(std::istream&);
template std::uint32_t ReadLittleEndian<std::uint32_t>(std::istream&);
template std::uint16_t ReadBigEndian<std::uint16_t>(std::istream&);
template std::uint32_t ReadBigEndian<std::uint32_t>(std::istream&);

namespace {

// Full positive scale maps to exactly 1.0, so -32768 lands slightly below -1.0. The 24-bit and
// 32-bit paths divide by a power of two instead, where the minimum is exactly -1.0 and the maximum
// falls just short of 1.0.
constexpr float kInt16Scale = 1.0f / 32767.0f;

// Returns false in every case, so a reader can store the reason and fail in one return statement.
// A null `why` drops the text.
bool Refuse(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// An impulse is resampled to the engine's rate at every preparation, so its
// rate is held to the range the models use. An AIFF rate is an 80-bit float
// that can say anything (infinity, 1e300, a fraction of a hertz); inside the
// range every length later computed from the rate stays representable.
bool SampleRateUsable(double rate, std::string* why) {
    if (util::IsFileSampleRate(rate)) return true;
    return Refuse(why, util::FileSampleRateRefusal(rate));
}

// False at the end of the file, which is also how the chunk loops stop when no sample chunk turns
// up.
bool ReadTag(std::istream& in, char (&tag)[4]) {
    in.read(tag, 4);
    return static_cast<bool>(in);
}

// Compares exactly four bytes, since a tag has no terminator. `text` must therefore hold at least
// four characters, trailing spaces included, as in "fmt ".
bool TagIs(const char (&tag)[4], const char* text) {
    return std::memcmp(tag, text, 4) == 0;
}

// Assigns a new vector rather than calling clear(), which would keep the old allocation.
void ClearOutput(IRWavData& out) {
    out.samples = std::vector<float>{};
    out.channels = 0;
    out.sampleRate = 0.0;
}

// Opens the file and finds its length; the length bounds every size read from it.
bool Open(const std::filesystem::path& path, std::ifstream& in, std::uint64_t& fileSize) {
    in.open(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end < 0) return false;
    fileSize = static_cast<std::uint64_t>(end);
    in.seekg(0, std::ios::beg);
    return static_cast<bool>(in);
}

std::uint64_t Position(std::istream& in) {
    const std::streamoff p = in.tellg();
    return p < 0 ? 0 : static_cast<std::uint64_t>(p);
}

// Reads exactly `bytes` bytes that the caller has checked are present.
bool ReadBytes(std::istream& in, std::vector<unsigned char>& buffer, std::uint64_t bytes) {
    buffer.resize(bytes);
    if (bytes > 0) in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(bytes));
    return static_cast<bool>(in);
}

// The three bytes fill bits 0 to 23. Shifting left by 8 brings the sample's sign bit to bit 31,
// and the signed shift back copies it down: FF FF FF becomes 0xFFFFFF00, or -256, and then -1.
std::int32_t Int24(const unsigned char* p, bool bigEndian) {
    const std::uint32_t raw = bigEndian ? (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]
                                        : (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
    return static_cast<std::int32_t>(raw << 8) >> 8;
}

// Decodes a sign bit, a 15-bit exponent biased by 16383 and a 64-bit mantissa whose top bit is the
// integer part. The 16446 is that bias plus the 63 fraction bits. For 48000 the exponent is 0x400E
// (16398) and the mantissa is 0xBB80 shifted up by 48, so scaling by 2^(16398 - 16446) gives
// 48000. Exponents too large for a double come out as infinity, which the caller's rate check has
// to handle.
double ExtendedToDouble(const unsigned char (&b)[10]) {
    const int exponent = ((b[0] & 0x7F) << 8) | b[1];
    std::uint64_t mantissa = 0;
    for (int i = 2; i < 10; ++i) mantissa = (mantissa << 8) | b[i];
    if (exponent == 0 && mantissa == 0) return 0.0;
    const double value = std::ldexp(static_cast<double>(mantissa), exponent - 16446);
    return (b[0] & 0x80) ? -value : value;
}

}  // namespace

bool LoadAudioFile(const std::filesystem::path& path, IRWavData& out, std::string* why) {
    std::string ext = util::PathToUtf8(path.extension());
    // Lowers ASCII letters only, so ".WAV" and ".AIFF" match whatever the locale and the other
    // bytes of the UTF-8 text stay as they are.
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ext == ".aif" || ext == ".aiff") return LoadAiffFile(path, out, why);
    // Any other extension, or none, goes to the WAV reader, which decides by the file's own tags.
    return LoadWavFile(path, out, why);
}

bool LoadWavFile(const std::filesystem::path& path, IRWavData& out, std::string* why) {
    ClearOutput(out);
    // Cleared first so that an old reason can't be mistaken for this call's. Many failures below
    // return false without a text, so callers must cope with an empty reason.
    if (why) why->clear();
    try {
        std::ifstream in;
        std::uint64_t fileSize = 0;
        if (!Open(path, in, fileSize)) return false;

        char tag[4];
        if (!ReadTag(in, tag) || !TagIs(tag, "RIFF")) return false;
        // The declared RIFF size is read only to step past it; the bounds checks use the measured
        // file length.
        ReadLittleEndian<std::uint32_t>(in);
        if (!ReadTag(in, tag) || !TagIs(tag, "WAVE")) return false;

        std::uint16_t format = 0, channels = 0, bits = 0, blockAlign = 0;
        std::uint32_t rate = 0;
        bool formatSeen = false;

        // Each pass consumes at least the 8-byte chunk header, so even chunks of size 0 move the
        // loop towards the end of the file.
        while (true) {
            char id[4] = {};
            if (!ReadTag(in, id)) return false;
            const std::uint64_t size = ReadLittleEndian<std::uint32_t>(in);
            if (!in) return false;
            const std::uint64_t dataStart = Position(in);

            if (TagIs(id, "fmt ")) {
                // These reads aren't checked one by one: after a failure the stream stays failed,
                // and the test following the format code catches it.
                format = ReadLittleEndian<std::uint16_t>(in);
                channels = ReadLittleEndian<std::uint16_t>(in);
                rate = ReadLittleEndian<std::uint32_t>(in);
                ReadLittleEndian<std::uint32_t>(in);  // byte rate
                blockAlign = ReadLittleEndian<std::uint16_t>(in);
                bits = ReadLittleEndian<std::uint16_t>(in);
                std::uint64_t consumed = 16;
                // 0xFFFE marks the extensible layout, where the real format code is the first two
                // bytes of the sub-format field. With a chunk shorter than 40 bytes the code stays
                // 0xFFFE and is refused below.
                if (format == 0xFFFE && size >= 40) {
                    ReadLittleEndian<std::uint16_t>(in);  // extension size
                    ReadLittleEndian<std::uint16_t>(in);  // valid bits
                    ReadLittleEndian<std::uint32_t>(in);  // channel mask
                    format = ReadLittleEndian<std::uint16_t>(in);
                    consumed = 40;
                }
                // 1 is integer PCM and 3 is IEEE float.
                if (!in || (format != 1 && format != 3)) return false;
                // Seeks from the chunk's start, so it doesn't matter how many fields were read.
                // Chunks are padded to an even length, hence the extra byte for an odd size. The
                // maximum keeps a chunk that declares fewer than 16 bytes from sending the
                // position back into fields already read.
                in.seekg(static_cast<std::streamoff>(dataStart + std::max(size, consumed) + (size & 1)));
                if (!in) return false;
                formatSeen = true;
                continue;
            }

            if (TagIs(id, "data")) {
                if (!formatSeen) return false;
                if (channels == 0) return Refuse(why, "the format declares no channels");
                if (bits < 8) return false;
                const std::uint64_t bytesPerSample = bits / 8;
                if (bits != 16 && bits != 24 && bits != 32) return false;
                // A block must hold one sample of every channel; a larger one
                // pads the end of each frame. The data is read in whole blocks.
                const std::uint64_t frameBytes = std::uint64_t{channels} * bytesPerSample;
                // Stereo 24-bit needs 6 bytes per frame, so a block of 8 passes and its last 2
                // bytes are skipped, while a block of 4 is refused. Passing also proves blockAlign
                // is not zero, which the division below relies on.
                if (blockAlign < frameBytes) {
                    return Refuse(why, "block align " + std::to_string(blockAlign) + " does not hold " +
                                           std::to_string(channels) + " channels of " + std::to_string(bytesPerSample) +
                                           "-byte samples");
                }
                if (!SampleRateUsable(static_cast<double>(rate), why)) return false;
                // Data shorter than declared fails; checked before anything is allocated.
                if (dataStart > fileSize || size > fileSize - dataStart) return false;
                // A partial block at the end is dropped: 1003 bytes in blocks of 4 give 250
                // frames, and 1000 bytes are read.
                const std::uint64_t frames = size / blockAlign;
                if (frames == 0) return Refuse(why, "the data chunk holds less than one frame");
                const std::uint64_t count = frames * channels;
                std::vector<unsigned char> bytes;
                if (!ReadBytes(in, bytes, frames * blockAlign)) return false;
                std::vector<float> samples(count);
                for (std::uint64_t i = 0; i < count; ++i) {
                    // Frames advance by the block size and channels by the sample size. With
                    // stereo 24-bit samples in 8-byte blocks, i = 3 is frame 1, channel 1, at byte
                    // 8 + 3 = 11.
                    const unsigned char* p =
                        bytes.data() + (i / channels) * blockAlign + (i % channels) * bytesPerSample;
                    if (bits == 16) {
                        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
                        samples[i] = static_cast<float>(v) * kInt16Scale;
                    } else if (bits == 24) {
                        samples[i] = static_cast<float>(static_cast<double>(Int24(p, false)) / 8388608.0);
                    } else {
                        // Assembled as an unsigned integer first, because the top byte shifted by
                        // 24 could overflow a signed int.
                        const std::uint32_t raw = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                                                  (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
                        if (format == 3) {
                            float f;
                            // Copying the bits reinterprets them as a float without breaking
                            // aliasing rules. The value is kept as stored, neither scaled nor
                            // clamped.
                            std::memcpy(&f, &raw, sizeof f);
                            samples[i] = f;
                        } else {
                            samples[i] =
                                static_cast<float>(static_cast<double>(static_cast<std::int32_t>(raw)) / 2147483648.0);
                        }
                    }
                }
                out.samples = std::move(samples);
                out.channels = channels;
                out.sampleRate = static_cast<double>(rate);
                return true;
            }

            // Skips chunks the reader has no use for, with the pad byte: a size of 5 moves on by
            // 6.
            in.seekg(static_cast<std::streamoff>(dataStart + size + (size & 1)));
            if (!in) return false;
        }
    } catch (const std::exception&) {
        // Reached, for example, when a buffer can't be allocated; the failure becomes a plain
        // false rather than an exception for the caller.
        ClearOutput(out);
        return false;
    }
}

// Takes the same path as the WAV reader with big-endian fields. The number of samples comes from
// the COMM chunk's frame count, not from the size of the SSND chunk.
bool LoadAiffFile(const std::filesystem::path& path, IRWavData& out, std::string* why) {
    ClearOutput(out);
    if (why) why->clear();
    try {
        std::ifstream in;
        std::uint64_t fileSize = 0;
        if (!Open(path, in, fileSize)) return false;

        char tag[4];
        if (!ReadTag(in, tag) || !TagIs(tag, "FORM")) return false;
        ReadBigEndian<std::uint32_t>(in);
        if (!ReadTag(in, tag)) return false;
        bool aifc = false;
        if (TagIs(tag, "AIFC")) {
            aifc = true;
        } else if (!TagIs(tag, "AIFF")) {
            return false;
        }

        std::uint16_t channels = 0, sampleBits = 0;
        std::uint32_t frames = 0;
        double rate = 0.0;
        // Plain AIFF has no compression field, so it is treated as "NONE", which means big-endian
        // integers here.
        char compression[4] = {'N', 'O', 'N', 'E'};
        bool commSeen = false;

        while (true) {
            char id[4] = {};
            if (!ReadTag(in, id)) return false;
            const std::uint64_t size = ReadBigEndian<std::uint32_t>(in);
            if (!in) return false;
            const std::uint64_t dataStart = Position(in);

            if (TagIs(id, "COMM")) {
                channels = ReadBigEndian<std::uint16_t>(in);
                frames = ReadBigEndian<std::uint32_t>(in);
                sampleBits = ReadBigEndian<std::uint16_t>(in);
                unsigned char extended[10] = {};
                in.read(reinterpret_cast<char*>(extended), 10);
                // A truncated field would leave partly filled bytes, so they are not decoded; the
                // stream test below then rejects the file.
                rate = in ? ExtendedToDouble(extended) : 0.0;
                if (aifc) {
                    if (!ReadTag(in, compression)) return false;
                } else {
                    std::memcpy(compression, "NONE", 4);
                }
                if (!in) return false;
                // Also passes over whatever follows the fields read here, such as the compression
                // name in an AIFF-C file.
                in.seekg(static_cast<std::streamoff>(dataStart + size + (size & 1)));
                if (!in) return false;
                commSeen = true;
                continue;
            }

            if (TagIs(id, "SSND")) {
                if (!commSeen || channels == 0 || sampleBits == 0) return false;
                if (!SampleRateUsable(rate, why)) return false;
                // Settled once, before any sample is read, so that the decoding loop has no
                // failure path. Each branch also ties the coding to its bit depth, which keeps the
                // loop's fixed byte accesses within bytesPerSample.
                enum class Coding { Float32, Float64, Int16Le, Int16, Int24, Int32 } coding;
                if (TagIs(compression, "NONE")) {
                    if (sampleBits == 16)
                        coding = Coding::Int16;
                    else if (sampleBits == 24)
                        coding = Coding::Int24;
                    else if (sampleBits == 32)
                        coding = Coding::Int32;
                    else
                        return false;
                } else if (TagIs(compression, "sowt")) {
                    // "sowt" is 16-bit PCM with the bytes in little-endian order, the one coding
                    // here that isn't big-endian.
                    if (sampleBits != 16) return false;
                    coding = Coding::Int16Le;
                } else if (TagIs(compression, "fl32") || TagIs(compression, "FL32")) {
                    if (sampleBits != 32) return false;
                    coding = Coding::Float32;
                } else if (TagIs(compression, "fl64") || TagIs(compression, "FL64")) {
                    if (sampleBits != 64) return false;
                    coding = Coding::Float64;
                } else {
                    return false;
                }
                // Counts the bytes between the end of this 8-byte header and the first sample, so
                // it is added to the position reached after both fields are read.
                const std::uint64_t offset = ReadBigEndian<std::uint32_t>(in);
                ReadBigEndian<std::uint32_t>(in);  // block size
                if (!in) return false;
                // Widened before multiplying: 32 bits of frames times 16 bits of channels stays
                // below 2^48, and with at most 8 bytes per sample the total stays below 2^51.
                const std::uint64_t count = std::uint64_t{frames} * channels;
                if (sampleBits < 8 || count == 0) return false;
                const std::uint64_t bytesPerSample = sampleBits / 8;
                const std::uint64_t start = Position(in) + offset;
                // Both factors are below 2^32, so the product cannot overflow.
                const std::uint64_t needed = count * bytesPerSample;
                // The first test must come first, because the unsigned subtraction would wrap if
                // start lay beyond the end of the file.
                if (start > fileSize || needed > fileSize - start) return false;
                in.seekg(static_cast<std::streamoff>(start));
                std::vector<unsigned char> bytes;
                if (!in || !ReadBytes(in, bytes, needed)) return false;
                std::vector<float> samples(count);
                const unsigned char* p = bytes.data();
                // Samples are packed with no padding between frames, so one pointer step per
                // sample is enough and the interleaved order carries over to the output.
                for (std::uint64_t i = 0; i < count; ++i, p += bytesPerSample) {
                    switch (coding) {
                        case Coding::Float32: {
                            const std::uint32_t raw = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                                      (std::uint32_t{p[2]} << 8) | p[3];
                            float f;
                            std::memcpy(&f, &raw, sizeof f);
                            samples[i] = f;
                            break;
                        }
                        case Coding::Float64: {
                            std::uint64_t raw = 0;
                            // Puts the first byte in the top bits, so the assembled integer has
                            // the double's bit pattern on any host.
                            for (int b = 0; b < 8; ++b) raw = (raw << 8) | p[b];
                            double d;
                            std::memcpy(&d, &raw, sizeof d);
                            samples[i] = static_cast<float>(d);
                            break;
                        }
                        case Coding::Int16Le:
                            samples[i] = static_cast<float>(static_cast<std::int16_t>(
                                             static_cast<std::uint16_t>(p[0] | (p[1] << 8)))) *
                                         kInt16Scale;
                            break;
                        case Coding::Int16:
                            samples[i] = static_cast<float>(static_cast<std::int16_t>(
                                             static_cast<std::uint16_t>((p[0] << 8) | p[1]))) *
                                         kInt16Scale;
                            break;
                        case Coding::Int24:
                            samples[i] = static_cast<float>(static_cast<double>(Int24(p, true)) / 8388608.0);
                            break;
                        case Coding::Int32: {
                            const std::uint32_t raw = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                                      (std::uint32_t{p[2]} << 8) | p[3];
                            samples[i] =
                                static_cast<float>(static_cast<double>(static_cast<std::int32_t>(raw)) / 2147483648.0);
                            break;
                        }
                    }
                }
                // From here on nothing can fail, so the three output fields always change
                // together.
                out.samples = std::move(samples);
                out.channels = channels;
                out.sampleRate = rate;
                return true;
            }

            in.seekg(static_cast<std::streamoff>(dataStart + size + (size & 1)));
            if (!in) return false;
        }
    } catch (const std::exception&) {
        ClearOutput(out);
        return false;
    }
}

}  // namespace raredazo::irwav
