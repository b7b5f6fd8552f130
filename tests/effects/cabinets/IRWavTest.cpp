/*
 * Builds WAV and AIFF files byte by byte and checks what the readers make of them. The helpers at
 * the top assemble chunks, the fixture writes them into a temporary folder and loads them, and the
 * tests compare the decoded channels, rate and samples. Most loads go through LoadAudioFile, which
 * chooses the reader by extension; LoadWavFile and LoadAiffFile are called directly where the
 * reason for a refusal matters. One result object is reused within a test, so stale content after
 * a failed load would show.
 */
#include "engine/effects/cabinets/IRWav.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <array>
#include <string>

#include "tests/effects/cabinets/ImpulseFiles.h"

namespace raredazo {
namespace {

using test::Bytes;
using test::FmtChunk;
using test::Riff;

// A data chunk whose size field is always true to its content. Tests that need a false size write
// the chunk by hand. No pad byte follows an odd count.
Bytes Data(std::initializer_list<std::uint8_t> bytes) {
    Bytes b;
    b.Tag("data").U32(static_cast<std::uint32_t>(bytes.size())).Raw(bytes);
    return b;
}

// Builds the extensible form of the format chunk, where the real format sits in a sub-format
// field. A blockAlign of 0 means the natural one, for example 1 channel * 32 bits / 8 = 4. fmtSize
// must be at least 16, as the padding length is an unsigned subtraction, and nothing is added for
// sizes above 40.
Bytes Extensible(std::uint32_t fmtSize, std::uint16_t subFormat, std::uint16_t bits, std::uint16_t channels = 1,
                 std::uint16_t blockAlign = 0) {
    if (blockAlign == 0) blockAlign = static_cast<std::uint16_t>(channels * bits / 8);
    Bytes b;
    b.Tag("fmt ").U32(fmtSize).U16(0xFFFE).U16(channels).U32(48000).U32(48000u * blockAlign).U16(blockAlign).U16(bits);
    if (fmtSize >= 40) {
        // 2 + 2 + 4 + 2 + 14 bytes fill the 24 that a 40-byte chunk has beyond the basic 16. Only
        // the first two bytes of the sub-format identifier are set; the rest stays zero, and the
        // reader has to accept that.
        b.U16(22).U16(bits).U32(4).U16(subFormat).Zeros(14);
    } else {
        b.Zeros(fmtSize - 16);
    }
    return b;
}

// The rate as AIFF stores it, an 80-bit extended float in big-endian order. DecodesAiffAndAiffC
// expects it back as exactly 44100.
constexpr std::array<std::uint8_t, 10> kRate44100 = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};

// COMM + SSND of an AIFF (or AIFF-C with a compression type), by default at 44.1 kHz.
Bytes Aiff(bool aifc, const char* compression, std::uint16_t bits, std::uint32_t frames, std::uint32_t offset,
           std::initializer_list<std::uint8_t> sampleBytes, bool ssndFirst = false,
           const std::array<std::uint8_t, 10>& rate = kRate44100) {
    Bytes comm;
    // The true arguments select big-endian order, which AIFF uses throughout its headers. The
    // fixed fields take 2 + 4 + 2 + 10 = 18 bytes; AIFF-C adds a 4-byte compression type and a
    // 6-byte counted name. The frame count is written as given, so it can claim more than the
    // samples hold.
    comm.Tag("COMM").U32(aifc ? 18 + 4 + 6 : 18, true).U16(1, true).U32(frames, true).U16(bits, true);
    for (std::uint8_t b : rate) comm.Raw({b});
    if (aifc) comm.Tag(compression).Raw({5, 'h', 'e', 'l', 'l', 'o'});
    Bytes ssnd;
    // The chunk size counts the two 4-byte fields for offset and block size, then the skipped
    // bytes, then the samples.
    ssnd.Tag("SSND")
        .U32(static_cast<std::uint32_t>(8 + offset + sampleBytes.size()), true)
        .U32(offset, true)
        .U32(0, true)
        .Zeros(offset)
        .Raw(sampleBytes);
    Bytes body;
    body.Tag(aifc ? "AIFC" : "AIFF");
    // With the sound chunk first, a reader meets the samples before it knows their format.
    if (ssndFirst) {
        body.Append(ssnd).Append(comm);
    } else {
        body.Append(comm).Append(ssnd);
    }
    Bytes file;
    file.Tag("FORM").U32(static_cast<std::uint32_t>(body.size()), true).Append(body);
    return file;
}

class IRWavFiles : public testing::Test {
protected:
    // Goes through the extension, so the name given decides which reader sees the bytes.
    bool Load(const std::string& name, const Bytes& bytes) {
        return irwav::LoadAudioFile(folder.Write(name, bytes), data);
    }
    test::TempFolder folder;
    IRWavData data;
};

TEST_F(IRWavFiles, DecodesIntegerAndFloatWavSamples) {
    // 16-bit samples are divided by 32767, so the highest value gives exactly 1 and the lowest
    // falls slightly below -1.
    ASSERT_TRUE(Load("a.wav", Riff(FmtChunk(1, 1, 48000, 16).Append(Data({0xFF, 0x7F, 0x00, 0x80, 0, 0})))));
    EXPECT_EQ(data.channels, 1);
    EXPECT_EQ(data.sampleRate, 48000.0);
    ASSERT_EQ(data.samples.size(), 3u);
    EXPECT_EQ(data.samples[0], 1.0f);
    EXPECT_FLOAT_EQ(data.samples[1], -32768.0f / 32767.0f);
    EXPECT_EQ(data.samples[2], 0.0f);

    // 24-bit samples are divided by 8388608 instead, so here the lowest value gives exactly -1 and
    // the highest stays just under 1.
    ASSERT_TRUE(Load("b.wav", Riff(FmtChunk(1, 2, 44100, 24).Append(Data({0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F})))));
    EXPECT_EQ(data.channels, 2);
    EXPECT_EQ(data.samples, (std::vector<float>{-1.0f, 8388607.0f / 8388608.0f}));

    ASSERT_TRUE(Load("c.wav", Riff(FmtChunk(1, 1, 48000, 32).Append(Data({0xFF, 0xFF, 0xFF, 0x7F})))));
    EXPECT_EQ(data.samples, std::vector<float>{1.0f});

    // Float samples are taken as they are; 1.5 must not be clipped to 1.
    Bytes floats;
    floats.Tag("data").U32(8).F32(1.5f).F32(-0.25f);
    ASSERT_TRUE(Load("d.wav", Riff(FmtChunk(3, 1, 96000, 32).Append(floats))));
    EXPECT_EQ(data.samples, (std::vector<float>{1.5f, -0.25f}));
}

TEST_F(IRWavFiles, WalksWavChunks) {
    Bytes list;
    // Three bytes of content are followed by one pad byte, as RIFF chunks start at even positions.
    // A reader that ignored the padding would miss the format chunk behind it.
    list.Tag("LIST").U32(3).Raw({1, 2, 3}).Zeros(1);
    EXPECT_TRUE(Load("list.wav", Riff(list.Append(FmtChunk(1, 1, 48000, 16)).Append(Data({1, 0})))));

    // The samples cannot be read before the format is known, so this order is refused, and the
    // result left by the previous load must be emptied.
    EXPECT_FALSE(Load("order.wav", Riff(Data({1, 0}).Append(FmtChunk(1, 1, 48000, 16)))));
    EXPECT_TRUE(data.samples.empty());
    EXPECT_EQ(data.channels, 0);

    // The first data chunk counts; the second, with two samples, is neither appended nor
    // preferred.
    ASSERT_TRUE(Load("two.wav", Riff(FmtChunk(1, 1, 48000, 16).Append(Data({1, 0})).Append(Data({2, 0, 3, 0})))));
    EXPECT_EQ(data.samples.size(), 1u);

    // Seven bytes hold three 16-bit samples, and the odd byte at the end is dropped.
    ASSERT_TRUE(Load("odd.wav", Riff(FmtChunk(1, 1, 48000, 16).Append(Data({1, 0, 2, 0, 3, 0, 4})))));
    EXPECT_EQ(data.samples.size(), 3u);

    ASSERT_TRUE(Load("ext.wav", Riff(Extensible(40, 3, 32).Append(Data({0, 0, 0x80, 0x3F})))));
    EXPECT_EQ(data.samples, std::vector<float>{1.0f});
    // A 24-byte format chunk ends before the sub-format field, so the real format is unknown and
    // the file is refused.
    EXPECT_FALSE(Load("ext24.wav", Riff(Extensible(24, 1, 16).Append(Data({1, 0})))));
}

TEST_F(IRWavFiles, RejectsWhatItCannotDecode) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    Bytes notRiff;
    notRiff.Tag("RIFX").U32(4).Tag("WAVE");
    // Apart from the last, each case is a well-formed RIFF file with one thing wrong: sample
    // width, format code, channel count, a data chunk shorter than a sample, or no data chunk at
    // all.
    const std::vector<Case> cases = {
        {"8bit.wav", Riff(FmtChunk(1, 1, 48000, 8).Append(Data({1, 2})))},
        {"64bit.wav", Riff(FmtChunk(3, 1, 48000, 64).Append(Data({0, 0, 0, 0, 0, 0, 0, 0})))},
        {"alaw.wav", Riff(FmtChunk(6, 1, 48000, 16).Append(Data({1, 0})))},
        {"nochannels.wav", Riff(FmtChunk(1, 0, 48000, 16).Append(Data({1, 0})))},
        {"short.wav", Riff(FmtChunk(1, 1, 48000, 16).Append(Data({1})))},
        {"nodata.wav", Riff(FmtChunk(1, 1, 48000, 16))},
        {"notriff.wav", notRiff},
    };
    for (const auto& c : cases) EXPECT_FALSE(Load(c.name, c.bytes)) << c.name;
}

