#include "engine/effects/amps/DistortionEffect.h"

#include "engine/effects/amps/DrivePedalRender.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace raredazo {

namespace distortion {

using drive::ClipCurve;
using drive::ClipCurveFromCode;
using drive::OnePoleCoefficient;
using drive::OnePoleLowPass;

const std::array<Voicing, 4> kVoicings = {{
    // RAT
    {0,    0,      10,    10,   1,    1,   0,   100000, 47, 2.2e-6,
     560,  4.7e-6, 1e-10, true, 4.8,  3.7, 0.6, 0.6,    1,  1,
     0.97, 0,      60000, 0,    1000, 0,   0,   0,      0,  {5.6, -2.3, -3.2, -3.5, -3.7, -3.8, -4.0, -4.0, -4.1}},
    // DS-1
    {14,   0, 2.4,     3.6,   1,    1,   0.4, 100000, 4700, 4.7e-7,
     0,    0, 2.5e-10, false, 3.6,  4.8, 0.6, 0.6,    1,    1,
     0.83, 0, 60000,   0,     1000, 1,   234, 1063,   0,    {4.1, 3.7, 3.2, 2.5, 1.9, 1.3, 0.8, 0.2, -0.3}},
    // Distortion+
    {0,    0, 10,    10,   1,    1,   0,    167000, 4700, 2.5e-7,
     0,    0, 0,     true, 4.25, 2.5, 0.35, 0.35,   0,    0,
     0.71, 0, 10500, 0,    1000, 2,   1100, 1100,   0,    {5.4, 4.4, 3.2, 1.9, 0.8, -0.1, -0.8, -1.3, -1.6}},
    // Metal Zone
    {0,    10,  0.6,   0.6,   1,    1,   0,    77000, 1000, 3.7e-6,
     0,    0,   0,     false, 4.25, 5.0, 0.6,  0.6,   1,    1,
     0.22, 0.5, 17800, 7.2,   870,  2,   1000, 1000,  9300, {2.4, -0.1, -1.9, -3.0, -3.6, -3.9, -4.0, -4.1, -4.1}},
}};

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kButterworthQ = 0.7071067811865476;

// Bandwidth of the boost stage, and of the op-amp stage where the voicing
// sets no gain-bandwidth limit. No transistor or op-amp stage passes the
// oversampled band whole. Without these limits the op-amp stage (up to 78
// times at full drive) hands the rails and the diode clipper an input whose
// edges, the boost clipper's, are too steep for their anti-aliasing, which
// treats the input as straight between two oversampled values: the Metal
// Zone voicing read -57 dB of aliasing at full-scale input at 44.1 kHz. At
// 60 kHz each pole takes 0.12 dB at 10 kHz, ahead of the clippers.
constexpr double kStageBandwidthHz = 60000.0;

// The rails (hard limits), the diode clipper and the third stage as one
// static curve, anti-aliased as a whole (see LimitedClipShape). The third
// stage folds in when both diode curves are algebraic or hard: an algebraic
// curve of a scaled algebraic curve is an algebraic curve, a
// x / sqrt(1 + x^2 (1/Td^2 + a^2/T3^2)), and one of a hard clip is the
// algebraic curve a x / sqrt(1 + (a x/T3)^2) up to the clip level. Otherwise
// (arctangent diodes) the third stage stays a clipper of its own.
drive::LimitedClipShape RailedClip(const drive::ClipShape& diode, double positiveRail, double negativeRail,
                                   double stageThreeGain, const drive::ClipShape& stageThree, bool& merged) {
    auto foldable = [](ClipCurve curve) { return curve == ClipCurve::Algebraic || curve == ClipCurve::Hard; };
    merged = stageThreeGain > 0.0 && foldable(diode.positiveCurve) && foldable(diode.negativeCurve) &&
             stageThree.positiveCurve == ClipCurve::Algebraic && stageThree.negativeCurve == ClipCurve::Algebraic;
    if (!merged) return drive::LimitedClipShape(diode, positiveRail, negativeRail);
    const double a = stageThreeGain;
    auto fold = [a](ClipCurve curve, double diodeThreshold, double stageThreshold, double rail, double& limit) {
        if (curve == ClipCurve::Algebraic) {
            limit = rail;
            return 1.0 / std::sqrt(1.0 / (diodeThreshold * diodeThreshold) + a * a / (stageThreshold * stageThreshold));
        }
        limit = std::min(rail, diodeThreshold);
        return stageThreshold / a;
    };
    double positiveLimit = 0.0, negativeLimit = 0.0;
    const double positive =
        fold(diode.positiveCurve, diode.positiveThreshold, stageThree.positiveThreshold, positiveRail, positiveLimit);
    const double negative =
        fold(diode.negativeCurve, diode.negativeThreshold, stageThree.negativeThreshold, negativeRail, negativeLimit);
    const drive::ClipShape inner{positive, ClipCurve::Algebraic, negative, ClipCurve::Algebraic};
    return drive::LimitedClipShape(inner, positiveLimit, negativeLimit, a);
}

}  // namespace

