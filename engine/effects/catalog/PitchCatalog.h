#pragma once

// Catalogue entries of the pitch shifter, the three transposers and the octave
// blend. The registration functions are declared with all the others in
// CatalogRegistrations.h.

#include <vector>

#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo::pitch_presets {

// The seven presets of pitch_shift, built over its finished parameter list;
// each holds every parameter, and "full-range" (the defaults) is the default.
std::vector<EffectPresetDefinition> PitchShift(const std::vector<ParameterDef>& parameters);

}  // namespace raredazo::pitch_presets
