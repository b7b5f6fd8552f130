#pragma once

// Band frequencies of the graphic equaliser, shared by its catalogue entry (the
// defaults of the band frequency parameters) and by the effect (its starting and
// fallback frequencies). Constants only.

#include <array>

namespace raredazo::graphic_eq {

inline constexpr int kMaxBands = 10;

// Octave steps from 31.25 Hz, in hertz, band 1 first.
inline constexpr std::array<double, kMaxBands> kDefaultFrequencies = {31.25, 62.5, 125,  250,  500,
                                                                      1000,  2000, 4000, 8000, 16000};

}  // namespace raredazo::graphic_eq
