/*
 * Computes the level figures and filter coefficients behind the amplifier's sound, without
 * processing any audio itself. Two measured-style grids of decibel values are read by bilinear
 * interpolation, one over gain and character, the other over gain and trim, and PreampGainDb
 * blends two readings of the first across the voices. SetCharacter turns one number into the
 * weights of three clipping curves and then derives the bias, offset and slope correction of five
 * clippers from them. The filter functions turn a frequency, a width and a gain in decibels into
 * normalised biquad coefficients. Apart from SetCharacter, which writes its own object, the
 * functions depend on their arguments and constants alone.
 */
#include "engine/effects/amps/BuiltinAmpVoicing.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace raredazo::builtin_amp {

// Indexed by voice, stages minus one, character, then gain. Both inner axes run from 0 to 1 in
// steps of 0.25, so the third column is gain 0.5. Gain is the last index here but the one before
// last in kTrimGainDb, so the two layouts must not be mixed up.
const float kHeardGainDb[2][4][5][5] = {
    {
        {{2.18f, 3.9f, 5.14f, 6.09f, 6.85f},
         {2.59f, 4.36f, 5.65f, 6.63f, 7.41f},
         {3.26f, 5.12f, 6.47f, 7.49f, 8.29f},
         {3.59f, 5.5f, 6.88f, 7.92f, 8.73f},
         {3.92f, 5.88f, 7.3f, 8.37f, 9.2f}},
        {{1.17f, 4.74f, 7.05f, 8.66f, 9.85f},
         {1.21f, 4.78f, 7.13f, 8.77f, 9.95f},
         {1.85f, 5.58f, 8.01f, 9.65f, 10.81f},
         {2.13f, 5.96f, 8.45f, 10.09f, 11.23f},
         {2.49f, 6.42f, 8.97f, 10.63f, 11.76f}},
        {{2.51f, 6.92f, 9.65f, 11.45f, 12.7f},
         {2.21f, 6.46f, 9.15f, 10.94f, 12.18f},
         {2.82f, 7.24f, 9.96f, 11.72f, 12.91f},
         {3.09f, 7.66f, 10.45f, 12.2f, 13.35f},
         {3.47f, 8.21f, 11.07f, 12.83f, 13.97f}},
        {{1.9f, 6.27f, 8.84f, 10.45f, 11.53f},
         {1.63f, 6.16f, 8.91f, 10.68f, 11.86f},
         {2.31f, 7.15f, 10.0f, 11.79f, 12.97f},
         {2.5f, 7.54f, 10.48f, 12.29f, 13.45f},
         {2.87f, 8.12f, 11.15f, 12.97f, 14.14f}},
    },
    {
        {{9.43f, 11.37f, 13.48f, 15.7f, 17.23f},
         {8.58f, 10.42f, 12.37f, 14.36f, 15.66f},
         {8.86f, 10.66f, 12.53f, 14.38f, 15.53f},
         {9.25f, 11.02f, 12.85f, 14.69f, 15.85f},
         {9.73f, 11.5f, 13.34f, 15.21f, 16.4f}},
        {{6.71f, 9.75f, 12.65f, 15.15f, 16.34f},
         {6.12f, 9.29f, 12.27f, 14.56f, 15.45f},
         {6.72f, 10.0f, 12.98f, 15.07f, 15.62f},
         {7.18f, 10.51f, 13.45f, 15.44f, 15.99f},
         {7.76f, 11.17f, 14.08f, 16.02f, 16.57f}},
        {{7.75f, 11.18f, 14.26f, 16.56f, 17.53f},
         {6.66f, 10.28f, 13.6f, 15.64f, 16.19f},
         {7.23f, 10.97f, 14.27f, 15.96f, 16.11f},
         {7.67f, 11.52f, 14.75f, 16.28f, 16.42f},
         {8.32f, 12.26f, 15.44f, 16.83f, 16.96f}},
        {{6.1f, 9.4f, 12.33f, 14.47f, 15.46f},
         {5.5f, 9.26f, 12.69f, 14.7f, 15.29f},
         {6.3f, 10.31f, 13.82f, 15.56f, 15.78f},
         {6.69f, 10.84f, 14.34f, 15.94f, 16.13f},
         {7.34f, 11.61f, 15.09f, 16.53f, 16.69f}},
    },
};
// Indexed by voice, stages minus one, gain, then trim. Trim runs from -24 to 24 dB in steps of 6,
// and the middle column is zero because the values are changes relative to no trim. The gain rows
// are spaced logarithmically, packing more of them near zero, where row 4 is a gain of about
// 0.195. The sign need not follow the trim: the last row of the last block runs from 0.09 down to
// -0.09.
const float kTrimGainDb[2][4][9][9] = {
    {
        {{-22.99f, -17.01f, -11.08f, -5.31f, 0.0f, 4.39f, 7.57f, 9.7f, 11.12f},
         {-22.94f, -16.96f, -11.04f, -5.28f, 0.0f, 4.34f, 7.46f, 9.54f, 10.94f},
         {-22.87f, -16.89f, -10.97f, -5.24f, 0.0f, 4.26f, 7.31f, 9.34f, 10.69f},
         {-22.76f, -16.79f, -10.88f, -5.17f, 0.0f, 4.16f, 7.1f, 9.06f, 10.37f},
         {-22.61f, -16.64f, -10.74f, -5.07f, 0.0f, 4.02f, 6.83f, 8.7f, 9.94f},
         {-22.39f, -16.43f, -10.55f, -4.94f, 0.0f, 3.83f, 6.48f, 8.24f, 9.4f},
         {-22.08f, -16.12f, -10.28f, -4.76f, 0.0f, 3.6f, 6.04f, 7.67f, 8.74f},
         {-21.63f, -15.69f, -9.9f, -4.51f, 0.0f, 3.31f, 5.53f, 7.01f, 7.97f},
         {-21.01f, -15.1f, -9.38f, -4.19f, 0.0f, 2.97f, 4.95f, 6.27f, 7.11f}},
        {{-22.48f, -16.51f, -10.61f, -4.98f, 0.0f, 3.88f, 6.58f, 8.39f, 9.59f},
         {-22.37f, -16.4f, -10.51f, -4.91f, 0.0f, 3.79f, 6.42f, 8.18f, 9.34f},
         {-22.21f, -16.24f, -10.37f, -4.81f, 0.0f, 3.67f, 6.19f, 7.89f, 9.0f},
         {-21.96f, -16.0f, -10.16f, -4.67f, 0.0f, 3.5f, 5.89f, 7.49f, 8.54f},
         {-21.59f, -15.64f, -9.84f, -4.47f, 0.0f, 3.27f, 5.49f, 6.98f, 7.94f},
         {-21.03f, -15.1f, -9.36f, -4.17f, 0.0f, 2.97f, 4.98f, 6.33f, 7.18f},
         {-20.17f, -14.27f, -8.66f, -3.76f, 0.0f, 2.61f, 4.37f, 5.55f, 6.27f},
         {-18.88f, -13.06f, -7.69f, -3.23f, 0.0f, 2.2f, 3.69f, 4.67f, 5.25f},
         {-17.04f, -11.4f, -6.44f, -2.63f, 0.0f, 1.79f, 2.99f, 3.75f, 4.17f}},
        {{-21.88f, -15.93f, -10.1f, -4.65f, 0.0f, 3.49f, 5.88f, 7.45f, 8.42f},
         {-21.7f, -15.76f, -9.95f, -4.55f, 0.0f, 3.38f, 5.68f, 7.19f, 8.12f},
         {-21.43f, -15.5f, -9.72f, -4.41f, 0.0f, 3.23f, 5.41f, 6.84f, 7.71f},
         {-21.02f, -15.11f, -9.39f, -4.2f, 0.0f, 3.02f, 5.05f, 6.37f, 7.17f},
         {-20.4f, -14.51f, -8.89f, -3.91f, 0.0f, 2.75f, 4.59f, 5.77f, 6.47f},
         {-19.45f, -13.62f, -8.16f, -3.5f, 0.0f, 2.41f, 4.01f, 5.02f, 5.6f},
         {-18.01f, -12.3f, -7.14f, -2.98f, 0.0f, 2.02f, 3.35f, 4.15f, 4.59f},
         {-15.93f, -10.48f, -5.84f, -2.37f, 0.0f, 1.6f, 2.62f, 3.2f, 3.49f},
         {-13.14f, -8.23f, -4.42f, -1.78f, 0.0f, 1.17f, 1.88f, 2.25f, 2.4f}},
        {{-21.4f, -15.46f, -9.69f, -4.38f, 0.0f, 3.17f, 5.29f, 6.65f, 7.46f},
         {-21.15f, -15.22f, -9.48f, -4.25f, 0.0f, 3.04f, 5.06f, 6.36f, 7.12f},
         {-20.78f, -14.87f, -9.18f, -4.07f, 0.0f, 2.86f, 4.76f, 5.97f, 6.67f},
         {-20.21f, -14.33f, -8.72f, -3.8f, 0.0f, 2.63f, 4.36f, 5.45f, 6.07f},
         {-19.35f, -13.52f, -8.06f, -3.44f, 0.0f, 2.33f, 3.85f, 4.8f, 5.31f},
         {-18.02f, -12.3f, -7.12f, -2.95f, 0.0f, 1.97f, 3.25f, 4.02f, 4.41f},
         {-16.06f, -10.57f, -5.88f, -2.38f, 0.0f, 1.57f, 2.57f, 3.14f, 3.4f},
         {-13.33f, -8.34f, -4.46f, -1.78f, 0.0f, 1.16f, 1.87f, 2.22f, 2.35f},
         {-9.93f, -5.9f, -3.09f, -1.23f, 0.0f, 0.77f, 1.18f, 1.35f, 1.39f}},
    },
    {
        {{-20.69f, -14.8f, -9.15f, -4.07f, 0.0f, 2.86f, 4.76f, 6.02f, 6.8f},
         {-20.52f, -14.64f, -9.01f, -3.99f, 0.0f, 2.78f, 4.64f, 5.85f, 6.61f},
         {-20.28f, -14.42f, -8.82f, -3.88f, 0.0f, 2.68f, 4.47f, 5.64f, 6.36f},
         {-19.94f, -14.1f, -8.56f, -3.73f, 0.0f, 2.55f, 4.25f, 5.36f, 6.03f},
         {-19.44f, -13.64f, -8.19f, -3.52f, 0.0f, 2.38f, 3.96f, 4.98f, 5.6f},
         {-18.61f, -12.87f, -7.58f, -3.19f, 0.0f, 2.13f, 3.55f, 4.45f, 4.98f},
         {-16.87f, -11.31f, -6.42f, -2.62f, 0.0f, 1.74f, 2.87f, 3.57f, 3.96f},
         {-13.06f, -8.17f, -4.36f, -1.74f, 0.0f, 1.14f, 1.84f, 2.23f, 2.43f},
         {-7.39f, -4.3f, -2.23f, -0.87f, 0.0f, 0.5f, 0.77f, 0.9f, 0.96f}},
        {{-19.47f, -13.64f, -8.18f, -3.52f, 0.0f, 2.42f, 4.04f, 5.08f, 5.7f},
         {-19.18f, -13.38f, -7.97f, -3.41f, 0.0f, 2.34f, 3.9f, 4.89f, 5.48f},
         {-18.78f, -13.01f, -7.68f, -3.26f, 0.0f, 2.22f, 3.7f, 4.64f, 5.19f},
         {-18.21f, -12.48f, -7.28f, -3.05f, 0.0f, 2.07f, 3.45f, 4.32f, 4.81f},
         {-17.35f, -11.71f, -6.71f, -2.78f, 0.0f, 1.88f, 3.12f, 3.88f, 4.31f},
         {-15.88f, -10.44f, -5.82f, -2.38f, 0.0f, 1.6f, 2.64f, 3.26f, 3.59f},
         {-12.82f, -7.99f, -4.3f, -1.74f, 0.0f, 1.15f, 1.86f, 2.24f, 2.44f},
         {-6.85f, -4.03f, -2.13f, -0.83f, 0.0f, 0.47f, 0.71f, 0.81f, 0.86f},
         {-1.68f, -0.84f, -0.36f, -0.11f, 0.0f, 0.03f, 0.03f, 0.03f, 0.03f}},
        {{-18.43f, -12.7f, -7.45f, -3.14f, 0.0f, 2.12f, 3.49f, 4.31f, 4.76f},
         {-18.05f, -12.35f, -7.2f, -3.01f, 0.0f, 2.03f, 3.33f, 4.1f, 4.51f},
         {-17.51f, -11.87f, -6.84f, -2.84f, 0.0f, 1.9f, 3.11f, 3.82f, 4.19f},
         {-16.73f, -11.19f, -6.35f, -2.61f, 0.0f, 1.74f, 2.83f, 3.45f, 3.77f},
         {-15.56f, -10.19f, -5.67f, -2.31f, 0.0f, 1.52f, 2.45f, 2.97f, 3.22f},
         {-13.58f, -8.58f, -4.65f, -1.87f, 0.0f, 1.21f, 1.92f, 2.28f, 2.44f},
         {-9.59f, -5.73f, -3.02f, -1.2f, 0.0f, 0.71f, 1.07f, 1.22f, 1.27f},
         {-3.4f, -1.88f, -0.89f, -0.3f, 0.0f, 0.12f, 0.14f, 0.13f, 0.11f},
         {-0.13f, -0.01f, 0.03f, 0.02f, 0.0f, -0.03f, -0.05f, -0.07f, -0.08f}},
        {{-17.55f, -11.89f, -6.84f, -2.83f, 0.0f, 1.87f, 3.04f, 3.7f, 4.04f},
         {-17.09f, -11.48f, -6.54f, -2.68f, 0.0f, 1.76f, 2.86f, 3.48f, 3.79f},
         {-16.42f, -10.9f, -6.12f, -2.49f, 0.0f, 1.63f, 2.64f, 3.19f, 3.45f},
         {-15.45f, -10.07f, -5.57f, -2.24f, 0.0f, 1.46f, 2.34f, 2.81f, 3.02f},
         {-14.01f, -8.9f, -4.81f, -1.92f, 0.0f, 1.24f, 1.96f, 2.31f, 2.47f},
         {-11.6f, -7.07f, -3.74f, -1.48f, 0.0f, 0.92f, 1.42f, 1.63f, 1.71f},
         {-7.11f, -4.12f, -2.13f, -0.82f, 0.0f, 0.44f, 0.62f, 0.66f, 0.65f},
         {-1.64f, -0.82f, -0.33f, -0.09f, 0.0f, -0.01f, -0.05f, -0.09f, -0.12f},
         {0.09f, 0.09f, 0.07f, 0.04f, 0.0f, -0.04f, -0.06f, -0.08f, -0.09f}},
    },
};

