#pragma once

// Cheap double-precision exp2, log2, pow and tan, two values at a time (one per
// SSE2 lane), for coefficient maths that runs once per sample (a filter swept
// by an envelope). Each is a short polynomial after an exact range reduction,
// with a relative error below 1e-9: far under the 6e-8 step of the
// single-precision coefficients they feed. No libm call, no table and no
// branch: out-of-range lanes are handled by selects.

#include <bit>
#include <cstdint>

#include "engine/effects/framework/Lanes.h"

namespace raredazo::fast_math {

using simd::Double2;
using Int2 = simd::Lanes<std::int64_t, 2>;

inline Double2 Splat2(double x) {
    return simd::Splat(x);
}

namespace detail {

inline constexpr double kLn2 = 0.6931471805599453;
// 1.5 x 2^52: adding it rounds a double below 2^51 to an integer, whose value
// then sits in the low bits of the sum.
inline constexpr double kRoundShift = 6755399441055744.0;

// Taylor coefficient (ln 2)^n / n! of 2^f.
constexpr double Exp2Term(int n) {
    double c = 1.0;
    for (int i = 1; i <= n; ++i) c *= kLn2 / i;
    return c;
}

}  // namespace detail

// 2^x, lane by lane, for x in [-1022, 1023] (x is limited to that range).
// Relative error < 3e-10.
inline Double2 Exp2(Double2 x) {
    x = x < -1022.0 ? Splat2(-1022.0) : x;
    x = x > 1023.0 ? Splat2(1023.0) : x;
    const Double2 shifted = x + detail::kRoundShift;
    const Double2 n = shifted - detail::kRoundShift;
    const Double2 f = x - n;  // [-0.5, 0.5]
    // Degree 8: the first omitted term, (0.5 ln 2)^9 / 9!, is 2e-10. Estrin's
    // scheme keeps the dependency chain short.
    constexpr double c1 = detail::Exp2Term(1), c2 = detail::Exp2Term(2), c3 = detail::Exp2Term(3);
    constexpr double c4 = detail::Exp2Term(4), c5 = detail::Exp2Term(5), c6 = detail::Exp2Term(6);
    constexpr double c7 = detail::Exp2Term(7), c8 = detail::Exp2Term(8);
    const Double2 f2 = f * f;
    const Double2 f4 = f2 * f2;
    const Double2 p =
        ((1.0 + c1 * f) + (c2 + c3 * f) * f2) + ((c4 + c5 * f) + (c6 + c7 * f) * f2) * f4 + c8 * (f4 * f4);
    // The integer n sits in the low bits of the shifted sum; 2^n is built from it.
    const Int2 whole = std::bit_cast<Int2>(shifted) - std::bit_cast<Int2>(Splat2(detail::kRoundShift));
    const Int2 scaleBits = (whole + 1023) << 52;
    return p * std::bit_cast<Double2>(scaleBits);
}

// log2 x, lane by lane, for positive normal x. Absolute error < 3e-11.
inline Double2 Log2(Double2 x) {
    const Int2 bits = std::bit_cast<Int2>(x);
    // The biased exponent (0..2047) as a double, through the 2^52 trick.
    const Int2 biased = ((bits >> 52) & 0x7ff) | 0x4330000000000000LL;
    Double2 exponent = std::bit_cast<Double2>(biased) - (4503599627370496.0 + 1023.0);
    const Int2 mantissaBits = (bits & 0x000fffffffffffffLL) | 0x3ff0000000000000LL;
    Double2 m = std::bit_cast<Double2>(mantissaBits);  // [1, 2)
    const auto high = m > 1.4142135623730951;
    m = high ? m * 0.5 : m;
    exponent = high ? exponent + 1.0 : exponent;
    // log2 m = (2 / ln 2) atanh(s), s = (m - 1) / (m + 1), |s| <= 0.1716.
    const Double2 s = (m - 1.0) / (m + 1.0);
    const Double2 s2 = s * s;
    const Double2 s4 = s2 * s2;
    const Double2 series = ((1.0 + s2 * (1.0 / 3.0)) + s4 * ((1.0 / 5.0) + s2 * (1.0 / 7.0))) +
                           (s4 * s4) * ((1.0 / 9.0) + s2 * (1.0 / 11.0));
    return exponent + (2.0 / detail::kLn2) * s * series;
}

// x^y, lane by lane, for x in [0, 1] and y in (0, 3]: 0^y = 0 (a NaN x gives 0
// too) and anything at or above 1 gives 1. Relative error < 1e-9.
inline Double2 PowUnit(Double2 x, Double2 y) {
    constexpr double kSmallest = 2.2250738585072014e-308;
    const auto zero = !(x > kSmallest);
    const auto one = (x >= 1.0) | (x != x);
    const Double2 inside = zero | one ? Splat2(0.5) : x;
    const Double2 r = Exp2(y * Log2(inside));
    return zero ? Splat2(0.0) : (one ? Splat2(1.0) : r);
}

// tan x, lane by lane, for x in [0, pi/2) (callers keep to it). Relative error
// < 1e-12. Below pi/4 it is sin/cos of x, above cos/sin of pi/2 - x, so the
// pole is reached without cancellation.
inline Double2 TanQuarterCycle(Double2 x) {
    constexpr double kHalfPi = 1.5707963267948966;
    const auto low = x <= 0.7853981633974483;
    const Double2 y = low ? x : kHalfPi - x;
    const Double2 y2 = y * y;
    // Taylor series to y^13 and y^14 on |y| <= pi/4: omitted terms below 2e-14.
    const Double2 sine =
        y * (1.0 - y2 * (1.0 / 6.0 -
                         y2 * (1.0 / 120.0 -
                               y2 * (1.0 / 5040.0 -
                                     y2 * (1.0 / 362880.0 - y2 * (1.0 / 39916800.0 - y2 * (1.0 / 6227020800.0)))))));
    const Double2 cosine =
        1.0 -
        y2 * (0.5 - y2 * (1.0 / 24.0 -
                          y2 * (1.0 / 720.0 -
                                y2 * (1.0 / 40320.0 - y2 * (1.0 / 3628800.0 -
                                                            y2 * (1.0 / 479001600.0 - y2 * (1.0 / 87178291200.0)))))));
    return low ? sine / cosine : cosine / sine;
}

}  // namespace raredazo::fast_math
