#pragma once

// The one-pole family side by side: the exponential one-pole (the state moves
// a fixed fraction of the way to the input each sample) with the fraction of
// a time constant, and the topology-preserving one-pole (trapezoidal
// integration, g = tan(pi f / fs)), each a low-pass with its complementary
// high-pass. One name, one formula.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "engine/effects/framework/Lanes.h"

namespace raredazo {

// The fraction of the way to its input that an exponential one-pole moves per
// sample: 1 - exp(-perSecond / sampleRate), perSecond being 1 over its time
// constant in seconds (2 pi f for a corner f). Every smoother, follower and
// exponential low-pass takes its coefficient from here.
inline double OnePoleSmoothingCoefficient(double perSecond, double sampleRate) {
    return 1.0 - std::exp(-perSecond / sampleRate);
}

template <typename T>
struct OnePole {
    T coefficient = T(1);
    T state = T(0);

    // The fraction for a -3 dB corner near hz: 1 - exp(-2 pi f / fs), the corner
    // kept at or below 0.49 x sampleRate.
    static double Coefficient(double hz, double sampleRate) {
        const double f = std::min(hz, 0.49 * sampleRate);
        return OnePoleSmoothingCoefficient(2.0 * std::numbers::pi * f, sampleRate);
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

// The topology-preserving one-pole of sample type T (float, double or
// simd::Lanes of either): per sample v = (x - s) G, lp = s + v, s <- lp + v,
// the high-pass output x - lp. G = g / (1 + g) with g = tan(pi f / fs) puts
// the -3 dB corner at f exactly, at any rate.
template <typename T>
struct TptOnePole {
    T coefficient{};  // G, set by Prepare or SetCutoff
    T state{};

    // G for a corner at hz, the corner kept within 1 Hz .. 0.45 x sampleRate.
    static double Coefficient(double hz, double sampleRate) {
        const double f = std::min(std::max(hz, 1.0), 0.45 * sampleRate);
        const double g = std::tan(std::numbers::pi * f / sampleRate);
        return g / (1.0 + g);
    }

    // One low-pass step on a state and a G held elsewhere (a circuit's
    // records, a kernel's lanes); G may be a scalar for every lane.
    template <typename G>
    QM_LANES_INLINE static T LowPass(T x, T& s, G g) {
        const T v = (x - s) * g;
        const T lp = s + v;
        s = lp + v;
        return lp;
    }

    void Prepare(double hz, double sampleRate) {
        SetCutoff(hz, sampleRate);
        Reset();
    }
    void SetCutoff(double hz, double sampleRate) {
        if constexpr (std::is_arithmetic_v<T>) {
            coefficient = static_cast<T>(Coefficient(hz, sampleRate));
        } else {
            coefficient = simd::Splat<T>(static_cast<simd::ScalarOf<T>>(Coefficient(hz, sampleRate)));
        }
    }
    void Reset() { state = T{}; }

    QM_LANES_INLINE T LowPass(T x) { return LowPass(x, state, coefficient); }
    QM_LANES_INLINE T HighPass(T x) { return x - LowPass(x); }
};

}  // namespace raredazo