// Adds the derivatives of three saturating curves by weight. Each derivative is 1 at x = 0, so
// weights that sum to 1 give a slope of 1 there.
float KneeBlend::Slope(float x) const {
    const float x2 = x * x;
    // The 0.09 keeps g at 0.3 or more, so the division by g below is defined at x = 0. With h = g
    // + 0.7, the soft term is the derivative of x / h.
    const float g = std::sqrt(x2 + 0.09f);
    const float h = g + 0.7f;
    const float t = std::tanh(x);
    // The polynomial equals (1 - x2 / 3.515625) squared, which falls to zero exactly at 1.875, so
    // the switch to 0 there leaves no jump. Without the switch the slope would rise again beyond
    // that point.
    const float hard = std::fabs(x) < 1.875f ? 1.0f - 0.5688889f * x2 + 0.08090864f * x2 * x2 : 0.0f;
    return softWeight * (h - x2 / g) / (h * h) + tanhWeight * (1.0f - t * t) + hardWeight * hard;
}

// Crossfades soft to tanh over the lower half of c and tanh to hard over the upper half, with the
// weights summing to 1. For example, 0.25 gives half soft and half tanh, and 0.75 half tanh and
// half hard. Nothing is clamped here, so c must lie in 0 to 1 or a weight turns negative.
void Clippers::SetCharacter(float c) {
    if (c <= 0.5f) {
        softWeight = 1.0f - 2.0f * c;
        tanhWeight = 2.0f * c;
        hardWeight = 0.0f;
    } else {
        softWeight = 0.0f;
        tanhWeight = 2.0f * (1.0f - c);
        hardWeight = 2.0f * c - 1.0f;
    }
    // Scales the bias down as the character hardens: 2.4 at c = 0, 1 at c = 0.5 and 0.2 at c = 1.
    const float d = ((0.5f - c) * 1.2f + 2.2f) * (0.5f - c) + 1.0f;
    // Taken after the weights are assigned, so that the offsets and slopes below belong to the new
    // character.
    const KneeBlend blend = Blend();
    for (std::size_t k = 0; k < 5; ++k) {
        bias[k] = d * kClipBias[k];
        // The curve's output at the bias point, that is, what it gives for a silent input riding
        // on that bias.
        offset[k] = blend.Shape(bias[k]);
        // The reciprocal of the slope at the bias point, which brings small signals back to unit
        // gain. The hard curve's slope reaches zero at 1.875, so the floor of 0.1 prevents a
        // division by zero and limits the correction to 10.
        slopeNorm[k] = 1.0f / std::max(blend.Slope(bias[k]), 0.1f);
    }
}

