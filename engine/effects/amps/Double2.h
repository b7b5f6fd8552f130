#pragma once

// Two doubles processed as one SSE2 vector: the drive pedals run their two
// channels side by side, one channel per lane, so every filter and clipper
// step serves both channels with one instruction. Written with GCC vector
// extensions; comparisons give lane masks (all bits set where true).

#include <emmintrin.h>

#include <cmath>

// Forces the per-sample steps of the circuits into their callers' loops.
#define QM_DRIVE_INLINE [[gnu::always_inline]] inline

namespace raredazo::drive {

using Double2 = double __attribute__((vector_size(16)));
using Mask2 = decltype(Double2{} < Double2{});

QM_DRIVE_INLINE Double2 Splat(double x) { return Double2{x, x}; }

QM_DRIVE_INLINE Double2 Select(Mask2 m, Double2 a, Double2 b) { return m ? a : b; }

QM_DRIVE_INLINE bool AnyLane(Mask2 m) { return _mm_movemask_pd(reinterpret_cast<__m128d>(m)) != 0; }

QM_DRIVE_INLINE Double2 Abs(Double2 x) {
    return reinterpret_cast<Double2>(reinterpret_cast<__m128d>(_mm_andnot_pd(_mm_set1_pd(-0.0), reinterpret_cast<__m128d>(x))));
}

QM_DRIVE_INLINE Double2 Sqrt(Double2 x) { return reinterpret_cast<Double2>(_mm_sqrt_pd(reinterpret_cast<__m128d>(x))); }

// Topology-preserving one-pole low-pass step on both lanes; state s, coefficient g.
QM_DRIVE_INLINE Double2 OnePoleLowPass2(Double2 x, Double2& s, Double2 g) {
    const Double2 v = (x - s) * g;
    const Double2 lp = s + v;
    s = lp + v;
    return lp;
}

// Share of the straight segment q -> p that lies above the level t: 0 when
// both ends are at or below it, 1 when q sits on it and p rises above it or
// when both ends are above it, otherwise the crossing fraction. The divisions
// run only when a lane crosses.
QM_DRIVE_INLINE Double2 SegmentShareAbove(Double2 q, Double2 p, Double2 t) {
    const Mask2 qBelow = q <= t;
    Double2 share = Select(qBelow & (p <= t), Splat(0.0), Splat(1.0));
    const Mask2 up = qBelow & (p > t) & (q != t);
    const Mask2 down = ~qBelow & (p < t);
    if (AnyLane(up | down)) {
        const Double2 d = Abs(p - q);
        share = Select(up, (p - t) / d, Select(down, (q - t) / d, share));
    }
    return share;
}

// The same below the level t (t is the negative threshold itself).
QM_DRIVE_INLINE Double2 SegmentShareBelow(Double2 q, Double2 p, Double2 t) {
    const Mask2 qAbove = q >= t;
    Double2 share = Select(qAbove & (p >= t), Splat(0.0), Splat(1.0));
    const Mask2 down = qAbove & (p < t) & (q != t);
    const Mask2 up = ~qAbove & (p > t);
    if (AnyLane(up | down)) {
        const Double2 d = Abs(p - q);
        share = Select(down, (t - p) / d, Select(up, (t - q) / d, share));
    }
    return share;
}

// ---- transcendental functions on both lanes ------------------------------
// SSE2 has no vector arctangent or logarithm; these keep the clippers' curves
// on the vector path. Each is accurate to a few units in the last place of a
// double, a rounding-level difference from the C library.

namespace lanes_detail {

using Bits2 = unsigned long long __attribute__((vector_size(16)));

// tan(i pi/16) and their arctangents for the reduction of atan; the last
// entry stands for infinity.
inline constexpr double kAtanPoint[9] = {0.0,
                                         0.198912367379658,
                                         0.41421356237309503,
                                         0.6681786379192989,
                                         1.0,
                                         1.496605762665489,
                                         2.414213562373095,
                                         5.027339492125846,
                                         0.0};
inline constexpr double kAtanOfPoint[9] = {0.0,
                                           0.19634954084936207,
                                           0.39269908169872414,
                                           0.5890486225480862,
                                           0.7853981633974483,
                                           0.9817477042468103,
                                           1.1780972450961724,
                                           1.3744467859455345,
                                           1.5707963267948966};
// tan((2i + 1) pi/32): the edges between the reduction points.
inline constexpr double kAtanEdge[8] = {0.09849140335716425, 0.3033466836073424, 0.5345111359507916,
                                        0.8206787908286602,  1.2185035255879764, 1.8708684117893888,
                                        3.296558208938321,   10.153170387608842};

}  // namespace lanes_detail

// atan(x) on both lanes: reduced to |t| <= tan(pi/32) around the nearest
// multiple of pi/16, then its odd Taylor series to t^15.
QM_DRIVE_INLINE Double2 Atan(Double2 x) {
    using namespace lanes_detail;
    const Double2 a = Abs(x);
    Mask2 below{};  // minus the number of edges below a
    for (int i = 0; i < 8; ++i) below += a > kAtanEdge[i];
    const long long index[2] = {-below[0], -below[1]};
    const Double2 point{kAtanPoint[index[0]], kAtanPoint[index[1]]};
    const Double2 base{kAtanOfPoint[index[0]], kAtanOfPoint[index[1]]};
    const Mask2 infinite{index[0] == 8 ? -1 : 0, index[1] == 8 ? -1 : 0};
    // atan(a) = atan(c) + atan((a - c)/(1 + a c)); beyond the last edge pi/2 + atan(-1/a).
    const Double2 t = Select(infinite, Splat(-1.0), a - point) / Select(infinite, a, 1.0 + a * point);
    // The series in t^2 by Estrin's scheme: short dependency chains.
    const Double2 t2 = t * t;
    const Double2 t4 = t2 * t2;
    const Double2 t8 = t4 * t4;
    const Double2 p01 = (-1.0 / 3.0) + t2 * (1.0 / 5.0);
    const Double2 p23 = (-1.0 / 7.0) + t2 * (1.0 / 9.0);
    const Double2 p45 = (-1.0 / 11.0) + t2 * (1.0 / 13.0);
    const Double2 p = (p01 + t4 * p23) + t8 * (p45 + t4 * (-1.0 / 15.0));
    const Double2 r = base + (t + t * t2 * p);
    return Select(x < 0.0, -r, r);
}

// log1p(z) on both lanes for z >= 0 (finite): ln(1 + z) from the exponent
// and mantissa of w = 1 + z, the mantissa's logarithm as 2 atanh(s), and
// the rounding of 1 + z taken back with the factor z/(w - 1).
QM_DRIVE_INLINE Double2 Log1pNonNegative(Double2 z) {
    using namespace lanes_detail;
    const Double2 w = 1.0 + z;
    const Bits2 bits = reinterpret_cast<Bits2>(w);
    // The exponent field as a double: OR-ed into the mantissa of 2^52.
    const Bits2 field = bits >> 52;
    Double2 e = reinterpret_cast<Double2>(field | 0x4330000000000000ull) - 4503599627370496.0 - 1023.0;
    Double2 m = reinterpret_cast<Double2>((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
    const Mask2 high = m > 1.4142135623730951;
    m = Select(high, 0.5 * m, m);
    e = Select(high, e + 1.0, e);
    const Double2 s = (m - 1.0) / (m + 1.0);
    const Double2 s2 = s * s;
    const Double2 s4 = s2 * s2;
    const Double2 s8 = s4 * s4;
    const Double2 p01 = (1.0 / 3.0) + s2 * (1.0 / 5.0);
    const Double2 p23 = (1.0 / 7.0) + s2 * (1.0 / 9.0);
    const Double2 p45 = (1.0 / 11.0) + s2 * (1.0 / 13.0);
    const Double2 p67 = (1.0 / 15.0) + s2 * (1.0 / 17.0);
    const Double2 p = (p01 + s4 * p23) + s8 * ((p45 + s4 * p67) + s8 * (1.0 / 19.0));
    const Double2 logM = 2.0 * s + 2.0 * s * s2 * p;
    const Double2 logW = e * 0.6931471805599453 + logM;
    const Double2 wm1 = w - 1.0;
    return Select(wm1 == 0.0, z, logW * (z / wm1));
}

// asinh(x) on both lanes: sign(x) log1p(|x| + x^2/(1 + sqrt(1 + x^2))).
QM_DRIVE_INLINE Double2 Asinh(Double2 x) {
    const Double2 a = Abs(x);
    const Double2 a2 = a * a;
    const Double2 r = Log1pNonNegative(a + a2 / (1.0 + Sqrt(1.0 + a2)));
    return Select(x < 0.0, -r, r);
}

}  // namespace raredazo::drive
