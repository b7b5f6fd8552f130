#pragma once

// Voicing of the built-in amplifier: the knee-blend clipping curve and its
// operating points, the power-stage shape, the measured loudness tables and
// the biquad designs of its filters.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/Lanes.h"

namespace raredazo::builtin_amp {

// Bias multipliers of the five preamp clippers: the first stage's two paths,
// then stages 2, 3 and 4.
inline constexpr std::array<float, 5> kClipBias{0.07f, 0.15f, -0.1f, 0.12f, -0.06f};

// Heard preamp gain in dB, [voice][stages - 1][character point][gain point] at 0, 0.25, ..., 1.
extern const float kHeardGainDb[2][4][5][5];
// Heard level change of the input trim in dB, [voice][stages - 1][gain point][trim point];
// gain point p stands for gain (17^(p/8) - 1)/16, trim points are -24, -18, ..., +24 dB.
extern const float kTrimGainDb[2][4][9][9];

// tanh in single precision, within one unit in the last place of the
// correctly rounded value (the tests measure it against the C library):
// below 0.6 in magnitude its odd Taylor series to x^19, above it
// 1 - 2/(e^2|x| + 1) with e^2|x| = 2^k e^r (|r| <= ln 2 / 2, e^r by its
// series to r^7), +-1 beyond 9.1 where tanh rounds to 1. The render's lane
// form (TanhLanes below) takes the same steps in the same order, so both give the
// same floats.
namespace tanh_detail {
// Taylor coefficients of tanh(x)/x - 1 in x^2, highest first (x^18 .. x^2).
inline constexpr float kSeries[9] = {-443861162.0f / 1856156927625.0f,
                                     6404582.0f / 10854718875.0f,
                                     -929569.0f / 638512875.0f,
                                     21844.0f / 6081075.0f,
                                     -1382.0f / 155925.0f,
                                     62.0f / 2835.0f,
                                     -17.0f / 315.0f,
                                     2.0f / 15.0f,
                                     -1.0f / 3.0f};
// 1/n! for n = 7 .. 0.
inline constexpr float kExpSeries[8] = {1.0f / 5040.0f, 1.0f / 720.0f, 1.0f / 120.0f, 1.0f / 24.0f,
                                        1.0f / 6.0f,    0.5f,          1.0f,          1.0f};
inline constexpr float kLog2e = 1.44269504f;
inline constexpr float kShifter = 12582912.0f;  // 1.5 2^23: adding it rounds to an integer
inline constexpr float kLn2High = 0.693359375f;
inline constexpr float kLn2Low = -2.12194440e-4f;
inline constexpr float kSeriesBelow = 0.6f;
inline constexpr float kSaturation = 9.1f;
}  // namespace tanh_detail

inline float Tanh(float x) {
    using namespace tanh_detail;
    const float a = std::fabs(x);
    if (a < kSeriesBelow) {
        const float x2 = x * x;
        float p = kSeries[0];
        for (int i = 1; i < 9; ++i) p = p * x2 + kSeries[i];
        return x + x * x2 * p;
    }
    if (a > kSaturation) return x > 0.0f ? 1.0f : -1.0f;
    const float y = a + a;
    const float kd = y * kLog2e + kShifter;
    const float k = kd - kShifter;
    const float r = (y - k * kLn2High) - k * kLn2Low;
    float p = kExpSeries[0];
    for (int i = 1; i < 8; ++i) p = p * r + kExpSeries[i];
    std::uint32_t bits;
    std::memcpy(&bits, &kd, sizeof bits);
    bits = (bits + 127u) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    const float t = 1.0f - 2.0f / (p * scale + 1.0f);
    return x > 0.0f ? t : -t;
}

// The hard polynomial knee times its weight, x held to +-high (1.875), on a
// float or on float lanes alike.
template <typename V>
[[gnu::always_inline]] inline V WeightedHardKnee(float weight, V x, V high) {
    const V xc = x < -high ? -high : (x > high ? high : x);
    const V xc2 = xc * xc;
    return weight * xc * (1.0f + xc2 * (0.016181728f * xc2 - 0.18962963f));
}

// The blended clipping curve: soft algebraic, tanh and a hard polynomial knee.
struct KneeBlend {
    float softWeight = 0.0f;
    float tanhWeight = 1.0f;
    float hardWeight = 0.0f;

