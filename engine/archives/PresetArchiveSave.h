#pragma once

#include <filesystem>
#include <string>

namespace raredazo::controller_detail {

// The dialog's suggestion for a name the page proposes: sanitised, every
// trailing archive extension (any case) removed, "preset" when nothing is
// left, then ".quillmoor.presets" when the name ended so, else ".quillmoor.preset".
std::string SuggestPresetArchiveFileName(const std::string& name);

// The path with a doubled archive extension of its file name collapsed
// ("a.quillmoor.preset.quillmoor.preset" -> "a.quillmoor.preset"); unchanged otherwise.
std::filesystem::path NormalizePresetArchiveSavePath(const std::filesystem::path& path);

}  // namespace raredazo::controller_detail
