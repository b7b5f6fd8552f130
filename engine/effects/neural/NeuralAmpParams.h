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

namespace nam_amp {

inline constexpr std::array<EffectParamSpec, 8> kParams = {{
    {"inputGain", "Input", 0.0, -24.0, 24.0, "dB", "Level", false, 0.0, {}, ParamTaper::None},
    {"bass",
     "Bass",
     0.0,
     -10.0,
     10.0,
     "dB",
     "Tone",
     false,
     0.0,
     {},
     ParamTaper::None,
     ParamSnap::Step,
     NonFiniteRule::NaNToMax},
    {"mid",
     "Mid",
     0.0,
     -10.0,
     10.0,
     "dB",
     "Tone",
     false,
     0.0,
     {},
     ParamTaper::None,
     ParamSnap::Step,
     NonFiniteRule::NaNToMax},
    {"treble",
     "Treble",
     0.0,
     -10.0,
     10.0,
     "dB",
     "Tone",
     false,
     0.0,
     {},
     ParamTaper::None,
     ParamSnap::Step,
     NonFiniteRule::NaNToMax},
    {"presence",
     "Presence",
     0.0,
     -10.0,
     10.0,
     "dB",
     "Tone",
     false,
     0.0,
     {},
     ParamTaper::None,
     ParamSnap::Step,
     NonFiniteRule::NaNToMax},
    {"outputGain", "Output", 0.0, -24.0, 24.0, "dB", "Level", false, 0.0, {}, ParamTaper::None},
    {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "Advanced", true, 0.0, {}, ParamTaper::None},
    {"useCalibration",
     "Use Calibration",
     1.0,
     0.0,
     1.0,
     "toggle",
     "Advanced",
     true,
     0.0,
     {},
     ParamTaper::None,
     ParamSnap::Switch,
     NonFiniteRule::NaNToMin},
}};

// Indices of kParams.
enum Row : std::size_t { kInputGain, kBass, kMid, kTreble, kPresence, kOutputGain, kMix, kUseCalibration };

}  // namespace nam_amp

namespace nam_fx {

// The effect model keeps the amplifier's rows, in the same order; only its tone
// controls are advanced.
inline constexpr std::array<EffectParamSpec, 8> kParams = [] {
    std::array<EffectParamSpec, 8> rows = nam_amp::kParams;
    for (std::size_t r = nam_amp::kBass; r <= nam_amp::kPresence; ++r) rows[r].advanced = true;
    return rows;
}();

}  // namespace nam_fx

namespace nam_blend {

inline constexpr std::array<EffectParamSpec, 5> kParams = {{
    {"blend",
     "Blend",
     0.0,
     0.0,
     1.0,
     "amount",
     "",
     false,
     0.0,
     {},
     ParamTaper::None,
     ParamSnap::Step,
     NonFiniteRule::NaNToMax},
    {"inputGain", "Input", 0.0, -24.0, 24.0, "dB", "", false, 0.0, {}, ParamTaper::None},
    {"outputGain", "Output", 0.0, -24.0, 24.0, "dB", "", false, 0.0, {}, ParamTaper::None},
    {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "Advanced", true, 0.0, {}, ParamTaper::None},
    {"useCalibration",
     "Use Calibration",
     1.0,
     0.0,
     1.0,
     "toggle",
     "Advanced",
     true,
     0.0,
     {},
     ParamTaper::None,
     ParamSnap::Switch,
     NonFiniteRule::NaNToMin},
}};

// Indices of kParams.
enum Row : std::size_t { kBlend, kInputGain, kOutputGain, kMix, kUseCalibration };

}  // namespace nam_blend

}  // namespace raredazo
