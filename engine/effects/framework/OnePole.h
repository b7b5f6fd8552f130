#pragma once

// A one-pole low-pass (and its complementary high-pass): the state moves a
// fixed fraction of the way to the input each sample.

#include <algorithm>
#include <cmath>
#include <numbers>

namespace raredazo {

template <typename T>
struct OnePole {
    T coefficient = T(1);
    T state = T(0);

    // The fraction for a -3 dB corner near hz: 1 - exp(-2 pi f / fs), the corner
    // kept at or below 0.49 x sampleRate.
    static double Coefficient(double hz, double sampleRate) {
        const double f = std::min(hz, 0.49 * sampleRate);
        return 1.0 - std::exp(-2.0 * std::numbers::pi * f / sampleRate);
    }

    void Prepare(double hz, double sampleRate) {
        coefficient = static_cast<T>(Coefficient(hz, sampleRate));
        Reset();
    }
    void SetCutoff(double hz, double sampleRate) { coefficient = static_cast<T>(Coefficient(hz, sampleRate)); }
    void Reset() { state = T(0); }

    T LowPass(T x) {
        state += coefficient * (x - state);
        return state;
    }
    T HighPass(T x) { return x - LowPass(x); }

    // Low-pass in place over a block. Audio thread: no allocation.
    void Process(T* data, int n) {
        for (int i = 0; i < n; ++i) data[i] = LowPass(data[i]);
    }
};

}  // namespace raredazo