// Reads kHeardGainDb between its grid points, clamping each argument to the table. With voice 0,
// one stage, character 0.5 and gain 0.6, P is 2.4 and Q is 2, so the result lies 0.4 of the way
// from 6.47 to 7.49, about 6.88 dB.
float HeardGainDb(int voice, int stages, float character, float gain) {
    const float P = 4.0f * std::clamp(gain, 0.0f, 1.0f);
    const float Q = 4.0f * std::clamp(character, 0.0f, 1.0f);
    // Capped at 3 so that i + 1 stays inside the five columns. At full gain P is 4, which makes i
    // 3 and fp 1 and so lands exactly on the last column. The cap on j does the same for the rows.
    const int i = std::min(static_cast<int>(P), 3);
    const int j = std::min(static_cast<int>(Q), 3);
    const float(&T)[5][5] = kHeardGainDb[std::clamp(voice, 0, 1)][std::clamp(stages, 1, 4) - 1];
    const float fp = P - static_cast<float>(i);
    const float fq = Q - static_cast<float>(j);
    const float r0 = T[j][i] + (T[j][i + 1] - T[j][i]) * fp;
    const float r1 = T[j + 1][i] + (T[j + 1][i + 1] - T[j + 1][i]) * fp;
    return r0 + (r1 - r0) * fq;
}

