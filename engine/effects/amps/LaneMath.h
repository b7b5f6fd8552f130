#pragma once

// The lane arithmetic of the drive circuits: the pedals run their two
// channels side by side, one per lane of a Double2 (framework/Lanes.h), and
// the clippers' curves on two or four lanes. Holds the one-pole and segment
// helpers of the kernels and the lane forms of the arctangent and logarithm.

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "engine/effects/framework/Lanes.h"
#include "engine/effects/framework/OnePole.h"

// Forces the per-sample steps of the circuits into their callers' loops.
#define QM_DRIVE_INLINE QM_LANES_INLINE

namespace raredazo::drive {

using simd::Abs;
using simd::AllLanes;
using simd::AnyLane;
using simd::Double2;
using simd::Double4;
using simd::High;
using simd::Join;
using simd::LaneBits;
using simd::Low;
using simd::Mask2;
using simd::Mask4;
using simd::MaskOf;
using simd::Select;
using simd::Splat;
using simd::Sqrt;

// The pedals and the amplifier keep a copy of their render compiled for
// AVX2 and FMA. It takes multiply-adds where the plain copy rounds twice, so
// the two differ by rounding. HasAvx2Fma: the processor has both (asked
// once) and the copy is allowed; tests turn it off to compare the copies.
bool HasAvx2Fma();
void AllowAvx2Fma(bool allowed);

// The pedals' one-pole: the framework's topology-preserving one-pole step,
// state s, coefficient g (OnePoleCoefficient), on one channel (double) or on
// both lanes (Double2).
template <typename T, typename G>
QM_DRIVE_INLINE T OnePoleLowPass(T x, T& s, G g) {
    return TptOnePole<T>::LowPass(x, s, g);
}

// The same one-pole run over a batch, with the state's recurrence written
// as s <- (1 - 2g) s + 2g x: one multiply-add long instead of four steps, so
// that successive values follow each other closely. The low-pass output
// s + g (x - s) is taken as (1 - g) s + g x, one multiply-add after x.
// Equal to the step above up to rounding.
struct OnePoleBatch {
    Double2 g, keep, a, b;
    explicit OnePoleBatch(double coefficient)
        : g(Splat(coefficient)),
          keep(Splat(1.0 - coefficient)),
          a(Splat(1.0 - 2.0 * coefficient)),
          b(Splat(2.0 * coefficient)) {}
    QM_DRIVE_INLINE Double2 LowPass(Double2 x, Double2& s) const {
        const Double2 lp = keep * s + g * x;
        s = a * s + b * x;
        return lp;
    }
};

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

// The arctangent's reduction rounds a to a centre c = 2^e (1 + k/8), its
// exponent and first three mantissa bits to nearest (as Log1pSquarePartsOf
// does for its logarithm), and reads atan(c) from a table indexed by those
// bits. Centres below 2^-6 are taken as 0 (atan(a) = atan(t) with t = a),
// centres from 32 up as 2^512, where atan(c) rounds to pi/2 and t to -1/a.
// Entry i belongs to the centre whose bits above the third mantissa bit
// read kAtanFirstCentre + i: exponents -7 (all 0) to 4, then 32.
inline constexpr int kAtanFirstCentre = (1023 - 7) << 3;
inline constexpr int kAtanCentres = 12 * 8 + 1;

// atan(x) for x >= 0 in long double by Euler's series,
// atan(x) = x/(1 + x^2) sum_n (2n)!!/(2n + 1)!! (x^2/(1 + x^2))^n, whose ratio
// stays at or below 1/2 with x at most 1; above 1, pi/2 - atan(1/x) by the same
// series in 1/x. For the table, where c^2 and 1 + c^2 are exact.
constexpr long double AtanByEulerSeries(long double x) {
    const long double x2 = x * x;
    const bool above = x > 1.0L;
    const long double ratio = above ? 1.0L / (1.0L + x2) : x2 / (1.0L + x2);
    long double term = x / (1.0L + x2);
    long double sum = 0.0L;
    for (int n = 1; n < 200 && sum + term != sum; ++n) {
        sum += term;
        term *= ratio * (2.0L * n) / (2.0L * n + 1.0L);
    }
    return above ? 1.57079632679489661923132169163975144L - sum : sum;
}

// atan(c) as the double nearest it, atanHigh, and the rest, atanLow.
struct AtanCentreTable {
    double centre[kAtanCentres];
    double atanHigh[kAtanCentres];
    double atanLow[kAtanCentres];
};

constexpr AtanCentreTable MakeAtanCentreTable() {
    AtanCentreTable table{};
    for (int i = 0; i < kAtanCentres; ++i) {
        const int exponent = ((kAtanFirstCentre + i) >> 3) - 1023;
        const int eighths = 8 + ((kAtanFirstCentre + i) & 7);
        long double c = eighths / 8.0L;
        for (int e = 0; e < exponent; ++e) c *= 2.0L;
        for (int e = 0; e > exponent; --e) c *= 0.5L;
        long double atan = 0.0L;
        if (exponent < -6) {
            table.centre[i] = 0.0;
        } else if (exponent > 4) {
            // atan(2^512) is pi/2 less 2^-512, far below the low part.
            table.centre[i] = 0x1p512;
            atan = 1.57079632679489661923132169163975144L;
        } else {
            table.centre[i] = static_cast<double>(c);
            atan = AtanByEulerSeries(c);
        }
        table.atanHigh[i] = static_cast<double>(atan);
        table.atanLow[i] = static_cast<double>(atan - table.atanHigh[i]);
    }
    return table;
}

inline constexpr AtanCentreTable kAtanCentreTable = MakeAtanCentreTable();

// The same high and low parts side by side, one 16-byte pair per centre, so
// that a lane reads both with one load.
struct alignas(16) AtanCentrePair {
    double high, low;
};

struct AtanCentrePairs {
    AtanCentrePair pair[kAtanCentres];
};

constexpr AtanCentrePairs MakeAtanCentrePairs() {
    AtanCentrePairs pairs{};
    for (int i = 0; i < kAtanCentres; ++i) pairs.pair[i] = {kAtanCentreTable.atanHigh[i], kAtanCentreTable.atanLow[i]};
    return pairs;
}

inline constexpr AtanCentrePairs kAtanCentrePairs = MakeAtanCentrePairs();

// atan(c) of each lane's centre as base (high parts) and low (low parts):
// one 16-byte load per lane and two interleaves. centreBits: the centre's
// bits, zero below the third mantissa bit, so that shifted right by 45 they
// are its entry's byte offset (from the first centre's) as they stand.
template <typename V, typename Bits>
QM_DRIVE_INLINE void ReadAtanCentres(Bits centreBits, V& base, V& low) {
    static_assert(sizeof(AtanCentrePair) == 16);
    const Bits offset = centreBits >> 45;
    auto pairAt = [&](int lane) {
        constexpr unsigned long long kFirst = static_cast<unsigned long long>(kAtanFirstCentre) * 16u;
        const auto* bytes = reinterpret_cast<const unsigned char*>(kAtanCentrePairs.pair);
        Double2 pair;
        __builtin_memcpy(&pair, bytes + (offset[lane] - kFirst), sizeof(pair));
        return pair;
    };
    if constexpr (sizeof(V) == 16) {
        const Double2 p0 = pairAt(0), p1 = pairAt(1);
        base = __builtin_shufflevector(p0, p1, 0, 2);
        low = __builtin_shufflevector(p0, p1, 1, 3);
    } else {
        // Lanes 0 and 2 in one vector, 1 and 3 in the other: the interleaves
        // work within each 16-byte half.
        const V even = __builtin_shufflevector(pairAt(0), pairAt(2), 0, 1, 2, 3);
        const V odd = __builtin_shufflevector(pairAt(1), pairAt(3), 0, 1, 2, 3);
        base = __builtin_shufflevector(even, odd, 0, 4, 2, 6);
        low = __builtin_shufflevector(even, odd, 1, 5, 3, 7);
    }
}

// The functions' constants as lane pairs in writable memory. GCC builds a
// uniform vector constant from an 8-byte load and an unpack before each use
// in a loop that runs short of registers; a pair the compiler cannot assume
// constant is read by the arithmetic instruction itself. Nothing writes them.
template <typename V>
struct TranscendentalConstantsOf {
    V atanSeries[4];  // -1/3, 1/5, -1/7, 1/9
    // The arctangent's reduction: a is clamped to [2^-7, 32] for its centre;
    // centres below 2^-6 stand for 0, those from 32 for 2^512.
    V atanLowest, atanHighest, atanSmallestCentre, atanHugeCentre;
    V zero, one, half, two;
    V log1pSeries[9];  // 1/3, 1/5, ..., 1/19
    V sqrtTwo, ln2, exponentShift, exponentBias;
    V nearStep;        // 1e-7: the anti-aliased clippers' smallest difference quotient step
    V atanhSeries[4];  // 1/3, 1/5, 1/7, 1/9
    // Bit patterns, read as integers: half a step of the third mantissa bit,
    // the sign, exponent and first three mantissa bits, and the exponent of
    // 2^52 (an exponent field OR-ed into its mantissa reads as 2^52 + field).
    V centreHalfStep, centreMask, exponentOf2To52;
    V exponentShiftAndBias;  // 2^52 + 1023
};

template <typename V>
constexpr TranscendentalConstantsOf<V> MakeTranscendentalConstants() {
    auto k = [](double x) { return Splat<V>(x); };
    return {{k(-1.0 / 3.0), k(1.0 / 5.0), k(-1.0 / 7.0), k(1.0 / 9.0)},
            k(0x1p-7),
            k(32.0),
            k(0x1p-6),
            k(0x1p512),
            k(0.0),
            k(1.0),
            k(0.5),
            k(2.0),
            {k(1.0 / 3.0), k(1.0 / 5.0), k(1.0 / 7.0), k(1.0 / 9.0), k(1.0 / 11.0), k(1.0 / 13.0), k(1.0 / 15.0),
             k(1.0 / 17.0), k(1.0 / 19.0)},
            k(1.4142135623730951),
            k(0.6931471805599453),
            k(4503599627370496.0),
            k(1023.0),
            k(1e-7),
            {k(1.0 / 3.0), k(1.0 / 5.0), k(1.0 / 7.0), k(1.0 / 9.0)},
            k(std::bit_cast<double>(std::uint64_t{0x0001000000000000})),
            k(std::bit_cast<double>(std::uint64_t{0xFFFE000000000000})),
            k(std::bit_cast<double>(std::uint64_t{0x4330000000000000})),
            k(4503599627371519.0)};
}

// ln(1 + k/8), k = 0..7: the logarithms of the centres Log1pSquareOf reduces to.
inline constexpr double kLogOfCentre[8] = {0.0,
                                           0.11778303565638346,
                                           0.22314355131420976,
                                           0.3184537311185346,
                                           0.4054651081081644,
                                           0.48550781578170077,
                                           0.5596157879354227,
                                           0.6286086594223741};

using TranscendentalConstants = TranscendentalConstantsOf<Double2>;
constinit inline TranscendentalConstants gTranscendental = MakeTranscendentalConstants<Double2>();
constinit inline TranscendentalConstantsOf<Double4> gTranscendental4 = MakeTranscendentalConstants<Double4>();

template <typename V>
QM_DRIVE_INLINE const TranscendentalConstantsOf<V>& ConstantsOf() {
    if constexpr (sizeof(V) == 16) {
        return gTranscendental;
    } else {
        return gTranscendental4;
    }
}

}  // namespace lanes_detail

