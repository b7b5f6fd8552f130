/*
 * Builds audio files byte by byte in memory and puts them on disk for as long as a test needs
 * them. Bytes is the buffer beneath it all: its writing calls chain and append at the end, so the
 * order of calls is the byte order of the file. Chunks are built in buffers of their own and
 * joined with Append once their sizes are known, and TempFolder writes the result out.
 */
#pragma once

// Impulse-response files made in code for the cabinet tests: byte-exact WAV
// and AIFF builders and a temporary folder that removes itself.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace raredazo::test {

class Bytes {
public:
    Bytes& Tag(const char* t) {
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(t[i]));
        return *this;
    }
    Bytes& U16(std::uint16_t v, bool big = false) { return Int(v, 2, big); }
    Bytes& U32(std::uint32_t v, bool big = false) { return Int(v, 4, big); }
    Bytes& Raw(std::initializer_list<std::uint8_t> b) {
        for (std::uint8_t v : b) data.push_back(v);
        return *this;
    }
    Bytes& Append(const Bytes& other) {
        for (std::uint8_t v : other.data) data.push_back(v);
        return *this;
    }
    Bytes& Zeros(std::size_t n) {
        data.resize(data.size() + n, 0);
        return *this;
    }
    Bytes& F32(float f, bool big = false) {
        std::uint32_t raw;
        std::memcpy(&raw, &f, 4);
        return Int(raw, 4, big);
    }
    std::size_t size() const { return data.size(); }
    std::vector<std::uint8_t> data;

private:
    Bytes& Int(std::uint64_t v, int n, bool big) {
        for (int i = 0; i < n; ++i) {
            // Picks the shift for byte i: 0x1234 in two bytes shifts by 0 then 8 and gives 34 12,
            // while big shifts by 8 then 0 and gives 12 34.
            const int shift = big ? 8 * (n - 1 - i) : 8 * i;
            data.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
        }
        return *this;
    }
};

// A standard 16-byte "fmt " chunk.
inline Bytes FmtChunk(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    Bytes b;
    b.Tag("fmt ")
        .U32(16)
        .U16(format)
        .U16(channels)
        .U32(rate)
        .U32(rate * channels * bits / 8)
        .U16(static_cast<std::uint16_t>(channels * bits / 8))
        .U16(bits);
    return b;
}

inline Bytes Riff(const Bytes& chunks) {
    Bytes b;
    // The RIFF size leaves out the tag and the size field itself but counts the four bytes of
    // "WAVE", hence 4 plus the chunks.
    b.Tag("RIFF").U32(static_cast<std::uint32_t>(4 + chunks.size())).Tag("WAVE").Append(chunks);
    return b;
}

// A 32-bit float WAV of interleaved samples.
inline Bytes FloatWav(const std::vector<float>& interleaved, std::uint16_t channels, std::uint32_t rate) {
    Bytes data;
    data.Tag("data").U32(static_cast<std::uint32_t>(interleaved.size() * 4));
    for (float f : interleaved) data.F32(f);
    // Format code 3 is IEEE float in a WAV; two channels at 48000 Hz give 8 bytes a frame and
    // 384000 bytes a second.
    return Riff(FmtChunk(3, channels, rate, 32).Append(data));
}

inline std::vector<float> Interleave(const std::vector<std::vector<float>>& channels) {
    std::vector<float> out;
    // The first channel sets the frame count, so there must be at least one channel and none
    // shorter than it: {1, 2} and {3, 4} become 1, 3, 2, 4.
    for (std::size_t i = 0; i < channels[0].size(); ++i)
        for (const auto& c : channels) out.push_back(c[i]);
    return out;
}

inline std::vector<float> DecayingNoise(std::size_t n, unsigned seed, float decayPerSample = 0.001f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::vector<float> h(n);
    for (std::size_t i = 0; i < n; ++i) h[i] = noise(rng) * std::exp(-decayPerSample * static_cast<float>(i));
    return h;
}

class TempFolder {
public:
    TempFolder() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("qm-cab-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        // Taking an error code keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would share the path, and the first one destroyed would delete the folder under the
    // other.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::filesystem::path Write(const std::string& name, const Bytes& bytes) const {
        const auto file = path_ / name;
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data.data()), static_cast<std::streamsize>(bytes.size()));
        return file;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace raredazo::test