    float Shape(float x) const {
        if (tanhWeight == 1.0f) return Tanh(x);
        float y = tanhWeight > 0.0f ? tanhWeight * Tanh(x) : 0.0f;
        if (softWeight > 0.0f) y += softWeight * x / (std::sqrt(x * x + 0.09f) + 0.7f);
        if (hardWeight > 0.0f) y += WeightedHardKnee(hardWeight, x, 1.875f);
        return y;
    }
    // Slope of Shape at x.
    float Slope(float x) const;
};

// Tanh lane by lane, on Float4 or Float8: each of its two branches with the
// scalar form's steps in the same order, then the choice. A branch that no
// lane of `used` (a bit per lane) takes is skipped.
template <typename V>
QM_LANES_INLINE V TanhLanes(V x, int used = (1 << (sizeof(V) / sizeof(float))) - 1) {
    using namespace tanh_detail;
    using Bits = simd::BitsOf<V>;
    const V a = simd::Abs(x);
    const auto small = a < kSeriesBelow;
    const int smallLanes = simd::LaneBits(small) & used;
    V series{};
    if (smallLanes != 0) {
        const V x2 = x * x;
        V p = simd::Splat<V>(kSeries[0]);
        for (int i = 1; i < 9; ++i) p = p * x2 + kSeries[i];
        series = x + x * x2 * p;
        if (smallLanes == used) return series;
    }
    // The exponential branch on |x| limited to the saturation point, so that
    // no lane overflows; lanes beyond it take +-1 below.
    const V y = (a > kSaturation ? simd::Splat<V>(kSaturation) : a) * 2.0f;
    const V kd = y * kLog2e + kShifter;
    const V k = kd - kShifter;
    const V r = (y - k * kLn2High) - k * kLn2Low;
    V q = simd::Splat<V>(kExpSeries[0]);
    for (int i = 1; i < 8; ++i) q = q * r + kExpSeries[i];
    const V scale = reinterpret_cast<V>((reinterpret_cast<Bits>(kd) + 127u) << 23);
    const V t = 1.0f - 2.0f / (q * scale + 1.0f);
    const V magnitude = a > kSaturation ? simd::Splat<V>(1.0f) : t;
    const V large = x > 0.0f ? magnitude : -magnitude;
    return smallLanes != 0 ? (small ? series : large) : large;
}

// KneeBlend::Shape lane by lane; `used` as for TanhLanes.
template <typename V>
QM_LANES_INLINE V ShapeLanes(const KneeBlend& k, V x, int used = (1 << (sizeof(V) / sizeof(float))) - 1) {
    if (k.tanhWeight == 1.0f) return TanhLanes(x, used);
    V y = k.tanhWeight > 0.0f ? k.tanhWeight * TanhLanes(x, used) : simd::Splat<V>(0.0f);
    if (k.softWeight > 0.0f) y += k.softWeight * x / (simd::Sqrt(x * x + 0.09f) + 0.7f);
    if (k.hardWeight > 0.0f) y += WeightedHardKnee(k.hardWeight, x, simd::Splat<V>(1.875f));
    return y;
}

// The clippers' curve and their five operating points.
struct Clippers {
    float softWeight = 0.0f;
    float tanhWeight = 1.0f;
    float hardWeight = 0.0f;
    std::array<float, 5> bias{};
    std::array<float, 5> offset{};
    std::array<float, 5> slopeNorm{1.0f, 1.0f, 1.0f, 1.0f, 1.0f};

    KneeBlend Blend() const { return KneeBlend{softWeight, tanhWeight, hardWeight}; }
    void SetCharacter(float character);
};

struct PowerStageShape {
    float driveScale = 1.0f;
    float biasPoint = 0.0f;
    float biasOffset = 0.0f;
    float norm = 1.0f;
};

float HeardGainDb(int voice, int stages, float character, float gain);
float PreampGainDb(float gain, float voice, float character, int stages);
float TrimGainDb(int voice, int stages, float gain, float trimDb);

// Biquad coefficients normalised by a0: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2,
// the framework's design record (the identity by default).
using BiquadCoefficients = biquad::Coeffs;

// Cookbook forms with the frequency capped at 0.49 rate (shelves take a slope S).
BiquadCoefficients PeakingForm(double frequency, double q, double gainDb, double rate);
BiquadCoefficients HighShelfForm(double frequency, double slope, double gainDb, double rate);
BiquadCoefficients LowShelfForm(double frequency, double slope, double gainDb, double rate);
// Second-order high-pass with Q 0.707 (the framework's cookbook high-pass).
BiquadCoefficients HighPassForm(double frequency, double rate);
// As the forms, with the frequency also kept at 1 Hz or more.
BiquadCoefficients DesignPeaking(double frequency, double q, double gainDb, double rate);
BiquadCoefficients DesignHighShelf(double frequency, double slope, double gainDb, double rate);

}  // namespace raredazo::builtin_amp