// Blends the two voices linearly in decibels, not in amplitude. With gain and character 0, one
// stage and voice 0.5, 2.18 and 9.43 give about 5.8 dB. Voice is not clamped, so values outside 0
// to 1 extrapolate. Gain comes first here but last in HeardGainDb, and swapped floats would still
// compile.
float PreampGainDb(float gain, float voice, float character, int stages) {
    const float h0 = HeardGainDb(0, stages, character, gain);
    const float h1 = HeardGainDb(1, stages, character, gain);
    return h0 + (h1 - h0) * voice;
}

// Reads kTrimGainDb between its grid points. With voice 0, one stage, gain 0 and a trim of 9 dB,
// the result is midway between 4.39 and 7.57, or 5.98 dB.
float TrimGainDb(int voice, int stages, float gain, float trimDb) {
    // Maps gain 0 to 1 onto rows 0 to 8, the factor being 8 / ln 17. A gain of 0.5 gives about
    // 6.2, a fifth of the way from row 6 to row 7. Negative gains take row 0 and never reach the
    // logarithm. The scale must match the spacing of the table's rows.
    const float p =
        gain >= 0.0f ? static_cast<float>(std::log(1.0f + 16.0f * std::min(gain, 1.0f)) * 2.8236489909180893) : 0.0f;
    const int i = std::min(static_cast<int>(p), 7);
    // The factor is 1/48, so this is (trim + 24) / 6: -24 dB gives 0, no trim gives column 4 and
    // 24 dB gives 8, where the cap on j leaves ft at 1.
    const float t = (std::clamp(trimDb, -24.0f, 24.0f) + 24.0f) * 0.020833334f * 8.0f;
    const int j = std::min(static_cast<int>(t), 7);
    const float(&T)[9][9] = kTrimGainDb[std::clamp(voice, 0, 1)][std::clamp(stages, 1, 4) - 1];
    const float ft = t - static_cast<float>(j);
    const float fp = p - static_cast<float>(i);
    const float r0 = T[i][j] + (T[i][j + 1] - T[i][j]) * ft;
    const float r1 = T[i + 1][j] + (T[i + 1][j + 1] - T[i + 1][j]) * ft;
    return r0 + (r1 - r0) * fp;
}

