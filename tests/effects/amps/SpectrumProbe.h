#pragma once

// Direct DFT probes for the amplifier and pedal tests: slow, obviously right.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace raredazo::test {

// Magnitude of the DFT of x at `frequency` (Hz), normalised so that a sine of
// amplitude A that completes whole periods in x reads A.
inline double ToneAmplitude(const std::vector<float>& x, double frequency, double sampleRate) {
    double re = 0.0;
    double im = 0.0;
    const double w = 2.0 * std::numbers::pi * frequency / sampleRate;
    for (std::size_t n = 0; n < x.size(); ++n) {
        re += x[n] * std::cos(w * static_cast<double>(n));
        im -= x[n] * std::sin(w * static_cast<double>(n));
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(x.size());
}

inline double ToDb(double ratio) {
    return 20.0 * std::log10(std::max(ratio, 1e-30));
}

// Largest component on the DFT bins strictly between 0 Hz and `limitHz`, in dB
// relative to the component at `fundamentalHz`. x must hold whole periods of
// the fundamental and a length whose bin spacing divides it.
inline double WorstComponentBelowDb(const std::vector<float>& x, double sampleRate, double fundamentalHz,
                                    double limitHz) {
    const double binHz = sampleRate / static_cast<double>(x.size());
    const double fundamental = ToneAmplitude(x, fundamentalHz, sampleRate);
    double worst = 0.0;
    for (int k = 1; k * binHz < limitHz; ++k) worst = std::max(worst, ToneAmplitude(x, k * binHz, sampleRate));
    return ToDb(worst / fundamental);
}

}  // namespace raredazo::test
