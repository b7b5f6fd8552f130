#pragma once

// Test and benchmark signals made in code. Header-only so that benchmarks,
// which do not link the test support library, can use them too.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace raredazo::test {

// `frames` samples of a sine of `frequency` Hz at `sampleRate`, peak `amplitude`.
template <typename T = double>
std::vector<T> Sine(double frequency, double sampleRate, size_t frames, double amplitude = 0.5) {
    std::vector<T> out(frames);
    for (size_t i = 0; i < frames; ++i) {
        out[i] = static_cast<T>(amplitude *
                                std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate));
    }
    return out;
}

// A tone burst: `frames` samples of a sine of `frequency` Hz at `sampleRate`
// under a Hann window, peak `amplitude`. It starts and ends without a step, so
// what an effect rings with after it stays near that frequency and moves from
// one sample to the next by far less than its level, as a click does not.
template <typename T = float>
std::vector<T> ToneBurst(double frequency, double sampleRate, size_t frames, double amplitude = 0.3) {
    std::vector<T> out = Sine<T>(frequency, sampleRate, frames, amplitude);
    for (size_t i = 0; i < frames; ++i) {
        const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                   static_cast<double>(frames > 1 ? frames - 1 : 1));
        out[i] = static_cast<T>(out[i] * window);
    }
    return out;
}

// A plucked string (Karplus-Strong): a burst of seeded noise one period long
// circulating through a two-tap average that loses `decay` per pass, so each
// note starts bright and darkens as it rings. Notes at `frequencies` start
// `spacing` seconds apart and overlap; the sum is scaled to peak `amplitude`.
template <typename T = float>
std::vector<T> PluckedStrings(const std::vector<double>& frequencies, double sampleRate, double spacing, size_t frames,
                              double amplitude = 0.3, std::uint32_t seed = 1) {
    std::vector<double> sum(frames, 0.0);
    for (size_t note = 0; note < frequencies.size(); ++note) {
        const auto period = static_cast<size_t>(std::max(2.0, std::round(sampleRate / frequencies[note])));
        std::vector<double> line(period);
        for (double& v : line) {
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<double>(seed >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;
        }
        const auto start = static_cast<size_t>(spacing * sampleRate * static_cast<double>(note));
        for (size_t i = start, k = 0; i < frames; ++i, ++k) {
            const size_t at = k % period;
            const double out = line[at];
            line[at] = 0.996 * 0.5 * (line[at] + line[(at + 1) % period]);
            sum[i] += out;
        }
    }
    double peak = 0.0;
    for (const double v : sum) peak = std::max(peak, std::abs(v));
    std::vector<T> out(frames);
    for (size_t i = 0; i < frames; ++i) out[i] = static_cast<T>(peak > 0.0 ? sum[i] * amplitude / peak : 0.0);
    return out;
}

}  // namespace raredazo::test
