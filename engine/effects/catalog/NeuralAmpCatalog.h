#pragma once

// Catalogue of the neural model types: the neural amplifier, the neural effect
// (pedal) model and the blend of several amplifier models. All three load
// ".nam" model files as resources of type "nam" and have no factory presets.

namespace raredazo::neural_ids {

inline constexpr const char* kAmp = "49ea214c-91e6-41f9-bd27-ad6eec0ae90a";
inline constexpr const char* kAmpOldId = "2eb53b40-6139-4696-8820-387ac56ffa91";
inline constexpr const char* kFx = "c3263344-65e4-4b7e-b102-ea625700e12f";
inline constexpr const char* kBlend = "8a22c0f8-413b-42c1-b9ba-d543cf011d9e";

}  // namespace raredazo::neural_ids
