#include "engine/foundation/AudioDecoder.h"

#include "engine/foundation/FileIO.h"

#include <mpg123.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>

namespace raredazo::util {

namespace {

// The same bound as for WAV: more channels than this is a hostile or corrupted
// header, refused before anything is allocated for it.
constexpr int kMaxDecodedChannels = 256;

// Longest input or output the converter produces; also keeps every length
// computed from the rates representable before it is turned into an index.
constexpr double kMaxConvertedLength = 2147483647.0;

// Largest converted result, all channels together: about 46 minutes of stereo
// at 96 kHz, far beyond any backing track or clip.
constexpr double kMaxConvertedBytes = 2.0 * 1024 * 1024 * 1024;

// Largest step up in rate: 3 kHz audio to 192 kHz. A header that claims a rate
// no audio file has (1 Hz, to be converted to 48 kHz) is refused here, however
// short the file, instead of being stretched to a gigabyte of nearly nothing.
constexpr double kMaxRateStepUp = 64.0;

constexpr int kSincPhases = 1024;

// No MPEG audio frame gives more than this many samples per channel for each
// of its bytes (the smallest frames still hold a few bytes per sample); a
// length beyond it is not trusted for the first allocation.
constexpr size_t kMaxMp3FramesPerByte = 48;

using detail::ChannelFiller;
using detail::FillChannels;
using detail::HasTag;

// Full-scale clamp in the sample's own precision (the converter's output is
// clamped in single precision); a NaN becomes silence.
using detail::ClampSample;

uint16_t ReadBe16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t ReadBe32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

uint64_t ReadBe64(const uint8_t* p) {
    return (static_cast<uint64_t>(ReadBe32(p)) << 32) | ReadBe32(p + 4);
}

// The 80-bit IEEE extended sample rate of an AIFF common chunk.
double ReadExtended(const uint8_t* p) {
    const uint16_t signAndExponent = ReadBe16(p);
    const uint64_t mantissa = ReadBe64(p + 2);
    const int exponent = signAndExponent & 0x7FFF;
    if (exponent == 0 && mantissa == 0) return 0.0;
    const double magnitude = std::ldexp(static_cast<double>(mantissa), exponent - 16446);
    return (signAndExponent & 0x8000) ? -magnitude : magnitude;
}

double ReadBeInt8(const uint8_t* p) {
    return static_cast<int8_t>(p[0]) / 128.0;
}
double ReadBeInt16(const uint8_t* p) {
    return static_cast<int16_t>(ReadBe16(p)) / 32768.0;
}
double ReadBeInt24(const uint8_t* p) {
    // Place the 24 bits at the top of a 32-bit word so the sign comes along.
    const auto word = static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                                           (static_cast<uint32_t>(p[2]) << 8));
    return (word >> 8) / 8388608.0;
}
double ReadBeInt32(const uint8_t* p) {
    return static_cast<int32_t>(ReadBe32(p)) / 2147483648.0;
}
double ReadLeInt16(const uint8_t* p) {
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8))) / 32768.0;
}
double ReadBeFloat32(const uint8_t* p) {
    const uint32_t bits = ReadBe32(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return ClampSample(static_cast<double>(v));
}
// A decoder's own single-precision output.
double ReadFloat32(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return ClampSample(static_cast<double>(v));
}
double ReadBeFloat64(const uint8_t* p) {
    const uint64_t bits = ReadBe64(p);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return ClampSample(v);
}

ChannelFiller AiffFillerFor(const uint8_t* compression, int bits) {
    if (HasTag(compression, "NONE")) {
        switch (bits) {
            case 8:
                return FillChannels<ReadBeInt8>;
            case 16:
                return FillChannels<ReadBeInt16>;
            case 24:
                return FillChannels<ReadBeInt24>;
            case 32:
                return FillChannels<ReadBeInt32>;
            default:
                return nullptr;
        }
    }
    if (HasTag(compression, "sowt")) return bits == 16 ? FillChannels<ReadLeInt16> : nullptr;
    if (HasTag(compression, "fl32") || HasTag(compression, "FL32")) {
        return bits == 32 ? FillChannels<ReadBeFloat32> : nullptr;
    }
    if (HasTag(compression, "fl64") || HasTag(compression, "FL64")) {
        return bits == 64 ? FillChannels<ReadBeFloat64> : nullptr;
    }
    return nullptr;
}

struct CommonChunk {
    int channels = 0;
    uint32_t frames = 0;
    int bitsPerSample = 0;
    double sampleRate = 0.0;
    uint8_t compression[4] = {'N', 'O', 'N', 'E'};
};

// libmpg123 reads the MP3 straight out of the caller's buffer through these.
struct MemoryStream {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t position = 0;
};

mpg123_ssize_t ReadFromMemory(void* handle, void* buffer, size_t count) {
    auto* stream = static_cast<MemoryStream*>(handle);
    const size_t n = std::min(count, stream->size - stream->position);
    std::memcpy(buffer, stream->data + stream->position, n);
    stream->position += n;
    return static_cast<mpg123_ssize_t>(n);
}

off_t SeekInMemory(void* handle, off_t offset, int whence) {
    auto* stream = static_cast<MemoryStream*>(handle);
    off_t origin = 0;
    if (whence == SEEK_CUR)
        origin = static_cast<off_t>(stream->position);
    else if (whence == SEEK_END)
        origin = static_cast<off_t>(stream->size);
    else if (whence != SEEK_SET)
        return -1;
    if (offset < -origin || offset > static_cast<off_t>(stream->size) - origin) return -1;
    stream->position = static_cast<size_t>(origin + offset);
    return static_cast<off_t>(stream->position);
}

struct Mpg123Deleter {
    void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
};

// Every standard rate, mono or stereo, as 32-bit float.
bool RequestFloatOutput(mpg123_handle* handle) {
    if (mpg123_format_none(handle) != MPG123_OK) return false;
    const long* rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (size_t i = 0; i < rateCount; ++i) {
        if (mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32) != MPG123_OK) {
            return false;
        }
    }
    return true;
}

