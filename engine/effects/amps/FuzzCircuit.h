#pragma once

// The fuzz circuit one channel and one sample at a time, step by step as the
// circuit reads: the reference the two-channel kernel (FuzzKernel.h) is held
// to, and what ReferencePedal runs.

#include <algorithm>

#include "engine/effects/amps/FuzzEffect.h"

namespace raredazo::fuzz {

// The bass-dependent input high-pass and the optional input low-pass.
inline double Traits::InputStage(const Coefficients& c, ChannelState& s, double u) {
    double x = u - drive::OnePoleLowPass(u, s.inputHighPassState, c.inputHighPassCoefficient);
    if (c.inputLowPassEnabled) x = drive::OnePoleLowPass(x, s.inputLowPassState, c.inputLowPassCoefficient);
    return x;
}

// Each stage: pre high-pass, (first stage) less the fed-back output, gain
// and bias, the anti-aliased clipper less its value at the bias point, post
// low-pass, (first stage) the rectifier blend. Then the feedback low-pass.
inline double Traits::Circuit(const Coefficients& c, ChannelState& s, double x) {
    const std::size_t count = std::min<std::uint64_t>(c.stageCount, 3);
    for (std::size_t j = 0; j < count; ++j) {
        const StageCoefficients& S = c.stages[j];
        if (S.preHighPassEnabled) x -= drive::OnePoleLowPass(x, s.preHighPassState[j], S.preHighPassCoefficient);
        if (j == 0) x -= c.feedbackAmount * s.feedbackLowPassOutput;
        x = S.gain * x + S.bias;
        double y = s.clippers[j].Step(x, S.clip) - S.biasValue;
        if (S.postLowPassEnabled) y = drive::OnePoleLowPass(y, s.postLowPassState[j], S.postLowPassCoefficient);
        if (j == 0 && c.rectifierAmount > 0.0) y += (s.rectifier.Step(y) - y) * c.rectifierAmount;
        x = y;
    }
    if (c.feedbackAmount > 0.0) {
        s.feedbackLowPassOutput = drive::OnePoleLowPass(x, s.feedbackLowPassState, c.feedbackLowPassCoefficient);
    }
    return x;
}

// Tone, mid peak, output high-pass and makeup.
inline double Traits::OutputStage(const Coefficients& c, ChannelState& s, double x) {
    const double lpA = drive::OnePoleLowPass(x, s.toneLowPassState, c.toneLowPassCoefficient);
    const double lpB = drive::OnePoleLowPass(x, s.toneHighPassState, c.toneHighPassCoefficient);
    const double t = lpA * c.toneLowPassGain + (x - lpB) * c.toneHighPassGain;
    const double y = biquad::Step(c.midPeak, t, s.midPeakZ1, s.midPeakZ2);
    const double w = y - drive::OnePoleLowPass(y, s.outputHighPassState, c.outputHighPassCoefficient);
    return w * c.makeupGain;
}

}  // namespace raredazo::fuzz
