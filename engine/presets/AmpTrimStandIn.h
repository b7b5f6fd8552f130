#pragma once

// STAND-IN, to be replaced by the built-in amplifier's own header once it is
// on main: the legacy amplifier migration needs the current amplifier's output
// trim and its legacy stage gain keys. Until the amplifier lands, the trim is 0
// dB for every setting, which is exact at a stage gain of 0 dB (the trim is
// the level change the input trim causes, none at 0 dB) and off by the
// amplifier's trim curve elsewhere. Replace the include in
// LegacyParamMigration.cpp and the alias below with raredazo::builtin_amp.

#include <array>

namespace raredazo::builtin_amp_stand_in {

inline float TrimGainDb(int /*voice*/, int /*stages*/, float /*gain*/, float /*trimDb*/) { return 0.0f; }

inline constexpr std::array<const char*, 6> kLegacyStageGainKeys{"stage1Gain", "stage2Gain", "stage3Gain",
                                                                 "stage4Gain", "stage5Gain", "stage6Gain"};

}  // namespace raredazo::builtin_amp_stand_in
