#pragma once

#include <string_view>

#include "engine/presets/Preset.h"

namespace raredazo::controller_detail {

// 1 to 64 bytes, each an ASCII letter, digit, "-" or "_".
bool IsSafeImportedNodeId(std::string_view id);

// Makes a preset read from an archive safe to keep: unsafe node identifiers
// get fresh random ones (one per distinct identifier across the preset's own
// graph, its scenes and its global chain, edges following them; an edge whose
// unsafe endpoint names no node is dropped), and no resource reference or
// embedded resource keeps a file-system path.
void SanitizeImportedPreset(Preset& preset);

}  // namespace raredazo::controller_detail
