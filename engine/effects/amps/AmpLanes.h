#pragma once

// The built-in amplifier's per-sample chain runs its two channels side by
// side: the double-precision biquads as one Double2 (one channel per lane),
// the single-precision stages as one Float4 (channels in lanes 0 and 1; the
// first stage's second path in lanes 2 and 3). Every float step keeps the
// order of operations of the one-channel form, so the lanes compute the same
// floats; only tanh comes from the vector exponential below, which agrees
// with the C library's to a few units in the last place of a double.

#include <emmintrin.h>

#include "engine/effects/amps/BuiltinAmpVoicing.h"
#include "engine/effects/amps/Double2.h"

namespace raredazo::builtin_amp {

using drive::Double2;
using Float4 = float __attribute__((vector_size(16)));
using FloatMask4 = decltype(Float4{} < Float4{});

QM_DRIVE_INLINE Float4 SplatFloat(float x) { return Float4{x, x, x, x}; }

QM_DRIVE_INLINE Double2 LowToDouble(Float4 x) {
    return reinterpret_cast<Double2>(_mm_cvtps_pd(reinterpret_cast<__m128>(x)));
}
QM_DRIVE_INLINE Double2 HighToDouble(Float4 x) {
    const __m128 v = reinterpret_cast<__m128>(x);
    return reinterpret_cast<Double2>(_mm_cvtps_pd(_mm_movehl_ps(v, v)));
}
// The two doubles rounded to float in lanes 0 and 1 (2 and 3 zero).
QM_DRIVE_INLINE Float4 ToFloatLow(Double2 x) {
    return reinterpret_cast<Float4>(_mm_cvtpd_ps(reinterpret_cast<__m128d>(x)));
}
QM_DRIVE_INLINE Float4 ToFloat(Double2 low, Double2 high) {
    return reinterpret_cast<Float4>(
        _mm_movelh_ps(_mm_cvtpd_ps(reinterpret_cast<__m128d>(low)), _mm_cvtpd_ps(reinterpret_cast<__m128d>(high))));
}
QM_DRIVE_INLINE Float4 SqrtFloat(Float4 x) { return reinterpret_cast<Float4>(_mm_sqrt_ps(reinterpret_cast<__m128>(x))); }
QM_DRIVE_INLINE Float4 AbsFloat(Float4 x) {
    return reinterpret_cast<Float4>(_mm_andnot_ps(_mm_set1_ps(-0.0f), reinterpret_cast<__m128>(x)));
}

// The constants of ExpLanes and TanhOfDoubles as lane pairs in writable
// memory, read by the arithmetic instructions themselves (see
// drive::lanes_detail::TranscendentalConstants). Nothing writes them.
struct ExpConstants {
    Double2 log2e, shifter, ln2High, ln2Low;
    Double2 series[13];  // 1/n! for n = 0 .. 12
    Double2 one, two, zero, minusOne, tanhSaturation, tanhLinear;
};

constinit inline ExpConstants gExp = {
    drive::Splat(1.4426950408889634),
    drive::Splat(6755399441055744.0),  // 1.5 2^52: adding it rounds to an integer
    drive::Splat(0.6931471803691238),
    drive::Splat(1.9082149292705877e-10),
    {drive::Splat(1.0), drive::Splat(1.0), drive::Splat(0.5), drive::Splat(1.0 / 6.0), drive::Splat(1.0 / 24.0),
     drive::Splat(1.0 / 120.0), drive::Splat(1.0 / 720.0), drive::Splat(1.0 / 5040.0), drive::Splat(1.0 / 40320.0),
     drive::Splat(1.0 / 362880.0), drive::Splat(1.0 / 3628800.0), drive::Splat(1.0 / 39916800.0),
     drive::Splat(1.0 / 479001600.0)},
    drive::Splat(1.0),
    drive::Splat(2.0),
    drive::Splat(0.0),
    drive::Splat(-1.0),
    drive::Splat(9.1),
    drive::Splat(1e-4)};

// e^x on both lanes for |x| below about 700: x = k ln 2 + r with |r| <= ln 2 / 2,
// e^r by its Taylor series to r^12, 2^k put into the exponent bits.
QM_DRIVE_INLINE Double2 ExpLanes(Double2 x) {
    using Bits2 = unsigned long long __attribute__((vector_size(16)));
    const ExpConstants& c = gExp;
    const Double2 kd = x * c.log2e + c.shifter;
    const Double2 k = kd - c.shifter;
    const Double2 r = (x - k * c.ln2High) - k * c.ln2Low;
    // Estrin's scheme: short dependency chains for the processor to overlap.
    const Double2* f = c.series;
    const Double2 r2 = r * r;
    const Double2 r4 = r2 * r2;
    const Double2 r8 = r4 * r4;
    const Double2 p01 = f[0] + r;
    const Double2 p23 = f[2] + r * f[3];
    const Double2 p45 = f[4] + r * f[5];
    const Double2 p67 = f[6] + r * f[7];
    const Double2 p89 = f[8] + r * f[9];
    const Double2 p1011 = f[10] + r * f[11];
    const Double2 p03 = p01 + r2 * p23;
    const Double2 p47 = p45 + r2 * p67;
    const Double2 p811 = p89 + r2 * p1011;
    const Double2 p812 = p811 + r4 * f[12];
    const Double2 p = (p03 + r4 * p47) + r8 * p812;
    // The low bits of kd hold k; (k + 1023) << 52 is 2^k.
    const Bits2 scale = (reinterpret_cast<Bits2>(kd) + 1023ull) << 52;
    return p * reinterpret_cast<Double2>(scale);
}

// Tanh (BuiltinAmpVoicing.h) of two floats held as doubles.
QM_DRIVE_INLINE Double2 TanhOfDoubles(Double2 d) {
    const ExpConstants& c = gExp;
    const Double2 a = drive::Abs(d);
    const Double2 e = ExpLanes(c.two * drive::Select(a > c.tanhSaturation, c.zero, d));
    Double2 t = (e - c.one) / (e + c.one);
    t = drive::Select(a < c.tanhLinear, d, t);
    return drive::Select(a > c.tanhSaturation, drive::Select(d > c.zero, c.one, c.minusOne), t);
}

// Tanh of lanes 0 and 1 (Lanes 2) or of all four lanes (Lanes 4).
template <int Lanes>
QM_DRIVE_INLINE Float4 TanhLanes(Float4 x) {
    if constexpr (Lanes == 2) {
        return ToFloatLow(TanhOfDoubles(LowToDouble(x)));
    } else {
        return ToFloat(TanhOfDoubles(LowToDouble(x)), TanhOfDoubles(HighToDouble(x)));
    }
}

// KneeBlend::Shape on the first `Lanes` lanes.
template <int Lanes>
QM_DRIVE_INLINE Float4 ShapeLanes(const KneeBlend& k, Float4 x) {
    if (k.tanhWeight == 1.0f) return TanhLanes<Lanes>(x);
    Float4 y = k.tanhWeight > 0.0f ? k.tanhWeight * TanhLanes<Lanes>(x) : SplatFloat(0.0f);
    if (k.softWeight > 0.0f) y += k.softWeight * x / (SqrtFloat(x * x + 0.09f) + 0.7f);
    if (k.hardWeight > 0.0f) {
        const Float4 high = SplatFloat(1.875f);
        const Float4 xc = x < -high ? -high : (x > high ? high : x);
        const Float4 xc2 = xc * xc;
        y += k.hardWeight * xc * (1.0f + xc2 * (0.016181728f * xc2 - 0.18962963f));
    }
    return y;
}

}  // namespace raredazo::builtin_amp
