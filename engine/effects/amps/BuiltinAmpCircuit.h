#pragma once

// The built-in amplifier's state and its circuit as written: every step of
// the chain one channel and one sub-sample at a time, in the order the
// amplifier defines it. BuiltinAmpEffect renders with a lane-wise form of
// the same chain (BuiltinAmpEffect.cpp) and the tests hold that form to this
// one; both share the block loop below (oversampling, glides, stage fades,
// voicing refresh), so only the chain differs between them.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "engine/effects/amps/BuiltinAmpVoicing.h"
#include "engine/effects/amps/FlushDenormals.h"
#include "engine/effects/amps/HalfBandFir.h"

namespace raredazo::builtin_amp {

struct StageFilterCoefficients {
    float highPassPole = 0.0f;
    float lowPassCoefficient = 1.0f;
};

// Coupling filters of one preamp stage: one-pole high-pass, then one-pole low-pass.
struct PreampStageFilter {
    StageFilterCoefficients current;
    StageFilterCoefficients target;
    std::array<float, 2> highPassInput{};
    std::array<float, 2> highPassOutput{};
    std::array<float, 2> lowPassState{};
};

struct SmoothedBiquad {
    BiquadCoefficients target;
    BiquadCoefficients current;
    std::array<double, 2> s1{};
    std::array<double, 2> s2{};

    // Channel c's transposed-direct-form-II step with the current coefficients.
    double Process(int c, double x) { return biquad::Step(current, x, s1[c], s2[c]); }
};

enum BiquadIndex : int {
    kPreHighPass = 0,
    kPreEmphasisShelf,
    kBassShelf,
    kMiddlePeak,
    kContourPeak,
    kTrebleShelf,
    kVoicingPeak,
    kPresencePeak,
    kDepthShelf,
    kResonancePeak,
    kDampingShelf,
    kOutputHighPass,
    kBiquadCount
};

// Everything the amplifier keeps: parameters and the targets designed from
// them, the smoothed values and coefficients the render glides, and the
// signal memory of both channels (index 0 left, 1 right).
struct AmpState {
    double baseRate = 44100.0;
    double oversampledRate = 44100.0;
    std::int32_t preparedBlockSize = 0;
    std::int32_t oversamplingFactor = 1;
    std::array<FirOversampler, 2> oversamplers{};
    std::array<PreampStageFilter, 4> preampStageFilters{};
    std::array<float, 4> stageLevels{1.0f, 1.0f, 0.0f, 0.0f};
    float stageFadeStep = 1.0f;
    double cachedOperatingLevelDb = -18.0;
    float levelScale = 1.0f;
    std::array<SmoothedBiquad, kBiquadCount> biquads{};

    float voice = 0.0f;
    float voiceSmoothed = 0.0f;
    float parameterSmoothingPole = 0.0f;
    double coefficientSmoothingPole = 0.0;
    float gain = 0.45f;
    float gainSmoothed = 0.45f;
    double bass = 0.5;
    double middle = 0.5;
    double treble = 0.5;
    double contour = 0.2;
    double presence = 0.5;
    double outputDb = 0.0;
    float outputGainLinear = 1.0f;
    float outputGainSmoothed = 1.0f;
    std::int32_t stageCount = 2;
    double stageGainDb = 0.0;
    float stageGainLinear = 1.0f;
    float inputGainSmoothed = 1.0f;
    float bright = 0.0f;
    float preEmphasis = 0.0f;
    float powerDrive = 0.0f;
    float powerDriveSmoothed = 0.0f;
    float powerMakeupGain = 1.0f;
    float powerMakeupSmoothed = 1.0f;
    float sag = 0.0f;
    float sagSmoothed = 0.0f;
    float bias = 0.0f;
    float biasSmoothed = 0.0f;
    float character = 0.5f;
    float characterSmoothed = 0.5f;

    bool voicingDirty = true;
    bool syncRightFromLeft = false;

    float lastCharacter = 0.0f;
    float lastPowerDrive = 0.0f;
    float lastBias = 0.0f;
    float lastGain = 0.0f;
    float lastVoice = 0.0f;

    Clippers clippers{};
    PowerStageShape powerStage{};
    float heardGainCompensation = 1.0f;

    float depth = 0.4f;
    float resonance = 0.4f;
    float damping = 0.5f;

    float envelopeAttackPole = 0.0f;
    float envelopeReleasePole = 0.0f;
    std::array<float, 2> sagEnvelope{};

