/*
 * Renders audio through a BuiltinAmpEffect sample by sample, working directly on that object's
 * settings and filter memory. Process and ProcessMono both end in Render, which for each base-rate
 * sample oversamples the input, glides the settings once, sends every subsample through Chain and
 * reduces the result to one output sample. Settings and coefficients are shared by the channels,
 * while filter memories and sag envelopes are held per channel. A mono call advances channel 0
 * only and sets syncRightFromLeft, so the next stereo call first copies that memory to channel 1.
 */
#pragma once

// The built-in amplifier's render as it was first built: each channel one
// float or double at a time, tanh from the C library. The tests hold the
// lane-wise render against it; the two may differ only by rounding.

#include <algorithm>
#include <cmath>

#include "engine/effects/amps/BuiltinAmpEffect.h"
#include "engine/effects/amps/FlushDenormals.h"
#include "engine/settings/NominalOperatingLevel.h"

namespace raredazo::test::reference {

using namespace raredazo::builtin_amp;

namespace amp_detail {

// Transposed direct form II step of channel c with the current coefficients.
inline double BiquadStep(SmoothedBiquad& q, int c, double x) {
    const BiquadCoefficients& k = q.current;
    const double y = k.b0 * x + q.s1[c];
    // s1 takes the s2 of the previous sample, so it must be updated before s2.
    q.s1[c] = k.b1 * x - k.a1 * y + q.s2[c];
    q.s2[c] = k.b2 * x - k.a2 * y;
    return y;
}

// Stage coupling: one-pole high-pass, then one-pole low-pass, channel c.
inline float Coupling(PreampStageFilter& f, int c, float m) {
    // The high-pass needs the previous input, so highPassInput is overwritten only afterwards. A
    // constant m decays to zero here.
    const float h = f.current.highPassPole * (f.highPassOutput[c] + m - f.highPassInput[c]);
    f.highPassInput[c] = m;
    f.highPassOutput[c] = h;
    f.lowPassState[c] += f.current.lowPassCoefficient * (h - f.lowPassState[c]);
    return f.lowPassState[c];
}

// Covers the share k of the remaining distance per call: from 0 to 1 with k = 0.25 it gives 0.25,
// then 0.4375. Without snap the value only approaches the target; with it the value lands exactly,
// which tests such as powerDriveSmoothed != 0 rely on.
inline void Glide(float& value, float target, float k, bool snap) {
    value += (target - value) * k;
    if (snap && std::fabs(target - value) < 1e-6f) value = target;
}

// Maps 0 to 0, 0.5 to 0.5 and 1 to 1 with zero slope at both ends, so a stage fade starts and ends
// without a kink.
inline float Smoothstep(float level) { return (3.0f - 2.0f * level) * level * level; }


inline void RefreshOperatingLevel(BuiltinAmpEffect& a) {
    const double level = NominalOperatingLevelStorage().load();
    // The power is computed only when the level changes. NaN compares unequal to everything, so
    // isfinite is what keeps it out of the cache. A level of -18 gives scale 1, -12 gives about
    // 0.501.
    if (level != a.cachedOperatingLevelDb && std::isfinite(level)) {
        a.cachedOperatingLevelDb = level;
        a.levelScale = static_cast<float>(std::pow(10.0, (-18.0 - level) / 20.0));
    }
}

// Clears the signal memory of channel c alone; smoothed settings and coefficients stay, since the
// other channel uses them too.
inline void ClearChannel(BuiltinAmpEffect& a, int c) {
    a.oversamplers[static_cast<std::size_t>(c)].Clear();
    for (PreampStageFilter& f : a.preampStageFilters) {
        f.highPassInput[c] = 0.0f;
        f.highPassOutput[c] = 0.0f;
        f.lowPassState[c] = 0.0f;
    }
    for (SmoothedBiquad& q : a.biquads) {
        q.s1[c] = 0.0;
        q.s2[c] = 0.0;
    }
    a.sagEnvelope[static_cast<std::size_t>(c)] = 0.0f;
}

// Takes one subsample per channel through the whole amplifier, in place in x. The order of the
// steps matters, because the clipping between the filters is not linear.
template <int N>
inline void Chain(BuiltinAmpEffect& a, float* x, float g, float v, float g4, const KneeBlend& blend) {
    // All channels advance together through each step: their chains are
    // independent, so the processor overlaps them.
    double d[N];
    float s[N];
    for (int c = 0; c < N; ++c) d[c] = BiquadStep(a.biquads[kPreHighPass], c, x[c]);
    for (int c = 0; c < N; ++c) d[c] = BiquadStep(a.biquads[kPreEmphasisShelf], c, d[c]);

    // The fourth power holds back the steep part of driveB: g = 0.5 gives driveA 3.25 and driveB
    // about 12.9, g = 1 gives 4.5 and 69.
    const float driveA = 2.0f + 2.5f * g;
    const float driveB = 5.0f + 9.0f * g + 55.0f * g4;
    for (int c = 0; c < N; ++c) {
        const float u = static_cast<float>(d[c]) * a.inputGainSmoothed;
        const float A = (blend.Shape(u * driveA + a.clippers.bias[0]) - a.clippers.offset[0]) * a.clippers.slopeNorm[0];
        const float B = (blend.Shape(u * driveB + a.clippers.bias[1]) - a.clippers.offset[1]) * a.clippers.slopeNorm[1];
        // Both shapes are computed from the same u, and v fades between them: 0 gives A, 1 gives
        // B.
        s[c] = Coupling(a.preampStageFilters[0], c, 0.9f * (A + v * (B - A)));
    }

    // Clipper entries 0 and 1 belong to the shapes A and B above, so stage k uses entry k + 1. A
    // stage at level 0 is skipped and its filter memory stands still.
    auto stage = [&](int k, float driveAmount, float scale) {
        const float level = a.stageLevels[k];
        if (level <= 0.0f) return;
        const float norm = scale * a.clippers.slopeNorm[k + 1];
        for (int c = 0; c < N; ++c) {
            const float t = (blend.Shape(s[c] * driveAmount + a.clippers.bias[k + 1]) - a.clippers.offset[k + 1]) * norm;
            const float r = Coupling(a.preampStageFilters[k], c, t);
            s[c] = level != 1.0f ? s[c] + (r - s[c]) * Smoothstep(level) : r;
        }
    };
    stage(1, 1.1f + 1.5f * g + 7.0f * v * g4, 0.85f);

    for (int c = 0; c < N; ++c) d[c] = BiquadStep(a.biquads[kBassShelf], c, s[c]);
    for (int c = 0; c < N; ++c) d[c] = BiquadStep(a.biquads[kMiddlePeak], c, d[c]);
    for (int c = 0; c < N; ++c) d[c] = BiquadStep(a.biquads[kContourPeak], c, d[c]);
    for (int c = 0; c < N; ++c) s[c] = static_cast<float>(BiquadStep(a.biquads[kTrebleShelf], c, d[c]));

    stage(2, 1.6f + 1.2f * g + 8.0f * v * g4, 0.8f);
    stage(3, 1.35f + 0.8f * g + 6.0f * v * g4, 0.8f);

    for (int c = 0; c < N; ++c) d[c] = BiquadStep(a.biquads[kVoicingPeak], c, s[c]);
    for (int c = 0; c < N; ++c) d[c] = BiquadStep(a.biquads[kPresencePeak], c, d[c]);
    for (int c = 0; c < N; ++c) d[c] = BiquadStep(a.biquads[kDepthShelf], c, d[c]);
    for (int c = 0; c < N; ++c) d[c] = BiquadStep(a.biquads[kResonancePeak], c, d[c]);
    for (int c = 0; c < N; ++c) d[c] = BiquadStep(a.biquads[kDampingShelf], c, d[c]);

    const float gainOut = a.heardGainCompensation * a.powerMakeupSmoothed * a.outputGainSmoothed;
    for (int c = 0; c < N; ++c) {
        const float p = static_cast<float>(d[c]);
        float& e = a.sagEnvelope[static_cast<std::size_t>(c)];
        const float magnitude = std::fabs(p);
        // The envelope rises with the attack pole and falls with the release pole; a pole of 0.9
        // moves it a tenth of the way per subsample.
        const float pole = magnitude > e ? a.envelopeAttackPole : a.envelopeReleasePole;
        e = (1.0f - pole) * magnitude + pole * e;
        float r = p;
        // With no power drive the stage passes p unchanged; only the envelope moves.
        if (a.powerDriveSmoothed != 0.0f) {
            // K multiplies the input and divides the output, so it cancels where the curve is
            // straight and pushes loud passages further into the bend. Sag 1 with e = 0.5 gives K
            // = 1.3.
            const float K = 1.0f + 0.6f * a.sagSmoothed * e;
            const float w = (p * K + a.powerStage.biasPoint) * a.powerStage.driveScale;
            const float z = (blend.Shape(w) - a.powerStage.biasOffset) * (a.powerStage.norm / K);
            r = p + a.powerDriveSmoothed * (z - p);
        }
        x[c] = static_cast<float>(BiquadStep(a.biquads[kOutputHighPass], c, r)) * gainOut;
    }
}

template <int N>
inline void Render(BuiltinAmpEffect& a, const float* const* in, float* const* out, int numSamples) {
    // Audio thread: no allocation, no lock; all state lives in the object.
    const drive::FlushDenormals flush;
    const float k = 1.0f - a.parameterSmoothingPole;
    RefreshOperatingLevel(a);
    // The output target divides by the same levelScale, so the operating level changes how hard
    // the stages are driven while its plain gain cancels.
    const float inputTarget = a.levelScale * a.stageGainLinear;
    const float outputTarget = a.outputGainLinear / a.levelScale;
    if (numSamples < 1) return;
    const double kc = 1.0 - a.coefficientSmoothingPole;
    const float kcf = static_cast<float>(kc);
    const int stages = a.stageCount;
    const int factor = a.oversamplingFactor;
    bool faulted[N] = {};

    for (int i = 0; i < numSamples; ++i) {
        // There is room for four subsamples per channel, so oversamplingFactor must not exceed 4.
        float sub[N][4];
        for (int c = 0; c < N; ++c) {
            float x = in[c] ? in[c][i] : 0.0f;
            // Stopped here, a non-finite input never enters the oversampler's memory.
            if (!std::isfinite(x)) x = 0.0f;
            a.oversamplers[c].Up(x, sub[c], factor);
        }

        Glide(a.voiceSmoothed, a.voice, k, true);
        Glide(a.gainSmoothed, a.gain, k, true);
        Glide(a.inputGainSmoothed, inputTarget, k, false);
        Glide(a.powerDriveSmoothed, a.powerDrive, k, true);
        Glide(a.sagSmoothed, a.sag, k, false);
        Glide(a.biasSmoothed, a.bias, k, true);
        Glide(a.characterSmoothed, a.character, k, true);
        Glide(a.outputGainSmoothed, outputTarget, k, false);
        Glide(a.powerMakeupSmoothed, a.powerMakeupGain, k, true);

        // Current and target blend linearly. The stable range of a1 and a2 is a triangle, so
        // points between two stable sets are stable as well.
        for (SmoothedBiquad& q : a.biquads) {
            q.current.b0 += (q.target.b0 - q.current.b0) * kc;
            q.current.b1 += (q.target.b1 - q.current.b1) * kc;
            q.current.b2 += (q.target.b2 - q.current.b2) * kc;
            q.current.a1 += (q.target.a1 - q.current.a1) * kc;
            q.current.a2 += (q.target.a2 - q.current.a2) * kc;
        }
        for (PreampStageFilter& f : a.preampStageFilters) {
            f.current.highPassPole += (f.target.highPassPole - f.current.highPassPole) * kcf;
            f.current.lowPassCoefficient += (f.target.lowPassCoefficient - f.current.lowPassCoefficient) * kcf;
        }

        bool moved = false;
        for (int s = 1; s < 4; ++s) {
            // Stage 0 has no fade. With stages = 2 only level 1 aims at 1; levels 2 and 3 aim at
            // 0.
            const float target = stages >= s + 1 ? 1.0f : 0.0f;
            float& level = a.stageLevels[s];
            if (level == target) continue;
            // Chain left this filter untouched while the stage was off, so its old memory is
            // dropped before the stage fades in.
            if (level == 0.0f) {
                PreampStageFilter& f = a.preampStageFilters[s];
                f.highPassInput = {};
                f.highPassOutput = {};
                f.lowPassState = {};
            }
            // The clamp makes the level land exactly on its target, which ends the fade at the
            // equality test above.
            level = target > level ? std::min(level + a.stageFadeStep, 1.0f) : std::max(level - a.stageFadeStep, 0.0f);
            moved = true;
        }
        a.UpdateVoicing(moved);

        const float g = a.gainSmoothed;
        const float v = a.voiceSmoothed;
        const float g4 = g * g * g * g;
        const KneeBlend blend = a.clippers.Blend();
        for (int j = 0; j < factor; ++j) {
            float x[N];
            for (int c = 0; c < N; ++c) x[c] = sub[c][j];
            Chain<N>(a, x, g, v, g4, blend);
            for (int c = 0; c < N; ++c) sub[c][j] = x[c];
        }
        for (int c = 0; c < N; ++c) {
            // A channel without an output still runs through Chain, but its Down step is skipped.
            if (out[c] == nullptr) continue;
            const float y = a.oversamplers[c].Down(sub[c], factor);
            if (std::isfinite(y)) {
                out[c][i] = y;
            } else {
                out[c][i] = 0.0f;
                // The memory is cleared only after the block, so later samples of this block may
                // be zeroed too.
                faulted[c] = true;
            }
        }
    }
    // A non-finite value never stays in a channel's memory.
    for (int c = 0; c < N; ++c) {
        if (faulted[c]) ClearChannel(a, c);
    }
}

inline void Process(BuiltinAmpEffect& a, float** inputs, float** outputs, int numSamples) {
    if (outputs == nullptr || numSamples <= 0) return;
    // After mono calls channel 1 holds old memory; copying channel 0 lets both sides continue from
    // the same sound.
    if (a.syncRightFromLeft) {
        a.oversamplers[1] = a.oversamplers[0];
        for (PreampStageFilter& f : a.preampStageFilters) {
            f.highPassInput[1] = f.highPassInput[0];
            f.highPassOutput[1] = f.highPassOutput[0];
            f.lowPassState[1] = f.lowPassState[0];
        }
        for (SmoothedBiquad& q : a.biquads) {
            q.s1[1] = q.s1[0];
            q.s2[1] = q.s2[0];
        }
        a.sagEnvelope[1] = a.sagEnvelope[0];
        a.syncRightFromLeft = false;
    }
    // Missing inputs count as silence, but the outputs array must have two entries, either of
    // which may be null.
    const float* in[2] = {inputs ? inputs[0] : nullptr, inputs ? inputs[1] : nullptr};
    float* out[2] = {outputs[0], outputs[1]};
    Render<2>(a, in, out, numSamples);
}

inline void ProcessMono(BuiltinAmpEffect& a, float* input, float* output, int numSamples) {
    if (output == nullptr || numSamples <= 0) return;
    const float* in[1] = {input};
    float* out[1] = {output};
    Render<1>(a, in, out, numSamples);
    a.syncRightFromLeft = true;
}

}  // namespace amp_detail

using amp_detail::Process;
using amp_detail::ProcessMono;

}  // namespace raredazo::test::reference