namespace {

// Divides by a0 so that the filter can take its leading denominator coefficient as 1. The result
// holds the three numerator terms first, then a1 and a2.
BiquadCoefficients Normalise(double b0, double b1, double b2, double a0, double a1, double a2) {
    return BiquadCoefficients{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// Angular frequency in radians per sample. The cap keeps it below half the rate, where its sine
// would vanish and the bandwidth terms with it; at 48000 Hz the highest frequency used is 23520
// Hz. There is no lower limit here.
double W0(double frequency, double rate) {
    return 2.0 * std::numbers::pi * std::min(frequency, 0.49 * rate) / rate;
}

// The bandwidth term shared by both shelves. Slope must be above zero; up to 1, the value under
// the second root is at least 2 whatever the gain.
double ShelfBeta(double A, double w0, double slope) {
    return std::sqrt(A) * std::sin(w0) * std::sqrt((A + 1.0 / A) * (1.0 / slope - 1.0) + 2.0);
}

}  // namespace

// The peaking and shelf forms are the cookbook's, as the framework's designs
// are, but not those designs: at 0 dB they give a flat pair of equal
// numerator and denominator where the framework gives the identity, and the
// coefficients glide between designs, so the two would glide differently
// through 0 dB; the shelves take the cookbook's slope S (beta) where the
// framework takes a Q.
BiquadCoefficients PeakingForm(double frequency, double q, double gainDb, double rate) {
    const double w0 = W0(frequency, rate);
    // Divided by 40 and not 20 because A is the square root of the amplitude gain: at the centre
    // frequency the response is A squared. For 6 dB, A is about 1.41 and the peak about 2.
    const double A = std::pow(10.0, gainDb / 40.0);
    const double alpha = std::sin(w0) / (2.0 * q);
    const double c = std::cos(w0);
    return Normalise(1.0 + alpha * A, -2.0 * c, 1.0 - alpha * A, 1.0 + alpha / A, -2.0 * c, 1.0 - alpha / A);
}

// Leaves the lowest frequencies at unit gain and brings the top to A squared, the full gainDb. A
// slope of 1 is the steepest that stays free of a resonant bump.
BiquadCoefficients HighShelfForm(double frequency, double slope, double gainDb, double rate) {
    const double w0 = W0(frequency, rate);
    const double A = std::pow(10.0, gainDb / 40.0);
    const double c = std::cos(w0);
    const double beta = ShelfBeta(A, w0, slope);
    return Normalise(A * ((A + 1.0) + (A - 1.0) * c + beta), -2.0 * A * ((A - 1.0) + (A + 1.0) * c),
                     A * ((A + 1.0) + (A - 1.0) * c - beta), (A + 1.0) - (A - 1.0) * c + beta,
                     2.0 * ((A - 1.0) - (A + 1.0) * c), (A + 1.0) - (A - 1.0) * c - beta);
}

// The mirror image of the high shelf: the sign of c is flipped and the middle coefficients are
// negated, so the full gain falls at the bottom and unity at the top.
BiquadCoefficients LowShelfForm(double frequency, double slope, double gainDb, double rate) {
    const double w0 = W0(frequency, rate);
    const double A = std::pow(10.0, gainDb / 40.0);
    const double c = std::cos(w0);
    const double beta = ShelfBeta(A, w0, slope);
    return Normalise(A * ((A + 1.0) - (A - 1.0) * c + beta), 2.0 * A * ((A - 1.0) - (A + 1.0) * c),
                     A * ((A + 1.0) - (A - 1.0) * c - beta), (A + 1.0) + (A - 1.0) * c + beta,
                     -2.0 * ((A - 1.0) + (A + 1.0) * c), (A + 1.0) + (A - 1.0) * c - beta);
}

// A Q of 0.707 gives the maximally flat response, about 3 dB down at the cutoff. The frequency
// goes straight to the framework's design without passing through W0.
BiquadCoefficients HighPassForm(double frequency, double rate) {
    return biquad::HighPass(frequency, 0.707, rate);
}

// Raises the frequency to at least 1 Hz before designing. At zero the sine would be zero too,
// leaving both poles on the unit circle, where the filter does not settle. With the cap in W0, the
// frequency used lies between 1 Hz and 0.49 of the rate.
BiquadCoefficients DesignPeaking(double frequency, double q, double gainDb, double rate) {
    return PeakingForm(std::max(frequency, 1.0), q, gainDb, rate);
}

// Applies the same 1 Hz floor as DesignPeaking; the third argument is a shelf slope here, not a Q.
BiquadCoefficients DesignHighShelf(double frequency, double slope, double gainDb, double rate) {
    return HighShelfForm(std::max(frequency, 1.0), slope, gainDb, rate);
}

}  // namespace raredazo::builtin_amp
