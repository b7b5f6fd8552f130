#pragma once

// Whole-file WAV input and output for non-real-time work: decoding RIFF/WAVE
// bytes that are already in memory, probing a WAV header on disk without
// reading its samples, and writing 16-bit PCM WAV files. Nothing here keeps
// state or throws for bad input; none of it may run on the audio thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace raredazo::util {

// Decoded audio as every file decoder gives it.
struct DecodedWav {
    double sampleRate = 0.0;  // samples per second per channel
    int32_t channels = 0;     // at least 1 in a decoder's result
    int32_t bitsPerSample = 0;  // size of one stored sample in the source file; 32 for MP3
    // One vector per channel, all of the same length, every value in [-1, 1].
    std::vector<std::vector<double>> samples;

    bool operator==(const DecodedWav&) const = default;
};

// What ProbeWavHeader learns from a WAV file's header.
struct WavHeaderInfo {
    uint32_t sampleRate = 0;      // 0 when there is no format chunk
    uint16_t channels = 0;        // 0 when there is no format chunk
    uint16_t bitsPerSample = 0;   // 0 when there is no format chunk
    double durationSeconds = 0.0; // data size / byte rate; 0 when either is missing
    bool valid = false;           // a format chunk with a non-zero sample rate was found

    bool operator==(const WavHeaderInfo&) const = default;
};

// A complete 16-bit PCM WAV file of the given channels (1 to 8, all of the
// same non-zero length), interleaved in the given order. Empty when refused.
std::vector<uint8_t> Encode16BitWav(std::span<const std::vector<float>* const> channels,
                                    int sampleRate);

std::vector<uint8_t> EncodeStereo16BitWav(const std::vector<float>& left,
                                          const std::vector<float>& right, int sampleRate);

// Encodes a stereo file and replaces `path` atomically, creating missing
// parent folders. On failure an existing file at `path` is left unchanged.
bool WriteStereo16BitWav(const std::filesystem::path& path, const std::vector<float>& left,
                         const std::vector<float>& right, int sampleRate);

// Reads only the chunk headers and the format chunk of a WAV file.
WavHeaderInfo ProbeWavHeader(const std::filesystem::path& path);

// Integer PCM (8, 16, 24, 32 bits) and IEEE float (32, 64 bits) WAV,
// including the extensible form of both. Empty when the bytes are refused.
std::optional<DecodedWav> DecodePcmWav(const std::vector<uint8_t>& bytes);

} // namespace raredazo::util
