#pragma once

// Hand-built MPEG-1 Layer III frames, for tests and benchmarks without an MP3
// encoder. Every frame is 48 kHz, 320 kbit/s (960 bytes), without CRC and
// without bit reservoir. Each granule's spectrum holds only the values -1, 0
// and +1, coded as count1 quadruples with the fixed-length table B, which is
// enough to give silence, a tone in a chosen channel or a busy noise-like
// spectrum that keeps the whole decoder working.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace raredazo::test {

constexpr int kMp3SampleRate = 48000;
constexpr size_t kMp3SamplesPerFrame = 1152;
constexpr size_t kMp3FrameBytes = 960;
constexpr size_t kMp3SpectrumLines = 576;

// One granule of one channel: 576 spectral lines of -1, 0 or +1.
using Mp3Spectrum = std::array<int8_t, kMp3SpectrumLines>;

class Mp3FrameWriter {
public:
    explicit Mp3FrameWriter(int channels, int globalGain = 190) : channels_(channels), gain_(globalGain) {}

    // Appends one frame; `spectra` holds granule 0 then granule 1, each with
    // one spectrum per channel in channel order (2 x channels entries).
    void AddFrame(const std::vector<Mp3Spectrum>& spectra) {
        std::vector<std::vector<bool>> parts;
        for (const auto& spectrum : spectra) parts.push_back(Count1Bits(spectrum));

        Bits bits;
        // Header: sync, MPEG-1, Layer III, no CRC; 320 kbit/s, 48 kHz; stereo or mono.
        bits.Put(0xFFFB, 16);
        bits.Put(0xE4, 8);
        bits.Put(channels_ == 1 ? 0xC0 : 0x00, 8);
        // Side information.
        bits.Put(0, 9);                       // main_data_begin: no reservoir
        bits.Put(0, channels_ == 1 ? 5 : 3);  // private bits
        bits.Put(0, 4 * channels_);           // scfsi
        for (const auto& part : parts) {
            bits.Put(static_cast<uint32_t>(part.size()), 12);  // part2_3_length
            bits.Put(0, 9);                                    // big_values
            bits.Put(static_cast<uint32_t>(gain_), 8);         // global_gain
            bits.Put(0, 4);                                    // scalefac_compress: no scale factors
            bits.Put(0, 1);                                    // long blocks
            bits.Put(0, 15 + 7);                               // table_select, region counts
            bits.Put(0, 2);                                    // preflag, scalefac_scale
            bits.Put(1, 1);                                    // count1 table B
        }
        for (const auto& part : parts) {
            for (bool bit : part) bits.Put(bit ? 1 : 0, 1);
        }
        bits.bytes.resize(kMp3FrameBytes, 0);
        bytes_.insert(bytes_.end(), bits.bytes.begin(), bits.bytes.end());
    }

    // The same spectrum in every granule of every channel.
    void AddFrame(const Mp3Spectrum& spectrum) {
        AddFrame(std::vector<Mp3Spectrum>(2 * static_cast<size_t>(channels_), spectrum));
    }

    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    struct Bits {
        std::vector<uint8_t> bytes;
        int used = 8;
        void Put(uint32_t value, int count) {
            for (int i = count - 1; i >= 0; --i) {
                if (used == 8) {
                    bytes.push_back(0);
                    used = 0;
                }
                if ((value >> i) & 1u) bytes.back() |= static_cast<uint8_t>(0x80u >> used);
                ++used;
            }
        }
    };

    // Quadruples up to the last one holding a non-zero line: a 4-bit code
    // (the complement of the four magnitudes) then a sign bit per non-zero line.
    static std::vector<bool> Count1Bits(const Mp3Spectrum& spectrum) {
        size_t end = 0;
        for (size_t i = 0; i < kMp3SpectrumLines; ++i) {
            if (spectrum[i] != 0) end = i / 4 * 4 + 4;
        }
        std::vector<bool> out;
        for (size_t q = 0; q < end; q += 4) {
            unsigned pattern = 0;
            for (size_t k = 0; k < 4; ++k) pattern = (pattern << 1) | (spectrum[q + k] != 0 ? 1u : 0u);
            for (int b = 3; b >= 0; --b) out.push_back(((~pattern >> b) & 1u) != 0);
            for (size_t k = 0; k < 4; ++k) {
                if (spectrum[q + k] != 0) out.push_back(spectrum[q + k] < 0);
            }
        }
        return out;
    }

    int channels_;
    int gain_;
    std::vector<uint8_t> bytes_;
};

}  // namespace raredazo::test
