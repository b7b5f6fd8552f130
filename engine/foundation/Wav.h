#pragma once

// Whole-file WAV input and output for non-real-time work: decoding RIFF/WAVE
// bytes that are already in memory, probing a WAV header on disk without
// reading its samples, and writing 16-bit PCM WAV files. Nothing here keeps
// state or throws for bad input; none of it may run on the audio thread.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace raredazo::util {

// Decoded audio as every file decoder gives it.
struct DecodedWav {
    double sampleRate = 0.0;    // samples per second per channel
    int32_t channels = 0;       // at least 1 in a decoder's result
    int32_t bitsPerSample = 0;  // size of one stored sample in the source file; 32 for MP3
    // One vector per channel, all of the same length, every value in [-1, 1].
    std::vector<std::vector<double>> samples;

    bool operator==(const DecodedWav&) const = default;
};

// What ProbeWavHeader learns from a WAV file's header.
struct WavHeaderInfo {
    uint32_t sampleRate = 0;       // 0 when there is no format chunk
    uint16_t channels = 0;         // 0 when there is no format chunk
    uint16_t bitsPerSample = 0;    // 0 when there is no format chunk
    double durationSeconds = 0.0;  // data size / byte rate; 0 when either is missing
    bool valid = false;            // a format chunk with a non-zero sample rate was found

    bool operator==(const WavHeaderInfo&) const = default;
};

// The samples a WAV file's headers declare, as DecodePcmWav reads them: the
// frames are the data chunk's declared size over the block size, whether or
// not the file holds them all.
struct WavDataHeader {
    uint32_t sampleRate = 0;
    uint16_t channels = 0;
    uint16_t bitsPerSample = 0;
    uint64_t frames = 0;

    double DurationSeconds() const { return sampleRate == 0 ? 0.0 : static_cast<double>(frames) / sampleRate; }
    bool operator==(const WavDataHeader&) const = default;
};

// A complete 16-bit PCM WAV file of the given channels (1 to 8, all of the
// same non-zero length), interleaved in the given order. Empty when refused.
std::vector<uint8_t> Encode16BitWav(std::span<const std::vector<float>* const> channels, int sampleRate);

std::vector<uint8_t> EncodeStereo16BitWav(const std::vector<float>& left, const std::vector<float>& right,
                                          int sampleRate);

// Encodes a stereo file and replaces `path` atomically, creating missing
// parent folders. On failure an existing file at `path` is left unchanged.
bool WriteStereo16BitWav(const std::filesystem::path& path, const std::vector<float>& left,
                         const std::vector<float>& right, int sampleRate);

// Reads only the chunk headers and the format chunk of a WAV file.
WavHeaderInfo ProbeWavHeader(const std::filesystem::path& path);

// What DecodePcmWav would find in the regular file at `path`, read from its
// chunk headers and format chunk only, so that a file can be judged by its
// length before a sample is read. Empty where the decoder would refuse the file
// for its headers; a file cut short of its declared data is described, and
// refused only when decoded.
std::optional<WavDataHeader> ProbeWavData(const std::filesystem::path& path);

// Integer PCM (8, 16, 24, 32 bits) and IEEE float (32, 64 bits) WAV,
// including the extensible form of both. Empty when the bytes are refused.
std::optional<DecodedWav> DecodePcmWav(const std::vector<uint8_t>& bytes);