TEST_F(IRWavFiles, HeaderClaimingMoreThanTheFileHoldsFailsWithoutAllocatingIt) {
    Bytes data4g;
    // The size field claims nearly 4 GiB while 1000 bytes follow. The AIFF below claims as many
    // frames with 4 bytes present.
    data4g.Tag("data").U32(0xFFFFFFFFu).Zeros(1000);
    Bytes aiff = Aiff(false, "NONE", 16, 0xFFFFFFFFu, 0, {1, 2, 3, 4});
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    EXPECT_FALSE(Load("huge.wav", Riff(FmtChunk(1, 1, 48000, 16).Append(data4g))));
    EXPECT_FALSE(Load("huge.aiff", aiff));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is the highest memory use so far and never falls, so the difference shows whether
    // the loads pushed the peak up. 64 MiB leaves room for ordinary noise, far below what the
    // headers claim.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // kilobytes
}

TEST_F(IRWavFiles, DecodesAiffAndAiffC) {
    ASSERT_TRUE(Load("a.aiff", Aiff(false, "NONE", 16, 2, 0, {0x7F, 0xFF, 0x80, 0x00})));
    EXPECT_EQ(data.sampleRate, 44100.0);
    EXPECT_EQ(data.samples, (std::vector<float>{1.0f, -32768.0f / 32767.0f}));

    // Four filler bytes precede the sample. If the offset were ignored, the result would be 0 and
    // not 16384 / 32767.
    ASSERT_TRUE(Load("offset.aif", Aiff(false, "NONE", 16, 1, 4, {0x40, 0x00})));
    EXPECT_EQ(data.samples, std::vector<float>{16384.0f / 32767.0f});

    // The sowt type means little-endian samples inside a big-endian file, so FF 7F is the highest
    // value here.
    ASSERT_TRUE(Load("c.AIFF", Aiff(true, "sowt", 16, 1, 0, {0xFF, 0x7F})));
    EXPECT_EQ(data.samples, std::vector<float>{1.0f});
    ASSERT_TRUE(Load("n.aiff", Aiff(true, "NONE", 24, 1, 0, {0x80, 0x00, 0x00})));
    EXPECT_EQ(data.samples, std::vector<float>{-1.0f});
    ASSERT_TRUE(Load("f.aiff", Aiff(true, "fl32", 32, 1, 0, {0x3F, 0xC0, 0, 0})));
    EXPECT_EQ(data.samples, std::vector<float>{1.5f});

    // Refused in turn: a 32-bit float type with 24-bit samples, a compressed type, sound before
    // format, and three frames claimed (6 bytes) with only 2 there.
    EXPECT_FALSE(Load("fl24.aiff", Aiff(true, "fl32", 24, 1, 0, {1, 2, 3})));
    EXPECT_FALSE(Load("ima.aiff", Aiff(true, "ima4", 16, 1, 0, {1, 2})));
    EXPECT_FALSE(Load("order.aiff", Aiff(false, "NONE", 16, 1, 0, {1, 2}, true)));
    EXPECT_FALSE(Load("short.aiff", Aiff(false, "NONE", 16, 3, 0, {1, 2})));
}

