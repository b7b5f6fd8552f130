#pragma once

// Voicing of the built-in amplifier: the knee-blend clipping curve and its
// operating points, the power-stage shape, the measured loudness tables and
// the biquad designs of its filters.

#include <algorithm>
#include <array>
#include <cmath>

namespace raredazo::builtin_amp {

// Bias multipliers of the five preamp clippers: the first stage's two paths,
// then stages 2, 3 and 4.
inline constexpr std::array<float, 5> kClipBias{0.07f, 0.15f, -0.1f, 0.12f, -0.06f};

// Heard preamp gain in dB, [voice][stages - 1][character point][gain point] at 0, 0.25, ..., 1.
extern const float kHeardGainDb[2][4][5][5];
// Heard level change of the input trim in dB, [voice][stages - 1][gain point][trim point];
// gain point p stands for gain (17^(p/8) - 1)/16, trim points are -24, -18, ..., +24 dB.
extern const float kTrimGainDb[2][4][9][9];

// tanh to float precision: (e^2x - 1)/(e^2x + 1) in double, x itself where
// x^3/3 is below float resolution, +-1 where tanh rounds to it.
inline float Tanh(float x) {
    const double d = x;
    const double a = std::fabs(d);
    if (a < 1e-4) return x;
    if (a > 9.1) return x > 0.0f ? 1.0f : -1.0f;
    const double e = std::exp(2.0 * d);
    return static_cast<float>((e - 1.0) / (e + 1.0));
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
        if (hardWeight > 0.0f) {
            const float xc = std::clamp(x, -1.875f, 1.875f);
            const float xc2 = xc * xc;
            y += hardWeight * xc * (1.0f + xc2 * (0.016181728f * xc2 - 0.18962963f));
        }
        return y;
    }
    // Slope of Shape at x.
    float Slope(float x) const;
};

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

// Biquad coefficients normalised by a0: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
struct BiquadCoefficients {
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;

    bool operator==(const BiquadCoefficients&) const = default;
};

// Cookbook forms with the frequency capped at 0.49 rate (shelves take a slope S).
BiquadCoefficients PeakingForm(double frequency, double q, double gainDb, double rate);
BiquadCoefficients HighShelfForm(double frequency, double slope, double gainDb, double rate);
BiquadCoefficients LowShelfForm(double frequency, double slope, double gainDb, double rate);
// Second-order high-pass with Q 0.707.
BiquadCoefficients HighPassForm(double frequency, double rate);
// As the forms, with the frequency also kept at 1 Hz or more.
BiquadCoefficients DesignPeaking(double frequency, double q, double gainDb, double rate);
BiquadCoefficients DesignHighShelf(double frequency, double slope, double gainDb, double rate);

}  // namespace raredazo::builtin_amp