// A function's value as (base + lead) + cube series: base is ready early
// (it does not wait for the reduction's division), lead soon after the
// division and the series last; a caller that only weighs and sums the value
// adds each when it is ready.
template <typename V>
struct SeriesParts {
    V base, lead, cube, series;
};

// atan(a) for a >= 0 on every lane (finite): atan(a) = atan(c) + atan(t)
// with t = (a - c)/(1 + a c) for any c. The centre c is a rounded to its
// exponent and first three mantissa bits (kAtanCentreTable): |a - c| is at
// most c/16, so |t| is at most about c/(16 (1 + c^2)) <= 1/32, and the odd
// Taylor series of atan(t) ends at t^9: the next term is below 2^-58 of atan(a).
// Below 2^-6 the centre is 0 and t = a; from 32 it is 2^512: t = -1/a to
// rounding and atan(c) is pi/2 (a c is exact, and overflows only for a
// above 2^511, where t is 0). a - c is exact (a lies within a factor 2 of c).
// The centre is found by integer operations on the bits and two selects, so
// the division starts soon after a is known (the feedback loop waits for it);
// atan(c) is read while it runs, its high and low parts by one load per lane
// (ReadAtanCentres).
// The parts: atan(a) = base + (t + t^3 p(t^2)), base the double nearest
// atan(c) and the rest of atan(c) added into the part t.
template <typename V>
struct AtanParts {
    V base, t, cube, series;
};