// A WAV is read in whole frames of the header's block size; a header whose
// block cannot hold one sample of every channel is refused.
TEST_F(IRWavFiles, WavIsReadInWholeFrames) {
    Bytes floats200;
    floats200.Tag("data").U32(800);
    for (int i = 0; i < 200; ++i) floats200.F32(static_cast<float>(i));
    std::string why;
    // Three float channels need 12 bytes and cannot fit in a block of 8. 514 channels need 2056,
    // but cut to 8 bits 514 becomes 2, which would seem to fit, so the check has to work on the
    // full numbers.
    for (std::uint16_t channels : {3, 514}) {
        EXPECT_FALSE(irwav::LoadWavFile(
            folder.Write("ext.wav", Riff(Extensible(40, 3, 32, channels, 8).Append(floats200))), data, &why))
            << channels;
        EXPECT_NE(why.find("block align 8"), std::string::npos) << why;
        EXPECT_TRUE(data.samples.empty());
    }

    // Stereo 16-bit: 3 frames and a stray byte, then a frame cut in half.
    ASSERT_TRUE(
        Load("trail.wav", Riff(FmtChunk(1, 2, 48000, 16).Append(Data({1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7})))));
    // 13 bytes in frames of 4 give three whole frames, hence 6 samples; the last byte is dropped.
    EXPECT_EQ(data.samples.size(), 6u);
    ASSERT_TRUE(Load("half.wav", Riff(FmtChunk(1, 2, 48000, 16).Append(Data({1, 0, 2, 0, 3, 0})))));
    // 6 bytes are one and a half frames. The half is dropped whole, so that the channels keep
    // equal lengths.
    EXPECT_EQ(data.samples.size(), 2u);
    EXPECT_FALSE(Load("lessthanaframe.wav", Riff(FmtChunk(3, 2, 48000, 32).Append(Data({0, 0, 0x80, 0x3F})))));

    // A block larger than the samples of a frame pads the end of every frame.
    Bytes padded;
    // Written by hand to get a block of 6 bytes for two 16-bit channels. The two bytes of 9 in
    // every frame are padding and must not turn up as samples.
    padded.Tag("fmt ").U32(16).U16(1).U16(2).U32(48000).U32(48000 * 6).U16(6).U16(16);
    ASSERT_TRUE(Load("padded.wav", Riff(padded.Append(Data({0xFF, 0x7F, 0, 0, 9, 9, 0, 0, 0xFF, 0x7F, 9, 9})))));
    EXPECT_EQ(data.samples, (std::vector<float>{1.0f, 0.0f, 0.0f, 1.0f}));
}

