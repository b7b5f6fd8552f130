#pragma once

// The built-in amplifier's lane types and the lane forms of its curves. The
// lane-wise chain runs both channels side by side: the double-precision
// biquads as one drive::Double2 (one channel per lane), the single-precision
// steps as Float4 (channels in lanes 0 and 1) and the clippers of several
// sub-samples at once as Float8. Every lane takes the steps of the scalar
// form in the same order, so each lane gives the scalar form's float.

#include <emmintrin.h>

#include "engine/effects/amps/BuiltinAmpVoicing.h"
#include "engine/effects/amps/Double2.h"

namespace raredazo::builtin_amp {

using drive::Double2;
using Float4 = float __attribute__((vector_size(16)));
using Float8 = float __attribute__((vector_size(32)));

// The bits of a float lane type, as unsigned integers.
template <typename V>
struct FloatBits;
template <>
struct FloatBits<Float4> {
    using Type = unsigned int __attribute__((vector_size(16)));
};
template <>
struct FloatBits<Float8> {
    using Type = unsigned int __attribute__((vector_size(32)));
};

template <typename V>
QM_DRIVE_INLINE V SplatFloat(float x) {
    return V{} + x;
}

QM_DRIVE_INLINE Float8 Join(Float4 low, Float4 high) {
    return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
}
QM_DRIVE_INLINE Float4 LowHalf(Float8 x) { return __builtin_shufflevector(x, x, 0, 1, 2, 3); }
QM_DRIVE_INLINE Float4 HighHalf(Float8 x) { return __builtin_shufflevector(x, x, 4, 5, 6, 7); }

QM_DRIVE_INLINE Double2 LowToDouble(Float4 x) {
    return reinterpret_cast<Double2>(_mm_cvtps_pd(reinterpret_cast<__m128>(x)));
}
// The two doubles rounded to float in lanes 0 and 1 (2 and 3 zero).
QM_DRIVE_INLINE Float4 ToFloatLow(Double2 x) {
    return reinterpret_cast<Float4>(_mm_cvtpd_ps(reinterpret_cast<__m128d>(x)));
}

QM_DRIVE_INLINE Float4 SqrtFloat(Float4 x) { return reinterpret_cast<Float4>(_mm_sqrt_ps(reinterpret_cast<__m128>(x))); }
QM_DRIVE_INLINE Float8 SqrtFloat(Float8 x) { return Join(SqrtFloat(LowHalf(x)), SqrtFloat(HighHalf(x))); }

// Lane masks of a comparison as bits.
QM_DRIVE_INLINE int MaskBits(decltype(Float4{} < Float4{}) m) {
    return _mm_movemask_ps(reinterpret_cast<__m128>(m));
}
QM_DRIVE_INLINE int MaskBits(decltype(Float8{} < Float8{}) m) {
    return MaskBits(__builtin_shufflevector(m, m, 0, 1, 2, 3)) | (MaskBits(__builtin_shufflevector(m, m, 4, 5, 6, 7)) << 4);
}

template <typename V>
QM_DRIVE_INLINE V AbsFloat(V x) {
    using Bits = typename FloatBits<V>::Type;
    return reinterpret_cast<V>(reinterpret_cast<Bits>(x) & 0x7fffffffu);
}

// Tanh (BuiltinAmpVoicing.h) lane by lane: each of its two branches with the
// scalar form's steps in the same order, then the choice. A branch that no
// lane of `used` (a bit per lane) takes is skipped.
template <typename V>
QM_DRIVE_INLINE V TanhLanes(V x, int used = (1 << (sizeof(V) / sizeof(float))) - 1) {
    using namespace tanh_detail;
    using Bits = typename FloatBits<V>::Type;
    const V a = AbsFloat(x);
    const auto small = a < kSeriesBelow;
    const int smallLanes = MaskBits(small) & used;
    V series{};
    if (smallLanes != 0) {
        const V x2 = x * x;
        V p = SplatFloat<V>(kSeries[0]);
        for (int i = 1; i < 9; ++i) p = p * x2 + kSeries[i];
        series = x + x * x2 * p;
        if (smallLanes == used) return series;
    }
    // The exponential branch on |x| limited to the saturation point, so that
    // no lane overflows; lanes beyond it take +-1 below.
    const V y = (a > kSaturation ? SplatFloat<V>(kSaturation) : a) * 2.0f;
    const V kd = y * kLog2e + kShifter;
    const V k = kd - kShifter;
    const V r = (y - k * kLn2High) - k * kLn2Low;
    V q = SplatFloat<V>(kExpSeries[0]);
    for (int i = 1; i < 8; ++i) q = q * r + kExpSeries[i];
    const V scale = reinterpret_cast<V>((reinterpret_cast<Bits>(kd) + 127u) << 23);
    const V t = 1.0f - 2.0f / (q * scale + 1.0f);
    const V magnitude = a > kSaturation ? SplatFloat<V>(1.0f) : t;
    const V large = x > 0.0f ? magnitude : -magnitude;
    return smallLanes != 0 ? (small ? series : large) : large;
}

// KneeBlend::Shape lane by lane; `used` as for TanhLanes.
template <typename V>
QM_DRIVE_INLINE V ShapeLanes(const KneeBlend& k, V x, int used = (1 << (sizeof(V) / sizeof(float))) - 1) {
    if (k.tanhWeight == 1.0f) return TanhLanes(x, used);
    V y = k.tanhWeight > 0.0f ? k.tanhWeight * TanhLanes(x, used) : SplatFloat<V>(0.0f);
    if (k.softWeight > 0.0f) y += k.softWeight * x / (SqrtFloat(x * x + 0.09f) + 0.7f);
    if (k.hardWeight > 0.0f) y += WeightedHardKnee(k.hardWeight, x, SplatFloat<V>(1.875f));
    return y;
}

}  // namespace raredazo::builtin_amp
