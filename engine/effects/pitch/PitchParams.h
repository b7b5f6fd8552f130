#pragma once

// Parameter rows of the pitch shift, the three transposers and the octave
// effect. The catalogue builds the types' parameter lists from these rows and
// the effects store incoming values through them, so one row fixes both. The
// pitch shift and the transpose ignore a value that is not finite; the STFT and
// hybrid transposers and the octave effect ignore NaN and take an infinity as
// its end of the range. Constants only.

#include <array>

#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo {

namespace pitch_detail {

inline constexpr std::array<const char*, 2> kEngineLabels = {"High Quality", "Low Latency"};

inline constexpr EffectParamSpec kMixRow = {"mix", "Mix", 1, 0, 1, "amount", "", false, 0, {}, ParamTaper::None};
inline constexpr EffectParamSpec kEngineRow = {"engine",      "Engine",        0, 0, 1, "enum", "", false, 1,
                                               kEngineLabels, ParamTaper::None};

// A shift in whole semitones: the nearest one, halves away from zero.
constexpr EffectParamSpec SemitonesRow(double defaultValue, double min, double max) {
    return {"semitones", "Semitones",      defaultValue,    min, max, "st", "", false, 1,
            {},          ParamTaper::None, ParamSnap::Round};
}

}  // namespace pitch_detail

namespace pitch_shift {

// minSemitones and maxSemitones are the two ends of the pedal sweep; no order
// between them is implied. The three shifts take any value between whole
// semitones (the snap is the stepMode switch's, on from one half up).
inline constexpr std::array<EffectParamSpec, 6> kParams = {{
    {"semitones", "Semitones", 0, -12, 12, "st", "", false, 1, {}, ParamTaper::None, ParamSnap::Free},
    pitch_detail::kMixRow,
    pitch_detail::kEngineRow,
    {"stepMode", "Snap to Semitone", 1, 0, 1, "toggle", "", false, 0, {}, ParamTaper::None, ParamSnap::Round},
    {"minSemitones", "Range Min", -12, -12, 12, "st", "", false, 1, {}, ParamTaper::None, ParamSnap::Free},
    {"maxSemitones", "Range Max", 12, -12, 12, "st", "", false, 1, {}, ParamTaper::None, ParamSnap::Free},
}};

}  // namespace pitch_shift

namespace transpose {

// Three octaves down, one up.
inline constexpr std::array<EffectParamSpec, 3> kParams = {{
    pitch_detail::SemitonesRow(0, -36, 12),
    pitch_detail::kMixRow,
    pitch_detail::kEngineRow,
}};

}  // namespace transpose

namespace stft_transpose {

inline constexpr std::array<const char*, 2> kModeLabels = {"Low Latency", "Polyphonic"};
inline constexpr std::array<const char*, 2> kOffOnLabels = {"Off", "On"};

// The quefrency and timbre take any value in range; normalize is on above one half.
inline constexpr std::array<EffectParamSpec, 6> kParams = WithNonFiniteRule(
    {
        pitch_detail::SemitonesRow(0, -12, 12),
        pitch_detail::kMixRow,
        {"mode", "Mode", 0, 0, 1, "enum", "", false, 1, kModeLabels, ParamTaper::None},
        {"quefrencyMs", "Quefrency", 0, 0, 5, "ms", "", false, 0.1, {}, ParamTaper::None, ParamSnap::Free},
        {"timbre", "Timbre", 1, 0.5, 2, "ratio", "", false, 0.01, {}, ParamTaper::None, ParamSnap::Free},
        {"normalize", "Normalize", 1, 0, 1, "enum", "", false, 1, kOffOnLabels, ParamTaper::None, ParamSnap::Switch},
    },
    NonFiniteRule::NaNIgnored);

}  // namespace stft_transpose

namespace hybrid_transpose {

// The hybrid transposer only shifts down; every row takes any value in range.
inline constexpr std::array<EffectParamSpec, 5> kParams = WithNonFiniteRule(
    {
        {"semitones", "Semitones", -5, -15, 0, "st", "", false, 1, {}, ParamTaper::None, ParamSnap::Free},
        pitch_detail::kMixRow,
        {"transientAssist",
         "Transient Assist",
         0.65,
         0,
         1,
         "amount",
         "",
         true,
         0.01,
         {},
         ParamTaper::None,
         ParamSnap::Free},
        {"transientHoldMs", "Transient Hold", 12, 2, 40, "ms", "", true, 0.5, {}, ParamTaper::None, ParamSnap::Free},
        {"brightness", "Brightness", 0.35, 0, 1, "amount", "", true, 0.01, {}, ParamTaper::None, ParamSnap::Free},
    },
    NonFiniteRule::NaNIgnored);

}  // namespace hybrid_transpose

namespace octave {

inline constexpr std::array<EffectParamSpec, 4> kParams = WithNonFiniteRule(
    {
        {"octaveUp", "Oct Up", 0.6, 0, 1, "amount", "", false, 0, {}, ParamTaper::None},
        {"octaveDown", "Oct Down", 0.6, 0, 1, "amount", "", false, 0, {}, ParamTaper::None},
        {"tone", "Tone", 0.5, 0, 1, "amount", "", false, 0, {}, ParamTaper::None},
        pitch_detail::kMixRow,
    },
    NonFiniteRule::NaNIgnored);

}  // namespace octave

}  // namespace raredazo
