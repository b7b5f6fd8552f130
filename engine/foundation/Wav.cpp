#include "engine/foundation/Wav.h"

#include "engine/foundation/FileIO.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace raredazo::util {

namespace {

constexpr size_t kHeaderBytes = 44;
constexpr size_t kMaxEncodedChannels = 8;

// No real WAV file comes near this; a larger count is taken for a hostile or
// corrupted header and refused before anything is allocated for it.
constexpr uint32_t kMaxWavChannels = 256;

using detail::AppendChannels;
using detail::ChannelAppender;
using detail::HasTag;

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

// Bytes 28..39 of an extensible format chunk for the standard sub-format GUIDs;
// the sub-format's format code sits in front of them at offset 24.
constexpr std::array<uint8_t, 12> kSubFormatTail = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                    0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint16_t ReadLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void PutTag(std::vector<uint8_t>& out, const char (&tag)[5]) {
    out.insert(out.end(), tag, tag + 4);
}

void PutLe16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

int16_t ToPcm16(float sample) {
    const float clamped = detail::ClampSample(sample);
    // Single-precision product, rounded with halves away from zero: full
    // scale is +-32767 and -32768 never occurs.
    return static_cast<int16_t>(std::lround(clamped * 32767.0f));
}

struct WavFormat {
    uint16_t code = 0;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t blockSize = 0;
    uint16_t bitsPerSample = 0;
};

// Reads a format chunk's data; empty for a chunk that is too short or whose
// (effective) format is neither integer PCM nor IEEE float.
std::optional<WavFormat> ParseFormatChunk(const uint8_t* data, uint32_t size) {
    if (size < 16) return std::nullopt;
    WavFormat format;
    format.code = ReadLe16(data);
    format.channels = ReadLe16(data + 2);
    format.sampleRate = ReadLe32(data + 4);
    format.blockSize = ReadLe16(data + 12);
    format.bitsPerSample = ReadLe16(data + 14);
    if (format.code == kFormatExtensible) {
        if (size < 40) return std::nullopt;
        if (!std::equal(kSubFormatTail.begin(), kSubFormatTail.end(), data + 28)) return std::nullopt;
        format.code = ReadLe16(data + 24);
    }
    if (format.code != kFormatPcm && format.code != kFormatFloat) return std::nullopt;
    return format;
}

double ReadPcm8(const uint8_t* p) {
    return (static_cast<int>(p[0]) - 128) / 128.0;
}
double ReadPcm16(const uint8_t* p) {
    return static_cast<int16_t>(ReadLe16(p)) / 32768.0;
}
double ReadPcm24(const uint8_t* p) {
    // Place the 24 bits at the top of a 32-bit word so the sign comes along.
    const auto word = static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 8) | (static_cast<uint32_t>(p[1]) << 16) |
                                           (static_cast<uint32_t>(p[2]) << 24));
    return (word >> 8) / 8388608.0;
}
double ReadPcm32(const uint8_t* p) {
    return static_cast<int32_t>(ReadLe32(p)) / 2147483648.0;
}
double ReadWavFloat32(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return detail::ClampSample(static_cast<double>(v));
}
double ReadFloat64(const uint8_t* p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return detail::ClampSample(v);
}

ChannelAppender AppenderFor(uint16_t code, uint16_t bits) {
    if (code == kFormatPcm) {
        switch (bits) {
            case 8:
                return AppendChannels<ReadPcm8>;
            case 16:
                return AppendChannels<ReadPcm16>;
            case 24:
                return AppendChannels<ReadPcm24>;
            case 32:
                return AppendChannels<ReadPcm32>;
            default:
                return nullptr;
        }
    }
    if (code == kFormatFloat) {
        if (bits == 32) return AppendChannels<ReadWavFloat32>;
        if (bits == 64) return AppendChannels<ReadFloat64>;
    }
    return nullptr;
}

}  // namespace

void detail::ReserveChannel(std::vector<double>& channel, size_t frames) {
    channel.reserve(frames);
    AdviseHugePages(channel.data(), channel.capacity() * sizeof(double));
}

