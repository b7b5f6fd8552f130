#pragma once

// Parameter rows of the neural amplifier, the neural effect model and the model
// blend. The catalogue builds the three types' parameter lists from these rows
// and the effects store incoming values through them, so one row fixes both.
// The levels and the mix ignore a value that is not finite (a broken automation
// value must not jump to +24 dB); the tone controls and the blend take NaN as
// their maximum, and calibration as off. Constants only.

#include <array>
#include <cstddef>

#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo {

namespace nam_detail {

// The mix and the calibration switch, which the amplifier and the blend share.
inline constexpr EffectParamSpec MixRow() {
    return {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "Advanced", true, 0.0, {}, ParamTaper::None};
}
inline constexpr EffectParamSpec UseCalibrationRow() {
    EffectParamSpec row{"useCalibration", "Use Calibration", 1.0, 0.0, 1.0, "toggle", "Advanced", true};
    row.snap = ParamSnap::Switch;
    row.nonFinite = NonFiniteRule::NaNToMin;
    return row;
}

// A tone control, which takes NaN as its maximum.
inline constexpr EffectParamSpec ToneRow(const char* key, const char* name) {
    EffectParamSpec row{key, name, 0.0, -10.0, 10.0, "dB", "Tone", false};
    row.nonFinite = NonFiniteRule::NaNToMax;
    return row;
}

}  // namespace nam_detail

namespace nam_amp {

inline constexpr std::array<EffectParamSpec, 8> kParams = {{
    {"inputGain", "Input", 0.0, -24.0, 24.0, "dB", "Level", false, 0.0, {}, ParamTaper::None},
    nam_detail::ToneRow("bass", "Bass"),
    nam_detail::ToneRow("mid", "Mid"),
    nam_detail::ToneRow("treble", "Treble"),
    nam_detail::ToneRow("presence", "Presence"),
    {"outputGain", "Output", 0.0, -24.0, 24.0, "dB", "Level", false, 0.0, {}, ParamTaper::None},
    nam_detail::MixRow(),
    nam_detail::UseCalibrationRow(),
}};

// The rows of kParams by name, each found by its key while compiling.
enum Row : std::size_t {
    kInputGain = RowOf(kParams, "inputGain"),
    kBass = RowOf(kParams, "bass"),
    kMid = RowOf(kParams, "mid"),
    kTreble = RowOf(kParams, "treble"),
    kPresence = RowOf(kParams, "presence"),
    kOutputGain = RowOf(kParams, "outputGain"),
    kMix = RowOf(kParams, "mix"),
    kUseCalibration = RowOf(kParams, "useCalibration"),
};

}  // namespace nam_amp

namespace nam_fx {

// The effect model keeps the amplifier's rows, in the same order; only its tone
// controls are advanced.
inline constexpr std::array<EffectParamSpec, 8> kParams = [] {
    std::array<EffectParamSpec, 8> rows = nam_amp::kParams;
    for (const std::size_t r : {nam_amp::kBass, nam_amp::kMid, nam_amp::kTreble, nam_amp::kPresence})
        rows[r].advanced = true;
    return rows;
}();

}  // namespace nam_fx

namespace nam_blend {

inline constexpr std::array<EffectParamSpec, 5> kParams = {{
    {"blend", "Blend", 0.0, 0.0, 1.0, "amount", "", false, 0.0, kNoLabels, ParamTaper::None, ParamSnap::Step,
     NonFiniteRule::NaNToMax},
    {"inputGain", "Input", 0.0, -24.0, 24.0, "dB", "", false, 0.0, {}, ParamTaper::None},
    {"outputGain", "Output", 0.0, -24.0, 24.0, "dB", "", false, 0.0, {}, ParamTaper::None},
    nam_detail::MixRow(),
    nam_detail::UseCalibrationRow(),
}};

// The rows of kParams by name, each found by its key while compiling.
enum Row : std::size_t {
    kBlend = RowOf(kParams, "blend"),
    kInputGain = RowOf(kParams, "inputGain"),
    kOutputGain = RowOf(kParams, "outputGain"),
    kMix = RowOf(kParams, "mix"),
    kUseCalibration = RowOf(kParams, "useCalibration"),
};

}  // namespace nam_blend

}  // namespace raredazo
