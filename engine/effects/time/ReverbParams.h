#pragma once

// Parameter rows of the room, chamber, advanced, spring and ambient reverbs.
// The catalogue builds the types' parameter lists from these rows and the
// effects store incoming values through them, so one row fixes both. NaN is
// taken as a row's maximum and an infinity as its end of the range (the
// ambient reverb's freeze takes NaN as off). Constants only.

#include <array>
#include <cstddef>
#include <string_view>

#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo {

namespace advanced_reverb {

inline constexpr std::array<const char*, 3> kCharacterLabels = {"Room", "Chamber", "Spring"};

// Eight common controls, then seven advanced ones. `character` picks the tank
// inside the advanced mode; it is not the class mode. These rows also hold
// every control of the room and chamber modes, which list fewer of them.
inline constexpr std::array<EffectParamSpec, 15> kParams = WithNonFiniteRule(
    {
        {"character", "Character", 0, 0, 2, "enum", "Common", false, 1, kCharacterLabels, ParamTaper::None},
        {"decay", "Decay", 0.64, 0, 1, "amount", "Common", false, 0, {}, ParamTaper::None},
        {"size", "Size", 0.55, 0, 1, "amount", "Common", false, 0, {}, ParamTaper::None},
        {"mix", "Mix", 0.24, 0, 1, "amount", "Common", false, 0, {}, ParamTaper::None},
        {"damping", "Damping", 0.46, 0, 1, "amount", "Common", false, 0, {}, ParamTaper::None},
        {"preDelay", "Pre Delay", 16, 0, 220, "ms", "Common", false, 0, {}, ParamTaper::None},
        {"tone", "Tone", 0.62, 0, 1, "amount", "Common", false, 0, {}, ParamTaper::None},
        {"width", "Width", 1, 0, 1.2, "amount", "Common", false, 0, {}, ParamTaper::None},
        {"diffusion", "Diffusion", 0.7, 0, 1, "amount", "Advanced", true, 0, {}, ParamTaper::None},
        {"lowCut", "Low Cut", 140, 20, 1200, "Hz", "Advanced", true, 0, {}, ParamTaper::Log},
        {"highCut", "High Cut", 12000, 1000, 20000, "Hz", "Advanced", true, 0, {}, ParamTaper::Log},
        {"modRate", "Mod Rate", 0.45, 0.02, 8, "Hz", "Advanced", true, 0, {}, ParamTaper::None},
        {"modDepth", "Mod Depth", 0.18, 0, 1, "amount", "Advanced", true, 0, {}, ParamTaper::None},
        {"ducking", "Ducking", 0.08, 0, 1, "amount", "Advanced", true, 0, {}, ParamTaper::None},
        {"drive", "Drive", 0, 0, 1, "amount", "Advanced", true, 0, {}, ParamTaper::None},
    },
    NonFiniteRule::NaNToMax);

}  // namespace advanced_reverb

namespace room_reverb {

inline constexpr std::array<EffectParamSpec, 5> kParams = WithNonFiniteRule(
    {
        {"decay", "Decay", 0.46, 0, 1, "amount", "", false, 0, {}, ParamTaper::None},
        {"size", "Size", 0.42, 0, 1, "amount", "", false, 0, {}, ParamTaper::None},
        {"damping", "Damping", 0.56, 0, 1, "amount", "", false, 0, {}, ParamTaper::None},
        {"preDelay", "Pre Delay", 8, 0, 220, "ms", "", false, 0, {}, ParamTaper::None},
        {"mix", "Mix", 0.22, 0, 1, "amount", "", false, 0, {}, ParamTaper::None},
    },
    NonFiniteRule::NaNToMax);

}  // namespace room_reverb

namespace chamber_reverb {

// The chamber has a tone control where the room has damping.
inline constexpr std::array<EffectParamSpec, 5> kParams = WithNonFiniteRule(
    {
        {"decay", "Decay", 0.6, 0, 1, "amount", "", false, 0, {}, ParamTaper::None},
        {"size", "Size", 0.56, 0, 1, "amount", "", false, 0, {}, ParamTaper::None},
        {"tone", "Tone", 0.52, 0, 1, "amount", "", false, 0, {}, ParamTaper::None},
        {"preDelay", "Pre Delay", 15, 0, 220, "ms", "", false, 0, {}, ParamTaper::None},
        {"mix", "Mix", 0.24, 0, 1, "amount", "", false, 0, {}, ParamTaper::None},
    },
    NonFiniteRule::NaNToMax);

}  // namespace chamber_reverb

