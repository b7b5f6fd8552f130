#pragma once

// The metronome's own click kit, "kit1": three woodblock-like clicks (low,
// high and subdivision) synthesised here, and the kit manifest
// "metronome/kits.json" that names them. The same build gives the same bytes
// on every run; nothing is taken from a recording.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmoor::factory_content {

// The kit's samples are written at this rate, mono, 16-bit.
inline constexpr int kClickKitRate = 48000;

struct ClickKitFile {
    std::string relativePath;  // below the resource root, e.g. "metronome/kit1/Low.wav"
    std::vector<std::uint8_t> bytes;
};

// The manifest and the three samples, manifest first.
std::vector<ClickKitFile> BuildClickKit();

// Writes BuildClickKit() below `resourceRoot` (folders created as needed).
// Throws std::runtime_error when a file cannot be written.
void WriteClickKit(const std::filesystem::path& resourceRoot);

}  // namespace quillmoor::factory_content