template <typename V>
QM_DRIVE_INLINE AtanParts<V> AtanPartsOf(V a) {
    using namespace lanes_detail;
    using Bits = simd::BitsOf<V>;
    const TranscendentalConstantsOf<V>& k = ConstantsOf<V>();
    // Clamped so that the index stays in the table (NaN takes the lowest).
    const V raised = a > k.atanLowest ? a : k.atanLowest;
    const V clamped = raised < k.atanHighest ? raised : k.atanHighest;
    const Bits rounded = reinterpret_cast<Bits>(clamped) + reinterpret_cast<Bits>(k.centreHalfStep);
    const Bits centreBits = rounded & reinterpret_cast<Bits>(k.centreMask);
    const V centre = reinterpret_cast<V>(centreBits);
    const V c = centre < k.atanSmallestCentre ? k.zero : centre < k.atanHighest ? centre : k.atanHugeCentre;
    const V t = (a - c) / (k.one + a * c);
    V base, low;
    ReadAtanCentres(centreBits, base, low);
    // The series in t^2 by Estrin's scheme: short dependency chains.
    const V t2 = t * t;
    const V t4 = t2 * t2;
    const V* q = k.atanSeries;
    const V p = (q[0] + t2 * q[1]) + t4 * (q[2] + t2 * q[3]);
    // The low part of atan(c) joins t: it and t's rounding are far below
    // the result's last place, so atan(a) is nearly always rounded correctly.
    return {base, t + low, t * t2, p};
}

