#pragma once

// Builds the factory preset archives from their sources (factory/archives/*.json,
// text that people review) and impulse responses rendered here from the
// designed cabinet. The same sources give the same archive bytes on every run.
//
// A source is one JSON object:
//   "fileName"       the archive's file name, ending in ".quillmoor.presets"
//   "createdAt"      the time stamp every preset carries
//   "author"         the presets' author
//   "impulses"       [{"id", "name", "fileName", "length", "cabinet": {cab_simple parameters}}]
//   "presets"        [{"id", "name", "description", "tags", "outputGainDb"?, "chain": [node, ...]}]
//                    node: {"type": alias, "id"?, "label"?, "enabled"?, "params"?, "ir"?: impulse id}
//                    "outputGainDb": the gain of the preset's output node, its level trim
//                    (-24 to +24 dB, 0 when absent); it changes the level and nothing else
//   "presetFolders"  [{"name", "presetIds", "children"?}]
//   "effectPresets"  {alias: [{"id", "name", "parameters", "ir"?}]}
// Every type, parameter key and value range is checked against the effect
// catalogue, every impulse and preset reference against the source, and the
// finished archive against the archive reader: a mistake stops the build.
//
// The level rule. The factory presets are level-matched over two kinds of
// playing, each played through the preset as the program runs it: the riff
// (five Karplus-Strong plucks, E2 A2 D3 G3 B3 one second apart, 5 s at 48 kHz,
// peaking at -12 dBFS) and the demo clips the page offers (tools/demo-clips:
// strummed chords, a palm-muted riff, a lead line). Every preset's RMS (both
// channels) lies within 1.5 dB of +9 dB over the dry signal's, over the riff
// and over the clips taken together. No -12 dBFS playing peaks above -1 dBFS at the
// output, sparse or dense: the riff, a low E let ring, the open strings
// strummed, a tone of twelve harmonics struck twice and once a second, short
// bright plucks and a chord, and the demo clips. A new or changed preset is
// brought into the band with its "outputGainDb", never by changing its sound;
// a preset whose level follows how densely one plays (the swell, whose gate
// fades in every pick; echoes and washes that build up) is voiced so that it
// stays in the band and under the ceiling for both.
// tests/archives/FactoryPresetLevelTest.cpp measures this and prints each
// preset's levels and peaks.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmoor::factory_content {

// A source that cannot become an archive, with the reason.
class SourceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct BuiltArchive {
    std::string fileName;
    std::vector<std::uint8_t> bytes;
};

// The archive of one source. Needs the effect catalogue registered
// (raredazo::RegisterAllEffects). Throws SourceError.
BuiltArchive BuildArchive(const nlohmann::json& source);

// Reads the source file, builds its archive and writes it into `folder`
// (created when missing). Returns the written file. Throws SourceError.
std::filesystem::path BuildArchiveFile(const std::filesystem::path& sourceFile, const std::filesystem::path& folder);

}  // namespace quillmoor::factory_content
