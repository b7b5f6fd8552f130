#pragma once

// Lookup and storage rules of the parameter rows of the tape echo and the
// analog delay (the rows themselves are in the catalogue's DelayTables.h), and
// the resolution of their delay time from the free time or a tempo division.
// Pure functions: safe on the audio thread.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

#include "engine/effects/catalog/DelayTables.h"
#include "engine/effects/time/TempoSync.h"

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

// The value a row stores for an incoming value: the row's value of it, with NaN
// taken as the minimum and infinities clamped to the row's ends (the delays keep
// a non-finite value's meaning rather than ignoring it).
inline double StoredValue(const EffectParamSpec& row, double value) {
    return RowValue(row, std::isnan(value) ? row.min : value);
}

}  // namespace raredazo::delay_params
