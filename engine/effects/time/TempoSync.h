#pragma once

// Tempo divisions shared by every tempo-synchronised effect (delays, modulation,
// panner, arpeggiator) and by the catalogue, which turns the label lists into the
// enum labels of the "syncMode" and "syncDivision" parameters. Constants and pure
// functions only: safe on the audio thread.

#include <algorithm>
#include <array>
#include <cstddef>

namespace raredazo::tempo_sync {

// Labels of a syncMode value: 0 free-running, 1 following the host tempo.
inline constexpr std::array<const char*, 2> kSyncModeLabelNames = {"Free", "Tempo"};

inline constexpr std::size_t kDivisionCount = 15;

// Labels of a syncDivision value; index i goes with kDivisionBeats[i].
// There is no dotted thirty-second, hence fifteen entries.
inline constexpr std::array<const char*, kDivisionCount> kDivisionLabelNames = {
    "1/1",  "1/2",  "1/2D", "1/2T",  "1/4",   "1/4D", "1/4T", "1/8",
    "1/8D", "1/8T", "1/16", "1/16D", "1/16T", "1/32", "1/32T"};

// Length of each division in quarter-note beats (fractions as the nearest doubles).
inline constexpr std::array<double, kDivisionCount> kDivisionBeats = {
    4.0, 2.0, 3.0, 4.0 / 3.0, 1.0, 1.5, 2.0 / 3.0, 0.5, 0.75, 1.0 / 3.0, 0.25, 0.375, 1.0 / 6.0, 0.125, 1.0 / 12.0};

// Tempo range every synchronised effect works in; a tempo outside it is clamped.
inline constexpr double kMinBpm = 30.0;
inline constexpr double kMaxBpm = 300.0;

inline double ClampBpm(double bpm) {
    return std::clamp(bpm, kMinBpm, kMaxBpm);
}

// Length of a division in beats: a negative index is a whole note (4 beats), an
// index past the table is the shortest division.
inline double DivisionBeats(int division) {
    if (division < 0) return 4.0;
    return kDivisionBeats[static_cast<std::size_t>(std::min(division, static_cast<int>(kDivisionCount) - 1))];
}

// Rate in Hz of one cycle per division at the tempo (clamped to 30..300 bpm).
// At 120 bpm "1/4" gives 2 Hz, "1/1" 0.5 Hz, "1/32T" 24 Hz.
inline double DivisionRateHz(double bpm, int division) {
    const double beats = std::max(DivisionBeats(division), 1e-9);
    return ClampBpm(bpm) / 60.0 / beats;
}

// Length of a division in ms at the tempo (clamped to 30..300 bpm).
inline double DivisionLengthMs(double bpm, int division) {
    return 60000.0 * DivisionBeats(division) / ClampBpm(bpm);
}

}  // namespace raredazo::tempo_sync
