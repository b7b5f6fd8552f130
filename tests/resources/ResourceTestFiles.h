#pragma once

// Model and impulse files made in code for the resource library tests.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace raredazo::test {

// The text of a small .nam file: version, architecture, the given "metadata"
// object text and sample rate, with weights in between as real files have.
inline std::string MakeNamFileText(const std::string& metadataObject, const std::string& weights = "[0.5, -0.25]") {
    return R"({"version": "0.5.4", "architecture": "Linear", "config": {"receptive_field": 2, "bias": false}, )"
           R"("metadata": )" +
           metadataObject + R"(, "weights": )" + weights + R"(, "sample_rate": 48000})";
}

// A 32-bit float WAV file of interleaved frames.
inline void WriteFloatWav(const std::filesystem::path& path, const std::vector<float>& interleaved,
                          std::uint16_t channels, std::uint32_t sampleRate) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto dataBytes = static_cast<std::uint32_t>(interleaved.size() * sizeof(float));
    out.write("RIFF", 4);
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(3);  // IEEE float
    u16(channels);
    u32(sampleRate);
    u32(sampleRate * channels * 4);
    u16(static_cast<std::uint16_t>(channels * 4));
    u16(32);
    out.write("data", 4);
    u32(dataBytes);
    out.write(reinterpret_cast<const char*>(interleaved.data()), dataBytes);
}

}  // namespace raredazo::test
