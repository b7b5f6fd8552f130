#pragma once

// Test and benchmark signals made in code. Header-only so that benchmarks,
// which do not link the test support library, can use them too.

#include <cmath>
#include <cstddef>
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

} // namespace raredazo::test
