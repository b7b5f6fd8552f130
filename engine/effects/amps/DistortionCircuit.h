#pragma once

// The distortion circuit one channel and one sample at a time, step by step
// as the circuit reads: the reference the two-channel kernel
// (DistortionEffect.h) is held to, and what ReferencePedal runs.

#include <cmath>

#include "engine/effects/amps/DistortionEffect.h"

namespace raredazo::distortion {

// The 20 Hz input high-pass and the pre-emphasis.
inline double Traits::InputStage(const Coefficients& c, ChannelState& s, double u) {
    const double h = u - drive::OnePoleLowPass(u, s.inputHighPassState, c.inputHighPassCoefficient);
    return biquad::Step(c.preEq, h, s.preEqState1, s.preEqState2);
}

namespace circuit_detail {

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

}  // namespace circuit_detail

// Boost, op-amp stage with its rails steering the memory, the rail clip,
// the diode clipper and the third stage (as one curve where they fold
// together, Traits::Coefficients::railedClip) and the post low-pass.
inline double Traits::Circuit(const Coefficients& c, ChannelState& s, double x) {
    if (c.boostEnabled) {
        // Gain and bias, the clipper less its value at the bias point, the
        // stage's bandwidth and the coupling high-pass.
        const double b = c.boostGain * x + c.boostBias;
        const double y = s.boostClipper.Step(b, c.boostClip) - c.boostBiasValue;
        const double w = drive::OnePoleLowPass(y, s.boostBandwidthState, c.boostBandwidthCoefficient);
        x = w - drive::OnePoleLowPass(w, s.boostDcBlockState, c.boostDcBlockCoefficient);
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
        const double p = circuit_detail::OvershootAbove(s.previousOpAmpOutput, v, vp);
        const double n = circuit_detail::OvershootBelow(s.previousOpAmpOutput, v, vn);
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
    if (c.stageThreeGain > 0.0 && !c.stageThreeMerged)
        y = s.stageThreeClipper.Step(c.stageThreeGain * y, c.stageThreeClip);
    return drive::OnePoleLowPass(y, s.postLowPassState, c.postLowPassCoefficient);
}

// Tone network, voicing low-pass, equaliser, output high-pass and makeup.
inline double Traits::OutputStage(const Coefficients& c, ChannelState& s, double x) {
    const double lpA = drive::OnePoleLowPass(x, s.toneLowPassState, c.toneLowPassCoefficient);
    const double lpB = drive::OnePoleLowPass(x, s.toneHighPassState, c.toneHighPassCoefficient);
    double t = c.toneLowPassGain * lpA + c.toneHighPassGain * (x - lpB);
    t = biquad::Step(c.voicingLowPass, t, s.voicingLowPassState1, s.voicingLowPassState2);
    t = biquad::Step(c.lowShelf, t, s.lowShelfState1, s.lowShelfState2);
    t = biquad::Step(c.midPeak, t, s.midPeakState1, s.midPeakState2);
    t = biquad::Step(c.highShelf, t, s.highShelfState1, s.highShelfState2);
    const double w = t - drive::OnePoleLowPass(t, s.outputHighPassState, c.outputHighPassCoefficient);
    return w * c.makeupGain;
}

}  // namespace raredazo::distortion