std::vector<uint8_t> Encode16BitWav(std::span<const std::vector<float>* const> channels, int sampleRate) {
    if (channels.empty() || channels.size() > kMaxEncodedChannels || sampleRate <= 0) return {};
    if (channels[0] == nullptr || channels[0]->empty()) return {};
    const size_t frames = channels[0]->size();
    for (const auto* channel : channels) {
        if (channel == nullptr || channel->size() != frames) return {};
    }

    const auto channelCount = static_cast<uint16_t>(channels.size());
    const uint16_t blockSize = channelCount * 2;
    // The RIFF and data sizes and the byte rate are 32-bit fields; a file they
    // cannot describe is refused rather than written with wrapped sizes.
    const uint64_t dataSize = static_cast<uint64_t>(frames) * blockSize;
    const uint64_t byteRate = static_cast<uint64_t>(sampleRate) * blockSize;
    if (dataSize > std::numeric_limits<uint32_t>::max() - 36 || byteRate > std::numeric_limits<uint32_t>::max()) {
        return {};
    }

    std::vector<uint8_t> out;
    out.reserve(kHeaderBytes + dataSize);
    PutTag(out, "RIFF");
    PutLe32(out, static_cast<uint32_t>(36 + dataSize));
    PutTag(out, "WAVE");
    PutTag(out, "fmt ");
    PutLe32(out, 16);
    PutLe16(out, kFormatPcm);
    PutLe16(out, channelCount);
    PutLe32(out, static_cast<uint32_t>(sampleRate));
    PutLe32(out, static_cast<uint32_t>(byteRate));
    PutLe16(out, blockSize);
    PutLe16(out, 16);
    PutTag(out, "data");
    PutLe32(out, static_cast<uint32_t>(dataSize));

    for (size_t frame = 0; frame < frames; ++frame) {
        for (const auto* channel : channels) {
            PutLe16(out, static_cast<uint16_t>(ToPcm16((*channel)[frame])));
        }
    }
    return out;
}

std::vector<uint8_t> EncodeStereo16BitWav(const std::vector<float>& left, const std::vector<float>& right,
                                          int sampleRate) {
    const std::array<const std::vector<float>*, 2> channels = {&left, &right};
    return Encode16BitWav(channels, sampleRate);
}

bool WriteStereo16BitWav(const std::filesystem::path& path, const std::vector<float>& left,
                         const std::vector<float>& right, int sampleRate) {
    const std::vector<uint8_t> bytes = EncodeStereo16BitWav(left, right, sampleRate);
    if (bytes.empty()) return false;
    const std::filesystem::path folder = path.parent_path();
    if (folder.empty()) return false;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return false;
    return WriteFileAtomic(path, bytes);
}

