/*
 * Holds the table of five fuzz voicings and turns one of its rows plus the knob values into the
 * coefficients that the per-sample circuit reads. Design does the costly work (powers, filter
 * design) ahead of the audio loop, so the kernel only multiplies, adds and evaluates curves.
 * Filters before and after the clipping stages are designed for the base sample rate, those inside
 * the stages and the feedback loop for the oversampled rate. The pedal template is instantiated at
 * the end, where the kernel's definition is visible.
 */
#include "engine/effects/amps/FuzzEffect.h"

#include "engine/effects/amps/DrivePedalRender.h"
#include "engine/effects/amps/FuzzKernel.h"

#include <algorithm>
#include <cmath>

namespace raredazo {

namespace fuzz {

using drive::ClipCurveFromCode;
using drive::OnePoleCoefficient;
using drive::OnePoleLowPass;

namespace {

// These codes fill the curve columns of the table and go through ClipCurveFromCode, so their
// values must agree with that mapping.
constexpr int kArctangent = 0;
constexpr int kAlgebraic = 1;
constexpr int kHard = 2;

// Bandwidth of a stage that has no low-pass of its own. A transistor stage
// never passes the oversampled band whole; without this limit the steps of a
// hard-driven stage reach the next stage's clipper with energy up to the
// oversampled Nyquist frequency, and that clipper folds it down into the audio
// band (the Fuzz Face and Tone Bender at full-scale input). 90 kHz is far
// above hearing: -0.05 dB at 10 kHz.
constexpr double kStageBandwidthHz = 90000.0;

}  // namespace

// Stage rows: preHighPassHz, gainDb, driveScalesGain, driveRangeDb, positiveLimit, negativeLimit,
// positiveCurve, negativeCurve, bias, postLowPassHz.
const std::array<Voicing, 5> kVoicings = {{
    // Fuzz Face
    {{{{5, 10, true, 16, 1.5, 1.5, kAlgebraic, kAlgebraic, 0, 0},
       {5, 10, true, 16, 1.4, 0.35, kArctangent, kHard, 0, 9000},
       {0, 0, false, 0, 1.0, 1.0, kAlgebraic, kAlgebraic, 0, 0}}},
     2,
     1,
     1.5,
     2.0,
     40,
     6000,
     0,
     0,
     800,
     800,
     0,
     0,
     30,
     {-6.2, -6.9, -7.4, -7.8, -8.1, -8.3, -8.5, -8.6, -8.7}},
    // Big Muff
    {{{{30, -12, true, 36, 2.5, 2.5, kAlgebraic, kAlgebraic, 0, 0},
       {150, 24, false, 0, 0.6, 0.6, kAlgebraic, kAlgebraic, 0, 5000},
       {150, 24, false, 0, 0.6, 0.6, kAlgebraic, kAlgebraic, 0, 5000}}},
     3,
     0,
     2.0,
     0,
     60,
     0,
     0,
     1,
     408,
     1800,
     0,
     0,
     20,
     {3.8, 3.6, 3.5, 3.4, 3.4, 3.4, 3.4, 3.4, 3.4}},
    // Tone Bender
    {{{{10, 20, false, 0, 1.2, 0.9, kArctangent, kAlgebraic, -0.1, 0},
       {80, 6, true, 28, 0.9, 0.6, kArctangent, kHard, 0, 7000},
       {0, 0, false, 0, 1.0, 1.0, kAlgebraic, kAlgebraic, 0, 0}}},
     2,
     1,
     0.9,
     0,
     100,
     8000,
     0,
     0,
     800,
     800,
     0,
     0,
     30,
     {-6.8, -7.3, -7.7, -8.0, -8.2, -8.3, -8.4, -8.5, -8.5}},
    // Fuzz-Tone
    {{{{5, 10, true, 24, 0.5, 0.35, kAlgebraic, kHard, -0.4, 10000},
       {200, 24, false, 0, 0.5, 0.35, kAlgebraic, kHard, -0.4, 6000},
       {0, 0, false, 0, 1.0, 1.0, kAlgebraic, kAlgebraic, 0, 0}}},
     2,
     0,
     0.35,
     0,
     250,
     0,
     0,
     0,
     1000,
     1000,
     1300,
     7,
     60,
     {-6.4, -6.6, -6.8, -6.9, -7.0, -7.0, -7.1, -7.1, -7.1}},
    // Super-Fuzz
    {{{{10, 14, true, 26, 1.0, 1.0, kAlgebraic, kAlgebraic, 0, 7000},
       {60, 20, false, 0, 0.6, 0.6, kAlgebraic, kAlgebraic, 0, 6000},
       {0, 0, false, 0, 1.0, 1.0, kAlgebraic, kAlgebraic, 0, 0}}},
     2,
     0,
     0.3,
     0,
     80,
     0,
     0.75,
     2,
     800,
     800,
     0,
     0,
     20,
     {-1.7, -1.7, -1.7, -1.8, -1.8, -1.9, -2.0, -2.0, -2.0}},
}};

void Traits::Design(Coefficients& c, const std::array<double, 7>& values, double sampleRate, double oversampledRate) {
    const double driveValue = values[RowOf(kParams, "drive")];
    const double tone = values[RowOf(kParams, "tone")];
    const double biasValue = values[RowOf(kParams, "bias")];
    const double bass = std::clamp(values[RowOf(kParams, "bass")], 0.0, 1.0);
    // The model value is truncated and clamped to the table's five rows, so the row order is what
    // a stored model number means.
    const int index = std::clamp(static_cast<int>(values[RowOf(kParams, "model")]), 0, 4);
    const Voicing& V = kVoicings[static_cast<std::size_t>(index)];
    const double R = oversampledRate;

    // Two octaves either way around the voicing's corner: with 40 Hz in the table, bass 0 gives
    // 160 Hz, 0.5 gives 40 Hz and 1 gives 10 Hz.
    const double bassFactor = std::pow(2.0, -4.0 * (bass - 0.5));
    c.inputHighPassCoefficient = OnePoleCoefficient(V.inputHighPassHz * bassFactor, sampleRate);
    c.inputLowPassEnabled = V.inputLowPassHz > 0.0;
    c.inputLowPassCoefficient = OnePoleCoefficient(c.inputLowPassEnabled ? V.inputLowPassHz : sampleRate, sampleRate);

    // All three rows are designed even for a two-stage voicing, because the kernel builds a
    // clipper from each; stageCount decides how many run.
    for (std::size_t s = 0; s < 3; ++s) {
        const StageVoicing& sv = V.stages[s];
        StageCoefficients& sc = c.stages[s];
        sc.preHighPassEnabled = sv.preHighPassHz > 0.0;
        sc.preHighPassCoefficient = OnePoleCoefficient(sc.preHighPassEnabled ? sv.preHighPassHz : R, R);
        sc.postLowPassEnabled = true;
        sc.postLowPassCoefficient =
            OnePoleCoefficient(sv.postLowPassHz > 0.0 ? sv.postLowPassHz : kStageBandwidthHz, R);
        // For the Big Muff's first stage, drive 0.5 gives -12 + 0.5 * 36 = 6 dB, a gain of about
        // 2.
        const double db = sv.gainDb + (sv.driveScalesGain ? driveValue * sv.driveRangeDb : 0.0);
        sc.gain = std::pow(10.0, db / 20.0);
        sc.clip = drive::ClipShape{sv.positiveLimit, ClipCurveFromCode(sv.positiveCurve), sv.negativeLimit,
                                   ClipCurveFromCode(sv.negativeCurve)};
        // The knob is centred: 0.5 leaves the table's bias, and the ends move it by biasRange
        // either way, on the one stage that biasStage names (counted from 0).
        sc.bias = sv.bias + (s == V.biasStage ? (biasValue - 0.5) * 2.0 * V.biasRange : 0.0);
        sc.biasValue = sc.bias != 0.0 ? sc.clip.Value(sc.bias) : 0.0;
    }

    c.stageCount = V.stageCount;
    c.rectifierAmount = V.rectifierAmount;
    c.feedbackAmount = V.feedbackAmount;
    // The 8 Hz corner lets only the slow drift of the output back to the first stage's input,
    // where the kernel subtracts it.
    c.feedbackLowPassCoefficient = OnePoleCoefficient(8.0, R);

    c.midPeak = V.midHz > 0.0 && V.midDb != 0.0 ? biquad::Peaking(V.midHz, 1.2, V.midDb, sampleRate) : biquad::Coeffs{};
    switch (V.toneMode) {
        case 0: {
            const double k = OnePoleCoefficient(V.toneHz, sampleRate);
            // Tilt: tone 0 gives e = 0.3, so lows are doubled and highs halved. At 0.5 both gains
            // are 1 and the two halves add up to the input again.
            const double e = 0.6 * (0.5 - tone);
            c.toneLowPassCoefficient = k;
            c.toneHighPassCoefficient = k;
            c.toneLowPassGain = std::pow(10.0, e);
            c.toneHighPassGain = std::pow(10.0, -e);
            break;
        }
        // The two corners differ, so at tone 0.5 the band between them (408 to 1800 Hz in the Big
        // Muff) dips.
        case 1:
            c.toneLowPassCoefficient = OnePoleCoefficient(V.toneHz, sampleRate);
            c.toneLowPassGain = 1.0 - tone;
            c.toneHighPassCoefficient = OnePoleCoefficient(V.toneHz2, sampleRate);
            c.toneHighPassGain = tone;
            break;
        default: {
            const double k = OnePoleCoefficient(V.toneHz, sampleRate);
            c.toneLowPassCoefficient = k;
            c.toneHighPassCoefficient = k;
            c.toneLowPassGain = 1.0;
            c.toneHighPassGain = 1.0;
            // With equal coefficients and unit gains the tone filters cancel out, and the tone
            // knob acts here alone, cutting up to 24 dB. This replaces any mid peak set above.
            c.midPeak = tone != 0.0 ? biquad::Peaking(V.toneHz, 0.7, -24.0 * tone, sampleRate) : biquad::Coeffs{};
            break;
        }
    }

    c.outputHighPassCoefficient = OnePoleCoefficient(V.outputHighPassHz, sampleRate);

    const double d = 8.0 * std::clamp(driveValue, 0.0, 1.0);
    // The nine makeup points lie 1/8 of the drive range apart. Drive 0.3 gives d = 2.4, so the
    // Fuzz Face takes -7.4 - 0.4 * 0.4 = -7.56 dB. The limit of 7 keeps i + 1 inside the table at
    // full drive, where the fraction becomes 1.
    const int i = std::min(static_cast<int>(d), 7);
    const double db = V.makeupDb[i] + (V.makeupDb[i + 1] - V.makeupDb[i]) * (d - i);
    c.makeupGain = std::pow(10.0, db / 20.0);
}

}  // namespace fuzz

// Matches the extern template declaration in the header, which keeps other users of the header
// from instantiating the pedal themselves.
template class drive::DrivePedal<fuzz::Traits>;

FuzzEffect::~FuzzEffect() = default;

}  // namespace raredazo