namespace detail {

// Shared by the WAV and AIFF decoders.

// Clamps a sample to [-1, 1] in its own precision; a NaN becomes silence.
template <std::floating_point T>
constexpr T ClampSample(T v) {
    if (v >= T(1)) return T(1);
    if (v <= T(-1)) return T(-1);
    return v == v ? v : T(0);
}

// Whether the four bytes at `p` are the chunk tag `tag`.
inline bool HasTag(const uint8_t* p, const char (&tag)[5]) {
    return std::memcmp(p, tag, 4) == 0;
}

// Reads one stored sample as a double in [-1, 1]. Integer codings land there
// by their scaling; floating-point readers clamp what they read.
using SampleReader = double (*)(const uint8_t*);

// Room for `frames` samples in an empty channel, taken in one allocation and
// not yet written: the decoders fill it once, without a zero-filling pass and
// without growing it frame by frame. Large buffers are asked to be backed by
// huge pages, which spares one page fault per 4 KiB as they are first written.
void ReserveChannel(std::vector<double>& channel, size_t frames);

// Appends `frames` interleaved frames, `frameStride` bytes apart from `first`,
// to the channels (one per channel, the capacity already reserved); channel c
// starts c * `sampleStride` bytes into a frame and each sample is read by Read.
// A block of frames is split into all channels while it is in the cache, and
// each channel's part lands in it with one copy from the stack, so the reading
// loop stays free of the vector's bookkeeping.
template <SampleReader Read>
void AppendFrames(std::vector<std::vector<double>>& channels, const uint8_t* first, size_t frameStride,
                  size_t sampleStride, size_t frames) {
    constexpr size_t kBlock = 256;
    double block[kBlock];
    while (frames > 0) {
        const size_t n = frames < kBlock ? frames : kBlock;
        for (size_t c = 0; c < channels.size(); ++c) {
            const uint8_t* p = first + c * sampleStride;
            for (size_t j = 0; j < n; ++j) block[j] = Read(p + j * frameStride);
            channels[c].insert(channels[c].end(), block, block + n);
        }
        first += n * frameStride;
        frames -= n;
    }
}

// AppendFrames for packed frames of one or two channels whose sizes are known
// when compiled, so that the split into channels and the conversion vectorise.
template <SampleReader Read, size_t SampleBytes, size_t ChannelCount>
void AppendPackedFrames(std::vector<std::vector<double>>& channels, const uint8_t* first, size_t frames) {
    constexpr size_t kBlock = 256;
    constexpr size_t kStride = SampleBytes * ChannelCount;
    double block[ChannelCount][kBlock];
    while (frames > 0) {
        const size_t n = frames < kBlock ? frames : kBlock;
        for (size_t j = 0; j < n; ++j)
            for (size_t c = 0; c < ChannelCount; ++c) block[c][j] = Read(first + j * kStride + c * SampleBytes);
        for (size_t c = 0; c < ChannelCount; ++c) channels[c].insert(channels[c].end(), block[c], block[c] + n);
        first += n * kStride;
        frames -= n;
    }
}

template <SampleReader Read, size_t SampleBytes>
bool AppendPackedFramesOf(std::vector<std::vector<double>>& channels, const uint8_t* first, size_t frames) {
    if (channels.size() == 1)
        AppendPackedFrames<Read, SampleBytes, 1>(channels, first, frames);
    else if (channels.size() == 2)
        AppendPackedFrames<Read, SampleBytes, 2>(channels, first, frames);
    else
        return false;
    return true;
}

// Appends `frames` interleaved frames `frameStride` bytes apart to the
// channels (one per channel, their capacity already reserved), channel c
// starting c * `sampleStride` bytes into a frame. One instance per sample
// coding keeps the inner loop free of indirect calls. A file read in pieces
// calls it once per piece.
template <SampleReader Read>
void AppendChannels(const uint8_t* first, size_t frameStride, size_t sampleStride, size_t frames,
                    std::vector<std::vector<double>>& channels) {
    if (frameStride == sampleStride * channels.size()) {
        // Packed mono and stereo, the files met nearly always.
        const bool done = sampleStride == 2   ? AppendPackedFramesOf<Read, 2>(channels, first, frames)
                          : sampleStride == 3 ? AppendPackedFramesOf<Read, 3>(channels, first, frames)
                          : sampleStride == 4 ? AppendPackedFramesOf<Read, 4>(channels, first, frames)
                                              : false;
        if (done) return;
    }
    AppendFrames<Read>(channels, first, frameStride, sampleStride, frames);
}

using ChannelAppender = void (*)(const uint8_t* first, size_t frameStride, size_t sampleStride, size_t frames,
                                 std::vector<std::vector<double>>& channels);

// `channelCount` empty channels with room for `frames` samples each.
inline void ReserveChannels(std::vector<std::vector<double>>& channels, size_t channelCount, size_t frames) {
    channels.assign(channelCount, {});
    for (auto& channel : channels) ReserveChannel(channel, frames);
}

// Builds `channelCount` channels of `frames` samples from interleaved frames
// in memory, laid out as for AppendChannels.
template <SampleReader Read>
void FillChannels(const uint8_t* first, size_t frameStride, size_t sampleStride, size_t channelCount, size_t frames,
                  std::vector<std::vector<double>>& channels) {
    ReserveChannels(channels, channelCount, frames);
    AppendChannels<Read>(first, frameStride, sampleStride, frames, channels);
}

using ChannelFiller = void (*)(const uint8_t* first, size_t frameStride, size_t sampleStride, size_t channelCount,
                               size_t frames, std::vector<std::vector<double>>& channels);

// DecodePcmWav of the `size` bytes of the open regular file `fd`, read piece by
// piece instead of whole: the same result for the same bytes.
std::optional<DecodedWav> DecodePcmWavFile(int fd, uint64_t size);

}  // namespace detail

}  // namespace raredazo::util
