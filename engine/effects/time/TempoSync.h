#pragma once

// Tempo divisions shared by every tempo-synchronised effect (delays, modulation,
// panner, arpeggiator) and by the catalogue, which turns the label lists into the
// enum labels of the "syncMode" and "syncDivision" parameters. Constants only.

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
    4.0,  2.0,       3.0,  4.0 / 3.0, 1.0,       1.5,   2.0 / 3.0, 0.5,
    0.75, 1.0 / 3.0, 0.25, 0.375,     1.0 / 6.0, 0.125, 1.0 / 12.0};

}  // namespace raredazo::tempo_sync
