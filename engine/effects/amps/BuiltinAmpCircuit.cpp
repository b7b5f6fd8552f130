/*
 * Carries the signal through the amplifier one channel and one sub-sample at a time, and moves its
 * controls on from one base sample to the next. StepControls glides the smoothed values and filter
 * coefficients, steps the stage fades and last refreshes the voicing derived from them.
 * CircuitChain then reads those results and changes only the signal memory of its own channel.
 * ControlsAtRest repeats the arithmetic of StepControls without storing anything, so a change to
 * one needs the same change in the other.
 */
#include "engine/effects/amps/BuiltinAmpCircuit.h"

#include "engine/foundation/NominalOperatingLevel.h"

namespace raredazo::builtin_amp {

namespace {

// Moves a fixed fraction k of the remaining distance: from 0 toward 1 with k = 0.25 it gives 0.25,
// then 0.4375. Rounding can stop such a glide just short of its target, so with snap a value
// closer than 1e-6 becomes the target exactly. Tests such as powerDriveSmoothed != 0 rely on that
// exact arrival.
inline float Glided(float value, float target, float k, bool snap) {
    value += (target - value) * k;
    return snap && std::fabs(target - value) < 1e-6f ? target : value;
}

inline void Glide(float& value, float target, float k, bool snap) {
    value = Glided(value, target, k, snap);
}

// Stage coupling of channel c: one-pole high-pass, then one-pole low-pass.
inline float Coupling(PreampStageFilter& f, int c, float m) {
    // A constant m cancels against the previous input, so the output then only decays by the pole:
    // this removes the offset that a biased clipper leaves.
    const float h = f.current.highPassPole * (f.highPassOutput[c] + m - f.highPassInput[c]);
    f.highPassInput[c] = m;
    f.highPassOutput[c] = h;
    f.lowPassState[c] += f.current.lowPassCoefficient * (h - f.lowPassState[c]);
    return f.lowPassState[c];
}

}  // namespace

// Compares the smoothed values exactly with those of the last refresh, so resting controls cost
// only the comparisons. A changed character reruns the two later sections as well, since both
// depend on it. Stage levels have no stored counterpart here, which is why a caller that moved one
// must pass forceHeardGain.
void AmpState::UpdateVoicing(bool forceHeardGain) {
    const bool clippersChanged = voicingDirty || characterSmoothed != lastCharacter;
    if (clippersChanged) {
        clippers.SetCharacter(characterSmoothed);
        lastCharacter = characterSmoothed;
    }
    if (clippersChanged || powerDriveSmoothed != lastPowerDrive || biasSmoothed != lastBias) {
        const KneeBlend s = clippers.Blend();
        powerStage.driveScale = 3.0f * powerDriveSmoothed + 1.0f;
        powerStage.biasPoint = 0.08f * biasSmoothed;
        // The curve's value at the bias point, subtracted in the chain so that a silent input
        // gives exactly zero.
        powerStage.biasOffset = s.Shape(powerStage.biasPoint * powerStage.driveScale);
        // Without bias or sag an input of 1 comes out as 1. The floor of 0.1 keeps the factor at
        // 10 or below when the curve returns very little.
        powerStage.norm = 1.0f / std::max(s.Shape(powerStage.driveScale), 0.1f);
        lastPowerDrive = powerDriveSmoothed;
        lastBias = biasSmoothed;
    }
    if (forceHeardGain || clippersChanged || gainSmoothed != lastGain || voiceSmoothed != lastVoice) {
        lastGain = gainSmoothed;
        lastVoice = voiceSmoothed;
        // Heard gain in dB with n stages, interpolated between the two voices by the smoothed
        // voice.
        auto B = [&](int n) {
            const float h0 = HeardGainDb(0, n, characterSmoothed, gainSmoothed);
            const float h1 = HeardGainDb(1, n, characterSmoothed, gainSmoothed);
            return h0 + (h1 - h0) * voiceSmoothed;
        };
        // Levels strictly between 0 and 1 mean a fade is under way. Otherwise the count of full
        // stages selects the gain directly: levels 1, 1, 0, 0 give B(2).
        bool fading = false;
        int full = 0;
        for (float level : stageLevels) {
            if (level > 0.0f && level < 1.0f) fading = true;
            if (level == 1.0f) ++full;
        }
        float H;
        if (!fading) {
            H = B(std::clamp(full, 1, 4));
        } else {
            const float b1 = B(1), b2 = B(2), b3 = B(3), b4 = B(4);
            // The differences add up to the plain value at either end of a fade, so there is no
            // jump when the other branch takes over. With levels 1, 1, 0.5, 0 the result lies
            // halfway between b2 and b3.
            H = b1 + (b2 - b1) * Smoothstep(stageLevels[1]) + (b3 - b2) * Smoothstep(stageLevels[2]) +
                (b4 - b3) * Smoothstep(stageLevels[3]);
        }
        // 0.1660964 is log2(10) / 20, so this is 10^(-H / 20): 6 dB of heard gain gives a factor
        // of about 0.5.
        heardGainCompensation = std::exp2(-0.1660964f * H);
    }
    voicingDirty = false;
}

// Follows the shared operating level, doing the power only when it changed. A non-finite level is
// ignored and the previous scale stays. A level of -18 gives a scale of 1, and -12 gives about
// 0.5.
void AmpState::RefreshOperatingLevel() {
    const double level = NominalOperatingLevelStorage().load();
    if (level != cachedOperatingLevelDb && std::isfinite(level)) {
        cachedOperatingLevelDb = level;
        levelScale = static_cast<float>(std::pow(10.0, (-18.0 - level) / 20.0));
    }
}

// Wipes the signal memory of one channel and leaves coefficients and smoothed controls alone.
// RenderBlock needs it after a non-finite output, because such a value would otherwise keep
// circulating in the recursive filters.
void AmpState::ClearChannel(int c) {
    oversamplers[static_cast<std::size_t>(c)].Clear();
    for (PreampStageFilter& f : preampStageFilters) {
        f.highPassInput[c] = 0.0f;
        f.highPassOutput[c] = 0.0f;
        f.lowPassState[c] = 0.0f;
    }
    for (SmoothedBiquad& q : biquads) {
        q.s1[c] = 0.0;
        q.s2[c] = 0.0;
    }
    sagEnvelope[static_cast<std::size_t>(c)] = 0.0f;
}

// Covers the same memory as ClearChannel; a new per-channel field belongs in both. Process calls
// it on the first stereo block after mono rendering, which advances channel 0 alone.
void AmpState::CopyLeftIntoRight() {
    oversamplers[1] = oversamplers[0];
    for (PreampStageFilter& f : preampStageFilters) {
        f.highPassInput[1] = f.highPassInput[0];
        f.highPassOutput[1] = f.highPassOutput[0];
        f.lowPassState[1] = f.lowPassState[0];
    }
    for (SmoothedBiquad& q : biquads) {
        q.s1[1] = q.s1[0];
        q.s2[1] = q.s2[0];
    }
    sagEnvelope[1] = sagEnvelope[0];
}

// Advances the controls by one base sample. The voicing refresh must stay last, as it reads the
// values and stage levels moved above it.
void StepControls(AmpState& a, const BlockControls& b) {
    Glide(a.voiceSmoothed, a.voice, b.k, true);
    Glide(a.gainSmoothed, a.gain, b.k, true);
    Glide(a.inputGainSmoothed, b.inputTarget, b.k, false);
    Glide(a.powerDriveSmoothed, a.powerDrive, b.k, true);
    Glide(a.sagSmoothed, a.sag, b.k, false);
    Glide(a.biasSmoothed, a.bias, b.k, true);
    Glide(a.characterSmoothed, a.character, b.k, true);
    Glide(a.outputGainSmoothed, b.outputTarget, b.k, false);
    Glide(a.powerMakeupSmoothed, a.powerMakeupGain, b.k, true);

    const double kc = b.kc;
    const float kcf = static_cast<float>(kc);
    for (SmoothedBiquad& q : a.biquads) {
        // A set on its target stays there: the step would add zeros.
        if (q.current == q.target) continue;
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
    // Stage 0 has no fade and always runs. With b.stages = 3, levels 1 and 2 head for 1 and level
    // 3 for 0.
    for (int s = 1; s < 4; ++s) {
        const float target = b.stages >= s + 1 ? 1.0f : 0.0f;
        float& level = a.stageLevels[s];
        if (level == target) continue;
        // A stage at level 0 is skipped by the chain, so its filter memory is left over from
        // whenever it last ran. Clearing it here lets the fade-in start from silence.
        if (level == 0.0f) {
            PreampStageFilter& f = a.preampStageFilters[s];
            f.highPassInput = {};
            f.highPassOutput = {};
            f.lowPassState = {};
        }
        // The limits make a fade land exactly on 0 or 1, which the equality tests here and in the
        // chain depend on.
        level = target > level ? std::min(level + a.stageFadeStep, 1.0f) : std::max(level - a.stageFadeStep, 0.0f);
        moved = true;
    }
    a.UpdateVoicing(moved);
}

bool ControlsAtRest(const AmpState& a, const BlockControls& b) {
    // Uses Glided itself, so the answer rests on the same rounding and the same snap as the real
    // step.
    const auto still = [&b](float value, float target, bool snap) { return Glided(value, target, b.k, snap) == value; };
    bool rest = still(a.voiceSmoothed, a.voice, true) && still(a.gainSmoothed, a.gain, true) &&
                still(a.inputGainSmoothed, b.inputTarget, false) && still(a.powerDriveSmoothed, a.powerDrive, true) &&
                still(a.sagSmoothed, a.sag, false) && still(a.biasSmoothed, a.bias, true) &&
                still(a.characterSmoothed, a.character, true) && still(a.outputGainSmoothed, b.outputTarget, false) &&
                still(a.powerMakeupSmoothed, a.powerMakeupGain, true);
    const double kc = b.kc;
    const auto stillCoefficient = [kc](double value, double target) { return value + (target - value) * kc == value; };
    for (const SmoothedBiquad& q : a.biquads) {
        rest = rest && stillCoefficient(q.current.b0, q.target.b0) && stillCoefficient(q.current.b1, q.target.b1) &&
               stillCoefficient(q.current.b2, q.target.b2) && stillCoefficient(q.current.a1, q.target.a1) &&
               stillCoefficient(q.current.a2, q.target.a2);
    }
    const float kcf = static_cast<float>(kc);
    for (const PreampStageFilter& f : a.preampStageFilters) {
        rest =
            rest &&
            f.current.highPassPole + (f.target.highPassPole - f.current.highPassPole) * kcf == f.current.highPassPole &&
            f.current.lowPassCoefficient + (f.target.lowPassCoefficient - f.current.lowPassCoefficient) * kcf ==
                f.current.lowPassCoefficient;
    }
    // Fades move by a fixed step instead of a fraction, so here only arrival at the target counts
    // as rest.
    for (int s = 1; s < 4; ++s) rest = rest && a.stageLevels[s] == (b.stages >= s + 1 ? 1.0f : 0.0f);
    return rest;
}

// Advances the filters and envelope of channel c by one sub-sample, so calls for a channel must
// come in time order. The float and double conversions and the grouping of products fix the
// rounding that the lane-wise form reproduces.
float CircuitChain(AmpState& a, int c, float x) {
    const float g = a.gainSmoothed;
    const float v = a.voiceSmoothed;
    // The fourth power keeps the extra drive small until the gain is high: a gain of 0.45 gives
    // about 0.041, a gain of 1 gives 1.
    const float g4 = g * g * g * g;
    const KneeBlend blend = a.clippers.Blend();
    const Clippers& clip = a.clippers;

    double d = a.biquads[kPreHighPass].Process(c, x);
    d = a.biquads[kPreEmphasisShelf].Process(c, d);

    // First stage: two paths that the voice blends.
    const float u = static_cast<float>(d) * a.inputGainSmoothed;
    const float A = (blend.Shape(u * (2.0f + 2.5f * g) + clip.bias[0]) - clip.offset[0]) * clip.slopeNorm[0];
    const float B =
        (blend.Shape(u * (5.0f + 9.0f * g + 55.0f * g4) + clip.bias[1]) - clip.offset[1]) * clip.slopeNorm[1];
    // A voice of 0 passes path A, 1 passes path B, and values between occur while the voice
    // glides.
    float s = Coupling(a.preampStageFilters[0], c, 0.9f * (A + v * (B - A)));

    // Stages 2 to 4, each while its level is above 0, blended in while it fades.
    const auto stage = [&](int k, float driveAmount, float scale) {
        const float level = a.stageLevels[k];
        if (level <= 0.0f) return;
        // The first stage uses clipper entries 0 and 1 for its two paths, so stage k takes entry k
        // + 1.
        const float t =
            (blend.Shape(s * driveAmount + clip.bias[k + 1]) - clip.offset[k + 1]) * (scale * clip.slopeNorm[k + 1]);
        const float r = Coupling(a.preampStageFilters[k], c, t);
        s = level != 1.0f ? s + (r - s) * Smoothstep(level) : r;
    };
    stage(1, 1.1f + 1.5f * g + 7.0f * v * g4, 0.85f);

    // Tone stack.
    d = a.biquads[kBassShelf].Process(c, s);
    d = a.biquads[kMiddlePeak].Process(c, d);
    d = a.biquads[kContourPeak].Process(c, d);
    s = static_cast<float>(a.biquads[kTrebleShelf].Process(c, d));

    stage(2, 1.6f + 1.2f * g + 8.0f * v * g4, 0.8f);
    stage(3, 1.35f + 0.8f * g + 6.0f * v * g4, 0.8f);

    // Voicing, presence and speaker filters.
    d = a.biquads[kVoicingPeak].Process(c, s);
    // Relies on the four filters from kPresencePeak to kDampingShelf being neighbours in
    // BiquadIndex; an entry inserted between them would run here too.
    for (int b = kPresencePeak; b <= kDampingShelf; ++b) d = a.biquads[b].Process(c, d);
    const float p = static_cast<float>(d);

    // Power stage with its sag envelope; with no power drive it passes p unchanged.
    float& e = a.sagEnvelope[static_cast<std::size_t>(c)];
    const float magnitude = std::fabs(p);
    const float pole = magnitude > e ? a.envelopeAttackPole : a.envelopeReleasePole;
    // Updated even when the power drive is 0, so the envelope already fits the signal when the
    // drive rises.
    e = (1.0f - pole) * magnitude + pole * e;
    float r = p;
    if (a.powerDriveSmoothed != 0.0f) {
        // K raises the input and lowers the output by the same factor. Quiet signals keep roughly
        // their gain while the ceiling drops: a sag of 1 and an envelope of 0.5 give K = 1.3 and a
        // ceiling of about 0.77.
        const float K = 1.0f + 0.6f * a.sagSmoothed * e;
        const float w = (p * K + a.powerStage.biasPoint) * a.powerStage.driveScale;
        const float z = (blend.Shape(w) - a.powerStage.biasOffset) * (a.powerStage.norm / K);
        r = p + a.powerDriveSmoothed * (z - p);
    }
    const float gainOut = a.heardGainCompensation * a.powerMakeupSmoothed * a.outputGainSmoothed;
    return static_cast<float>(a.biquads[kOutputHighPass].Process(c, r)) * gainOut;
}

// Passes no pair chain, so RenderBlock steps the controls for every base sample here. Only the
// first `factor` entries of each row of sub hold signal.
template <int N>
void RenderCircuit(AmpState& a, const float* const* in, float* const* out, int numSamples) {
    const int factor = a.oversamplingFactor;
    RenderBlock<N>(a, in, out, numSamples, [&](float(&sub)[N][4]) {
        for (int j = 0; j < factor; ++j) {
            for (int c = 0; c < N; ++c) sub[c][j] = CircuitChain(a, c, sub[c][j]);
        }
    });
}

// The template's body is visible only in this source file, so both channel counts are instantiated
// here for callers elsewhere.
template void RenderCircuit<1>(AmpState&, const float* const*, float* const*, int);
template void RenderCircuit<2>(AmpState&, const float* const*, float* const*, int);

}  // namespace raredazo::builtin_amp
