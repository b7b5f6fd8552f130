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

// The pedals and the amplifier keep a copy of their render compiled for
// AVX2 and FMA. It takes multiply-adds where the plain copy rounds twice, so
// the two differ by rounding. HasAvx2Fma: the processor has both (asked
// once) and the copy is allowed; tests turn it off to compare the copies.
bool HasAvx2Fma();
void AllowAvx2Fma(bool allowed);

QM_DRIVE_INLINE constexpr Double2 Splat(double x) { return Double2{x, x}; }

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

// The functions' constants as lane pairs in writable memory. GCC builds a
// uniform vector constant from an 8-byte load and an unpack before each use
// in a loop that runs short of registers; a pair the compiler cannot assume
// constant is read by the arithmetic instruction itself. Nothing writes them.
struct TranscendentalConstants {
    Double2 atanEdge[8];
    Double2 atanSeries[7];  // -1/3, 1/5, -1/7, 1/9, -1/11, 1/13, -1/15
    Double2 zero, one, minusOne, half, two;
    Double2 log1pSeries[9];  // 1/3, 1/5, ..., 1/19
    Double2 sqrtTwo, ln2, exponentShift, exponentBias;
    Double2 nearStep;  // 1e-7: the anti-aliased clippers' smallest difference quotient step
};

constinit inline TranscendentalConstants gTranscendental = {
    {Splat(kAtanEdge[0]), Splat(kAtanEdge[1]), Splat(kAtanEdge[2]), Splat(kAtanEdge[3]), Splat(kAtanEdge[4]),
     Splat(kAtanEdge[5]), Splat(kAtanEdge[6]), Splat(kAtanEdge[7])},
    {Splat(-1.0 / 3.0), Splat(1.0 / 5.0), Splat(-1.0 / 7.0), Splat(1.0 / 9.0), Splat(-1.0 / 11.0), Splat(1.0 / 13.0),
     Splat(-1.0 / 15.0)},
    Splat(0.0),
    Splat(1.0),
    Splat(-1.0),
    Splat(0.5),
    Splat(2.0),
    {Splat(1.0 / 3.0), Splat(1.0 / 5.0), Splat(1.0 / 7.0), Splat(1.0 / 9.0), Splat(1.0 / 11.0), Splat(1.0 / 13.0),
     Splat(1.0 / 15.0), Splat(1.0 / 17.0), Splat(1.0 / 19.0)},
    Splat(1.4142135623730951),
    Splat(0.6931471805599453),
    Splat(4503599627370496.0),
    Splat(1023.0),
    Splat(1e-7)};

}  // namespace lanes_detail

// atan(a) for a >= 0 on both lanes: reduced to |t| <= tan(pi/32) around the
// nearest multiple of pi/16, then its odd Taylor series to t^15.
QM_DRIVE_INLINE Double2 AtanNonNegative(Double2 a) {
    using namespace lanes_detail;
    const TranscendentalConstants& k = gTranscendental;
    Mask2 below{};  // minus the number of edges below a
    for (int i = 0; i < 8; ++i) below += a > k.atanEdge[i];
    const long long index[2] = {-below[0], -below[1]};
    const Double2 point{kAtanPoint[index[0]], kAtanPoint[index[1]]};
    const Double2 base{kAtanOfPoint[index[0]], kAtanOfPoint[index[1]]};
    // Index 8: a lies above the last edge.
    const Mask2 infinite = a > k.atanEdge[7];
    // atan(a) = atan(c) + atan((a - c)/(1 + a c)); beyond the last edge pi/2 + atan(-1/a).
    const Double2 t = Select(infinite, k.minusOne, a - point) / Select(infinite, a, k.one + a * point);
    // The series in t^2 by Estrin's scheme: short dependency chains.
    const Double2 t2 = t * t;
    const Double2 t4 = t2 * t2;
    const Double2 t8 = t4 * t4;
    const Double2 p01 = k.atanSeries[0] + t2 * k.atanSeries[1];
    const Double2 p23 = k.atanSeries[2] + t2 * k.atanSeries[3];
    const Double2 p45 = k.atanSeries[4] + t2 * k.atanSeries[5];
    const Double2 p = (p01 + t4 * p23) + t8 * (p45 + t4 * k.atanSeries[6]);
    return base + (t + t * t2 * p);
}

// atan(x) on both lanes.
QM_DRIVE_INLINE Double2 Atan(Double2 x) {
    const Double2 r = AtanNonNegative(Abs(x));
    return Select(x < lanes_detail::gTranscendental.zero, -r, r);
}

// log1p(z) on both lanes for z >= 0 (finite): ln(1 + z) from the exponent
// and mantissa of w = 1 + z, the mantissa's logarithm as 2 atanh(s), and
// the rounding of 1 + z taken back with the factor z/(w - 1).
QM_DRIVE_INLINE Double2 Log1pNonNegative(Double2 z) {
    using namespace lanes_detail;
    const TranscendentalConstants& k = gTranscendental;
    const Double2 w = k.one + z;
    const Bits2 bits = reinterpret_cast<Bits2>(w);
    // The exponent field as a double: OR-ed into the mantissa of 2^52.
    const Bits2 field = bits >> 52;
    Double2 e = reinterpret_cast<Double2>(field | 0x4330000000000000ull) - k.exponentShift - k.exponentBias;
    Double2 m = reinterpret_cast<Double2>((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
    const Mask2 high = m > k.sqrtTwo;
    m = Select(high, k.half * m, m);
    e = Select(high, e + k.one, e);
    const Double2 s = (m - k.one) / (m + k.one);
    const Double2 s2 = s * s;
    const Double2 s4 = s2 * s2;
    const Double2 s8 = s4 * s4;
    const Double2* c = k.log1pSeries;
    const Double2 p01 = c[0] + s2 * c[1];
    const Double2 p23 = c[2] + s2 * c[3];
    const Double2 p45 = c[4] + s2 * c[5];
    const Double2 p67 = c[6] + s2 * c[7];
    const Double2 p = (p01 + s4 * p23) + s8 * ((p45 + s4 * p67) + s8 * c[8]);
    const Double2 logM = k.two * s + k.two * s * s2 * p;
    const Double2 logW = e * k.ln2 + logM;
    const Double2 wm1 = w - k.one;
    return Select(wm1 == k.zero, z, logW * (z / wm1));
}

// asinh(x) on both lanes: sign(x) log1p(|x| + x^2/(1 + sqrt(1 + x^2))).
QM_DRIVE_INLINE Double2 Asinh(Double2 x) {
    const Double2 a = Abs(x);
    const Double2 a2 = a * a;
    const Double2 r = Log1pNonNegative(a + a2 / (1.0 + Sqrt(1.0 + a2)));
    return Select(x < 0.0, -r, r);
}

}  // namespace raredazo::drive
