#pragma once

// The distortion pedal: RAT, DS-1, Distortion+ and Metal Zone as one
// configurable circuit. Base rate before the oversampler: the 20 Hz input
// high-pass and an optional pre-emphasis peak. Oversampled: an optional
// biased boost stage, a non-inverting op-amp stage whose gain comes from the
// drive potentiometer over one or two RC legs (with feedback capacitor,
// gain-bandwidth limit and rails whose overshoot steers the stage's memory),
// the diode clipper, an optional third soft stage and a post low-pass. Base
// rate after the oversampler: tone network, voicing low-pass, three-band EQ,
// output high-pass and makeup.

#include <array>

#include "engine/effects/amps/DrivePedal.h"
#include "engine/effects/catalog/DriveAmpCatalog.h"
#include "engine/effects/framework/Biquad.h"

namespace raredazo {

namespace distortion {

struct Voicing {
    double boostGainDb;
    double boostDriveDb;
    double boostPositiveLimit;
    double boostNegativeLimit;
    int boostPositiveCurve;
    int boostNegativeCurve;
    double boostBias;
    double drivePotOhms;
    double gainLeg1Ohms;
    double gainLeg1Farads;
    double gainLeg2Ohms;  // 0: no second leg
    double gainLeg2Farads;
    double feedbackFarads;  // 0: none
    bool bandwidthLimited;
    double positiveRail;
    double negativeRail;
    double clipPositiveLimit;
    double clipNegativeLimit;
    int clipPositiveCurve;
    int clipNegativeCurve;
    double clipMakeupExponent;
    double stageThreeGainDb;  // 0: no third stage
    double postLowPassHz;
    double preEqGainDb;  // 0: no pre-emphasis
    double preEqHz;
    int toneMode;  // 0 variable low-pass, 1 crossfade, 2 tilt
    double toneHz;
    double toneHz2;
    double voicingLowPassHz;  // 0: none
    std::array<double, 9> makeupDb;
};

extern const std::array<Voicing, 4> kVoicings;

// Transposed direct form II step with the state pair (s1, s2).
QM_DRIVE_INLINE double BiquadStep(const biquad::Coeffs& k, double x, double& s1, double& s2) {
    const double y = k.b0 * x + s1;
    s1 = k.b1 * x + s2 - k.a1 * y;
    s2 = k.b2 * x - k.a2 * y;
    return y;
}

struct Traits {
    static constexpr const std::array<EffectParamSpec, 11>& kParams = distortion::kParams;
    static constexpr const char* kTypeName = "distortion";

    struct Coefficients {
        double inputHighPassCoefficient = 0.0;
        biquad::Coeffs preEq{};
        bool boostEnabled = false;
        double boostGain = 1.0;
        drive::ClipShape boostClip{10.0, drive::ClipCurve::Algebraic, 10.0, drive::ClipCurve::Algebraic};
        double boostBias = 0.0;
        double boostBiasValue = 0.0;  // the boost curve at the bias point
        double boostDcBlockCoefficient = 0.0;
        double gainLeg1Coefficient = 0.0;
        double gainLeg1Gain = 0.0;
        double gainLeg2Coefficient = 0.0;
        double gainLeg2Gain = 0.0;
        double feedbackLowPassCoefficient = 1.0;
        bool bandwidthLimitEnabled = false;
        double bandwidthLowPassCoefficient = 1.0;
        bool railsEnabled = false;
        drive::ClipShape rails{4.2, drive::ClipCurve::Hard, 4.2, drive::ClipCurve::Hard};
        double railRecoveryCoefficient = 1.0;
        drive::ClipShape clip{0.6, drive::ClipCurve::Algebraic, 0.6, drive::ClipCurve::Algebraic};
        // The rails, the diode clipper and, where it folds in, the third stage as one curve.
        drive::LimitedClipShape railedClip{};
        bool stageThreeMerged = false;
        double stageThreeGain = 0.0;
        drive::ClipShape stageThreeClip{0.6, drive::ClipCurve::Algebraic, 0.6, drive::ClipCurve::Algebraic};
        double postLowPassCoefficient = 1.0;
        double toneLowPassCoefficient = 0.0;
        double toneLowPassGain = 1.0;
        double toneHighPassCoefficient = 0.0;
        double toneHighPassGain = 0.0;
        biquad::Coeffs voicingLowPass{};
        biquad::Coeffs lowShelf{};
        biquad::Coeffs midPeak{};
        biquad::Coeffs highShelf{};
        double outputHighPassCoefficient = 0.0;
        double makeupGain = 1.0;
    };