    // Clippers, power-stage shape and heard-gain compensation from the
    // smoothed values, each section only when its inputs changed.
    void UpdateVoicing(bool forceHeardGain);
    void RefreshOperatingLevel();
    void ClearChannel(int c);
    // The right channel's memory becomes a copy of the left's.
    void CopyLeftIntoRight();
};

inline float Smoothstep(float level) {
    return (3.0f - 2.0f * level) * level * level;
}

// The values that stay fixed through one render call.
struct BlockControls {
    float k;             // parameter glide per base sample
    double kc;           // coefficient glide per base sample
    float inputTarget;   // inputGainSmoothed glides toward it
    float outputTarget;  // outputGainSmoothed glides toward it
    int stages;
};

// The smoothed values, coefficients, stage fades and voicing one base
// sample on.
void StepControls(AmpState& a, const BlockControls& b);

// Whether StepControls would leave every smoothed value, coefficient and
// stage level as it is. A glide can come to rest a unit or so short of its
// target, where its step rounds away, so this asks whether each step would
// change its value rather than whether the value has reached its target.
// Once at rest, the controls stay at rest for the rest of the call, and
// after one more StepControls (which brings the voicing up to date) every
// further one changes nothing.
bool ControlsAtRest(const AmpState& a, const BlockControls& b);

// The render loop of Process and ProcessMono for N channels (1 or 2):
// per base sample the input is oversampled, the controls step on, `chain`
// runs the circuit over the sub-samples of both channels (sub[c][0 ..
// factor - 1], replaced by the results) and the results are decimated. A
// non-finite input reads as 0; a non-finite output is written as 0 and
// clears its channel's memory at the end of the call.
//
// `pairChain`, when given (not nullptr), takes over once the controls are
// at rest: it runs the circuit over the sub-samples of two base samples at
// once (sub[c][0 .. 2 factor - 1], the first base sample's first), which
// gives the same values, as nothing that the chain reads changes between
// them.
template <int N, typename Chain, typename PairChain = std::nullptr_t>
void RenderBlock(AmpState& a, const float* const* in, float* const* out, int numSamples, Chain&& chain,
                 PairChain&& pairChain = nullptr) {
    // Audio thread: no allocation, no lock; all state lives in the object.
    const drive::FlushDenormals flush;
    const float k = 1.0f - a.parameterSmoothingPole;
    a.RefreshOperatingLevel();
    const BlockControls controls{k, 1.0 - a.coefficientSmoothingPole, a.levelScale * a.stageGainLinear,
                                 a.outputGainLinear / a.levelScale, a.stageCount};
    if (numSamples < 1) return;
    const int factor = a.oversamplingFactor;
    bool faulted[N] = {};
    const auto up = [&](int i, float* sub, int c) {
        float x = in[c] ? in[c][i] : 0.0f;
        if (!std::isfinite(x)) x = 0.0f;
        a.oversamplers[c].Up(x, sub, factor);
    };
    const auto down = [&](int i, const float* sub, int c) {
        if (out[c] == nullptr) return;
        const float y = a.oversamplers[c].Down(sub, factor);
        out[c][i] = std::isfinite(y) ? y : 0.0f;
        if (!std::isfinite(y)) faulted[c] = true;
    };
    constexpr bool kPairs = !std::is_same_v<std::decay_t<PairChain>, std::nullptr_t>;
    int i = 0;
    while (i < numSamples) {
        if (kPairs && ControlsAtRest(a, controls)) {
            // One more step brings the voicing up to date; after it the
            // controls stay as they are to the end of the call.
            StepControls(a, controls);
            if constexpr (kPairs) {
                for (; i + 1 < numSamples; i += 2) {
                    float sub[N][8];
                    for (int c = 0; c < N; ++c) {
                        up(i, sub[c], c);
                        up(i + 1, sub[c] + factor, c);
                    }
                    pairChain(sub);
                    for (int c = 0; c < N; ++c) {
                        down(i, sub[c], c);
                        down(i + 1, sub[c] + factor, c);
                    }
                }
            }
            if (i < numSamples) {
                float sub[N][4];
                for (int c = 0; c < N; ++c) up(i, sub[c], c);
                chain(sub);
                for (int c = 0; c < N; ++c) down(i, sub[c], c);
            }
            break;
        }
        float sub[N][4];
        for (int c = 0; c < N; ++c) up(i, sub[c], c);
        StepControls(a, controls);
        chain(sub);
        for (int c = 0; c < N; ++c) down(i, sub[c], c);
        ++i;
    }
    for (int c = 0; c < N; ++c) {
        if (faulted[c]) a.ClearChannel(c);
    }
}

// The readable render: RenderBlock with the chain one channel and one
// sub-sample at a time (CircuitChain).
template <int N>
void RenderCircuit(AmpState& a, const float* const* in, float* const* out, int numSamples);

// The chain for one sub-sample x of channel c, replaced by its result.
float CircuitChain(AmpState& a, int c, float x);

}  // namespace raredazo::builtin_amp
