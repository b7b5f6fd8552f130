#pragma once

// Stateless analysis of impulse responses: band-limiting, alignment of a
// second impulse against a first, and the fractional-octave smoothed
// magnitude of an impulse. Double precision on 32-bit float samples.

#include <cstdint>
#include <span>
#include <vector>

namespace raredazo {

namespace ir_alignment {

struct AlignmentResult {
    bool valid = false;
    double alignedOffsetMs = 0.0;  // lag of the best match; negative when the second starts later
    bool invertB = false;
    double match = 0.0;  // 0..1
    double onsetAMs = 0.0;
    double onsetBMs = 0.0;
    std::vector<double> matchByOffset;  // lags -L..+L
    std::int32_t maxOffsetSamples = 0;  // L
};

// The samples through a second-order high-pass at 100 Hz and a second-order
// low-pass at 6 kHz (both limited to 0.49 x rate), cut or zero-extended to
// exactly `length` values.
std::vector<double> BandLimit(std::span<const float> samples, double sampleRate, std::uint64_t length);

// Compares two impulses within a window of windowMs and lags up to
// maxOffsetMs; valid is false for an empty or silent input or a rate <= 0.
AlignmentResult Analyse(std::span<const float> first, std::span<const float> second, double sampleRate,
                        double maxOffsetMs, double windowMs);

}  // namespace ir_alignment

// Mean power, in dB (floor -200), of seven points spread over widthOctaves
// around each frequency, from a direct DFT of the first windowSeconds of the
// impulse with a raised-cosine fade over its last fifth. A unit impulse reads
// 0 dB. Empty for an empty impulse or a rate <= 0.
std::vector<double> SmoothedMagnitudeDb(std::span<const float> samples, double sampleRate,
                                        std::span<const double> frequencies, double widthOctaves, double windowSeconds);

}  // namespace raredazo