std::vector<std::vector<float>> CopyClamped(const DecodedWav& audio, size_t length) {
    std::vector<std::vector<float>> out(audio.samples.size(), std::vector<float>(length));
    for (size_t c = 0; c < audio.samples.size(); ++c) {
        for (size_t i = 0; i < length; ++i) {
            out[c][i] = static_cast<float>(ClampSample(audio.samples[c][i]));
        }
    }
    return out;
}

void ConvertLinear(const std::vector<double>& x, double step, std::vector<float>& y) {
    const size_t last = x.size() - 1;
    for (size_t n = 0; n < y.size(); ++n) {
        const double pos = static_cast<double>(n) * step;
        const double whole = std::floor(pos);
        size_t i = last;
        size_t i1 = last;
        if (whole <= static_cast<double>(last)) {
            i = static_cast<size_t>(whole);
            i1 = std::min(i + 1, last);
        }
        const double frac = std::clamp(pos - static_cast<double>(i), 0.0, 1.0);
        y[n] = static_cast<float>(ClampSample(x[i] + (x[i1] - x[i]) * frac));
    }
}

// 1024 phases of a Blackman-windowed sinc of half-width `halfWidth` with the
// cut-off `cutoff` (a fraction of the input's Nyquist frequency), each phase
// normalised to unit sum so a constant passes unchanged.
std::vector<double> BuildSincKernel(int halfWidth, double cutoff) {
    const int taps = 2 * halfWidth + 1;
    std::vector<double> kernel(static_cast<size_t>(kSincPhases) * taps);
    for (int p = 0; p < kSincPhases; ++p) {
        double* row = kernel.data() + static_cast<size_t>(p) * taps;
        double sum = 0.0;
        for (int k = -halfWidth; k <= halfWidth; ++k) {
            const double d = static_cast<double>(p) / kSincPhases - k;
            const double x = cutoff * d;
            const double h =
                std::abs(x) < 1e-8 ? cutoff : cutoff * std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            const double u = std::abs(d) / halfWidth;
            const double w =
                u < 1.0 ? 0.42 + 0.5 * std::cos(std::numbers::pi * u) + 0.08 * std::cos(2.0 * std::numbers::pi * u)
                        : 0.0;
            row[k + halfWidth] = h * w;
            sum += h * w;
        }
        if (std::abs(sum) > 1e-12) {
            const double scale = 1.0 / sum;
            for (int t = 0; t < taps; ++t) row[t] *= scale;
        }
    }
    return kernel;
}

