#pragma once

// The overdrive circuit one channel and one sample at a time, step by step
// as the circuit reads: the reference the two-channel kernel
// (OverdriveKernel.h) is held to, and what ReferencePedal runs.

#include <cmath>

#include "engine/effects/amps/OverdriveEffect.h"

namespace raredazo::overdrive {

namespace circuit_detail {

// Share of the step from q to p that lies above t.
inline double ShareAbove(double q, double p, double t) {
    if (q <= t) {
        if (p <= t) return 0.0;
        if (q == t) return 1.0;
        return (p - t) / std::abs(p - q);
    }
    if (p >= t) return 1.0;
    return (q - t) / std::abs(p - q);
}

// Share of the step from q to p that lies below t (t is the negative level).
inline double ShareBelow(double q, double p, double t) {
    if (q >= t) {
        if (p >= t) return 0.0;
        if (q == t) return 1.0;
        return (t - p) / std::abs(p - q);
    }
    if (p <= t) return 1.0;
    return (t - q) / std::abs(p - q);
}

}  // namespace circuit_detail

// The input high-pass.
inline double Traits::InputStage(const Coefficients& c, ChannelState& s, double u) {
    return u - drive::OnePoleLowPass(u, s.inputHighPassState, c.inputHighPass);
}

// The gain stage (bass high-pass, drive, low-pass), steered by the feedback
// limiter where the voicing has one, the limiter, the diode clipper, the post
// low-pass and the clean blend of the uncorrected input.
inline double Traits::Circuit(const Coefficients& c, ChannelState& s, double x) {
    const double S = c.driveGain;
    const double Gb = c.bassHighPass;
    const double v = c.gainLowPass;
    const double slope = v * S * (1.0 - Gb);
    const double pre = slope * (x - s.bassHighPassState) + (1.0 - v) * s.gainLowPassState;

    double xc = x;
    if (c.feedbackClipEnabled) {
        const double tp = c.feedbackClip.positiveThreshold;
        const double tn = c.feedbackClip.negativeThreshold;
        const double q = s.previousPreClip;
        const double above = circuit_detail::ShareAbove(q, pre, tp);
        const double below = circuit_detail::ShareBelow(q, pre, -tn);
        s.previousPreClip = pre;
        if (slope > 1e-9) {
            const double rest = -(1.0 - v) * s.gainLowPassState + slope * s.bassHighPassState;
            const double xp = (tp + rest) / slope;
            const double xn = (-tn + rest) / slope;
            const double target = (xp - x) * above + (xn - x) * below;
            xc = x + drive::OnePoleLowPass(target, s.correctionState, c.correctionLowPass);
        }
    }

    const double hp = xc - drive::OnePoleLowPass(xc, s.bassHighPassState, Gb);
    s.gainLowPassState += 2.0 * v * (S * hp - s.gainLowPassState);

    const double y1 = c.feedbackClipEnabled ? s.feedbackClipper.Step(pre, c.feedbackClip) : pre;
    const double y2 = s.outputClipper.Step(y1, c.clip);
    const double y3 = c.postLowPassEnabled ? drive::OnePoleLowPass(y2, s.postLowPassState, c.postLowPass) : y2;
    return y3 * c.clippedScale + x * c.cleanBlend;
}

// Tone, DC blocker and makeup.
inline double Traits::OutputStage(const Coefficients& c, ChannelState& s, double y) {
    const double lp = drive::OnePoleLowPass(y, s.toneState, c.toneLowPass);
    const double t = c.toneLowGain * lp + c.toneHighGain * (y - lp);
    const double z = t - drive::OnePoleLowPass(t, s.dcBlockState, c.dcBlock);
    return z * c.makeupGain;
}

}  // namespace raredazo::overdrive
