#pragma once

// Parameter rows of the tape echo and the analog delay, with their head and stage
// tables. The catalogue builds the two types' parameter lists from these rows and
// the effects store incoming values through them, so one row fixes both. The rows
// carry no labels and no taper: the catalogue attaches labels by key. Every row
// keeps a non-finite value's meaning rather than ignoring it: NaN is its minimum
// and an infinity its end of the range. Constants only.

#include <array>
#include <cstdint>

#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo::tape_delay {

inline constexpr std::array<EffectParamSpec, 17> kParams = WithNonFiniteRule(
    {
        {"time", "Time", 400, 20, 1500, "ms", "Time", false, 0},
        {"syncMode", "Sync", 0, 0, 1, "enum", "Time", false, 1},
        {"syncDivision", "Division", 4, 0, 14, "enum", "Time", false, 1},
        {"glide", "Glide", 120, 0, 2000, "ms", "Time", false, 0},
        {"feedback", "Feedback", 0.35, 0, 1.1, "amount", "Time", false, 0},
        {"headMode", "Heads", 0, 0, 6, "enum", "Heads", false, 1},
        {"wow", "Wow", 0.25, 0, 1, "amount", "Tape", false, 0},
        {"flutter", "Flutter", 0.25, 0, 1, "amount", "Tape", false, 0},
        {"age", "Tape Age", 0.35, 0, 1, "amount", "Tape", false, 0},
        {"saturation", "Saturation", 0.3, 0, 1, "amount", "Tape", false, 0},
        {"highCut", "High Cut", 5000, 500, 16000, "Hz", "Tape", true, 0},
        {"lowCut", "Low Cut", 90, 20, 800, "Hz", "Tape", true, 0},
        {"headBump", "Head Bump", 0.35, 0, 1, "amount", "Tape", true, 0},
        {"mix", "Mix", 0.3, 0, 1, "amount", "Output", false, 0},
        {"level", "Repeat Level", 0, -12, 12, "dB", "Output", false, 0},
        {"spread", "Spread", 0, 0, 50, "ms", "Output", true, 0},
        {"ducking", "Ducking", 0, 0, 1, "amount", "Output", true, 0},
    },
    NonFiniteRule::NaNToMin);

// Heads that sound for each headMode index: bit 0 head 1, bit 1 head 2, bit 2 head 3.
// Index 0 is head 3 alone, the classic single-head echo.
inline constexpr std::array<std::uint8_t, 7> kHeadMasks = {4, 2, 1, 3, 6, 5, 7};

// Labels of headMode, in the order of kHeadMasks.
inline constexpr std::array<const char*, 7> kHeadLabelNames = {"Head 3",    "Head 2",    "Head 1",     "Heads 1+2",
                                                               "Heads 2+3", "Heads 1+3", "Heads 1+2+3"};

}  // namespace raredazo::tape_delay

namespace raredazo::analog_delay {

inline constexpr std::array<EffectParamSpec, 16> kParams = WithNonFiniteRule(
    {
        {"time", "Time", 320, 20, 800, "ms", "Time", false, 0},
        {"syncMode", "Sync", 0, 0, 1, "enum", "Time", false, 1},
        {"syncDivision", "Division", 4, 0, 14, "enum", "Time", false, 1},
        {"glide", "Glide", 40, 0, 500, "ms", "Time", true, 0},
        {"feedback", "Feedback", 0.35, 0, 1.15, "amount", "Time", false, 0},
        {"stages", "BBD Stages", 3, 0, 3, "enum", "BBD", false, 1},
        {"tone", "Tone", 0.5, 0, 1, "amount", "BBD", false, 0},
        {"compander", "Compander", 0.7, 0, 1, "amount", "BBD", false, 0},
        {"saturation", "Saturation", 0.35, 0, 1, "amount", "BBD", false, 0},
        {"noise", "Noise Floor", 0.2, 0, 1, "amount", "BBD", true, 0},
        {"modRate", "Mod Rate", 0.4, 0, 8, "Hz", "Modulation", false, 0},
        {"modDepth", "Mod Depth", 0, 0, 12, "ms", "Modulation", false, 0},
        {"mix", "Mix", 0.3, 0, 1, "amount", "Output", false, 0},
        {"level", "Repeat Level", 0, -12, 12, "dB", "Output", false, 0},
        {"spread", "Spread", 0, 0, 50, "ms", "Output", true, 0},
        {"ducking", "Ducking", 0, 0, 1, "amount", "Output", true, 0},
    },
    NonFiniteRule::NaNToMin);

// Bucket-brigade stage count for each `stages` index.
inline constexpr std::array<double, 4> kStageCounts = {1024, 2048, 3328, 4096};

// Labels of `stages`, in the order of kStageCounts.
inline constexpr std::array<const char*, 4> kStageLabelNames = {"1024 (MN3007)", "2048 (MN3008)", "3328 (MN3011)",
                                                                "4096 (MN3005)"};

}  // namespace raredazo::analog_delay