void ConvertSinc(const std::vector<double>& x, const std::vector<double>& kernel, int halfWidth,
                 std::vector<float>& y) {
    const int taps = 2 * halfWidth + 1;
    const auto length = static_cast<int64_t>(x.size());
    const double step = static_cast<double>(x.size()) / static_cast<double>(y.size());
    for (size_t n = 0; n < y.size(); ++n) {
        // Output and input samples are aligned on their centres.
        const double pos = (static_cast<double>(n) + 0.5) * step - 0.5;
        const double floorPos = std::floor(pos);
        const auto base = static_cast<int64_t>(floorPos);
        const int phase = std::clamp(static_cast<int>((pos - floorPos) * kSincPhases), 0, kSincPhases - 1);
        const double* row = kernel.data() + static_cast<size_t>(phase) * taps;

        double acc = 0.0;
        const int64_t first = base - halfWidth;
        if (first >= 0 && base + halfWidth < length) {
            const double* in = x.data() + first;
            for (int t = 0; t < taps; ++t) acc += row[t] * in[t];
        } else {
            // Near either end the first or last sample repeats.
            for (int t = 0; t < taps; ++t) {
                acc += row[t] * x[static_cast<size_t>(std::clamp<int64_t>(first + t, 0, length - 1))];
            }
        }
        y[n] = ClampSample(static_cast<float>(acc));
    }
}

// The conversion proper, once the output length is known to be bounded.
std::vector<std::vector<float>> Convert(const DecodedWav& audio, double sourceRate, double targetRate,
                                        SampleRateConversionQuality quality, size_t outputLength) {
    const size_t length = audio.samples[0].size();
    const double outLength = static_cast<double>(outputLength);

    if (quality == SampleRateConversionQuality::Linear) {
        std::vector<std::vector<float>> out(audio.samples.size(), std::vector<float>(outputLength));
        const double step = sourceRate / targetRate;
        for (size_t c = 0; c < out.size(); ++c) ConvertLinear(audio.samples[c], step, out[c]);
        return out;
    }

    if (outputLength == length) return CopyClamped(audio, length);
    const int halfWidth = quality == SampleRateConversionQuality::Medium ? 12 : 64;
    // Below 1 only when the output is shorter than the input.
    const double cutoff = std::min(1.0, outLength / static_cast<double>(length));
    const std::vector<double> kernel = BuildSincKernel(halfWidth, cutoff);

    std::vector<std::vector<float>> out(audio.samples.size(), std::vector<float>(outputLength));
    for (size_t c = 0; c < out.size(); ++c) ConvertSinc(audio.samples[c], kernel, halfWidth, out[c]);
    return out;
}

}  // namespace

