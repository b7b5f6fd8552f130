#pragma once

// Parameter rows of the digital delay and the doubler (those of the tape echo
// and the analog delay are in the catalogue's DelayTables.h), the lookup of the
// delays' rows and the resolution of their delay time from the free time or a
// tempo division. The catalogue builds the types' parameter lists from the rows
// and the effects store incoming values through them. Constants and pure
// functions: safe on the audio thread.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

#include "engine/effects/catalog/DelayTables.h"
#include "engine/effects/time/TempoSync.h"

namespace raredazo::digital_delay {

inline constexpr std::array<const char*, 2> kStereoModeLabels = {"Normal", "Ping-Pong"};
inline constexpr std::array<const char*, 2> kDirectionLabels = {"Forward", "Reverse"};

// Every row ignores a value that is not finite. The sync mode and division take
// the whole part (only 1 itself syncs); the stereo mode and direction round.
inline constexpr std::array<EffectParamSpec, 14> kParams = {{
    {"time", "Time", 300, 1, 2000, "ms", "", false, 0, {}, ParamTaper::None},
    {"syncMode", "Sync", 0, 0, 1, "enum", "timing", false, 1, tempo_sync::kSyncModeLabelNames, ParamTaper::None,
     ParamSnap::Truncate},
    {"syncDivision", "Division", 4, 0, 14, "enum", "timing", false, 1, tempo_sync::kDivisionLabelNames,
     ParamTaper::None, ParamSnap::Truncate},
    {"feedback", "Feedback", 0.4, 0, 0.95, "amount", "", false, 0, {}, ParamTaper::None},
    {"mix", "Mix", 0.3, 0, 1, "amount", "", false, 0, {}, ParamTaper::None},
    {"highCut", "High Cut", 8000, 200, 20000, "Hz", "", false, 0, {}, ParamTaper::Log},
    {"lowCut", "Low Cut", 20, 20, 5000, "Hz", "", false, 0, {}, ParamTaper::Log},
    {"drive", "Drive", 0, 0, 1, "amount", "", false, 0, {}, ParamTaper::None},
    {"stereoMode", "Stereo", 0, 0, 1, "enum", "", false, 1, kStereoModeLabels, ParamTaper::None},
    {"spread", "Spread", 0, 0, 50, "ms", "", true, 0, {}, ParamTaper::None},
    {"modRate", "Mod Rate", 0, 0, 10, "Hz", "", true, 0, {}, ParamTaper::None},
    {"modDepth", "Mod Depth", 0, 0, 20, "ms", "", true, 0, {}, ParamTaper::None},
    {"ducking", "Ducking", 0, 0, 1, "amount", "", true, 0, {}, ParamTaper::None},
    {"direction", "Direction", 0, 0, 1, "enum", "", false, 1, kDirectionLabels, ParamTaper::None},
}};

}  // namespace raredazo::digital_delay

namespace raredazo::doubler {

// Both rows ignore a value that is not finite.
inline constexpr std::array<EffectParamSpec, 2> kParams = {{
    {"time", "Delay Time", 6, 0, 100, "ms", "", false, 0, {}, ParamTaper::None},
    {"mix", "Mix", 0.3, 0, 1, "amount", "", false, 0, {}, ParamTaper::None},
}};

}  // namespace raredazo::doubler

namespace raredazo::delay_params {

// Delay time in ms: the free time unless the sync mode is 1, else the division's
// length at the tempo clamped to the time row's range.
inline double ResolveDelayMs(const EffectParamSpec& timeRow, double freeMs, double syncMode, double division,
                             double bpm) {
    if (static_cast<int>(syncMode) != 1) return freeMs;
    const int index = static_cast<int>(division);
    const double ms = tempo_sync::DivisionLengthMs(bpm, index);
    return std::clamp(ms, timeRow.min, timeRow.max);
}

// Row index of a key, or N when no row has it; "timeMs" is the time row's old name.
template <std::size_t N>
std::size_t FindParam(const std::array<EffectParamSpec, N>& table, const std::string& key) {
    const std::string_view lookup = key == "timeMs" ? std::string_view("time") : std::string_view(key);
    if (lookup.empty()) return N;
    for (std::size_t i = 0; i < N; ++i) {
        if (lookup == table[i].key) return i;
    }
    return N;
}

// The value a row of the tape echo or the analog delay stores for an incoming
// value; their rows never ignore one (NaN is the minimum).
inline double StoredValue(const EffectParamSpec& row, double value) {
    return raredazo::StoredValue(row, value).value_or(row.min);
}

}  // namespace raredazo::delay_params
