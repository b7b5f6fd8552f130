#pragma once

// Catalogue of the dynamics types: noise gate, VCA and opto compressors and the
// brickwall limiter, with the factory presets of the gate and the compressors.

#include <vector>

#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo {

namespace dynamics_ids {

inline constexpr const char* kNoiseGate = "e8388de1-d262-4123-a123-8dbc56f657bc";
inline constexpr const char* kVcaCompressor = "72af3541-2408-4a5c-a2dc-ba164f17eac9";
inline constexpr const char* kOptoCompressor = "9651c79e-6530-4c23-9150-aa4c0ff2f1d8";
inline constexpr const char* kLimiter = "f4094126-b5de-4c5d-8d05-d56bd8c312d1";

}  // namespace dynamics_ids

namespace compressor_detail {

// "stereoLink": advanced, step 1, labels Independent and Linked, default 1.
ParameterDef StereoLinkParameter();

}  // namespace compressor_detail

namespace dynamics_presets {

// Each takes the type's finished parameter list; the first preset of each list
// is the only default.
std::vector<EffectPresetDefinition> Gate(const std::vector<ParameterDef>& parameters);
std::vector<EffectPresetDefinition> Vca(const std::vector<ParameterDef>& parameters);
std::vector<EffectPresetDefinition> Opto(const std::vector<ParameterDef>& parameters);

}  // namespace dynamics_presets

}  // namespace raredazo