std::optional<DecodedWav> DecodePcmAiff(const std::vector<uint8_t>& bytes) {
    const size_t total = bytes.size();
    if (total < 20 || !HasTag(bytes.data(), "FORM")) return std::nullopt;
    const bool isAifc = HasTag(bytes.data() + 8, "AIFC");
    if (!isAifc && !HasTag(bytes.data() + 8, "AIFF")) return std::nullopt;

    std::optional<CommonChunk> common;
    std::optional<uint64_t> soundStart;
    for (size_t pos = 12; pos <= total && total - pos >= 8;) {
        const uint8_t* header = bytes.data() + pos;
        const uint32_t size = ReadBe32(header + 4);
        const size_t body = pos + 8;
        if (size > total - body) break;  // a chunk cut off by the end is not read
        const uint8_t* data = bytes.data() + body;
        if (HasTag(header, "COMM")) {
            if (size < (isAifc ? 22u : 18u)) return std::nullopt;
            CommonChunk chunk;
            chunk.channels = static_cast<int16_t>(ReadBe16(data));
            chunk.frames = ReadBe32(data + 2);
            chunk.bitsPerSample = static_cast<int16_t>(ReadBe16(data + 6));
            chunk.sampleRate = ReadExtended(data + 8);
            if (isAifc) std::memcpy(chunk.compression, data + 18, 4);
            common = chunk;
        } else if (HasTag(header, "SSND")) {
            if (size < 8) return std::nullopt;
            soundStart = static_cast<uint64_t>(body) + 8 + ReadBe32(data);
        }
        pos = body + size + (size & 1);
    }

    if (!common || !soundStart || common->channels < 1 || common->frames < 1 || common->bitsPerSample < 8 ||
        !(common->sampleRate > 0.0) || !std::isfinite(common->sampleRate) || common->channels > kMaxDecodedChannels) {
        return std::nullopt;
    }
    const ChannelFiller fill = AiffFillerFor(common->compression, common->bitsPerSample);
    if (fill == nullptr) return std::nullopt;

    // The common chunk's frame count must be backed by bytes in the file
    // before anything is allocated for it.
    const uint64_t bytesPerSample = static_cast<uint64_t>(common->bitsPerSample) / 8;
    const uint64_t frameBytes = bytesPerSample * static_cast<uint64_t>(common->channels);
    if (*soundStart + frameBytes * common->frames > total) return std::nullopt;

    DecodedWav result;
    result.sampleRate = common->sampleRate;
    result.channels = common->channels;
    result.bitsPerSample = common->bitsPerSample;
    try {
        fill(bytes.data() + *soundStart, frameBytes, bytesPerSample, static_cast<size_t>(common->channels),
             common->frames, result.samples);
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // more samples than memory holds: refused, not thrown
    }
    return result;
}

namespace {

std::optional<DecodedWav> DecodeMp3Stream(const std::vector<uint8_t>& bytes) {
    int error = MPG123_OK;
    std::unique_ptr<mpg123_handle, Mpg123Deleter> owner(mpg123_new(nullptr, &error));
    mpg123_handle* handle = owner.get();
    if (handle == nullptr) return std::nullopt;
    // Quiet, and at the stream's own rate: conversion is ConvertToSampleRate's job.
    if (mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0) != MPG123_OK ||
        mpg123_param(handle, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0.0) != MPG123_OK ||
        !RequestFloatOutput(handle)) {
        return std::nullopt;
    }
    MemoryStream stream{bytes.data(), bytes.size(), 0};
    if (mpg123_replace_reader_handle(handle, ReadFromMemory, SeekInMemory, nullptr) != MPG123_OK ||
        mpg123_open_handle(handle, &stream) != MPG123_OK) {
        return std::nullopt;
    }

    // One full scan of the frame headers gives the exact length, so every
    // channel is allocated once. It stays a hint: a length that cannot be had
    // (or one beyond what the bytes could hold) only means the channels grow.
    size_t expectedFrames = 0;
    if (mpg123_scan(handle) == MPG123_OK) {
        const off_t length = mpg123_length(handle);
        if (length > 0) expectedFrames = static_cast<size_t>(length);
    }
    expectedFrames = std::min(expectedFrames, bytes.size() * kMaxMp3FramesPerByte);

    long rate = 0;
    int channels = 0;
    std::vector<std::vector<double>> samples;
    for (;;) {
        off_t frameNumber = 0;
        unsigned char* audio = nullptr;
        size_t audioBytes = 0;
        const int rc = mpg123_decode_frame(handle, &frameNumber, &audio, &audioBytes);
        if (rc == MPG123_NEW_FORMAT) {
            long newRate = 0;
            int newChannels = 0;
            int encoding = 0;
            if (mpg123_getformat(handle, &newRate, &newChannels, &encoding) != MPG123_OK ||
                encoding != MPG123_ENC_FLOAT_32 || newChannels < 1) {
                return std::nullopt;
            }
            // One result has one rate and channel layout: a stream that
            // changes either part-way ends where the change begins.
            if (channels != 0 && (newRate != rate || newChannels != channels)) break;
            if (channels == 0) {
                samples.resize(static_cast<size_t>(newChannels));
                for (auto& channel : samples) detail::ReserveChannel(channel, expectedFrames);
            }
            rate = newRate;
            channels = newChannels;
            continue;
        }
        if (rc == MPG123_DONE) break;
        if (rc != MPG123_OK) return std::nullopt;
        if (channels == 0 || audio == nullptr) continue;

        const size_t frameStride = samples.size() * sizeof(float);
        detail::AppendFrames<ReadFloat32>(samples, audio, frameStride, sizeof(float), audioBytes / frameStride);
    }

