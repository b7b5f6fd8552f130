#pragma once

// Catalogue entries of the spatial panner, the auto arpeggiator and the synth
// voice, with their preset makers.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo {

namespace spatial3d {

// One spatial preset holding all nineteen parameters: the given values, then
// mix 1, Smooth movement and no trim. Never the default preset.
EffectPresetDefinition MakePreset(const std::string& id, const std::string& name, double azimuth, double elevation,
                                  double distance, std::int32_t motionMode, double motionRate, double motionDepth,
                                  double motionElevDepth, double motionDistDepth, double motionSmooth,
                                  double roomAmount, std::int32_t listenMode, double motionPhase,
                                  std::int32_t motionDirection, std::int32_t syncMode, std::int32_t syncDivision,
                                  std::int32_t motionSeed);

// The eleven factory presets of the spatial panner, in display order.
std::vector<EffectPresetDefinition> FactoryPresets();

}  // namespace spatial3d

namespace pitch_presets {

// Factory presets of the arpeggiator and the synth voice, built against the
// type's own parameter list.
std::vector<EffectPresetDefinition> AutoArp(const std::vector<ParameterDef>& params);
std::vector<EffectPresetDefinition> SynthVoice(const std::vector<ParameterDef>& params);

}  // namespace pitch_presets

}  // namespace raredazo