    struct ChannelState {
        double inputHighPassState = 0.0;
        double preEqState1 = 0.0;
        double preEqState2 = 0.0;
        double gainLeg1State = 0.0;
        double gainLeg2State = 0.0;
        double feedbackState = 0.0;
        double bandwidthState = 0.0;
        drive::AdaaClipper railClipper{};
        double railRecoveryState = 0.0;
        double previousOpAmpOutput = 0.0;
        double postLowPassState = 0.0;
        double toneLowPassState = 0.0;
        double toneHighPassState = 0.0;
        double voicingLowPassState1 = 0.0;
        double voicingLowPassState2 = 0.0;
        double lowShelfState1 = 0.0;
        double lowShelfState2 = 0.0;
        double midPeakState1 = 0.0;
        double midPeakState2 = 0.0;
        double highShelfState1 = 0.0;
        double highShelfState2 = 0.0;
        double outputHighPassState = 0.0;
        double boostDcBlockState = 0.0;
        drive::AdaaClipper boostClipper{};
        drive::AdaaClipper clipClipper{};
        drive::AdaaClipper stageThreeClipper{};
    };

    static void Design(Coefficients& c, const std::array<double, 11>& values, double sampleRate,
                       double oversampledRate);
    static double InputStage(const Coefficients& c, ChannelState& s, double u);
    static double Circuit(const Coefficients& c, ChannelState& s, double x);
    static double OutputStage(const Coefficients& c, ChannelState& s, double x);
};

// Per-sample steps, inline so that the frame's loops hold them whole.

QM_DRIVE_INLINE double Traits::InputStage(const Coefficients& c, ChannelState& s, double u) {
    const double h = u - drive::OnePoleLowPass(u, s.inputHighPassState, c.inputHighPassCoefficient);
    return BiquadStep(c.preEq, h, s.preEqState1, s.preEqState2);
}

namespace detail {

// Share of the segment w0 -> w1 above the positive rail vp.
inline double OvershootAbove(double w0, double w1, double vp) {
    if (w0 <= vp) {
        if (w1 <= vp) return 0.0;
        if (w0 == vp) return 1.0;
        return (w1 - vp) / std::abs(w1 - w0);
    }
    if (w1 >= vp) return 1.0;
    return (w0 - vp) / std::abs(w1 - w0);
}

// Share of the segment w0 -> w1 below -vn.
inline double OvershootBelow(double w0, double w1, double vn) {
    const double floor = -vn;
    if (w0 >= floor) {
        if (w1 >= floor) return 0.0;
        if (w0 == floor) return 1.0;
        return (floor - w1) / std::abs(w0 - w1);
    }
    if (w1 <= floor) return 1.0;
    return (floor - w0) / std::abs(w0 - w1);
}

}  // namespace detail

QM_DRIVE_INLINE double Traits::Circuit(const Coefficients& c, ChannelState& s, double x) {
    if (c.boostEnabled) {
        const double b = c.boostGain * x + c.boostBias;
        const double y = s.boostClipper.Step(b, c.boostClip) - c.boostBiasValue;
        x = y - drive::OnePoleLowPass(y, s.boostDcBlockState, c.boostDcBlockCoefficient);
    }

    // Op-amp gain stage; every state is read as it was before this sample.
    double k1 = 0.0, b1 = 0.0, k2 = 0.0, b2 = 0.0;
    if (c.gainLeg1Gain != 0.0) {
        k1 = c.gainLeg1Gain * (1.0 - c.gainLeg1Coefficient);
        b1 = k1 * s.gainLeg1State;
    }
    if (c.gainLeg2Gain != 0.0) {
        k2 = c.gainLeg2Gain * (1.0 - c.gainLeg2Coefficient);
        b2 = k2 * s.gainLeg2State;
    }
    const double K = k1 + k2;
    const double B = b1 + b2;
    const double cf = c.feedbackLowPassCoefficient;
    const double sf = s.feedbackState;
    double v = x + cf * (x * K - B) + (1.0 - cf) * sf;
    if (c.bandwidthLimitEnabled) v = drive::OnePoleLowPass(v, s.bandwidthState, c.bandwidthLowPassCoefficient);

    double xCorrected = x;
    if (c.railsEnabled) {
        const double vp = c.rails.positiveThreshold;
        const double vn = c.rails.negativeThreshold;
        const double p = detail::OvershootAbove(s.previousOpAmpOutput, v, vp);
        const double n = detail::OvershootBelow(s.previousOpAmpOutput, v, vn);
        s.previousOpAmpOutput = v;
        const double D = 1.0 + cf * K;
        const double rest = -(1.0 - cf) * sf + cf * B;
        const double xp = (vp + rest) / D;
        const double xn = (-vn + rest) / D;
        const double e = c.railRecoveryCoefficient * (p * (xp - x) + n * (xn - x) - s.railRecoveryState);
        xCorrected = x + s.railRecoveryState + e;
        s.railRecoveryState += 2.0 * e;
    }

    double h1 = 0.0, h2 = 0.0;
    if (c.gainLeg1Gain != 0.0) {
        h1 = c.gainLeg1Gain * (xCorrected - drive::OnePoleLowPass(xCorrected, s.gainLeg1State, c.gainLeg1Coefficient));
    }
    if (c.gainLeg2Gain != 0.0) {
        h2 = c.gainLeg2Gain * (xCorrected - drive::OnePoleLowPass(xCorrected, s.gainLeg2State, c.gainLeg2Coefficient));
    }
    s.feedbackState = sf + 2.0 * cf * (h1 + h2 - sf);

    double y = c.railsEnabled ? s.clipClipper.Step(v, c.railedClip) : s.clipClipper.Step(v, c.clip);
    if (c.stageThreeGain > 0.0 && !c.stageThreeMerged) y = s.stageThreeClipper.Step(c.stageThreeGain * y, c.stageThreeClip);
    return drive::OnePoleLowPass(y, s.postLowPassState, c.postLowPassCoefficient);
}

QM_DRIVE_INLINE double Traits::OutputStage(const Coefficients& c, ChannelState& s, double x) {
    const double lpA = drive::OnePoleLowPass(x, s.toneLowPassState, c.toneLowPassCoefficient);
    const double lpB = drive::OnePoleLowPass(x, s.toneHighPassState, c.toneHighPassCoefficient);
    double t = c.toneLowPassGain * lpA + c.toneHighPassGain * (x - lpB);
    t = BiquadStep(c.voicingLowPass, t, s.voicingLowPassState1, s.voicingLowPassState2);
    t = BiquadStep(c.lowShelf, t, s.lowShelfState1, s.lowShelfState2);
    t = BiquadStep(c.midPeak, t, s.midPeakState1, s.midPeakState2);
    t = BiquadStep(c.highShelf, t, s.highShelfState1, s.highShelfState2);
    const double w = t - drive::OnePoleLowPass(t, s.outputHighPassState, c.outputHighPassCoefficient);
    return w * c.makeupGain;
}

}  // namespace distortion

extern template class drive::DrivePedal<distortion::Traits>;

class DistortionEffect final : public drive::DrivePedal<distortion::Traits> {
public:
    ~DistortionEffect() override;
};

}  // namespace raredazo
