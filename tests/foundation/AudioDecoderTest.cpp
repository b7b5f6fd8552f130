/*
 * Checks the decoding of AIFF, MP3 and WAV bytes into per-channel samples, and the conversion of
 * decoded audio to another sample rate. The inputs are assembled in memory: Comm and Ssnd build
 * chunks that Form joins into an AIFF file, while a frame writer supplies MP3 data. Decoder tests
 * call one format's decoder directly or go through DecodeAudioBytes, which chooses by the leading
 * bytes. Decoders report failure with an empty result that tests as false, whereas the converter
 * returns an empty channel list. The conversion tests wrap plain sample vectors with Audio and
 * mostly run the same cases at all three qualities.
 */
#include "engine/foundation/AudioDecoder.h"

#include "tests/support/Mp3FrameWriter.h"
#include "tests/support/SignalGenerators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <string>

namespace raredazo::util {
namespace {

// ---- AIFF files made in code -----------------------------------------------

void PutBe(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    // Writes the most significant byte first: 0x1234 in two bytes becomes 0x12, 0x34.
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One chunk before serialisation. The data holds neither the eight-byte header nor the pad byte,
// since Form adds both, so tests can resize it to make a chunk too short while its size field
// still matches.
struct IffChunk {
    std::string id;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> Form(const char* type, const std::vector<IffChunk>& chunks) {
    // The size field after FORM stays zero, so the successful decodes also show that the decoder
    // does not depend on it.
    std::vector<uint8_t> out = {'F', 'O', 'R', 'M', 0, 0, 0, 0};
    out.insert(out.end(), type, type + 4);
    for (const auto& chunk : chunks) {
        out.insert(out.end(), chunk.id.begin(), chunk.id.end());
        PutBe(out, chunk.data.size(), 4);
        out.insert(out.end(), chunk.data.begin(), chunk.data.end());
        // IFF chunks start at even offsets. The pad byte is not counted in the size written above,
        // so a reader has to skip it separately; an SSND chunk with three 8-bit samples has 11
        // data bytes and needs one.
        if (chunk.data.size() % 2 == 1) out.push_back(0);
    }
    return out;
}

// The 80-bit extended form of a whole-number rate: the value's top bit at
// the top of the mantissa.
void PutExtendedRate(std::vector<uint8_t>& out, uint32_t rate) {
    // Finds the highest set bit, which gives the exponent. For 8000 that is bit 12, so the
    // exponent field is 16383 + 12 = 16395 and the mantissa is 8000 shifted left by 51.
    int top = 31;
    while (top > 0 && !((rate >> top) & 1u)) --top;
    PutBe(out, rate == 0 ? 0 : 16383 + top, 2);
    // This format stores its leading one explicitly, so the shift must bring it to bit 63. A rate
    // of zero has no leading one and is written as ten zero bytes.
    PutBe(out, rate == 0 ? 0 : static_cast<uint64_t>(rate) << (63 - top), 8);
}

// Builds the 18 bytes of a plain COMM chunk: channels, frames, bits and the ten-byte rate, in that
// order. A compression code makes it the AIFC form of 24 bytes. Values are not checked, so tests
// can announce zero or negative channels.
IffChunk Comm(int16_t channels, uint32_t frames, int16_t bits, uint32_t rate, const char* compression = nullptr) {
    IffChunk chunk{"COMM", {}};
    PutBe(chunk.data, static_cast<uint16_t>(channels), 2);
    PutBe(chunk.data, frames, 4);
    PutBe(chunk.data, static_cast<uint16_t>(bits), 2);
    PutExtendedRate(chunk.data, rate);
    if (compression != nullptr) {
        chunk.data.insert(chunk.data.end(), compression, compression + 4);
        chunk.data.insert(chunk.data.end(), {0, 0});  // empty compression name, padded
    }
    return chunk;
}

// The sound data follows two 32-bit fields, the offset and the block size. A non-zero offset
// inserts that many 0xEE bytes before the samples, so a decoder that ignored the offset would
// return wrong values instead of passing by luck.
IffChunk Ssnd(const std::vector<uint8_t>& samples, uint32_t offset = 0) {
    IffChunk chunk{"SSND", {}};
    PutBe(chunk.data, offset, 4);
    PutBe(chunk.data, 0, 4);
    chunk.data.insert(chunk.data.end(), offset, 0xEE);
    chunk.data.insert(chunk.data.end(), samples.begin(), samples.end());
    return chunk;
}

std::vector<uint8_t> BigEndianFloat(float v) {
    uint32_t bits;
    // Copies the bit pattern rather than converting the value, so PutBe can then write it
    // independently of the host's byte order.
    std::memcpy(&bits, &v, sizeof bits);
    std::vector<uint8_t> out;
    PutBe(out, bits, 4);
    return out;
}

// ---- AIFF ------------------------------------------------------------------

TEST(AudioDecoder, DecodesAiffAndAiffcCodings) {
    const auto fl32 = BigEndianFloat(1.5f);
    std::vector<uint8_t> fl64;
    PutBe(fl64, 0xBFC0000000000000ull, 8);  // -0.125
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<std::vector<double>> expected;
    };
    // Integer samples are signed and scaled by their full range: 0x40 in 8 bits is 64 / 128 = 0.5,
    // and 0x80 is -1. The sowt row holds the NONE row's bytes swapped and must decode to the same
    // -0.5. In the last row the second COMM turns two bytes into two mono frames.
    const Case cases[] = {
        {"AIFF 8-bit", Form("AIFF", {Comm(1, 3, 8, 8000), Ssnd({0x80, 0x00, 0x40})}), {{-1.0, 0.0, 0.5}}},
        {"AIFF 16-bit stereo", Form("AIFF", {Comm(2, 1, 16, 8000), Ssnd({0x40, 0x00, 0x80, 0x00})}), {{0.5}, {-1.0}}},
        {"AIFF 24-bit", Form("AIFF", {Comm(1, 1, 24, 8000), Ssnd({0xC0, 0x00, 0x00})}), {{-0.5}}},
        {"AIFF 32-bit", Form("AIFF", {Comm(1, 1, 32, 8000), Ssnd({0x40, 0, 0, 0})}), {{0.5}}},
        {"AIFC NONE", Form("AIFC", {Comm(1, 1, 16, 8000, "NONE"), Ssnd({0xC0, 0x00})}), {{-0.5}}},
        {"AIFC sowt", Form("AIFC", {Comm(1, 1, 16, 8000, "sowt"), Ssnd({0x00, 0xC0})}), {{-0.5}}},
        {"AIFC fl32, clamped", Form("AIFC", {Comm(1, 1, 32, 8000, "fl32"), Ssnd(fl32)}), {{1.0}}},
        {"AIFC FL32", Form("AIFC", {Comm(1, 1, 32, 8000, "FL32"), Ssnd(fl32)}), {{1.0}}},
        {"AIFC fl64", Form("AIFC", {Comm(1, 1, 64, 8000, "fl64"), Ssnd(fl64)}), {{-0.125}}},
        {"sound data offset", Form("AIFF", {Comm(1, 1, 16, 8000), Ssnd({0x40, 0x00}, 3)}), {{0.5}}},
        {"chunks after the sound, later COMM wins",
         Form("AIFF", {Comm(2, 9, 8, 44100), Ssnd({0x40, 0x20}), Comm(1, 2, 8, 8000), {"ANNO", {'x'}}}),
         {{0.5, 0.25}}},
    };
    for (const auto& c : cases) {
        const auto decoded = DecodePcmAiff(c.bytes);
        ASSERT_TRUE(decoded) << c.what;
        // Exact comparison works because the expected values are sums of powers of two, or the
        // clamping limit 1.0.
        EXPECT_EQ(decoded->samples, c.expected) << c.what;
        EXPECT_EQ(decoded->channels, static_cast<int>(c.expected.size())) << c.what;
    }
}

TEST(AudioDecoder, ReadsTheExtendedAiffRateExactly) {
    const auto decoded = DecodePcmAiff(Form("AIFF", {Comm(1, 1, 16, 44100), Ssnd({0, 0})}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sampleRate, 44100.0);
    EXPECT_EQ(decoded->bitsPerSample, 16);
}

TEST(AudioDecoder, AiffRefusesWhatItCannotDecode) {
    const std::vector<uint8_t> two = {0, 0, 0, 0};
    // Two 16-bit frames need exactly the four bytes supplied. Removing the file's last byte leaves
    // the SSND size field promising one byte more than exists.
    auto cutShort = Form("AIFF", {Comm(1, 2, 16, 8000), Ssnd(two)});
    cutShort.resize(cutShort.size() - 1);
    IffChunk shortComm = Comm(1, 1, 16, 8000);
    // One byte less than the 18 that a COMM chunk needs.
    shortComm.data.resize(17);
    IffChunk shortAifcComm = Comm(1, 1, 16, 8000, "NONE");
    // One byte less than the 22 needed to reach the end of the compression code.
    shortAifcComm.data.resize(21);
    IffChunk nanRate = Comm(1, 1, 16, 8000);
    // Bytes 8 and 9 hold the sign and exponent of the rate, after 2 + 4 + 2 bytes of other fields.
    // An exponent of all ones marks infinity or NaN.
    nanRate.data[8] = 0x7F;
    nanRate.data[9] = 0xFF;

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // Three announced 16-bit frames need six bytes where only four are given, and an SSND chunk of
    // seven bytes cannot hold its two 32-bit fields. The 1000-channel row does supply its one full
    // frame, so missing data is not the reason for its refusal.
    const Case cases[] = {
        {"compression twos", Form("AIFC", {Comm(1, 2, 16, 8000, "twos"), Ssnd(two)})},
        {"compression ima4", Form("AIFC", {Comm(1, 2, 16, 8000, "ima4"), Ssnd(two)})},
        {"sowt with 24 bits", Form("AIFC", {Comm(1, 1, 24, 8000, "sowt"), Ssnd({0, 0, 0})})},
        {"fl32 with 16 bits", Form("AIFC", {Comm(1, 2, 16, 8000, "fl32"), Ssnd(two)})},
        {"NONE with 12 bits", Form("AIFF", {Comm(1, 2, 12, 8000), Ssnd(two)})},
        {"fewer frames than announced", Form("AIFF", {Comm(1, 3, 16, 8000), Ssnd(two)})},
        {"sound chunk cut off", cutShort},
        {"COMM of 17 bytes", Form("AIFF", {shortComm, Ssnd(two)})},
        {"AIFC COMM of 21 bytes", Form("AIFC", {shortAifcComm, Ssnd(two)})},
        {"SSND of 7 bytes", Form("AIFF", {Comm(1, 1, 8, 8000), {"SSND", {0, 0, 0, 0, 0, 0, 0}}})},
        {"no sound chunk", Form("AIFF", {Comm(1, 1, 16, 8000)})},
        {"no common chunk", Form("AIFF", {Ssnd(two)})},
        {"0 channels", Form("AIFF", {Comm(0, 1, 16, 8000), Ssnd(two)})},
        {"negative channels", Form("AIFF", {Comm(-2, 1, 16, 8000), Ssnd(two)})},
        {"0 frames", Form("AIFF", {Comm(1, 0, 16, 8000), Ssnd(two)})},
        {"sample rate 0", Form("AIFF", {Comm(1, 1, 16, 0), Ssnd(two)})},
        {"infinite or NaN sample rate", Form("AIFF", {nanRate, Ssnd(two)})},
        {"1000 channels", Form("AIFF", {Comm(1000, 1, 8, 8000), Ssnd(std::vector<uint8_t>(1000))})},
        {"not AIFF", Form("AIFX", {Comm(1, 1, 16, 8000), Ssnd(two)})},
        {"fewer than 20 bytes", {'F', 'O', 'R', 'M', 0, 0, 0, 4, 'A', 'I', 'F', 'F'}},
    };
    for (const auto& c : cases) EXPECT_FALSE(DecodePcmAiff(c.bytes)) << c.what;
}

// ---- MP3 -------------------------------------------------------------------

double Rms(const std::vector<double>& x) {
    double sum = 0.0;
    for (double v : x) sum += v * v;
    // An empty channel counts as silent instead of dividing by zero, so callers check the length
    // separately.
    return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

test::Mp3Spectrum ToneSpectrum(size_t line) {
    test::Mp3Spectrum spectrum{};
    // The other lines stay zero, so the energy sits around one frequency.
    spectrum[line] = 1;
    return spectrum;
}

TEST(AudioDecoder, DecodesMp3FramesPerChannel) {
    // Left silent, right a tone around line 40 (about 1.7 kHz).
    const test::Mp3Spectrum silence{};
    const test::Mp3Spectrum tone = ToneSpectrum(40);
    test::Mp3FrameWriter writer(2);
    // Eight frames with the tone in alternate spectra, so swapped or mixed channels would put
    // energy on the left.
    for (int i = 0; i < 8; ++i) writer.AddFrame({silence, tone, silence, tone});

    const auto decoded = DecodeMp3(writer.Bytes());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sampleRate, 48000.0);
    EXPECT_EQ(decoded->channels, 2);
    EXPECT_EQ(decoded->bitsPerSample, 32);
    ASSERT_EQ(decoded->samples.size(), 2u);
    // The length is the full frame count times the samples per frame, so nothing is trimmed at
    // either end.
    EXPECT_EQ(decoded->samples[0].size(), 8 * test::kMp3SamplesPerFrame);
    EXPECT_EQ(decoded->samples[1].size(), 8 * test::kMp3SamplesPerFrame);
    EXPECT_EQ(Rms(decoded->samples[0]), 0.0);
    EXPECT_GT(Rms(decoded->samples[1]), 1e-3);
}

TEST(AudioDecoder, DecodesMonoMp3AfterAnId3Tag) {
    test::Mp3FrameWriter writer(1);
    for (int i = 0; i < 4; ++i) writer.AddFrame(ToneSpectrum(10));
    // An ID3v2.4 tag of 10 bytes of padding in front of the frames.
    std::vector<uint8_t> bytes = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 10};
    bytes.insert(bytes.end(), 10, 0);
    bytes.insert(bytes.end(), writer.Bytes().begin(), writer.Bytes().end());

    const auto decoded = DecodeAudioBytes(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->channels, 1);
    ASSERT_EQ(decoded->samples.size(), 1u);
    EXPECT_EQ(decoded->samples[0].size(), 4 * test::kMp3SamplesPerFrame);
    EXPECT_GT(Rms(decoded->samples[0]), 1e-3);
}

TEST(AudioDecoder, Mp3RefusesBytesWithoutFrames) {
    const std::vector<uint8_t> noise = [] {
        std::vector<uint8_t> out = {0xFF, 0xFB};
        uint32_t state = 12345;
        for (int i = 0; i < 20000; ++i) {
            // Unsigned arithmetic wraps modulo 2^32, which makes the sequence the same on each
            // platform. Clearing the top bit rules out 0xFF, so only the two bytes at the front
            // look like a frame start.
            state = state * 1664525u + 1013904223u;
            out.push_back(static_cast<uint8_t>((state >> 24) & 0x7F));  // never a sync byte
        }
        return out;
    }();
    // Three bytes are shorter than the four-byte frame header. The next case completes the header
    // but has no frame body.
    EXPECT_FALSE(DecodeMp3({0xFF, 0xFB, 0x90}));
    EXPECT_FALSE(DecodeMp3({0xFF, 0xFB, 0x90, 0x00}));
    EXPECT_FALSE(DecodeMp3(noise));
    EXPECT_FALSE(DecodeMp3(std::vector<uint8_t>(4096, 0)));
}

// ---- Choosing a decoder ----------------------------------------------------

TEST(AudioDecoder, ChoosesTheDecoderFromTheFirstBytes) {
    // A mono 16-bit WAV at 8000 Hz whose single little-endian sample 0x4000 is 16384 / 32768 =
    // 0.5, the same value as in the AIFF below.
    std::vector<uint8_t> wav = {'R', 'I', 'F', 'F', 0,   0,   0,   0,   'W',  'A',  'V', 'E', 'f',  'm',  't', ' ',
                                16,  0,   0,   0,   1,   0,   1,   0,   0x40, 0x1F, 0,   0,   0x80, 0x3E, 0,   0,
                                2,   0,   16,  0,   'd', 'a', 't', 'a', 2,    0,    0,   0,   0x00, 0x40};
    const auto aiff = Form("AIFF", {Comm(1, 1, 16, 8000), Ssnd({0x40, 0x00})});
    test::Mp3FrameWriter mp3(2);
    mp3.AddFrame(test::Mp3Spectrum{});
    mp3.AddFrame(test::Mp3Spectrum{});

    const auto fromWav = DecodeAudioBytes(wav);
    ASSERT_TRUE(fromWav);
    EXPECT_EQ(fromWav->samples, (std::vector<std::vector<double>>{{0.5}}));
    const auto fromAiff = DecodeAudioBytes(aiff);
    ASSERT_TRUE(fromAiff);
    EXPECT_EQ(fromAiff->samples, (std::vector<std::vector<double>>{{0.5}}));
    // Makes sure the writer's output starts with the bytes the choice is meant to recognise,
    // before the decode result is judged.
    ASSERT_EQ(mp3.Bytes()[0], 0xFF);
    ASSERT_EQ(mp3.Bytes()[1], 0xFB);
    const auto fromMp3 = DecodeAudioBytes(mp3.Bytes());
    ASSERT_TRUE(fromMp3);
    // MP3 results report 32 bits, whereas the WAV and AIFF inputs here are 16-bit, so this shows
    // which decoder ran.
    EXPECT_EQ(fromMp3->bitsPerSample, 32);

    auto rifx = wav;
    // Changes only the fourth letter, so all four must be compared.
    rifx[3] = 'X';
    EXPECT_FALSE(DecodeAudioBytes(rifx));
    EXPECT_FALSE(DecodeAudioBytes({'R', 'I', 'F'}));
    EXPECT_FALSE(DecodeAudioBytes({}));
    EXPECT_FALSE(DecodeAudioBytes({0xFF, 0xD0, 0, 0, 0, 0}));  // no MPEG sync
    EXPECT_FALSE(DecodeAudioBytes({'O', 'g', 'g', 'S', 0, 0}));
}

// ---- Sample-rate conversion ------------------------------------------------

using Quality = SampleRateConversionQuality;
constexpr Quality kAllQualities[] = {Quality::Linear, Quality::Medium, Quality::High};

// Takes the channel count from the outer vector but does not check the channel lengths, so refusal
// cases can pass uneven or empty channels.
DecodedWav Audio(double rate, std::vector<std::vector<double>> channels) {
    DecodedWav audio;
    audio.sampleRate = rate;
    audio.channels = static_cast<int32_t>(channels.size());
    audio.bitsPerSample = 32;
    audio.samples = std::move(channels);
    return audio;
}

TEST(SampleRateConversion, OutputLengthIsTheRoundedUpRatio) {
    struct Case {
        size_t inLength;
        double from;
        double to;
        size_t outLength;
    };
    // Three samples from 1000 to 100 Hz make 0.3, rounded up to 1; ten from 8000 to 8001 Hz make
    // 10.00125, rounded up to 11. The step from 750 to 48000 Hz is exactly 64 times and still
    // converts.
    const Case cases[] = {
        {44100, 44100, 48000, 48001},  // the ratio comes out just above 48000
        {44100, 44100, 22050, 22050}, {48000, 48000, 44100, 44100}, {3, 1000, 100, 1},  // never below one sample
        {10, 8000, 8001, 11},         {2, 750, 48000, 128},                             // the largest step up converted
    };
    for (const auto& c : cases) {
        const auto audio = Audio(c.from, {std::vector<double>(c.inLength, 0.25), std::vector<double>(c.inLength)});
        for (Quality q : kAllQualities) {
            const auto out = ConvertToSampleRate(audio, c.to, q);
            ASSERT_EQ(out.size(), 2u);
            EXPECT_EQ(out[0].size(), c.outLength) << c.from << " -> " << c.to << " quality " << int(q);
            EXPECT_EQ(out[1].size(), c.outLength);
        }
    }
}

TEST(SampleRateConversion, CopiesWhenThereIsNothingToConvert) {
    const std::vector<double> in = {0.25, -2.0, 1.5, std::nan("")};
    // Copying still limits samples to the range -1 to 1 and turns NaN into 0. The latter also
    // matters for the comparison, since NaN never equals itself.
    const std::vector<float> copied = {0.25f, -1.0f, 1.0f, 0.0f};
    struct Case {
        const char* what;
        double from;
        double to;
    };
    // A zero or negative rate on one side means a copy, not a refusal; the next test covers both
    // sides being unusable.
    const Case cases[] = {
        {"equal rates", 44100.0, 44100.0}, {"rates within 1e-6", 44100.0, 44100.0000005},
        {"target rate 0", 44100.0, 0.0},   {"negative target rate", 44100.0, -48000.0},
        {"source rate 0", 0.0, 48000.0},
    };
    for (const auto& c : cases) {
        for (Quality q : kAllQualities) {
            const auto out = ConvertToSampleRate(Audio(c.from, {in}), c.to, q);
            ASSERT_EQ(out.size(), 1u) << c.what;
            EXPECT_EQ(out[0], copied) << c.what << " quality " << int(q);
        }
    }
    // An out-of-range quality acts like High.
    EXPECT_EQ(ConvertToSampleRate(Audio(8000, {in}), 16000, Quality::High),
              ConvertToSampleRate(Audio(8000, {in}), 16000, static_cast<Quality>(7)));
}

TEST(SampleRateConversion, RefusesWhatItCannotConvert) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        DecodedWav audio;
        double to;
    };
    // The length limit is passed by 2 * 2e9 = 4e9 samples. The memory case steps up by exactly 64,
    // which is allowed, so its size is what refuses it: 2 channels * 288 million samples * 4
    // bytes. The rate 47000 / 64 = 734.375 Hz would need a step of about 65.4.
    const Case cases[] = {
        {"no channels", Audio(44100, {}), 48000},
        {"empty first channel", Audio(44100, {{}, {0.1}}), 48000},
        {"channels of different lengths", Audio(44100, {{0.1, 0.2}, {0.1}}), 48000},
        {"both rates 0", Audio(0, {{0.1}}), 0},
        {"both rates negative", Audio(-1, {{0.1}}), -5},
        {"NaN target rate", Audio(44100, {{0.1}}), std::nan("")},
        {"infinite target rate", Audio(44100, {{0.1}}), inf},
        {"infinite source rate", Audio(inf, {{0.1}}), 48000},
        {"output longer than 2^31 - 1", Audio(1, {{0.1, 0.2}}), 2e9},
        // Each channel fits 2^31 - 1 samples, but together they would need 2.3 GB.
        {"output too large for memory",
         Audio(750, {std::vector<double>(4'500'000, 0.1), std::vector<double>(4'500'000, 0.1)}), 48000},
        // A rate no audio file has: a 100-byte AIFF header that claims 0.003 Hz
        // for its 14 frames would otherwise be stretched to 1 GB at 48 kHz.
        {"a step up of more than 64 times", Audio(47000.0 / 64.0, {std::vector<double>(100, 0.1)}), 48000},
        {"a rate of 1 Hz", Audio(1, {std::vector<double>(100, 0.1)}), 48000},
    };
    for (const auto& c : cases) {
        for (Quality q : kAllQualities) {
            EXPECT_TRUE(ConvertToSampleRate(c.audio, c.to, q).empty()) << c.what << " quality " << int(q);
        }
    }
}

TEST(SampleRateConversion, LinearInterpolatesFromSampleStarts) {
    // No quality is given, and the default interpolates linearly. Outputs read positions 0, 0.5, 1
    // and 1.5; the last has no right neighbour, so it holds the final sample.
    const auto doubled = ConvertToSampleRate(Audio(100, {{0.0, 1.0}}), 200);
    ASSERT_EQ(doubled.size(), 1u);
    EXPECT_EQ(doubled[0], (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));

    const auto thirds = ConvertToSampleRate(Audio(300, {{-0.9, 0.3, 0.6}}), 200, Quality::Linear);
    ASSERT_EQ(thirds.size(), 1u);
    ASSERT_EQ(thirds[0].size(), 2u);
    EXPECT_FLOAT_EQ(thirds[0][0], -0.9f);
    // Halfway between 0.3 and 0.6.
    EXPECT_FLOAT_EQ(thirds[0][1], 0.45f);  // position 1.5
}

TEST(SampleRateConversion, ConstantsAndFullScalePassThroughEveryMethod) {
    for (Quality q : kAllQualities) {
        for (double to : {48000.0, 22050.0, 96000.0}) {
            const auto half = ConvertToSampleRate(Audio(44100, {std::vector<double>(500, 0.5)}), to, q);
            ASSERT_EQ(half.size(), 1u);
            // Includes the first and last samples, where a filter kernel reaches past the input
            // and must still sum to one.
            for (size_t i = 0; i < half[0].size(); ++i) {
                ASSERT_NEAR(half[0][i], 0.5f, 1e-6f) << "quality " << int(q) << " to " << to << " at " << i;
            }
            // Input above full scale must come out at exactly 1, not merely close to it.
            const auto loud = ConvertToSampleRate(Audio(44100, {std::vector<double>(300, 1.7)}), to, q);
            ASSERT_EQ(loud.size(), 1u);
            for (float v : loud[0]) ASSERT_EQ(v, 1.0f) << "quality " << int(q);
        }
    }
}

// Largest deviation of the converted sine from the ideal sine at the output
// rate, away from the ends. The windowed-sinc methods align sample centres,
// the linear one sample starts.
double SineError(Quality q, double frequency, double from, double to) {
    const size_t length = 4800;
    const auto in = test::Sine(frequency, from, length);
    const auto out = ConvertToSampleRate(Audio(from, {in}), to, q);
    const double step = from / to;
    double worst = 0.0;
    // Written as n + 200 because subtracting from an unsigned size would wrap for short outputs.
    for (size_t n = 200; n + 200 < out[0].size(); ++n) {
        // The sinc position uses the real length ratio, not from / to, because the output length
        // is rounded up. From 44100 to 48000 Hz, 4800 samples become 5225 instead of 5224.49, and
        // the difference would shift the ideal sine by almost half an input sample near the end.
        const double pos =
            q == Quality::Linear ? n * step : (n + 0.5) * (static_cast<double>(length) / out[0].size()) - 0.5;
        const double ideal = 0.5 * std::sin(2.0 * std::numbers::pi * frequency * pos / from);
        worst = std::max(worst, std::abs(out[0][n] - ideal));
    }
    return worst;
}

TEST(SampleRateConversion, WindowedSincFollowsASineCloserThanLinear) {
    // Linear interpolation errs by up to about amplitude * w^2 / 8 midway between samples. With w
    // = 2 pi * 3000 / 44100 = 0.427 and amplitude 0.5 that is about 0.011, well above the limit
    // below.
    const double linear = SineError(Quality::Linear, 3000.0, 44100.0, 48000.0);
    const double medium = SineError(Quality::Medium, 3000.0, 44100.0, 48000.0);
    const double high = SineError(Quality::High, 3000.0, 44100.0, 48000.0);
    // Both sinc kernels sit at the floor set by choosing the nearest of 1024
    // phases: about 2 pi f / fs * amplitude / 1024 = 2.1e-4 here.
    EXPECT_GT(linear, 5e-3);
    EXPECT_LT(medium, 3e-4);
    EXPECT_LT(high, 3e-4);
}

TEST(SampleRateConversion, DownsamplingRemovesToneAboveTheNewNyquist) {
    // 15 kHz lies above the 11.025 kHz Nyquist frequency of 22.05 kHz.
    const auto in = test::Sine(15000.0, 44100.0, 8820);
    const auto high = ConvertToSampleRate(Audio(44100, {in}), 22050, Quality::High);
    const auto medium = ConvertToSampleRate(Audio(44100, {in}), 22050, Quality::Medium);
    // Halving the rate puts linear read positions on whole input samples, so it just keeps every
    // second one. The tone then reappears at 22050 - 15000 = 7050 Hz with nothing removed.
    const auto linear = ConvertToSampleRate(Audio(44100, {in}), 22050, Quality::Linear);
    // Leaves out 100 samples at both ends, where the tone's abrupt start and stop spread energy
    // below the new Nyquist frequency.
    auto innerPeak = [](const std::vector<float>& x) {
        float peak = 0.0f;
        for (size_t i = 100; i + 100 < x.size(); ++i) peak = std::max(peak, std::abs(x[i]));
        return peak;
    };
    // The factor 0.5 is the amplitude of the input tone, so the limits are relative to it.
    EXPECT_LT(innerPeak(high[0]), 0.5f * 1e-4f);    // below -80 dB
    EXPECT_LT(innerPeak(medium[0]), 0.5f * 0.01f);  // below -40 dB
    EXPECT_GT(innerPeak(linear[0]), 0.25f);         // linear interpolation aliases it
}

}  // namespace
}  // namespace raredazo::util
