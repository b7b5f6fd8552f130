#pragma once

// Decoding of AIFF, AIFF-C and MP3 bytes already in memory, the choice of
// decoder from a file's first bytes, and whole-buffer sample-rate conversion.
// Stateless free functions for loading and offline work, never for the audio
// thread; bad input gives an empty result, never an exception.

#include "engine/foundation/Wav.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace raredazo {

enum class SampleRateConversionQuality {
    Linear = 0,  // linear interpolation between neighbouring samples
    Medium = 1,  // windowed sinc, 25 taps per phase
    High = 2,    // windowed sinc, 129 taps per phase; any other value acts like this one
};

}  // namespace raredazo

namespace raredazo::util {

// AIFF (big-endian integer PCM) and AIFF-C with the compression types
// "NONE", "sowt", "fl32"/"FL32" and "fl64"/"FL64".
std::optional<DecodedWav> DecodePcmAiff(const std::vector<uint8_t>& bytes);

// MPEG audio through libmpg123; the samples come out as 32-bit float.
std::optional<DecodedWav> DecodeMp3(const std::vector<uint8_t>& bytes);

// Picks the decoder from the first bytes: "RIFF" WAV, "FORM" AIFF, "ID3" or
// an MPEG frame sync MP3; anything else is refused.
std::optional<DecodedWav> DecodeAudioBytes(const std::vector<uint8_t>& bytes);

// The regular file at `path` decoded as DecodeAudioBytes(ReadFileBytes(path))
// would decode it; empty when it cannot be opened or read, or is refused. WAV
// files are read through a small buffer instead of whole, which spares the
// copy of the file in memory.
std::optional<DecodedWav> DecodeAudioFile(const std::filesystem::path& path);

// One single-precision channel per input channel at `targetRate`, all of the
// same length, every value in [-1, 1]; empty for input that cannot be converted.
std::vector<std::vector<float>> ConvertToSampleRate(const DecodedWav& audio, double targetRate,
                                                    SampleRateConversionQuality quality);
std::vector<std::vector<float>> ConvertToSampleRate(const DecodedWav& audio, double targetRate);

}  // namespace raredazo::util
