#pragma once

// Readers of impulse-response files: RIFF WAVE (integer PCM and IEEE float,
// also in the extensible format) and AIFF / AIFF-C. Every supported encoding
// becomes 32-bit float, channels interleaved as stored; nothing is resampled,
// trimmed or normalised.
//
// Files are untrusted: every size is checked against the bytes the file
// really holds before anything is allocated, so a header that claims more
// data than is present fails without a large allocation. Failures are
// reported only by the false result and an emptied output.

#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>
#include <vector>

namespace raredazo {

struct IRWavData {
    std::vector<float> samples;  // interleaved by channel, frame by frame
    std::uint16_t channels = 0;
    double sampleRate = 0.0;
};

namespace irwav {

// ".aif" and ".aiff" (any case) go to the AIFF reader, everything else to the WAV reader.
// When `why` is given it is cleared, and on a refused header (a sample rate
// outside 8 kHz to 1 MHz, the range of util::IsFileSampleRate; a block that
// does not hold whole frames) it receives one line saying what was wrong.
bool LoadAudioFile(const std::filesystem::path& path, IRWavData& out, std::string* why = nullptr);
bool LoadWavFile(const std::filesystem::path& path, IRWavData& out, std::string* why = nullptr);
bool LoadAiffFile(const std::filesystem::path& path, IRWavData& out, std::string* why = nullptr);

// Read 2 or 4 bytes; 0 when the read fails (the stream keeps the failure state).
template <typename T>
T ReadLittleEndian(std::istream& in);
template <typename T>
T ReadBigEndian(std::istream& in);

}  // namespace irwav
}  // namespace raredazo