void Traits::Design(Coefficients& c, const std::array<double, 11>& values, double fs, double fo) {
    const double driveValue = values[RowOf(kParams, "drive")];
    const double tone = values[RowOf(kParams, "tone")];
    const double tight = values[RowOf(kParams, "tight")];
    const double low = values[RowOf(kParams, "low")];
    const double mid = values[RowOf(kParams, "mid")];
    const double midFreq = values[RowOf(kParams, "midFreq")];
    const double high = values[RowOf(kParams, "high")];

    const int index = std::clamp(static_cast<int>(values[RowOf(kParams, "model")]), 0, 3);
    const Voicing& V = kVoicings[static_cast<std::size_t>(index)];
    const double tightScale = std::pow(2.0, 4.0 * (std::clamp(tight, 0.0, 1.0) - 0.5));

    c.inputHighPassCoefficient = OnePoleCoefficient(20.0, fs);
    c.preEq = V.preEqGainDb != 0.0 ? biquad::Peaking(V.preEqHz, 0.6, V.preEqGainDb, fs) : biquad::Coeffs{};

    c.boostEnabled = V.boostGainDb != 0.0 || V.boostDriveDb != 0.0;
    c.boostGain = std::pow(10.0, (V.boostGainDb + V.boostDriveDb * driveValue) / 20.0);
    c.boostClip = drive::ClipShape{V.boostPositiveLimit, ClipCurveFromCode(V.boostPositiveCurve), V.boostNegativeLimit,
                                   ClipCurveFromCode(V.boostNegativeCurve)};
    c.boostBias = V.boostBias;
    c.boostBiasValue = c.boostClip.Value(V.boostBias);
    c.boostBandwidthCoefficient = OnePoleCoefficient(kStageBandwidthHz, fo);
    c.boostDcBlockCoefficient = OnePoleCoefficient(5.0, fo);

    const double d = std::clamp(driveValue, 0.0, 1.0);
    const double P = (std::pow(10.0, 2.0 * d) - 1.0) * V.drivePotOhms;
    const double Rd = P * (1.0 / 99.0);

    c.gainLeg1Coefficient = OnePoleCoefficient(
        tightScale / (kTwoPi * std::max(1e-18, V.gainLeg1Farads) * std::max(0.001, V.gainLeg1Ohms)), fo);
    c.gainLeg1Gain = Rd / V.gainLeg1Ohms;
    if (V.gainLeg2Ohms > 0.0) {
        c.gainLeg2Coefficient = OnePoleCoefficient(
            tightScale / (kTwoPi * std::max(1e-18, V.gainLeg2Farads) * std::max(0.001, V.gainLeg2Ohms)), fo);
        c.gainLeg2Gain = Rd / V.gainLeg2Ohms;
    } else {
        c.gainLeg2Coefficient = 0.0;
        c.gainLeg2Gain = 0.0;
    }

    const double Rf = P < 0.099 ? 0.001 : Rd;
    c.feedbackLowPassCoefficient = V.feedbackFarads > 0.0
                                       ? OnePoleCoefficient(1.0 / (kTwoPi * std::max(1e-18, V.feedbackFarads) * Rf), fo)
                                       : OnePoleCoefficient(fo, fo);

    c.bandwidthLimitEnabled = true;
    double gsum = Rd / V.gainLeg1Ohms;
    if (V.gainLeg2Ohms > 0.0) gsum += Rd / V.gainLeg2Ohms;
    c.bandwidthLowPassCoefficient =
        V.bandwidthLimited ? OnePoleCoefficient(1e6 / (1.0 + gsum), fo) : OnePoleCoefficient(kStageBandwidthHz, fo);

    c.railsEnabled = true;
    c.railRecoveryCoefficient = OnePoleCoefficient(300.0, fo);
    c.rails = drive::ClipShape{V.positiveRail, ClipCurve::Hard, V.negativeRail, ClipCurve::Hard};

    const drive::ClipShape stock{V.clipPositiveLimit, ClipCurveFromCode(V.clipPositiveCurve), V.clipNegativeLimit,
                                 ClipCurveFromCode(V.clipNegativeCurve)};
    const drive::ResolvedClip resolved =
        drive::ResolveClipChoice(static_cast<int>(values[RowOf(kParams, "clipping")]), stock);
    c.clip = resolved.shape;

    c.stageThreeGain = V.stageThreeGainDb > 0.0 ? std::pow(10.0, V.stageThreeGainDb / 20.0) : 0.0;
    c.railedClip =
        RailedClip(c.clip, V.positiveRail, V.negativeRail, c.stageThreeGain, c.stageThreeClip, c.stageThreeMerged);
    c.postLowPassCoefficient = OnePoleCoefficient(V.postLowPassHz, fo);

    switch (V.toneMode) {
        case 0: {
            const double f = 48228770.633907676 / (1500.0 + 100000.0 * (1.0 - tone) * (1.0 - tone));
            const double k = OnePoleCoefficient(f, fs);
            c.toneLowPassCoefficient = k;
            c.toneLowPassGain = 1.0;
            c.toneHighPassCoefficient = k;
            c.toneHighPassGain = 0.0;
            break;
        }
        case 1:
            c.toneLowPassCoefficient = OnePoleCoefficient(V.toneHz, fs);
            c.toneLowPassGain = 1.0 - tone;
            c.toneHighPassCoefficient = OnePoleCoefficient(V.toneHz2, fs);
            c.toneHighPassGain = tone;
            break;
        default: {
            const double k = OnePoleCoefficient(V.toneHz, fs);
            const double e = (0.5 - tone) * 0.6000000000000001;
            c.toneLowPassCoefficient = k;
            c.toneLowPassGain = std::pow(10.0, e);
            c.toneHighPassCoefficient = k;
            c.toneHighPassGain = std::pow(10.0, -e);
            break;
        }
    }

    c.voicingLowPass =
        V.voicingLowPassHz > 0.0 ? biquad::LowPass(V.voicingLowPassHz, kButterworthQ, fs) : biquad::Coeffs{};
    c.lowShelf = biquad::LowShelf(100.0, kButterworthQ, low, fs);
    c.midPeak = mid != 0.0 ? biquad::Peaking(midFreq, 0.9, mid, fs) : biquad::Coeffs{};
    c.highShelf = biquad::HighShelf(5000.0, kButterworthQ, high, fs);
    c.outputHighPassCoefficient = OnePoleCoefficient(8.0, fs);

    const double t = 8.0 * d;
    const int i = std::min(static_cast<int>(t), 7);
    const double m = V.makeupDb[i] + (V.makeupDb[i + 1] - V.makeupDb[i]) * (t - i);
    c.makeupGain = std::pow(resolved.windowRatio, V.clipMakeupExponent) * std::pow(10.0, m / 20.0);
}

}  // namespace distortion

template class drive::DrivePedal<distortion::Traits>;

DistortionEffect::~DistortionEffect() = default;

}  // namespace raredazo
