#pragma once

// The scalar helpers that the effects' sources share: 2 pi for their
// oscillators, the guards their loops put on samples and decaying states (a
// sample that is not finite is heard as silence; a state that has decayed
// below 1e-25 is set to 0 before it turns denormal), the rounding of a
// setting to a whole number, and the Pade tanh of their saturators.

#include <algorithm>
#include <cmath>
#include <numbers>

namespace raredazo::effect_math {

inline constexpr double kTwoPi = 2.0 * std::numbers::pi;

inline constexpr float kFlushFloor = 1e-25f;

inline float Finite(float x) {
    return std::isfinite(x) ? x : 0.0f;
}

inline float Flush(float x) {
    return std::fabs(x) < kFlushFloor ? 0.0f : x;
}

// The nearest whole number, the value first limited to +-1e9 so that any
// input, NaN aside, converts.
inline int Nearest(double v) {
    return static_cast<int>(std::lround(std::clamp(v, -1e9, 1e9)));
}

// The nearest whole number of a value already known to lie in int's range.
inline int RoundToInt(double v) {
    return static_cast<int>(std::lround(v));
}

// v limited from above first, then from below; NaN stays NaN.
inline double ClampUpperFirst(double v, double lo, double hi) {
    return std::max(std::min(v, hi), lo);
}

// tanh by its [7/6] Pade approximant,
// x (135135 + 17325 s + 378 s^2 + s^3) / (135135 + 62370 s + 3150 s^2 + 28 s^3), s = x^2,
// on x clamped to [-4, 4]: 0.7615942 at 1, 0.99934423 at 4 and beyond.
inline float FastTanh(float x) {
    // Below 1e-10 the ratio is 1 to float precision; returning x keeps x * x
    // from going denormal in the decaying tail of a feedback loop.
    if (std::fabs(x) < 1e-10f) return x;
    x = std::clamp(x, -4.0f, 4.0f);
    const float s = x * x;
    const float num = x * (135135.0f + s * (17325.0f + s * (378.0f + s)));
    const float den = 135135.0f + s * (62370.0f + s * (3150.0f + s * 28.0f));
    return num / den;
}

}  // namespace raredazo::effect_math
