#pragma once

// The demo clips the page offers for hearing a preset: short guitar parts
// played on plucked strings (PluckedString.h) as a DI box takes them, written
// as 16-bit mono WAV files at 48 kHz with the manifest "clips.json" that the
// demo clip requests read. The same scores give the same bytes on every run.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/demo-clips/PluckedString.h"

namespace quillmoor::demo_clips {

// Where a clip peaks: a guitar's direct signal, with room above it.
constexpr double kClipPeakDb = -12.0;

struct DemoClip {
    std::string id;        // the manifest's "id"
    std::string title;     // its "title", what the page lists
    std::string fileName;  // its "file" in the demo folder
    std::uint32_t seed = 1;
    std::vector<Pluck> plucks;
};

// Clean strummed chords, a palm-muted riff and a lead line with a bend and a slide.
std::vector<DemoClip> DemoClipScores();

// The clip's samples at kSampleRate: its plucks summed through the pickup's
// resonance, peaking at kClipPeakDb.
std::vector<float> RenderClip(const DemoClip& clip);

// A clip that could not be written, with the reason.
class DemoClipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes every clip and "clips.json" into `folder` (created when missing).
// Each file is read back with the program's WAV reader. Throws DemoClipError.
void WriteDemoFolder(const std::filesystem::path& folder);

}  // namespace quillmoor::demo_clips