WavHeaderInfo ProbeWavHeader(const std::filesystem::path& path) {
    WavHeaderInfo info;
    try {
        std::error_code ec;
        const auto status = std::filesystem::status(path, ec);
        if (ec || !std::filesystem::exists(status)) return info;
        const auto fileSize = std::filesystem::file_size(path, ec);
        if (ec) return info;

        std::ifstream in(path, std::ios::binary);
        if (!in) return info;
        uint8_t riff[12];
        if (!in.read(reinterpret_cast<char*>(riff), sizeof riff)) return info;
        if (!HasTag(riff, "RIFF") || !HasTag(riff + 8, "WAVE")) return info;

        bool sawFormat = false;
        bool sawData = false;
        uint32_t byteRate = 0;
        uint32_t dataSize = 0;
        for (int chunk = 0; chunk < 4096 && !(sawFormat && sawData); ++chunk) {
            uint8_t header[8];
            if (!in.read(reinterpret_cast<char*>(header), 4)) break;
            // A chunk header cut off by the end of the file ends the walk.
            if (!in.read(reinterpret_cast<char*>(header + 4), 4)) break;
            const uint32_t size = ReadLe32(header + 4);

            if (HasTag(header, "fmt ")) {
                // A format chunk that is too short or cut off would leave
                // fields at 0 or borrow bytes of the next chunk: not valid.
                uint8_t fmt[16];
                if (size < sizeof fmt || !in.read(reinterpret_cast<char*>(fmt), sizeof fmt)) {
                    return WavHeaderInfo{};
                }
                info.channels = ReadLe16(fmt + 2);
                info.sampleRate = ReadLe32(fmt + 4);
                byteRate = ReadLe32(fmt + 8);
                info.bitsPerSample = ReadLe16(fmt + 14);
                sawFormat = true;
                in.seekg(static_cast<std::streamoff>(size - sizeof fmt) + (size & 1), std::ios::cur);
            } else {
                if (HasTag(header, "data")) {
                    // A data chunk that claims more bytes than the file holds
                    // belongs to a truncated or forged file; its duration
                    // would be a lie, and the decoder refuses it too.
                    const auto start = static_cast<std::streamoff>(in.tellg());
                    if (start < 0 || static_cast<uint64_t>(start) + size > fileSize) {
                        return WavHeaderInfo{};
                    }
                    dataSize = size;
                    sawData = true;
                }
                in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
            }
            if (!in) break;
        }

        if (sawFormat && info.sampleRate != 0) {
            info.valid = true;
            if (byteRate > 0 && dataSize > 0) {
                info.durationSeconds = static_cast<double>(dataSize) / byteRate;
            }
        }
    } catch (...) {
        info.valid = false;
    }
    return info;
}

namespace {

// The bytes of a WAV file in memory, seen all at once.
class MemoryBytes {
public:
    explicit MemoryBytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint64_t Size() const { return bytes_.size(); }
    size_t MaxView() const { return std::numeric_limits<size_t>::max(); }
    // `count` bytes at `offset`; both inside the file, as the decoder checks.
    const uint8_t* View(uint64_t offset, size_t /*count*/) { return bytes_.data() + offset; }

private:
    std::span<const uint8_t> bytes_;
};

// The bytes of an open WAV file, read piece by piece into one buffer small
// enough to stay in the cache while its samples are converted. A view lasts
// until the next one.
class FileBytes {
public:
    // Large enough for the largest block a format chunk can declare.
    static constexpr size_t kBufferBytes = size_t{256} << 10;

