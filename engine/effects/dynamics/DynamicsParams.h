#pragma once

// Parameter rows of the noise gate, the VCA and opto compressors and the
// brickwall limiter. The catalogue builds the four types' parameter lists from
// these rows and the effects store incoming values through them, so one row
// fixes both. Every row ignores a value that is not finite. Constants only.

#include <array>
#include <cstddef>
#include <string_view>

#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo {

namespace compressor_detail {

inline constexpr std::array<const char*, 2> kStereoLinkLabels = {"Independent", "Linked"};

// Linked from a value of one half up.
inline constexpr EffectParamSpec kStereoLinkRow = {"stereoLink",      "Stereo Link",   1.0, 0.0, 1.0, "", "", true, 1.0,
                                                   kStereoLinkLabels, ParamTaper::None};

}  // namespace compressor_detail

namespace noise_gate {

inline constexpr std::array<const char*, 2> kModeLabels = {"Gate", "Swell"};

// The gate's stereo link is the compressors' row, except that the gate keeps
// any value between 0 and 1 (linked from one half up).
inline constexpr std::array<EffectParamSpec, 9> kParams = {{
    {"threshold", "Threshold", -60.0, -80.0, 0.0, "dB", "", false, 0.0, {}, ParamTaper::None},
    {"attack", "Attack", 1.0, 0.1, 50.0, "ms", "", false, 0.0, {}, ParamTaper::None},
    {"hold", "Hold", 50.0, 0.0, 500.0, "ms", "", false, 0.0, {}, ParamTaper::None},
    {"release", "Release", 50.0, 1.0, 500.0, "ms", "", false, 0.0, {}, ParamTaper::None},
    {"hysteresis", "Hysteresis", 4.0, 0.0, 24.0, "dB", "", true, 0.0, {}, ParamTaper::None},
    {"range", "Range", -80.0, -90.0, 0.0, "dB", "", true, 0.0, {}, ParamTaper::None},
    {"stereoLink", "Stereo Link", 1.0, 0.0, 1.0, "", "", true, 1.0, compressor_detail::kStereoLinkLabels,
     ParamTaper::None, ParamSnap::Free},
    {"mode", "Mode", 0.0, 0.0, 1.0, "enum", "", false, 1.0, kModeLabels, ParamTaper::None},
    {"swell", "Swell", 800.0, 50.0, 4000.0, "ms", "Swell", false, 0.0, {}, ParamTaper::Log},
}};

// Keys the first four rows were stored under by older versions, in row order:
// each row's key with its unit after it.
inline constexpr std::array<const char*, 4> kLegacyKeys = {"thresholdDb", "attackMs", "holdMs", "releaseMs"};
static_assert([] {
    for (std::size_t i = 0; i < kLegacyKeys.size(); ++i) {
        if (!std::string_view(kLegacyKeys[i]).starts_with(kParams[i].key)) return false;
    }
    return true;
}());

}  // namespace noise_gate

namespace vca_compressor {

inline constexpr std::array<EffectParamSpec, 9> kParams = {{
    {"threshold", "Threshold", -20.0, -60.0, 0.0, "dB", "", false, 0.0, {}, ParamTaper::None},
    {"ratio", "Ratio", 4.0, 1.0, 20.0, ":1", "", false, 0.0, {}, ParamTaper::None},
    {"attack", "Attack", 10.0, 0.1, 500.0, "ms", "", false, 0.0, {}, ParamTaper::None},
    {"release", "Release", 100.0, 10.0, 2000.0, "ms", "", false, 0.0, {}, ParamTaper::None},
    {"knee", "Knee", 6.0, 0.0, 24.0, "dB", "", false, 0.0, {}, ParamTaper::None},
    {"makeup", "Makeup", 0.0, 0.0, 24.0, "dB", "", false, 0.0, {}, ParamTaper::None},
    {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "", false, 0.0, {}, ParamTaper::None},
    {"softClip", "Soft Clip", 0.0, 0.0, 1.0, "amount", "Output", true, 0.0, {}, ParamTaper::None},
    compressor_detail::kStereoLinkRow,
}};

}  // namespace vca_compressor

namespace opto_compressor {

// No knee: the opto compressor's knee is hard.
inline constexpr std::array<EffectParamSpec, 8> kParams = {{
    {"threshold", "Threshold", -20.0, -60.0, 0.0, "dB", "", false, 0.0, {}, ParamTaper::None},
    {"ratio", "Ratio", 3.0, 1.0, 20.0, ":1", "", false, 0.0, {}, ParamTaper::None},
    {"attack", "Attack", 20.0, 5.0, 200.0, "ms", "", false, 0.0, {}, ParamTaper::None},
    {"release", "Release", 300.0, 50.0, 3000.0, "ms", "", false, 0.0, {}, ParamTaper::None},
    {"makeup", "Makeup", 0.0, 0.0, 24.0, "dB", "", false, 0.0, {}, ParamTaper::None},
    {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "", false, 0.0, {}, ParamTaper::None},
    {"softClip", "Soft Clip", 0.0, 0.0, 1.0, "amount", "Output", true, 0.0, {}, ParamTaper::None},
    compressor_detail::kStereoLinkRow,
}};

}  // namespace opto_compressor

namespace limiter {

inline constexpr std::array<EffectParamSpec, 3> kParams = {{
    {"ceiling", "Ceiling", -0.1, -24.0, 0.0, "dB", "", false, 0.0, {}, ParamTaper::None},
    {"release", "Release", 50.0, 1.0, 500.0, "ms", "", false, 0.0, {}, ParamTaper::None},
    {"softClip", "Soft Clip", 0.0, 0.0, 1.0, "amount", "Output", true, 0.0, {}, ParamTaper::None},
}};

}  // namespace limiter

}  // namespace raredazo
