/*
 * Builds small sound files byte by byte and runs them through the WAV encoder, the decoders for
 * memory and disk, the header probes and the file writer. Fmt, FmtExtensible and Data make chunks,
 * Riff joins them, and a chunk may declare a size that differs from its data, which is how damaged
 * files are made. The paths are checked against each other: encoded audio is decoded again,
 * decoding a file must match decoding its bytes, and the data probe must agree with the decoder.
 * Hostile headers are decoded in a child process with limited memory.
 */
#include "engine/foundation/AudioDecoder.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/Wav.h"

#include "tests/foundation/FoundationTestFolder.h"
#include "tests/support/SignalGenerators.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

namespace raredazo::util {
namespace {

// ---- WAV files made in code ------------------------------------------------

void PutLe16(std::vector<uint8_t>& out, uint32_t v) {
    // The casts keep one byte each, low byte first, so 0xBB80 is written as 80 BB and bits above
    // the sixteenth are dropped.
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Lowest byte first: 48000, or 0x0000BB80, becomes 80 BB 00 00.
void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Reads back what PutLe32 writes. The top byte is widened to unsigned before the shift, because a
// byte of 0x80 or more moved up 24 bits would not fit a signed int. The caller must make sure four
// bytes exist at the offset.
uint32_t Le32At(const std::vector<uint8_t>& bytes, size_t offset) {
    return bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) |
           (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}

// The result is unsigned, so tests cast it to int16_t to see a sample's sign: bytes 01 80 give
// 32769, which reads as -32767.
uint16_t Le16At(const std::vector<uint8_t>& bytes, size_t offset) {
    return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// One chunk before it is laid out. The id must have exactly four characters for the header to line
// up, and data leaves out the padding byte, which Riff adds.
struct Chunk {
    std::string id;
    std::vector<uint8_t> data;
    std::optional<uint32_t> declaredSize;  // a size field that lies about the data
};

// Lays the chunks out in the order given, after a 12-byte header, without checking that they make
// sense together. Both form and magic must point to at least four characters.
std::vector<uint8_t> Riff(const std::vector<Chunk>& chunks, const char* form = "WAVE", const char* magic = "RIFF") {
    std::vector<uint8_t> out(magic, magic + 4);
    PutLe32(out, 0);  // the RIFF size is not read
    out.insert(out.end(), form, form + 4);
    for (const auto& chunk : chunks) {
        out.insert(out.end(), chunk.id.begin(), chunk.id.end());
        // Only the size field takes the declared value; the real bytes follow unchanged. A header
        // can thus claim 1000 bytes while the file holds four.
        PutLe32(out, chunk.declaredSize.value_or(static_cast<uint32_t>(chunk.data.size())));
        out.insert(out.end(), chunk.data.begin(), chunk.data.end());
        // Chunks start at even offsets. The padding byte is not part of the declared size: three
        // bytes of data are written with size 3 but take up four.
        if (chunk.data.size() % 2 == 1) out.push_back(0);
    }
    return out;
}

// Makes the plain 16-byte format chunk. The block size is derived unless given: two channels of 16
// bits give 4. Integer division turns one channel of 4 bits into 0, so tests that want another
// fault to stand alone pass the block size themselves.
Chunk Fmt(uint16_t code, uint16_t channels, uint32_t rate, uint16_t bits,
          std::optional<uint16_t> block = std::nullopt) {
    const uint16_t blockSize = block.value_or(static_cast<uint16_t>(channels * bits / 8));
    std::vector<uint8_t> d;
    PutLe16(d, code);
    PutLe16(d, channels);
    PutLe32(d, rate);
    PutLe32(d, rate * blockSize);
    PutLe16(d, blockSize);
    PutLe16(d, bits);
    return {"fmt ", d, std::nullopt};
}

// An extensible format chunk carrying `subFormat` with the standard GUID tail.
Chunk FmtExtensible(uint16_t subFormat, uint16_t channels, uint32_t rate, uint16_t bits) {
    // The code 0xFFFE says that the real format code is in the extension. Fmt supplies 16 bytes
    // and the lines below add 24, which puts the sub-format at bytes 24 and 25, the tail at 26 to
    // 39, and the total at 40.
    Chunk chunk = Fmt(0xFFFE, channels, rate, bits);
    PutLe16(chunk.data, 22);    // extension size
    PutLe16(chunk.data, bits);  // valid bits
    PutLe32(chunk.data, 0);     // channel mask
    PutLe16(chunk.data, subFormat);
    const uint8_t tail[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    chunk.data.insert(chunk.data.end(), std::begin(tail), std::end(tail));
    return chunk;
}

Chunk Data(std::vector<uint8_t> bytes) {
    return {"data", std::move(bytes), std::nullopt};
}

// Copies the values' memory as it stands, so the bytes match WAV order on a little-endian machine.
// This gives float samples, NaN included, without spelling out their bits.
template <typename T>
std::vector<uint8_t> RawBytes(std::initializer_list<T> values) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

// ---- Encoding --------------------------------------------------------------

TEST(Wav, EncodesOneChannelOfThreeSamplesAsFiftyBytes) {
    const std::vector<float> samples = {0.0f, 0.5f, -1.0f};
    // The encoder takes pointers to the channels, so the sample vectors must outlive the call.
    const std::array<const std::vector<float>*, 1> channels = {&samples};
    const auto bytes = Encode16BitWav(channels, 48000);

    ASSERT_EQ(bytes.size(), 50u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    // The RIFF size leaves out the first eight bytes: 50 - 8 = 42.
    EXPECT_EQ(Le32At(bytes, 4), 42u);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(Le32At(bytes, 16), 16u);
    EXPECT_EQ(Le16At(bytes, 20), 1u);
    EXPECT_EQ(Le16At(bytes, 22), 1u);
    EXPECT_EQ(Le32At(bytes, 24), 48000u);
    // Bytes per second: 48000 frames of one 2-byte sample each.
    EXPECT_EQ(Le32At(bytes, 28), 96000u);
    EXPECT_EQ(Le16At(bytes, 32), 2u);
    EXPECT_EQ(Le16At(bytes, 34), 16u);
    EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
    EXPECT_EQ(Le32At(bytes, 40), 6u);
    EXPECT_EQ(static_cast<int16_t>(Le16At(bytes, 44)), 0);
    // Full scale is 32767, so 0.5 becomes 16383.5 and rounds away from zero to 16384.
    EXPECT_EQ(static_cast<int16_t>(Le16At(bytes, 46)), 16384);
    // The same scale maps -1.0 to -32767, so -32768 is not used and both signs have equal range.
    EXPECT_EQ(static_cast<int16_t>(Le16At(bytes, 48)), -32767);
}

// Values beyond full scale are clamped before conversion, so -7.0 gives the same sample as -1.0.
// NaN needs its own handling, because it passes through ordinary comparisons and converting it to
// an integer is undefined; it comes out as silence.
TEST(Wav, EncodesSamplesRoundedAwayFromZeroAndClamped) {
    struct Case {
        float in;
        int16_t out;
    };
    const Case cases[] = {
        {0.5f, 16384},   {-0.5f, -16384},    {1.5f, 32767},
        {-1.0f, -32767}, {-7.0f, -32767},    {1.0f, 32767},
        {0.0f, 0},       {std::nanf(""), 0}, {std::numeric_limits<float>::infinity(), 32767},
    };
    for (const auto& c : cases) {
        const std::vector<float> samples = {c.in};
        const std::array<const std::vector<float>*, 1> channels = {&samples};
        const auto bytes = Encode16BitWav(channels, 44100);
        ASSERT_EQ(bytes.size(), 46u);
        EXPECT_EQ(static_cast<int16_t>(Le16At(bytes, 44)), c.out) << "input " << c.in;
    }
}

// A refusal is an empty vector, not a partial header. Each case breaks one condition, and the last
// line pins the channel limit from the other side: nine channels are refused, while eight give 44
// header bytes plus 8 channels of 2 samples at 2 bytes.
TEST(Wav, EncodingRefusesWhatItCannotWrite) {
    const std::vector<float> one = {0.1f, 0.2f};
    const std::vector<float> shorter = {0.1f};
    const std::vector<float> empty;
    using Channels = std::vector<const std::vector<float>*>;
    struct Case {
        const char* what;
        Channels channels;
        int rate;
    };
    const Case cases[] = {
        {"no channels", {}, 48000},
        {"nine channels", Channels(9, &one), 48000},
        {"sample rate 0", {&one}, 0},
        {"negative sample rate", {&one}, -44100},
        {"channels of different lengths", {&one, &shorter}, 48000},
        {"a missing channel", {&one, nullptr}, 48000},
        {"empty channels", {&empty, &empty}, 48000},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(Encode16BitWav(c.channels, c.rate).empty()) << c.what;
    }
    EXPECT_EQ(Encode16BitWav(Channels(8, &one), 48000).size(), 44u + 2 * 8 * 2);
}

TEST(Wav, StereoEncodingDecodesBackInChannelOrder) {
    // The two channels differ in pitch, level and sign, so swapping or mixing them could not pass
    // the comparison below.
    const auto left = test::Sine<float>(440.0, 44100.0, 512, 0.8);
    const auto right = test::Sine<float>(1000.0, 44100.0, 512, -0.3);
    const auto decoded = DecodePcmWav(EncodeStereo16BitWav(left, right, 44100));

    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sampleRate, 44100.0);
    EXPECT_EQ(decoded->channels, 2);
    EXPECT_EQ(decoded->bitsPerSample, 16);
    ASSERT_EQ(decoded->samples.size(), 2u);
    ASSERT_EQ(decoded->samples[0].size(), 512u);
    ASSERT_EQ(decoded->samples[1].size(), 512u);
    // Written at a full scale of 32767, read back at 32768: undo the scale,
    // leaving the rounding error of half a step.
    const double scale = 32768.0 / 32767.0;
    for (size_t i = 0; i < 512; ++i) {
        // Rounding moves a sample by at most half a step of 1/32767; the extra 1e-9 covers
        // floating-point error in undoing the scale.
        EXPECT_NEAR(decoded->samples[0][i] * scale, left[i], 0.5 / 32767 + 1e-9) << i;
        EXPECT_NEAR(decoded->samples[1][i] * scale, right[i], 0.5 / 32767 + 1e-9) << i;
    }
}

// ---- Decoding --------------------------------------------------------------

TEST(Wav, DecodesEverySampleFormat) {
    const auto float32 = RawBytes<float>({1.5f, -0.25f, std::nanf("")});
    const auto float64 = RawBytes<double>({-0.125, -3.0});
    struct Case {
        const char* what;
        Chunk format;
        std::vector<uint8_t> data;
        std::vector<double> expected;
    };
    // Eight-bit samples are unsigned around 128, so 0 gives -1.0 and 255 gives 127/128. Wider
    // integers are signed and divided by their negative limit: 00 40 is 16384, and 16384 / 32768 =
    // 0.5. The 24-bit case FF FF FF is -1 only if the sign is extended from the third byte. Float
    // samples are clamped to the range -1 to 1.
    const Case cases[] = {
        {"8-bit", Fmt(1, 1, 8000, 8), {128, 0, 255}, {0.0, -1.0, 127.0 / 128}},
        {"16-bit", Fmt(1, 1, 8000, 16), {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x40}, {-1.0, 32767.0 / 32768, 0.5}},
        {"24-bit",
         Fmt(1, 1, 8000, 24),
         {0x00, 0x00, 0x80, 0x00, 0x00, 0x40, 0xFF, 0xFF, 0xFF},
         {-1.0, 0.5, -1.0 / 8388608}},
        {"32-bit", Fmt(1, 1, 8000, 32), {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0xC0}, {-1.0, -0.5}},
        {"32-bit float, clamped, NaN silenced", Fmt(3, 1, 8000, 32), float32, {1.0, -0.25, 0.0}},
        {"64-bit float", Fmt(3, 1, 8000, 64), float64, {-0.125, -1.0}},
        {"extensible 16-bit", FmtExtensible(1, 1, 8000, 16), {0x00, 0x40}, {0.5}},
        {"extensible float", FmtExtensible(3, 1, 8000, 32), float32, {1.0, -0.25, 0.0}},
    };
    for (const auto& c : cases) {
        const auto decoded = DecodePcmWav(Riff({c.format, Data(c.data)}));
        ASSERT_TRUE(decoded) << c.what;
        ASSERT_EQ(decoded->samples.size(), 1u) << c.what;
        // Exact comparison works because the integer divisors are powers of two, so each expected
        // value is exact in a double.
        EXPECT_EQ(decoded->samples[0], c.expected) << c.what;
        EXPECT_EQ(decoded->sampleRate, 8000.0) << c.what;
    }
}

// The three-byte LIST chunk checks that the padding byte is stepped over; otherwise the next
// header would be read one byte early. Of the two format chunks the later one counts, so eight
// data bytes make two stereo frames. Samples are grouped by channel: 0x4000 and 0x2000 go left,
// 0xC000 and 0xE000 right.
TEST(Wav, DecodingWalksPastOtherChunksAndKeepsTheLastFormat) {
    const auto bytes = Riff({{"LIST", {1, 2, 3}, std::nullopt},  // odd size, padded
                             Fmt(1, 1, 8000, 8),
                             Fmt(1, 2, 22050, 16),
                             Data({0x00, 0x40, 0x00, 0xC0, 0x00, 0x20, 0x00, 0xE0}),
                             {"junk", {9, 9}, std::nullopt}});
    const auto decoded = DecodePcmWav(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sampleRate, 22050.0);
    EXPECT_EQ(decoded->bitsPerSample, 16);
    EXPECT_EQ(decoded->samples, (std::vector<std::vector<double>>{{0.5, 0.25}, {-0.5, -0.25}}));
}

// Five bytes at four per frame leave one whole frame; the fifth byte is dropped and the file is
// still accepted.
TEST(Wav, DecodingDropsAnIncompleteLastFrame) {
    const auto decoded = DecodePcmWav(Riff({Fmt(1, 2, 8000, 16), Data({0x00, 0x40, 0x00, 0xC0, 0x11})}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->samples, (std::vector<std::vector<double>>{{0.5}, {-0.5}}));
}

TEST(Wav, DecodingRefusesMalformedFiles) {
    const std::vector<uint8_t> pcm = {0, 0, 0, 0};
    // Changes only the two tags of an otherwise valid file, so a refusal can come from nothing
    // else.
    auto withMagic = [&](const char* magic, const char* form) {
        return Riff({Fmt(1, 1, 8000, 16), Data(pcm)}, form, magic);
    };
    // Eight data bytes keep the file at 51 bytes after the cut, above the 44-byte minimum, so the
    // missing byte is the reason for the refusal.
    auto truncated = Riff({Fmt(1, 1, 8000, 16), Data({0, 0, 0, 0, 0, 0, 0, 0})});
    truncated.resize(truncated.size() - 1);
    auto tooShort = withMagic("RIFF", "WAVE");
    tooShort.resize(43);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // Each row is meant to be wrong in one way only. The 40-byte LIST chunks keep files without a
    // format or data chunk above 44 bytes. Explicit block sizes stop a derived 0 from being the
    // cause in the 4-bit and 0-channel rows. The 1000-channel row carries 2000 bytes, two whole
    // frames, so only the channel count can be refused.
    const Case cases[] = {
        {"RIFX", withMagic("RIFX", "WAVE")},
        {"not WAVE", withMagic("RIFF", "AVI ")},
        {"fewer than 44 bytes", tooShort},
        {"data before format", Riff({Data(pcm), Fmt(1, 1, 8000, 16)})},
        {"no format chunk", Riff({{"LIST", std::vector<uint8_t>(40), std::nullopt}, Data(pcm)})},
        {"no data chunk", Riff({Fmt(1, 1, 8000, 16), {"LIST", std::vector<uint8_t>(40), std::nullopt}})},
        {"data cut off by the end of the file", truncated},
        {"data size claiming more than the file", Riff({Fmt(1, 1, 8000, 16), {"data", pcm, 0xFFFFFFF0u}})},
        {"other chunk running past the end", Riff({Fmt(1, 1, 8000, 16), {"LIST", pcm, 1000u}, Data(pcm)})},
        {"format chunk of 14 bytes",
         Riff({{"fmt ", {1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0}, std::nullopt}, Data(pcm)})},
        {"ADPCM", Riff({Fmt(2, 1, 8000, 4, 256), Data(pcm)})},
        {"12-bit integer", Riff({Fmt(1, 1, 8000, 12, 2), Data(pcm)})},
        {"16-bit float", Riff({Fmt(3, 1, 8000, 16), Data(pcm)})},
        {"4 bits per sample", Riff({Fmt(1, 1, 8000, 4, 1), Data(pcm)})},
        {"0 channels", Riff({Fmt(1, 0, 8000, 16, 2), Data(pcm)})},
        {"sample rate 0", Riff({Fmt(1, 1, 0, 16), Data(pcm)})},
        {"block size 0", Riff({Fmt(1, 1, 8000, 16, 0), Data(pcm)})},
        {"block smaller than one sample per channel", Riff({Fmt(1, 2, 8000, 16, 2), Data(pcm)})},
        {"1000 channels", Riff({Fmt(1, 1000, 8000, 8), Data(std::vector<uint8_t>(2000))})},
        {"no whole frame", Riff({Fmt(1, 2, 8000, 16), Data({0, 0})})},
        {"empty data", Riff({Fmt(1, 1, 8000, 16), Data({})})},
    };
    for (const auto& c : cases) EXPECT_FALSE(DecodePcmWav(c.bytes)) << c.what;
}

TEST(Wav, ExtensibleFormatNeedsTheStandardSubFormatTail) {
    const std::vector<uint8_t> pcm = {0x00, 0x40};
    // The unchanged chunk must decode first; without that, the refusals below would prove nothing
    // about the tail.
    ASSERT_TRUE(DecodePcmWav(Riff({FmtExtensible(1, 1, 8000, 16), Data(pcm)})));
    for (size_t i = 28; i < 40; ++i) {
        Chunk format = FmtExtensible(1, 1, 8000, 16);
        // One flipped bit in one byte is enough to make the tail foreign. The chunk is rebuilt on
        // each pass, so the changes do not add up.
        format.data[i] ^= 0x01;
        EXPECT_FALSE(DecodePcmWav(Riff({format, Data(pcm)}))) << "tail byte " << i;
    }
    Chunk shortened = FmtExtensible(1, 1, 8000, 16);
    // One byte short of the full 40, so the tail is incomplete although the bytes present are
    // right.
    shortened.data.resize(39);
    EXPECT_FALSE(DecodePcmWav(Riff({shortened, Data(pcm)})));
    // A correct tail does not help a sub-format other than integer or float: 2 is refused here as
    // it is in a plain format chunk.
    EXPECT_FALSE(DecodePcmWav(Riff({FmtExtensible(2, 1, 8000, 16), Data(pcm)})));
}

// Headers that claim far more than their bytes back: each must be refused
// before memory is allocated for the claim. The check runs in a child process
// whose address space is capped 64 MiB above what it already uses, so an
// allocation sized by the header fails loudly instead of passing unnoticed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The __has_feature test is nested because a preprocessor without that operator could not parse
// the call, even after a false defined() on the same line.
#define QM_UNDER_SANITIZER 1
#endif
#endif

// Builds an AIFF file whose header claims the given size while only 16 bytes of sound chunk
// follow. With one channel and 4 frames the claim is true, and a later test uses it that way. AIFF
// numbers are big-endian, unlike those in WAV.
std::vector<uint8_t> HostileAiff(uint16_t channels, uint32_t frames, uint16_t exponent) {
    std::vector<uint8_t> out = {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'A', 'I', 'F', 'F', 'C', 'O', 'M', 'M', 0, 0, 0, 18};
    auto be = [&](uint64_t v, int n) {
        // Writes the low n bytes of v, highest first, so be(16, 2) gives 00 10.
        for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    be(channels, 2);
    be(frames, 4);
    be(16, 2);
    be(exponent, 2);
    // The sample rate is an 80-bit float: the exponent above, then this mantissa. Its top 16 bits
    // are 0xAC44, or 44100, so an exponent of 16398, which is 15 above the bias of 16383, gives
    // 44100 Hz. An exponent of 0x7FFF makes the rate infinite.
    be(0xAC44000000000000ull, 8);
    out.insert(out.end(), {'S', 'S', 'N', 'D', 0, 0, 0, 16});
    out.insert(out.end(), 16, 0);
    return out;
}

// Runs in the child: caps the address space when asked, then expects every input to
// be refused. Exit codes: 0 all refused, 1 a file decoded, 2 a conversion
// produced output, 3 the cap could not be set.
int DecodeUnderMemoryCap(const std::vector<std::vector<uint8_t>>& hostile, bool capMemory) {
    if (capMemory) {
        long pages = 0;
        // The first number in statm is the process's whole virtual size in pages. RLIMIT_AS limits
        // the same quantity, so the cap is counted from there and not from resident memory.
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (64u << 20);
        // Lowering the hard limit as well cannot be undone by an ordinary process, which is one
        // reason this must not run in the test process itself.
        const rlimit limit = {cap, cap};
        if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
    }
    for (const auto& bytes : hostile) {
        if (DecodeAudioBytes(bytes)) return 1;
    }
    // A near-zero source rate asks for an output of astronomic length.
    DecodedWav tiny;
    // Two samples at this rate last about 2e300 seconds, so at 48000 Hz the output length is far
    // beyond what a size_t can hold. The length must be checked before it is converted to an
    // integer or used to reserve memory.
    tiny.sampleRate = 1e-300;
    tiny.channels = 1;
    tiny.samples = {{0.0, 0.5}};
    if (!ConvertToSampleRate(tiny, 48000.0, SampleRateConversionQuality::High).empty()) return 2;
    return 0;
}

TEST(Wav, HostileHeadersAreRefusedWithoutAHugeAllocation) {
    // The inputs are built before the cap is set, so their own memory is already part of the
    // measured size and does not use up the 64 MiB.
    const std::vector<std::vector<uint8_t>> hostile = {
        // A 4 GiB data chunk in a file of a few dozen bytes.
        Riff({Fmt(1, 2, 44100, 16), {"data", {0, 0, 0, 0}, 0xFFFFFFF0u}}),
        // 65535 channels sharing one-byte frames: 34 GB of doubles if believed.
        Riff({Fmt(1, 65535, 44100, 8, 1), Data(std::vector<uint8_t>(65536, 128))}),
        // 32767 channels of 2^32 - 1 frames backed by 16 bytes.
        HostileAiff(32767, 0xFFFFFFFFu, 16398),
        // A plausible frame count at an infinite sample rate.
        HostileAiff(1, 4, 0x7FFF),
    };
#ifdef QM_UNDER_SANITIZER
    // Sanitizers reserve more address space than the cap allows: check the refusals alone.
    EXPECT_EQ(DecodeUnderMemoryCap(hostile, false), 0);
#else
    // _Exit ends the child at once with the returned code, skipping destructors and exit handlers.
    // The parent sees only that code, so each kind of failure has its own number.
    EXPECT_EXIT(std::_Exit(DecodeUnderMemoryCap(hostile, true)), ::testing::ExitedWithCode(0), "");
#endif
}

// ---- Header probing --------------------------------------------------------

class WavProbe : public ::testing::Test {
protected:
    std::filesystem::path Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const auto path = folder_ / name;
        // The length is passed along because the bytes contain zeros, which would end a plain C
        // string early.
        testing::WriteFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return path;
    }

    testing::TempFolder folder_;
    // Bound to what folder_ returns, so folder_ has to be declared first.
    const std::filesystem::path& dir_ = folder_.Path();
};

TEST_F(WavProbe, ReadsFormatAndDurationFromTheHeader) {
    // 176400 bytes of 16-bit stereo at 44.1 kHz: one second.
    const auto path =
        Write("second.wav",
              Riff({{"LIST", {1, 2, 3}, std::nullopt}, Fmt(1, 2, 44100, 16), Data(std::vector<uint8_t>(176400))}));
    const WavHeaderInfo info = ProbeWavHeader(path);
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.sampleRate, 44100u);
    EXPECT_EQ(info.channels, 2u);
    EXPECT_EQ(info.bitsPerSample, 16u);
    EXPECT_DOUBLE_EQ(info.durationSeconds, 1.0);
}

// This probe only describes the header, so it accepts a format code and a bit depth of 0 that the
// decoder would refuse. Without a data chunk the duration stays 0, and the 36-byte file is below
// the decoder's minimum but still valid here.
TEST_F(WavProbe, AcceptsAnyFormatCodeAndAMissingDataChunk) {
    const WavHeaderInfo compressed = ProbeWavHeader(Write("adpcm.wav", Riff({Fmt(0x55, 1, 22050, 0, 1)})));
    EXPECT_TRUE(compressed.valid);
    EXPECT_EQ(compressed.sampleRate, 22050u);
    EXPECT_EQ(compressed.durationSeconds, 0.0);
}

TEST_F(WavProbe, MarksDoubtfulFilesNotValid) {
    struct Case {
        const char* what;
        std::filesystem::path path;
    };
    // The files are written while the table is built and exist side by side, so each needs its own
    // name. The last but one shows a difference from ProbeWavData, which describes such a data
    // chunk by its declared size instead of rejecting it.
    const Case cases[] = {
        {"missing file", dir_ / "missing.wav"},
        {"a folder", dir_},
        {"RIFX", Write("rifx.wav", Riff({Fmt(1, 1, 8000, 16), Data({0, 0})}, "WAVE", "RIFX"))},
        {"no format chunk", Write("nofmt.wav", Riff({Data({0, 0})}))},
        {"sample rate 0", Write("rate0.wav", Riff({Fmt(1, 1, 0, 16), Data({0, 0})}))},
        {"format chunk of 14 bytes",
         Write("short.wav", Riff({{"fmt ", std::vector<uint8_t>(14, 1), std::nullopt}, Data({0, 0})}))},
        {"data claiming more than the file",
         Write("liar.wav", Riff({Fmt(1, 1, 8000, 16), {"data", {0, 0}, 0x7FFFFFF0u}}))},
        {"empty file", Write("empty.wav", {})},
    };
    for (const auto& c : cases) {
        const WavHeaderInfo info = ProbeWavHeader(c.path);
        EXPECT_FALSE(info.valid) << c.what;
        EXPECT_EQ(info.durationSeconds, 0.0) << c.what;
    }
}

// ProbeWavData sees a file as the decoder does, from its headers alone: where
// the decoder reads the file, the probe gives its rate, channels, bits and
// frames; where the headers make the decoder refuse it, nothing; a data chunk
// that declares more than the file holds is described by what it declares.
TEST_F(WavProbe, DataHeaderIsWhatTheDecoderWouldFind) {
    const std::vector<uint8_t> pcm = {0, 0, 0, 0};
    // The header still declares 4000 bytes, or 1000 frames of 4 bytes, after the last 1000 bytes
    // are gone. The probe is expected to report those 1000 frames.
    auto cutOff = Riff({Fmt(1, 2, 44100, 16), Data(std::vector<uint8_t>(4000))});
    cutOff.resize(cutOff.size() - 1000);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::optional<WavDataHeader> declared;  // only for files the decoder refuses later
    };
    // Frames are counted by block size, not by sample width: 1200 bytes in 12-byte blocks are 100
    // frames, although two floats fill only 8 bytes of each. The oversized claim of 200000000
    // bytes at 2 per frame gives the 100000000 frames expected from the probe.
    const Case cases[] = {
        {"packed stereo 16-bit", Riff({Fmt(1, 2, 44100, 16), Data(std::vector<uint8_t>(4000))}), {}},
        {"float in padded blocks", Riff({Fmt(3, 2, 96000, 32, 12), Data(std::vector<uint8_t>(1200))}), {}},
        {"8-bit among other chunks",
         Riff({{"LIST", std::vector<uint8_t>(701), std::nullopt},
               Fmt(1, 1, 8000, 8),
               Data({1, 2, 3, 4, 5}),
               {"junk", {1, 2}, std::nullopt}}),
         {}},
        {"extensible 24-bit", Riff({FmtExtensible(1, 2, 48000, 24), Data(std::vector<uint8_t>(60))}), {}},
        {"data cut off by the end of the file", cutOff, WavDataHeader{44100, 2, 16, 1000}},
        {"data size claiming more than the file", Riff({Fmt(1, 1, 48000, 16), {"data", pcm, 200000000u}}),
         WavDataHeader{48000, 1, 16, 100000000}},
        {"RIFX", Riff({Fmt(1, 1, 8000, 16), Data(pcm)}, "WAVE", "RIFX"), {}},
        {"data before format", Riff({Data(pcm), Fmt(1, 1, 8000, 16)}), {}},
        {"other chunk running past the end", Riff({Fmt(1, 1, 8000, 16), {"LIST", pcm, 1000u}, Data(pcm)}), {}},
        {"ADPCM", Riff({Fmt(2, 1, 8000, 4, 256), Data(pcm)}), {}},
        {"0 channels", Riff({Fmt(1, 0, 8000, 16, 2), Data(pcm)}), {}},
        {"block smaller than one sample per channel", Riff({Fmt(1, 2, 8000, 16, 2), Data(pcm)}), {}},
        {"1000 channels", Riff({Fmt(1, 1000, 8000, 8), Data(std::vector<uint8_t>(2000))}), {}},
        {"no whole frame", Riff({Fmt(1, 2, 8000, 16), Data({0, 0})}), {}},
        {"no data chunk", Riff({Fmt(1, 1, 8000, 16)}), {}},
        {"empty file", {}, {}},
    };
    for (const auto& c : cases) {
        // Each pass overwrites the same file, so the probe and the decoder look at identical bytes
        // and the decoder's result serves as the expected value.
        const auto probed = ProbeWavData(Write("probe.wav", c.bytes));
        const auto decoded = DecodePcmWav(c.bytes);
        if (decoded) {
            ASSERT_TRUE(probed) << c.what;
            EXPECT_EQ(*probed, (WavDataHeader{
                                   static_cast<uint32_t>(decoded->sampleRate), static_cast<uint16_t>(decoded->channels),
                                   static_cast<uint16_t>(decoded->bitsPerSample), decoded->samples.front().size()}))
                << c.what;
        } else {
            // An empty declared value means that the probe must find nothing either; a filled one
            // marks a file with sound headers but missing data.
            EXPECT_EQ(probed, c.declared) << c.what;
        }
    }
    EXPECT_DOUBLE_EQ(WavDataHeader({48000, 1, 16, 100000000}).DurationSeconds(), 100000000.0 / 48000.0);

    // Opening a pipe for reading normally blocks until someone opens it for writing. Nobody does
    // here, so a probe that simply opened the path would hang the test.
    ASSERT_EQ(::mkfifo((dir_ / "pipe.wav").c_str(), 0600), 0);
    EXPECT_FALSE(ProbeWavData(dir_ / "pipe.wav"));  // at once, without waiting for a writer
    EXPECT_FALSE(ProbeWavData(dir_ / "missing.wav"));
    EXPECT_FALSE(ProbeWavData(dir_));
}

}  // namespace
}  // namespace raredazo::util

namespace raredazo::util {
namespace {

// ---- Decoding from disk ----------------------------------------------------

// Interleaved little-endian bytes of `frames` frames whose every byte differs
// from its neighbours, so a piece read at a wrong offset shows.
std::vector<uint8_t> Pattern(size_t bytes) {
    std::vector<uint8_t> out(bytes);
    // A fixed start value makes the bytes the same on each run, so a failure can be repeated.
    uint32_t state = 0x9E3779B9u;
    for (auto& b : out) {
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat quickly: the lowest
        // byte alone would cycle within 256 steps.
        b = static_cast<uint8_t>(state >> 24);
    }
    return out;
}

TEST(WavFile, DecodesAsTheSameBytesInMemory) {
    testing::TempFolder folder;
    // More than 44 bytes and several pieces long, so the missing end is met only after a good part
    // of the file could have been read.
    std::vector<uint8_t> cutOff = Riff({Fmt(1, 2, 44100, 16), Data(Pattern(400000))});
    cutOff.resize(cutOff.size() - 1000);
    std::vector<uint8_t> tooShort = Riff({Fmt(1, 1, 8000, 16), Data({0, 0, 0, 0})});
    tooShort.resize(43);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // Data chunks of several hundred kilobytes are read in many pieces, and
    // frames of 9 and 10 bytes do not divide the pieces evenly.
    const Case cases[] = {
        {"packed stereo 16-bit", Riff({Fmt(1, 2, 44100, 16), Data(Pattern(1 << 20))})},
        {"mono 24-bit", Riff({Fmt(1, 1, 48000, 24), Data(Pattern(600000))})},
        {"3 channels of 24 bits", Riff({Fmt(1, 3, 48000, 24), Data(Pattern(700001))})},
        {"5 channels of 16 bits", Riff({Fmt(1, 5, 48000, 16), Data(Pattern(500000))})},
        {"stereo float in padded blocks", Riff({Fmt(3, 2, 96000, 32, 12), Data(Pattern(360000))})},
        {"extensible 32-bit", Riff({FmtExtensible(1, 2, 44100, 32), Data(Pattern(300000))})},
        {"8-bit with chunks before and after the data", Riff({{"LIST", Pattern(70001), std::nullopt},
                                                              Fmt(1, 1, 8000, 8),
                                                              Data(Pattern(5)),
                                                              {"junk", {1, 2}, std::nullopt}})},
        {"data cut off by the end of the file", cutOff},
        {"fewer than 44 bytes", tooShort},
        {"format chunk running past the end", Riff({{"fmt ", {1, 0, 1, 0}, 1000u}})},
        {"no data chunk", Riff({Fmt(1, 1, 8000, 16)})},
        {"ADPCM", Riff({Fmt(2, 1, 8000, 4, 256), Data(Pattern(512))})},
        {"AIFF", HostileAiff(1, 4, 16398)},  // 4 frames at 44.1 kHz: a sound file, read whole
        {"neither", {'n', 'o', 'p', 'e', 0, 0}},
        {"three bytes", {'R', 'I', 'F'}},
        {"empty", {}},
    };
    // The test asks for agreement, not for a particular result: both readers decode or both
    // refuse. The 3-channel case has 700001 bytes, which is 77777 frames of 9 bytes and 8 bytes
    // over, so both must drop the same remainder.
    for (const auto& c : cases) {
        // The same .wav name is used even for the AIFF bytes. The memory reader has no name to go
        // by, so the file reader can match it only by judging the contents.
        const auto path = folder / "file.wav";
        testing::WriteFile(path, std::string_view(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size()));
        const auto fromFile = DecodeAudioFile(path);
        const auto fromMemory = DecodeAudioBytes(c.bytes);
        EXPECT_EQ(fromFile.has_value(), fromMemory.has_value()) << c.what;
        if (fromFile && fromMemory) {
            // Random bytes read as floats can be NaN, which is unequal to itself. The comparison
            // still works because the decoder turns NaN into 0.
            EXPECT_TRUE(*fromFile == *fromMemory) << c.what;
        }
    }
}

TEST(WavFile, RefusesWhatIsNotARegularFile) {
    testing::TempFolder folder;
    ASSERT_EQ(::mkfifo((folder / "pipe.wav").c_str(), 0600), 0);
    // The folder carries a .wav name, so the refusal has to come from the kind of entry and not
    // from its extension.
    std::filesystem::create_directories(folder / "folder.wav");
    EXPECT_FALSE(DecodeAudioFile(folder / "missing.wav"));
    EXPECT_FALSE(DecodeAudioFile(folder / "folder.wav"));
    EXPECT_FALSE(DecodeAudioFile(folder / "pipe.wav"));  // returns at once, never waits for a writer
}

// ---- Writing ---------------------------------------------------------------

TEST(WavWriter, WritesTheEncodedFileCreatingMissingFolders) {
    testing::TempFolder folder;
    const std::vector<float> left = {0.25f, -0.5f, 1.0f};
    const std::vector<float> right = {0.0f, 0.125f, -1.0f};
    // Two folder levels are missing, so creating only the last one would not be enough.
    const auto target = folder / "riffs" / "takes" / "take-1.wav";

    ASSERT_TRUE(WriteStereo16BitWav(target, left, right, 48000));
    const auto written = ReadFileBytes(target);
    EXPECT_EQ(written, EncodeStereo16BitWav(left, right, 48000));
    // The 44 header bytes plus 3 frames of two 2-byte samples, 56 in all.
    EXPECT_EQ(written.size(), 44u + 3 * 4);

    // Replacing it leaves no temporary file behind.
    ASSERT_TRUE(WriteStereo16BitWav(target, right, left, 44100));
    // The channels are swapped and the rate changed for the second write, so leftover content from
    // the first could not pass as the new file.
    EXPECT_EQ(ReadFileBytes(target), EncodeStereo16BitWav(right, left, 44100));
    // Counts the entries in the folder: the take itself must be the only one.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(target.parent_path()), std::filesystem::directory_iterator()),
        1);
}

// Failures fall into two groups: audio the encoder refuses, which must be noticed before the
// target is touched, and paths that cannot be written.
TEST(WavWriter, FailsWithoutTouchingAnExistingFile) {
    testing::TempFolder folder;
    const std::vector<float> samples = {0.5f, -0.5f};
    const auto target = folder / "take.wav";
    testing::WriteFile(target, "previous take");
    // An ordinary file stands where a folder is needed, so creating the parent folder fails
    // whatever permissions the test runs with.
    testing::WriteFile(folder / "not-a-folder", "x");

    EXPECT_FALSE(WriteStereo16BitWav(target, samples, {0.5f}, 48000));  // lengths differ
    EXPECT_FALSE(WriteStereo16BitWav(target, {}, {}, 48000));
    EXPECT_FALSE(WriteStereo16BitWav(target, samples, samples, 0));
    // One check covers the three refusals above, since a write by any of them would have replaced
    // this text.
    EXPECT_EQ(testing::ReadText(target), "previous take");

    EXPECT_FALSE(WriteStereo16BitWav(folder / "not-a-folder" / "take.wav", samples, samples, 48000));
    // A bare file name has no parent folder and is refused, so nothing is written to the current
    // directory.
    EXPECT_FALSE(WriteStereo16BitWav("take-without-folder.wav", samples, samples, 48000));
    EXPECT_FALSE(std::filesystem::exists("take-without-folder.wav"));
    // The target is a folder: the rename fails and the folder stays.
    std::filesystem::create_directories(folder / "busy.wav");
    EXPECT_FALSE(WriteStereo16BitWav(folder / "busy.wav", samples, samples, 48000));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "busy.wav"));
}

}  // namespace
}  // namespace raredazo::util