namespace reverb_detail {

// Whether every row of a mode stores as the advanced row of its key does: the
// three modes are one effect class, which stores through the advanced rows.
template <std::size_t N>
constexpr bool StoresAsAdvanced(const std::array<EffectParamSpec, N>& rows) {
    for (const EffectParamSpec& row : rows) {
        const std::size_t a = RowIndex(advanced_reverb::kParams, row.key);
        if (a == advanced_reverb::kParams.size()) return false;
        const EffectParamSpec& same = advanced_reverb::kParams[a];
        if (row.min != same.min || row.max != same.max || row.step != same.step || row.snap != same.snap ||
            row.nonFinite != same.nonFinite) {
            return false;
        }
    }
    return true;
}

static_assert(StoresAsAdvanced(room_reverb::kParams) && StoresAsAdvanced(chamber_reverb::kParams));

}  // namespace reverb_detail

namespace spring_reverb {

inline constexpr std::array<EffectParamSpec, 4> kParams = WithNonFiniteRule(
    {
        {"decay", "Decay", 0.42, 0, 1, "amount", "spring", false, 0, {}, ParamTaper::None},
        {"tone", "Tone", 0.52, 0, 1, "amount", "spring", false, 0, {}, ParamTaper::None},
        {"drive", "Drive", 0.18, 0, 1, "amount", "spring", false, 0, {}, ParamTaper::None},
        {"mix", "Mix", 0.18, 0, 1, "amount", "spring", false, 0, {}, ParamTaper::None},
    },
    NonFiniteRule::NaNToMax);

}  // namespace spring_reverb

namespace ambient_reverb {

inline constexpr std::array<const char*, 4> kShimmerPitchLabels = {"Octave Up", "Fifth Up", "Octave + Fifth",
                                                                   "Octave Down"};

// Freeze is a switch that NaN leaves off.
inline constexpr std::array<EffectParamSpec, 13> kParams = [] {
    std::array<EffectParamSpec, 13> rows = WithNonFiniteRule(
        {
            {"decay", "Decay", 0.5, 0, 1, "", "space", false, 0, {}, ParamTaper::None},
            {"space", "Space", 0.72, 0, 1, "", "space", false, 0, {}, ParamTaper::None},
            {"diffusion", "Diffusion", 0.4, 0, 1, "", "space", false, 0, {}, ParamTaper::None},
            {"preDelay", "Pre-Delay", 26, 0, 200, "ms", "space", false, 0, {}, ParamTaper::None},
            {"tone", "Tone", 0.42, 0, 1, "", "tone", false, 0, {}, ParamTaper::None},
            {"width", "Width", 1.08, 0, 1.25, "", "tone", false, 0, {}, ParamTaper::None},
            {"modRate", "Mod Rate", 0.18, 0.02, 2, "Hz", "modulation", false, 0, {}, ParamTaper::None},
            {"modDepth", "Mod Depth", 0.38, 0, 1, "", "modulation", false, 0, {}, ParamTaper::None},
            {"mix", "Mix", 0.28, 0, 1, "", "tone", false, 0, {}, ParamTaper::None},
            {"outputGain", "Output", 0, -18, 12, "dB", "tone", true, 0, {}, ParamTaper::None},
            {"shimmer", "Shimmer", 0, 0, 1, "", "shimmer", false, 0, {}, ParamTaper::None},
            {"shimmerPitch", "Shimmer Pitch", 0, 0, 3, "enum", "shimmer", false, 1, kShimmerPitchLabels,
             ParamTaper::None},
            {"freeze", "Freeze", 0, 0, 1, "toggle", "space", false, 1, {}, ParamTaper::None},
        },
        NonFiniteRule::NaNToMax);
    rows[RowIndex(rows, "freeze")].nonFinite = NonFiniteRule::NaNToMin;
    return rows;
}();

}  // namespace ambient_reverb

}  // namespace raredazo