    if (channels == 0 || rate <= 0 || samples[0].empty()) return std::nullopt;
    DecodedWav result;
    result.sampleRate = static_cast<double>(rate);
    result.channels = channels;
    result.bitsPerSample = 32;
    result.samples = std::move(samples);
    return result;
}

}  // namespace

std::optional<DecodedWav> DecodeMp3(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 4) return std::nullopt;
    // A stream whose samples do not fit in memory is refused like any other.
    try {
        return DecodeMp3Stream(bytes);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<DecodedWav> DecodeAudioBytes(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 4) return std::nullopt;
    const uint8_t* p = bytes.data();
    if (HasTag(p, "RIFF")) return DecodePcmWav(bytes);
    if (HasTag(p, "FORM")) return DecodePcmAiff(bytes);
    if (std::memcmp(p, "ID3", 3) == 0) return DecodeMp3(bytes);
    if (p[0] == 0xFF && p[1] >= 0xE0) return DecodeMp3(bytes);
    return std::nullopt;
}

std::optional<DecodedWav> DecodeAudioFile(const std::filesystem::path& path) {
    {
        const int fd = detail::OpenRegularFileForReading(path);
        if (fd < 0) return std::nullopt;
        struct stat info {};
        uint8_t tag[4];
        const bool isWav = ::fstat(fd, &info) == 0 && info.st_size >= 4 &&
                           ::pread(fd, tag, sizeof tag, 0) == static_cast<ssize_t>(sizeof tag) && HasTag(tag, "RIFF");
        std::optional<DecodedWav> decoded;
        if (isWav) decoded = detail::DecodePcmWavFile(fd, static_cast<uint64_t>(info.st_size));
        ::close(fd);
        if (isWav) return decoded;
    }
    try {
        return DecodeAudioBytes(ReadFileBytes(path));
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // a file larger than memory holds
    }
}

std::vector<std::vector<float>> ConvertToSampleRate(const DecodedWav& audio, double targetRate,
                                                    SampleRateConversionQuality quality) {
    if (audio.samples.empty() || audio.samples[0].empty()) return {};
    const size_t length = audio.samples[0].size();
    // Channels of unequal length would be read past their end.
    for (const auto& channel : audio.samples) {
        if (channel.size() != length) return {};
    }

    double sourceRate = audio.sampleRate;
    if (!std::isfinite(sourceRate) || !std::isfinite(targetRate)) return {};
    if (sourceRate <= 0.0) {
        if (targetRate <= 0.0) return {};
        sourceRate = targetRate;
    }
    if (targetRate <= 0.0 || std::abs(sourceRate - targetRate) < 1e-6) {
        try {
            return CopyClamped(audio, length);
        } catch (const std::bad_alloc&) {
            return {};
        }
    }

    if (targetRate / sourceRate > kMaxRateStepUp) return {};
    const double outLength = std::max(1.0, std::ceil(static_cast<double>(length) * (targetRate / sourceRate)));
    if (static_cast<double>(length) > kMaxConvertedLength || outLength > kMaxConvertedLength ||
        outLength * static_cast<double>(audio.samples.size()) * sizeof(float) > kMaxConvertedBytes) {
        return {};
    }
    const auto outputLength = static_cast<size_t>(outLength);
    // What remains is within the bound above, but may still be more than the
    // machine can give; that is a failed conversion, not an exception.
    try {
        return Convert(audio, sourceRate, targetRate, quality, outputLength);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::vector<std::vector<float>> ConvertToSampleRate(const DecodedWav& audio, double targetRate) {
    return ConvertToSampleRate(audio, targetRate, SampleRateConversionQuality::Linear);
}

}  // namespace raredazo::util