template <typename V>
QM_DRIVE_INLINE V AtanNonNegativeOf(V a) {
    const AtanParts<V> parts = AtanPartsOf(a);
    return parts.base + (parts.t + parts.cube * parts.series);
}

// ln(w) on every lane for finite normal w > 0: the exponent field of w as a
// double (OR-ed into the mantissa of 2^52), the mantissa's logarithm as
// 2 atanh(s), one division. ln(1) is exactly 0. In two
// parts, so that a batch can take the reductions (with the division) of
// many values before their series: LogReduce gives s and the exponent e,
// LogSeries the logarithm from them.
template <typename V>
QM_DRIVE_INLINE V LogReduce(V w, V& e) {
    using namespace lanes_detail;
    using Bits = simd::BitsOf<V>;
    const TranscendentalConstantsOf<V>& k = ConstantsOf<V>();
    const Bits bits = reinterpret_cast<Bits>(w);
    const Bits field = bits >> 52;
    e = reinterpret_cast<V>(field | 0x4330000000000000ull) - k.exponentShift - k.exponentBias;
    V m = reinterpret_cast<V>((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
    const MaskOf<V> high = m > k.sqrtTwo;
    m = high ? k.half * m : m;
    e = high ? e + k.one : e;
    return (m - k.one) / (m + k.one);
}

template <typename V>
QM_DRIVE_INLINE V LogSeries(V s, V e) {
    using namespace lanes_detail;
    const TranscendentalConstantsOf<V>& k = ConstantsOf<V>();
    const V s2 = s * s;
    const V s4 = s2 * s2;
    const V s8 = s4 * s4;
    const V* c = k.log1pSeries;
    const V p01 = c[0] + s2 * c[1];
    const V p23 = c[2] + s2 * c[3];
    const V p45 = c[4] + s2 * c[5];
    const V p67 = c[6] + s2 * c[7];
    const V p = (p01 + s4 * p23) + s8 * ((p45 + s4 * p67) + s8 * c[8]);
    const V logM = k.two * s + k.two * s * s2 * p;
    return e * k.ln2 + logM;
}

// ln(1 + a^2) on every lane (|a| below 1e150): the arctangent clipper's
// logarithm, with one division where log1p(a^2) takes two. w = 1 + a^2 is
// rounded to a centre c = 2^e (1 + k/8) (its exponent and the first three bits
// of its mantissa, to nearest); then ln w = e ln 2 + ln(1 + k/8) + 2 atanh(s)
// with s = (w - c)/(w + c) = (a^2 + (1 - c))/(a^2 + (1 + c)), |s| <= 1/32.
// 1 - c and 1 + c are exact below 2^53 and a^2 enters each sum once, so
// nothing cancels: near a = 0 the centre is 1 and s = a^2/(2 + a^2).
template <typename V>
QM_DRIVE_INLINE SeriesParts<V> Log1pSquarePartsOf(V a) {
    using namespace lanes_detail;
    using Bits = simd::BitsOf<V>;
    constexpr int kLanes = sizeof(V) / sizeof(double);
    const TranscendentalConstantsOf<V>& k = ConstantsOf<V>();
    const V a2 = a * a;
    const V w = k.one + a2;
    const Bits centreBits =
        (reinterpret_cast<Bits>(w) + reinterpret_cast<Bits>(k.centreHalfStep)) & reinterpret_cast<Bits>(k.centreMask);
    const V c = reinterpret_cast<V>(centreBits);
    const V s = (a2 + (k.one - c)) / (a2 + (k.one + c));
    // e ln 2 + ln(1 + k/8), while the division runs.
    const Bits field = centreBits >> 52;
    const V e = reinterpret_cast<V>(field | reinterpret_cast<Bits>(k.exponentOf2To52)) - k.exponentShiftAndBias;
    const Bits index = (centreBits >> 49) & 7u;
    V logCentre;
    for (int lane = 0; lane < kLanes; ++lane) logCentre[lane] = kLogOfCentre[index[lane]];
    const V base = e * k.ln2 + logCentre;
    // 2 atanh(s) = 2s (1 + s^2/3 + ... + s^8/9); the next term is below
    // s^10/11 < 2^-53 of it.
    const V s2 = s * s;
    const V s4 = s2 * s2;
    const V* q = k.atanhSeries;
    const V p = (q[0] + s2 * q[1]) + s4 * (q[2] + s2 * q[3]);
    const V twoS = k.two * s;
    return {base, twoS, twoS * s2, p};
}

template <typename V>
QM_DRIVE_INLINE V Log1pSquareOf(V a) {
    const SeriesParts<V> parts = Log1pSquarePartsOf(a);
    return (parts.base + parts.lead) + parts.cube * parts.series;
}

// LogReduce and LogSeries in one.
template <typename V>
QM_DRIVE_INLINE V LogPositiveOf(V w) {
    V e;
    const V s = LogReduce(w, e);
    return LogSeries(s, e);
}

}  // namespace raredazo::drive
