#pragma once

// Phase delay of a rendered sine against the sine that made it, for the
// alignment tests of the neural nodes. Header-only.

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

namespace raredazo::test {

// The component of `frequency` Hz in x[begin, begin + n), as a complex
// amplitude from a Blackman-Harris windowed correlation (side lobes below
// -92 dB, so a sine's own negative frequency does not bias the phase).
template <typename T>
std::complex<double> ToneComponent(const std::vector<T>& x, double frequency, double rate, std::size_t begin,
                                   std::size_t n) {
    std::complex<double> acc = 0.0;
    double wsum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1);
        const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
        wsum += w;
        const double ph = -2.0 * std::numbers::pi * frequency * static_cast<double>(begin + i) / rate;
        acc += w * static_cast<double>(x[begin + i]) * std::polar(1.0, ph);
    }
    return acc * (2.0 / wsum);
}

// Delay in samples of `out` against `in` at `frequency`, measured over
// [begin, begin + n): the phase difference over the angular frequency, taken
// in the period that holds `near` (a sine tells delays apart only modulo
// one period).
template <typename T>
double PhaseDelaySamples(const std::vector<T>& in, const std::vector<T>& out, double frequency, double rate,
                         std::size_t begin, std::size_t n, double near) {
    const double w = 2.0 * std::numbers::pi * frequency / rate;
    const double dphi = std::arg(ToneComponent(in, frequency, rate, begin, n)) -
                        std::arg(ToneComponent(out, frequency, rate, begin, n));
    const double period = 2.0 * std::numbers::pi / w;
    const double d = dphi / w;
    return d + period * std::round((near - d) / period);
}

}  // namespace raredazo::test
