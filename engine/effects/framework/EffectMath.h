#pragma once

// The scalar helpers that the effects' sources share: 2 pi for their
// oscillators, the guards their loops put on samples and decaying states (a
// sample that is not finite is heard as silence; a state that has decayed
// below 1e-25 is set to 0 before it turns denormal), and the rounding of a
// setting to a whole number.

#include <algorithm>
#include <cmath>
#include <numbers>

namespace raredazo::effect_math {

inline constexpr double kTwoPi = 2.0 * std::numbers::pi;

inline constexpr float kFlushFloor = 1e-25f;

inline float Finite(float x) { return std::isfinite(x) ? x : 0.0f; }

inline float Flush(float x) { return std::fabs(x) < kFlushFloor ? 0.0f : x; }

// The nearest whole number, the value first limited to +-1e9 so that any
// input, NaN aside, converts.
inline int Nearest(double v) { return static_cast<int>(std::lround(std::clamp(v, -1e9, 1e9))); }

// The nearest whole number of a value already known to lie in int's range.
inline int RoundToInt(double v) { return static_cast<int>(std::lround(v)); }

// v limited from above first, then from below; NaN stays NaN.
inline double ClampUpperFirst(double v, double lo, double hi) { return std::max(std::min(v, hi), lo); }

}  // namespace raredazo::effect_math