    FileBytes(int fd, uint64_t size)
        : fd_(fd), size_(size), buffer_(std::make_unique_for_overwrite<uint8_t[]>(kBufferBytes)) {}
    uint64_t Size() const { return size_; }
    size_t MaxView() const { return kBufferBytes; }
    // Null when the bytes cannot be read, e.g. because the file shrank.
    const uint8_t* View(uint64_t offset, size_t count) {
        size_t done = 0;
        while (done < count) {
            const ssize_t n = ::pread(fd_, buffer_.get() + done, count - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return nullptr;
            done += static_cast<size_t>(n);
        }
        return buffer_.get();
    }

private:
    int fd_;
    uint64_t size_;
    std::unique_ptr<uint8_t[]> buffer_;
};

// Where a WAV file's samples lie and how they are coded, read from its headers
// by the decoder's rules. `dataSize` is what the data chunk declares, which may
// be more than the file holds.
struct WavLayout {
    WavFormat format;
    ChannelAppender append = nullptr;
    uint64_t dataStart = 0;
    uint64_t dataSize = 0;
    uint64_t frames = 0;
};

template <class Source>
std::optional<WavLayout> ReadWavLayout(Source& source) {
    const uint64_t total = source.Size();
    if (total < kHeaderBytes) return std::nullopt;
    const uint8_t* riff = source.View(0, 12);
    if (riff == nullptr || !HasTag(riff, "RIFF") || !HasTag(riff + 8, "WAVE")) return std::nullopt;

    std::optional<WavFormat> format;
    WavLayout layout;
    for (uint64_t pos = 12;;) {
        if (pos > total || total - pos < 8) return std::nullopt;  // no data chunk
        uint8_t header[8];
        const uint8_t* seen = source.View(pos, sizeof header);
        if (seen == nullptr) return std::nullopt;
        std::memcpy(header, seen, sizeof header);
        const uint32_t size = ReadLe32(header + 4);
        const uint64_t body = pos + 8;
        if (HasTag(header, "data")) {
            layout.dataStart = body;
            layout.dataSize = size;
            break;
        }
        if (size > total - body) return std::nullopt;  // claims more than the file holds
        if (HasTag(header, "fmt ")) {
            // The format fields all lie in the chunk's first 40 bytes.
            const uint8_t* data = source.View(body, std::min<size_t>(size, 40));
            if (data == nullptr) return std::nullopt;
            format = ParseFormatChunk(data, size);
            if (!format) return std::nullopt;
        }
        pos = body + size + (size & 1);
    }

    if (!format || format->channels == 0 || format->sampleRate == 0 || format->bitsPerSample < 8 ||
        format->blockSize == 0) {
        return std::nullopt;
    }
    layout.append = AppenderFor(format->code, format->bitsPerSample);
    if (layout.append == nullptr) return std::nullopt;
    const size_t bytesPerSample = format->bitsPerSample / 8u;
    // A block must hold one sample of every channel; a smaller one would make
    // frames overlap and the result many times larger than the file.
    if (format->channels > kMaxWavChannels || format->blockSize < format->channels * bytesPerSample) {
        return std::nullopt;
    }
    layout.frames = layout.dataSize / format->blockSize;
    if (layout.frames < 1) return std::nullopt;
    layout.format = *format;
    return layout;
}

template <class Source>
std::optional<DecodedWav> DecodeWavFrom(Source& source) {
    const std::optional<WavLayout> layout = ReadWavLayout(source);
    if (!layout) return std::nullopt;
    // A data chunk that claims more than the file holds is refused whole, not decoded in part.
    if (layout->dataSize > source.Size() - layout->dataStart) return std::nullopt;
    const WavFormat& format = layout->format;
    const size_t bytesPerSample = format.bitsPerSample / 8u;
    const size_t blockSize = format.blockSize;
    const auto frames = static_cast<size_t>(layout->frames);

    DecodedWav result;
    result.sampleRate = format.sampleRate;
    result.channels = format.channels;
    result.bitsPerSample = format.bitsPerSample;
    try {
        detail::ReserveChannels(result.samples, format.channels, frames);
        const size_t framesPerView = std::max<size_t>(1, source.MaxView() / blockSize);
        for (size_t done = 0; done < frames;) {
            const size_t n = std::min(framesPerView, frames - done);
            const uint8_t* first =
                source.View(layout->dataStart + static_cast<uint64_t>(done) * blockSize, n * blockSize);
            if (first == nullptr) return std::nullopt;
            layout->append(first, blockSize, bytesPerSample, n, result.samples);
            done += n;
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // more samples than memory holds: refused, not thrown
    }
    return result;
}

}  // namespace

std::optional<DecodedWav> DecodePcmWav(const std::vector<uint8_t>& bytes) {
    MemoryBytes source(bytes);
    return DecodeWavFrom(source);
}

std::optional<WavDataHeader> ProbeWavData(const std::filesystem::path& path) {
    const int fd = detail::OpenRegularFileForReading(path);
    if (fd < 0) return std::nullopt;
    std::optional<WavDataHeader> header;
    try {
        struct stat info {};
        if (::fstat(fd, &info) == 0 && info.st_size > 0) {
            FileBytes source(fd, static_cast<uint64_t>(info.st_size));
            if (const std::optional<WavLayout> layout = ReadWavLayout(source)) {
                header = WavDataHeader{layout->format.sampleRate, layout->format.channels, layout->format.bitsPerSample,
                                       layout->frames};
            }
        }
    } catch (const std::bad_alloc&) {
        header.reset();
    }
    ::close(fd);
    return header;
}

std::optional<DecodedWav> detail::DecodePcmWavFile(int fd, uint64_t size) {
    try {
        FileBytes source(fd, size);
        return DecodeWavFrom(source);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace raredazo::util
