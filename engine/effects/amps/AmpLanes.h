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

// Tanh (BuiltinAmpVoicing.h) of the first `Lanes` of four floats: each of
// its two branches with the scalar form's steps in the same order, then the
// choice. A branch that none of those lanes takes is skipped.
template <int Lanes>
QM_DRIVE_INLINE Float4 TanhLanes(Float4 x) {
    using namespace tanh_detail;
    using Bits4 = unsigned int __attribute__((vector_size(16)));
    constexpr int kUsed = (1 << Lanes) - 1;
    const Float4 a = AbsFloat(x);
    const FloatMask4 small = a < kSeriesBelow;
    const int smallLanes = _mm_movemask_ps(reinterpret_cast<__m128>(small)) & kUsed;
    Float4 series{};
    if (smallLanes != 0) {
        const Float4 x2 = x * x;
        Float4 p = SplatFloat(kSeries[0]);
        for (int i = 1; i < 9; ++i) p = p * x2 + kSeries[i];
        series = x + x * x2 * p;
        if (smallLanes == kUsed) return series;
    }
    // The exponential branch on |x| limited to the saturation point, so that
    // no lane overflows; lanes beyond it take +-1 below.
    const Float4 y = (a > kSaturation ? SplatFloat(kSaturation) : a) * 2.0f;
    const Float4 kd = y * kLog2e + kShifter;
    const Float4 k = kd - kShifter;
    const Float4 r = (y - k * kLn2High) - k * kLn2Low;
    Float4 q = SplatFloat(kExpSeries[0]);
    for (int i = 1; i < 8; ++i) q = q * r + kExpSeries[i];
    const Float4 scale = reinterpret_cast<Float4>((reinterpret_cast<Bits4>(kd) + 127u) << 23);
    const Float4 t = 1.0f - 2.0f / (q * scale + 1.0f);
    const Float4 magnitude = a > kSaturation ? SplatFloat(1.0f) : t;
    const Float4 large = x > 0.0f ? magnitude : -magnitude;
    return smallLanes != 0 ? (small ? series : large) : large;
}

// KneeBlend::Shape on the first `Lanes` lanes.
template <int Lanes>
QM_DRIVE_INLINE Float4 ShapeLanes(const KneeBlend& k, Float4 x) {
    if (k.tanhWeight == 1.0f) return TanhLanes<Lanes>(x);
    Float4 y = k.tanhWeight > 0.0f ? k.tanhWeight * TanhLanes<Lanes>(x) : SplatFloat(0.0f);
    if (k.softWeight > 0.0f) y += k.softWeight * x / (SqrtFloat(x * x + 0.09f) + 0.7f);
    if (k.hardWeight > 0.0f) y += WeightedHardKnee(k.hardWeight, x, SplatFloat(1.875f));
    return y;
}

}  // namespace raredazo::builtin_amp