// Rates are taken from 8 kHz to 1 MHz, the range the neural models are held
// to; an AIFF's 80-bit rate can say anything, a WAV's any 32-bit number. The
// reason names the rate, so that the loaders' log lines say what was wrong.
TEST_F(IRWavFiles, RefusesSampleRatesOutOfRange) {
    struct Case {
        const char* what;
        std::array<std::uint8_t, 10> rate;
    };
    const std::vector<Case> bad = {
        {"exponent 0x580e", {0x58, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
        {"huge but finite", {0x43, 0xE0, 0x80, 0, 0, 0, 0, 0, 0, 0}},  // 2^993
        {"infinity", {0x7F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"NaN", {0x7F, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 0}},
        {"negative", {0xC0, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
        {"zero", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"half a hertz", {0x3F, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"1 Hz", {0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"7999.5 Hz", {0x40, 0x0B, 0xF9, 0xFC, 0, 0, 0, 0, 0, 0}},
        {"2 MHz", {0x40, 0x13, 0xF4, 0x24, 0, 0, 0, 0, 0, 0}},
    };
    std::string why;
    for (const auto& c : bad) {
        const auto file = folder.Write("rate.aiff", Aiff(false, "NONE", 16, 1, 0, {0, 1}, false, c.rate));
        // Called directly rather than through Load, because the reason is wanted as well.
        EXPECT_FALSE(irwav::LoadAiffFile(file, data, &why)) << c.what << " gave " << data.sampleRate;
        EXPECT_NE(why.find("is outside 8 kHz to 1 MHz"), std::string::npos) << c.what << ": " << why;
        EXPECT_EQ(data.sampleRate, 0.0);
    }
    // Both limits belong to the accepted range.
    const std::array<std::uint8_t, 10> eightKHz = {0x40, 0x0B, 0xFA, 0, 0, 0, 0, 0, 0, 0};
    const std::array<std::uint8_t, 10> oneMHz = {0x40, 0x12, 0xF4, 0x24, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(Load("8k.aiff", Aiff(false, "NONE", 16, 1, 0, {0, 1}, false, eightKHz)));
    EXPECT_EQ(data.sampleRate, 8000.0);
    ASSERT_TRUE(Load("1mhz.aiff", Aiff(false, "NONE", 16, 1, 0, {0, 1}, false, oneMHz)));
    EXPECT_EQ(data.sampleRate, 1e6);

    // The values on either side of each limit pin it exactly: 7999 and 1000001 are refused, 8000
    // and 1000000 are read. The largest 32-bit rate must also be printed as an unsigned number.
    const struct {
        std::uint32_t rate;
        const char* why;  // empty: read
    } wavs[] = {
        {0, "sample rate 0 Hz is outside 8 kHz to 1 MHz"},
        {1, "sample rate 1 Hz is outside 8 kHz to 1 MHz"},
        {7999, "sample rate 7999 Hz is outside 8 kHz to 1 MHz"},
        {8000, ""},
        {1000000, ""},
        {1000001, "sample rate 1000001 Hz is outside 8 kHz to 1 MHz"},
        {4294967295u, "sample rate 4294967295 Hz is outside 8 kHz to 1 MHz"},
    };
    for (const auto& c : wavs) {
        const auto file = folder.Write("rate.wav", Riff(FmtChunk(1, 1, c.rate, 16).Append(Data({1, 0}))));
        EXPECT_EQ(irwav::LoadWavFile(file, data, &why), *c.why == 0) << c.rate;
        // On success the reason has to be empty. As the string is shared by all rounds, the 8000
        // Hz case also shows that a reader clears the message left by the refusal before it.
        EXPECT_EQ(why, c.why) << c.rate;
    }
}

TEST_F(IRWavFiles, ExtensionPicksTheReader) {
    const Bytes wav = Riff(FmtChunk(1, 1, 48000, 16).Append(Data({1, 0})));
    const Bytes aiff = Aiff(false, "NONE", 16, 1, 0, {0, 1});
    // Case does not matter in the extension, and a name without one is read as WAV.
    EXPECT_TRUE(Load("Cab.WAV", wav));
    EXPECT_TRUE(Load("cab.wav", wav));
    EXPECT_TRUE(Load("noext", wav));
    EXPECT_TRUE(Load("Room.AIF", aiff));
    EXPECT_TRUE(Load("room.aiff", aiff));
    // The same bytes load as room.aiff, so the extension decides and the content is not used to
    // find the right reader.
    EXPECT_FALSE(Load("room.aifc", aiff));
    EXPECT_FALSE(irwav::LoadAudioFile(folder.path() / "missing.wav", data));
}

}  // namespace
}  // namespace raredazo
