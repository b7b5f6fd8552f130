#include "engine/effects/amps/BuiltinAmpEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "engine/effects/amps/AmpLanes.h"
#include "engine/effects/amps/FlushDenormals.h"
#include "engine/settings/NominalOperatingLevel.h"

namespace raredazo {

using namespace builtin_amp;

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

inline void Glide(float& value, float target, float k, bool snap) {
    value += (target - value) * k;
    if (snap && std::fabs(target - value) < 1e-6f) value = target;
}

inline float Smoothstep(float level) { return (3.0f - 2.0f * level) * level * level; }

}  // namespace

BuiltinAmpEffect::BuiltinAmpEffect() = default;
BuiltinAmpEffect::~BuiltinAmpEffect() = default;

// ---- parameters ----------------------------------------------------------

void BuiltinAmpEffect::SetParam(const std::string& key, double value) {
    int row = -1;
    for (std::size_t i = 0; i < kParams.size(); ++i) {
        if (key == kParams[i].key) {
            row = static_cast<int>(i);
            break;
        }
    }
    if (row < 0) {
        for (const char* legacy : kLegacyStageGainKeys) {
            if (key == legacy) row = 6;
        }
    }
    if (row < 0 || !std::isfinite(value)) return;
    const EffectParamSpec& spec = kParams[static_cast<std::size_t>(row)];
    double v = std::min(std::max(value, spec.min), spec.max);
    if (spec.step > 0.0) v = spec.min + spec.step * std::round((v - spec.min) / spec.step);
    const float f = static_cast<float>(v);

    switch (row) {
        case 0: voice = v >= 0.5 ? 1.0f : 0.0f; UpdatePowerMakeup(); break;
        case 1: gain = f; UpdatePowerMakeup(); break;
        case 2:
            character = f;
            UpdateStageFilters();
            UpdatePreFilters();
            UpdatePreEmphasis();
            UpdateVoicingFilter();
            UpdatePowerMakeup();
            break;
        case 3: bright = v >= 0.5 ? 1.0f : 0.0f; UpdatePreEmphasis(); break;
        case 4: preEmphasis = f; UpdatePreEmphasis(); break;
        case 5: stageCount = std::clamp(static_cast<std::int32_t>(v), 1, 4); UpdatePowerMakeup(); break;
        case 6:
            stageGainDb = v;
            stageGainLinear = static_cast<float>(std::pow(10.0, v / 20.0));
            UpdatePowerMakeup();
            break;
        case 7: bass = v; UpdateToneStack(); break;
        case 8: middle = v; UpdateToneStack(); break;
        case 9: treble = v; UpdateToneStack(); break;
        case 10: contour = v; UpdateToneStack(); break;
        case 11: presence = v; UpdateToneStack(); break;
        case 12:
            outputDb = v;
            outputGainLinear = static_cast<float>(std::pow(10.0, v / 20.0));
            break;
        case 13: powerDrive = f; UpdatePowerMakeup(); break;
        case 14: sag = f; UpdatePowerMakeup(); break;
        case 15: bias = f; UpdatePowerMakeup(); break;
        case 16: depth = f; UpdateSpeakerFilters(); break;
        case 17: resonance = f; UpdateSpeakerFilters(); break;
        case 18: damping = f; UpdateSpeakerFilters(); break;
        default: break;
    }
}

double BuiltinAmpEffect::GetParam(const std::string& key) const {
    const double values[19] = {voice,    gain,          character,      bright,         preEmphasis,
                               static_cast<double>(stageCount), stageGainDb, bass, middle, treble,
                               contour,  presence,      outputDb,       powerDrive,     sag,
                               bias,     depth,         resonance,      damping};
    for (std::size_t i = 0; i < kParams.size(); ++i) {
        if (key == kParams[i].key) return values[i];
    }
    for (const char* legacy : kLegacyStageGainKeys) {
        if (key == legacy) return stageGainDb;
    }
    return 0.0;
}

void BuiltinAmpEffect::UpdatePowerMakeup() {
    if (powerDrive <= 0.0f) {
        powerMakeupGain = 1.0f;
        return;
    }
    Clippers shapeClippers;
    shapeClippers.SetCharacter(character);
    const KneeBlend s = shapeClippers.Blend();
    const float E = 3.0f * powerDrive + 1.0f;
    const float b = 0.08f * bias;
    const float F = s.Shape(b * E);
    const float G = s.Shape(E);
    const float t0 = TrimGainDb(0, stageCount, gain, static_cast<float>(stageGainDb));
    const float t1 = TrimGainDb(1, stageCount, gain, static_cast<float>(stageGainDb));
    const float T = PreampGainDb(gain, voice, character, stageCount) + t0 + (t1 - t0) * voice;
    const float J = std::exp2(0.1660964f * (0.74f * T - 11.2f));
    const float K = 1.0f + 0.6f * sag * J;
    const float norm = 1.0f / (std::max(G, 0.1f) * K);
    float y[16];
    float sumSquaresX = 0.0f;
    float mean = 0.0f;
    for (int k = 1; k <= 16; ++k) {
        const float x = J * std::sin((static_cast<float>(k) - 0.5f) * static_cast<float>(std::numbers::pi) / 8.0f);
        y[k - 1] = x + powerDrive * ((s.Shape((x * K + b) * E) - F) * norm - x);
        mean += y[k - 1] * 0.0625f;
        sumSquaresX += x * x;
    }
    float sumSquaresY = 0.0f;
    for (float v : y) sumSquaresY += (v - mean) * (v - mean);
    const float R = sumSquaresY / sumSquaresX;
    powerMakeupGain = std::exp2(-1.660964f * std::log10(R));
}

// ---- filter designs --------------------------------------------------------

void BuiltinAmpEffect::UpdateStageFilters() {
    if (oversampledRate <= 0.0) return;
    const double c = character;
    const double r = oversampledRate;
    const double hs = 0.5 + 1.2 * c - 0.4 * c * c;
    const double ls = 0.55 + 1.15 * c - 0.5 * c * c;
    constexpr double kHighPass[4] = {38.0, 70.0, 100.0, 120.0};
    constexpr double kLowPass[4] = {12000.0, 9000.0, 7000.0, 6000.0};
    for (int i = 0; i < 4; ++i) {
        const double fHP = std::min(hs * kHighPass[i], 0.45 * r);
        const double fLP = std::min(ls * kLowPass[i], 0.45 * r);
        preampStageFilters[i].target.highPassPole = static_cast<float>(std::exp(-kTwoPi * fHP / r));
        preampStageFilters[i].target.lowPassCoefficient = static_cast<float>(1.0 - std::exp(-kTwoPi * fLP / r));
    }
}

void BuiltinAmpEffect::UpdatePreFilters() {
    if (baseRate <= 0.0) return;
    const double c = character;
    const double f = std::clamp(60.0 * (0.75 + (0.25 + 0.5 * c) * c), 1.0, 0.49 * oversampledRate);
    biquads[kPreHighPass].target = HighPassForm(f, oversampledRate);
}

void BuiltinAmpEffect::UpdatePreEmphasis() {
    if (baseRate <= 0.0) return;
    const double gainDb = 8.0 * (static_cast<double>(character) - 0.5) + 6.0 * static_cast<double>(preEmphasis) +
                          (bright > 0.5f ? 3.0 : 0.0);
    biquads[kPreEmphasisShelf].target = HighShelfForm(2500.0, 0.8, gainDb, oversampledRate);
}

void BuiltinAmpEffect::UpdateVoicingFilter() {
    if (baseRate <= 0.0) return;
    biquads[kVoicingPeak].target =
        PeakingForm(1800.0, 0.8, 8.0 * (static_cast<double>(character) - 0.5), oversampledRate);
}

void BuiltinAmpEffect::UpdateToneStack() {
    if (baseRate <= 0.0) return;
    const double r = oversampledRate;
    biquads[kBassShelf].target = LowShelfForm(120.0, 0.8, 18.0 * (bass - 0.5), r);
    biquads[kMiddlePeak].target = DesignPeaking(750.0, 0.9, 18.0 * (middle - 0.5), r);
    biquads[kContourPeak].target = PeakingForm(600.0, 0.7, -12.0 * contour, r);
    biquads[kTrebleShelf].target = DesignHighShelf(3500.0, 0.9, 18.0 * (treble - 0.5), r);
    biquads[kPresencePeak].target = PeakingForm(4000.0, 1.2, 12.0 * (presence - 0.5), r);
}

void BuiltinAmpEffect::UpdateSpeakerFilters() {
    if (baseRate <= 0.0) return;
    const double r = oversampledRate;
    biquads[kDepthShelf].target = LowShelfForm(120.0, 0.9, 6.0 * static_cast<double>(depth), r);
    biquads[kResonancePeak].target = PeakingForm(120.0, 1.0, 6.0 * static_cast<double>(resonance), r);
    biquads[kDampingShelf].target = DesignHighShelf(3500.0, 0.9, -6.0 * static_cast<double>(damping), r);
}

void BuiltinAmpEffect::UpdateVoicing(bool forceHeardGain) {
    const bool clippersChanged = voicingDirty || characterSmoothed != lastCharacter;
    if (clippersChanged) {
        clippers.SetCharacter(characterSmoothed);
        lastCharacter = characterSmoothed;
    }
    if (clippersChanged || powerDriveSmoothed != lastPowerDrive || biasSmoothed != lastBias) {
        const KneeBlend s = clippers.Blend();
        powerStage.driveScale = 3.0f * powerDriveSmoothed + 1.0f;
        powerStage.biasPoint = 0.08f * biasSmoothed;
        powerStage.biasOffset = s.Shape(powerStage.biasPoint * powerStage.driveScale);
        powerStage.norm = 1.0f / std::max(s.Shape(powerStage.driveScale), 0.1f);
        lastPowerDrive = powerDriveSmoothed;
        lastBias = biasSmoothed;
    }
    if (forceHeardGain || clippersChanged || gainSmoothed != lastGain || voiceSmoothed != lastVoice) {
        lastGain = gainSmoothed;
        lastVoice = voiceSmoothed;
        auto B = [&](int n) {
            const float h0 = HeardGainDb(0, n, characterSmoothed, gainSmoothed);
            const float h1 = HeardGainDb(1, n, characterSmoothed, gainSmoothed);
            return h0 + (h1 - h0) * voiceSmoothed;
        };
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
            H = b1 + (b2 - b1) * Smoothstep(stageLevels[1]) + (b3 - b2) * Smoothstep(stageLevels[2]) +
                (b4 - b3) * Smoothstep(stageLevels[3]);
        }
        heardGainCompensation = std::exp2(-0.1660964f * H);
    }
    voicingDirty = false;
}

// ---- lifecycle -----------------------------------------------------------

void BuiltinAmpEffect::Prepare(double newSampleRate, int maxBlock) {
    // A rate that is not positive keeps the previous configuration, as the pedals do.
    if (!(newSampleRate > 0.0) || !std::isfinite(newSampleRate)) return;
    preparedBlockSize = maxBlock;
    baseRate = newSampleRate;
    sampleRate = newSampleRate;
    if (maxBlock > 0) maxBlockSize = maxBlock;
    oversamplingFactor = baseRate < 88200.0 ? 4 : baseRate < 176400.0 ? 2 : 1;
    oversampledRate = baseRate * oversamplingFactor;

    const std::array<float, kHalfBandTaps> taps = DesignHalfBandTaps();
    for (FirOversampler& os : oversamplers) {
        os.SetTaps(taps);
        os.Clear();
    }
    UpdateStageFilters();

    stageFadeStep = static_cast<float>(50.0 / baseRate);
    parameterSmoothingPole = static_cast<float>(std::exp(-100.0 / baseRate));
    coefficientSmoothingPole = std::exp(-200.0 / baseRate);
    envelopeAttackPole = static_cast<float>(std::exp(-100.0 / oversampledRate));
    envelopeReleasePole = static_cast<float>(std::exp(-5.555555555555555 / oversampledRate));
    UpdatePreFilters();
    UpdatePreEmphasis();
    UpdateToneStack();
    UpdateVoicingFilter();
    UpdateSpeakerFilters();
    biquads[kOutputHighPass].target = HighPassForm(std::min(0.49 * oversampledRate, 25.0), oversampledRate);
    Reset();
}

void BuiltinAmpEffect::RefreshOperatingLevel() {
    const double level = NominalOperatingLevelStorage().load();
    if (level != cachedOperatingLevelDb && std::isfinite(level)) {
        cachedOperatingLevelDb = level;
        levelScale = static_cast<float>(std::pow(10.0, (-18.0 - level) / 20.0));
    }
}

void BuiltinAmpEffect::ClearChannel(int c) {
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

void BuiltinAmpEffect::Reset() {
    for (FirOversampler& os : oversamplers) os.Clear();
    for (PreampStageFilter& f : preampStageFilters) {
        f.current = f.target;
        f.highPassInput = {};
        f.highPassOutput = {};
        f.lowPassState = {};
    }
    for (SmoothedBiquad& q : biquads) {
        q.s1 = {};
        q.s2 = {};
    }
    sagEnvelope = {};
    voiceSmoothed = voice;
    gainSmoothed = gain;
    RefreshOperatingLevel();
    inputGainSmoothed = levelScale * stageGainLinear;
    powerDriveSmoothed = powerDrive;
    sagSmoothed = sag;
    biasSmoothed = bias;
    characterSmoothed = character;
    powerMakeupSmoothed = powerMakeupGain;
    outputGainSmoothed = outputGainLinear / levelScale;
    for (SmoothedBiquad& q : biquads) q.current = q.target;
    voicingDirty = true;
    syncRightFromLeft = false;
    const int stages = std::clamp(stageCount, 1, 4);
    for (int k = 0; k < 4; ++k) stageLevels[k] = k < stages ? 1.0f : 0.0f;
    UpdateVoicing(false);
}

// ---- render --------------------------------------------------------------

void BuiltinAmpEffect::SelectBiquads(std::uint32_t inUse) {
    biquadsInUse = inUse;
    for (std::size_t c = 0; c < kCascades.size(); ++c) {
        CascadeSelection& selection = cascadeSelections[c];
        selection.count = 0;
        for (int b = kCascades[c].first; b < kCascades[c].first + kCascades[c].count; ++b) {
            if ((inUse >> b) & 1u) selection.index[static_cast<std::size_t>(selection.count++)] = b;
        }
    }
}

void BuiltinAmpEffect::Process(float** inputs, float** outputs, int numSamples) {
    if (outputs == nullptr || numSamples <= 0) return;
    if (syncRightFromLeft) {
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
        syncRightFromLeft = false;
    }
    const float* in[2] = {inputs ? inputs[0] : nullptr, inputs ? inputs[1] : nullptr};
    float* out[2] = {outputs[0], outputs[1]};
    RenderFor<2>(in, out, numSamples);
}

void BuiltinAmpEffect::ProcessMono(float* input, float* output, int numSamples) {
    if (output == nullptr || numSamples <= 0) return;
    const float* in[1] = {input};
    float* out[1] = {output};
    RenderFor<1>(in, out, numSamples);
    syncRightFromLeft = true;
}

namespace {

// Channel memory as lanes: N == 2 reads and writes both channels, N == 1
// runs channel 0 in every lane and writes back channel 0 alone.
template <int N>
[[gnu::always_inline]] inline Double2 LoadLanes(const std::array<double, 2>& a) {
    if constexpr (N == 2) {
        Double2 v;
        __builtin_memcpy(&v, a.data(), sizeof v);
        return v;
    } else {
        return Double2{a[0], a[0]};
    }
}
template <int N>
[[gnu::always_inline]] inline void StoreLanes(std::array<double, 2>& a, Double2 v) {
    if constexpr (N == 2) {
        __builtin_memcpy(a.data(), &v, sizeof v);
    } else {
        a[0] = v[0];
    }
}
// Floats: lanes 2 and 3 zero on loading; the pair moves as one 64-bit value.
template <int N>
[[gnu::always_inline]] inline Float4 LoadLanes(const std::array<float, 2>& a) {
    if constexpr (N == 2) {
        double pair;
        __builtin_memcpy(&pair, a.data(), sizeof pair);
        return reinterpret_cast<Float4>(_mm_set_sd(pair));
    } else {
        return Float4{a[0], a[0], 0.0f, 0.0f};
    }
}
template <int N>
[[gnu::always_inline]] inline void StoreLanes(std::array<float, 2>& a, Float4 v) {
    if constexpr (N == 2) {
        const double pair = _mm_cvtsd_f64(reinterpret_cast<__m128d>(v));
        __builtin_memcpy(a.data(), &pair, sizeof pair);
    } else {
        a[0] = v[0];
    }
}

// Transposed direct form II over the F sub-samples of one base sample, both
// channels in the lanes, the state held in registers for the run. k holds the
// current coefficients as lane pairs (fixed within a base sample), in the
// order of BiquadLane.
//
// The AVX2/FMA copy (Fused) takes the step's y = b0 x + s1 into the state
// update, which gives the same system as
//   s1 <- (b1 - a1 b0) x - a1 s1 + s2,   s2 <- (b2 - a2 b0) x - a2 s1:
// equal up to double rounding, but each state waits for one multiply-add on
// the previous state instead of two, so the sub-samples follow each other
// twice as closely. The plain copy keeps the step as written, which the
// tests' reference repeats to the last bit.
enum BiquadLane : int { kB0 = 0, kB1, kB2, kA1, kA2, kC1, kC2 };

template <bool Fused>
[[gnu::always_inline]] inline Double2 BiquadStep(const std::array<Double2, kBiquadLanes>& k, Double2 x, Double2& s1,
                                                 Double2& s2) {
    const Double2 y = k[kB0] * x + s1;
    if constexpr (Fused) {
        const Double2 next = k[kC1] * x + s2 - k[kA1] * s1;
        s2 = k[kC2] * x - k[kA2] * s1;
        s1 = next;
    } else {
        s1 = k[kB1] * x - k[kA1] * y + s2;
        s2 = k[kB2] * x - k[kA2] * y;
    }
    return y;
}

template <int N, int F, bool Fused>
[[gnu::always_inline]] inline void BiquadRun(SmoothedBiquad& q, const std::array<Double2, kBiquadLanes>& k,
                                             Double2 (&x)[F]) {
    Double2 s1 = LoadLanes<N>(q.s1);
    Double2 s2 = LoadLanes<N>(q.s2);
    for (int j = 0; j < F; ++j) x[j] = BiquadStep<Fused>(k, x[j], s1, s2);
    StoreLanes<N>(q.s1, s1);
    StoreLanes<N>(q.s2, s2);
}

// Two neighbouring biquads of a cascade over F >= 2 sub-samples as one
// pipelined pair (AVX2/FMA copy): one four-lane register holds the first
// biquad's channel pair in its low half and the second's in its high half,
// and at step j the low half takes sub-sample j while the high half takes
// the first biquad's output of step j - 1. One four-lane step then does the
// work of two two-lane steps; the first biquad's step 0 and the second's
// step F - 1 run alone. Every lane takes BiquadStep's operations in the same
// order, so the values are those of the two biquads run one after the other.
using drive::Double4;

template <int F>
[[gnu::always_inline]] inline void BiquadPairRun(const std::array<Double2, kBiquadLanes>& first,
                                                 const std::array<Double2, kBiquadLanes>& second, Double2& s1First,
                                                 Double2& s2First, Double2& s1Second, Double2& s2Second,
                                                 Double2 (&x)[F]) {
    static_assert(F >= 2);
    const auto pair = [&](BiquadLane lane) { return drive::Join(first[lane], second[lane]); };
    const Double4 b0 = pair(kB0);
    const Double4 c1 = pair(kC1);
    const Double4 c2 = pair(kC2);
    const Double4 a1 = pair(kA1);
    const Double4 a2 = pair(kA2);
    Double2 carry = BiquadStep<true>(first, x[0], s1First, s2First);
    Double4 s1 = drive::Join(s1First, s1Second);
    Double4 s2 = drive::Join(s2First, s2Second);
    for (int j = 1; j < F; ++j) {
        const Double4 in = drive::Join(x[j], carry);
        const Double4 y = b0 * in + s1;
        const Double4 next = c1 * in + s2 - a1 * s1;
        s2 = c2 * in - a2 * s1;
        s1 = next;
        x[j - 1] = drive::High(y);
        carry = drive::Low(y);
    }
    s1First = drive::Low(s1);
    s2First = drive::Low(s2);
    s1Second = drive::High(s1);
    s2Second = drive::High(s2);
    x[F - 1] = BiquadStep<true>(second, carry, s1Second, s2Second);
}

// The biquads index(0) .. index(Count - 1) of the chain, in that order, over F
// sub-samples, each sub-sample through the whole cascade before the next:
// the cascades of neighbouring sub-samples overlap in the processor, and the
// arithmetic per biquad is that of BiquadRun. The AVX2/FMA copy runs the
// cascade as pipelined pairs (BiquadPairRun), one pair after the other.
template <int N, int F, int Count, bool Fused, typename Index>
[[gnu::always_inline]] inline void CascadeRun(std::array<SmoothedBiquad, kBiquadCount>& qs,
                                              const std::array<std::array<Double2, kBiquadLanes>, kBiquadCount>& ks,
                                              Index index, Double2 (&x)[F]) {
    Double2 s1[Count];
    Double2 s2[Count];
    for (int b = 0; b < Count; ++b) {
        s1[b] = LoadLanes<N>(qs[index(b)].s1);
        s2[b] = LoadLanes<N>(qs[index(b)].s2);
    }
    if constexpr (Fused && F >= 2 && Count >= 2) {
        for (int b = 0; b + 1 < Count; b += 2) {
            BiquadPairRun<F>(ks[index(b)], ks[index(b + 1)], s1[b], s2[b], s1[b + 1], s2[b + 1], x);
        }
        if constexpr (Count % 2 == 1) {
            for (int j = 0; j < F; ++j) x[j] = BiquadStep<Fused>(ks[index(Count - 1)], x[j], s1[Count - 1], s2[Count - 1]);
        }
    } else {
        for (int j = 0; j < F; ++j) {
            Double2 v = x[j];
            for (int b = 0; b < Count; ++b) v = BiquadStep<Fused>(ks[index(b)], v, s1[b], s2[b]);
            x[j] = v;
        }
    }
    for (int b = 0; b < Count; ++b) {
        StoreLanes<N>(qs[index(b)].s1, s1[b]);
        StoreLanes<N>(qs[index(b)].s2, s2[b]);
    }
}

// Biquads first .. first + Count - 1 over F sub-samples, leaving out those
// that `selection` (worked out once per steady stretch) leaves out.
template <int N, int F, int Count, bool Fused>
[[gnu::always_inline]] inline void CascadeInUse(std::array<SmoothedBiquad, kBiquadCount>& qs,
                                                const std::array<std::array<Double2, kBiquadLanes>, kBiquadCount>& ks,
                                                int first, const CascadeSelection& selection, Double2 (&x)[F]) {
    const int used = selection.count;
    if (used == Count) {
        // All of them: indices known to the compiler.
        CascadeRun<N, F, Count, Fused>(qs, ks, [first](int b) { return first + b; }, x);
        return;
    }
    // 1 .. Count - 1 in use; none leaves x as it is.
    [&]<int... C>(std::integer_sequence<int, C...>) {
        ((used == C + 1 ? CascadeRun<N, F, C + 1, Fused>(qs, ks, [&selection](int b) { return selection.index[b]; }, x)
                        : void()),
         ...);
    }(std::make_integer_sequence<int, Count - 1>{});
}

// A biquad passes its input through unchanged while its coefficients are
// b0 = 1, b1 = a1, b2 = a2 (a cut or boost of exactly 0 dB) and its state
// is zero: each step then gives y = x (a zero's sign aside) and leaves the
// state at zero, in either form of BiquadStep. The state check keeps a
// filter that still rings after a glide back to 0 dB in the chain.
inline bool PassesThrough(const SmoothedBiquad& q) {
    const BiquadCoefficients& c = q.current;
    return c.b0 == 1.0 && c.b1 == c.a1 && c.b2 == c.a2 && q.s1[0] == 0.0 && q.s1[1] == 0.0 && q.s2[0] == 0.0 &&
           q.s2[1] == 0.0;
}

[[gnu::always_inline]] inline void SplatCoefficients(const BiquadCoefficients& c,
                                                    std::array<Double2, kBiquadLanes>& k) {
    k[kB0] = drive::Splat(c.b0);
    k[kB1] = drive::Splat(c.b1);
    k[kB2] = drive::Splat(c.b2);
    k[kA1] = drive::Splat(c.a1);
    k[kA2] = drive::Splat(c.a2);
    k[kC1] = drive::Splat(c.b1 - c.a1 * c.b0);
    k[kC2] = drive::Splat(c.b2 - c.a2 * c.b0);
}

// Stage coupling of both channels over F sub-samples: one-pole high-pass,
// then one-pole low-pass; m is replaced by the filtered values.
//
// The AVX2/FMA copy (Fused) writes the two steps as
//   h <- pole h + pole (m - previous m),   l <- (1 - c) l + c h,
// equal up to float rounding: the differences of the input do not wait for
// the recurrence, and each state waits for one multiply-add on its previous
// value instead of a chain of two or three operations.
template <int F, bool Fused, typename Coefficient>
[[gnu::always_inline]] inline void CouplingSteps(Coefficient pole, Coefficient coefficient, Float4& input, Float4& output,
                                                 Float4& low, Float4 (&m)[F]) {
    if constexpr (Fused) {
        const Coefficient keep = 1.0f - coefficient;
        for (int j = 0; j < F; ++j) {
            const Float4 step = pole * (m[j] - input);
            input = m[j];
            output = pole * output + step;
            const Float4 share = coefficient * output;
            low = keep * low + share;
            m[j] = low;
        }
    } else {
        for (int j = 0; j < F; ++j) {
            output = pole * (output + m[j] - input);
            input = m[j];
            low += coefficient * (output - low);
            m[j] = low;
        }
    }
}

template <int N, int F, bool Fused>
[[gnu::always_inline]] inline void CouplingRun(PreampStageFilter& f, Float4 (&m)[F]) {
    Float4 input = LoadLanes<N>(f.highPassInput);
    Float4 output = LoadLanes<N>(f.highPassOutput);
    Float4 low = LoadLanes<N>(f.lowPassState);
    CouplingSteps<F, Fused>(f.current.highPassPole, f.current.lowPassCoefficient, input, output, low, m);
    StoreLanes<N>(f.highPassInput, input);
    StoreLanes<N>(f.highPassOutput, output);
    StoreLanes<N>(f.lowPassState, low);
}

// Two stages' coupling filters side by side: `a` in lanes 0 and 1, `b` in
// lanes 2 and 3, each lane with its own filter's coefficients, so that every
// lane takes the steps of CouplingRun. A filter whose flag is false has its
// lanes filtered from its memory but its memory left as it is.
template <int N, int F, bool Fused>
[[gnu::always_inline]] inline void CouplingPairRun(PreampStageFilter& a, bool storeA, PreampStageFilter& b, bool storeB,
                                                   Float4 (&m)[F]) {
    const auto pair = [](float x, float y) { return Float4{x, x, y, y}; };
    const auto load = [](const std::array<float, 2>& x, const std::array<float, 2>& y) {
        return __builtin_shufflevector(LoadLanes<N>(x), LoadLanes<N>(y), 0, 1, 4, 5);
    };
    Float4 input = load(a.highPassInput, b.highPassInput);
    Float4 output = load(a.highPassOutput, b.highPassOutput);
    Float4 low = load(a.lowPassState, b.lowPassState);
    const Float4 coefficient = pair(a.current.lowPassCoefficient, b.current.lowPassCoefficient);
    CouplingSteps<F, Fused>(pair(a.current.highPassPole, b.current.highPassPole), coefficient, input, output, low, m);
    const auto store = [](std::array<float, 2>& x, std::array<float, 2>& y, Float4 v, bool toX, bool toY) {
        if (toX) StoreLanes<N>(x, v);
        if (toY) StoreLanes<N>(y, __builtin_shufflevector(v, v, 2, 3, 2, 3));
    };
    store(a.highPassInput, b.highPassInput, input, storeA, storeB);
    store(a.highPassOutput, b.highPassOutput, output, storeA, storeB);
    store(a.lowPassState, b.lowPassState, low, storeA, storeB);
}

// Eight-lane forms of TanhLanes and ShapeLanes (AmpLanes.h). In the plain
// copy they take the same steps in the same order on every lane, both tanh
// branches computed and chosen lane by lane, so each lane gives the
// four-lane form's float; the AVX2/FMA copy takes the curve as one quotient.
using Float8 = float __attribute__((vector_size(32)));
using Bits8 = unsigned int __attribute__((vector_size(32)));

[[gnu::always_inline]] inline Float8 Splat8(float x) { return Float8{x, x, x, x, x, x, x, x}; }
[[gnu::always_inline]] inline Float8 Join(Float4 low, Float4 high) {
    return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
}
[[gnu::always_inline]] inline Float4 LowHalf(Float8 x) { return __builtin_shufflevector(x, x, 0, 1, 2, 3); }
[[gnu::always_inline]] inline Float4 HighHalf(Float8 x) { return __builtin_shufflevector(x, x, 4, 5, 6, 7); }

// e^2|x| - 1 for the AVX2/FMA copy's tanh, |x| limited to the saturation
// point: with 2|x| = k ln 2 + r (k by one rounding instruction, r by one
// multiply-add against ln 2 in float, whose error times k stays far below a
// float's unit), e^r - 1 - r by its series to r^7 as r^2 p with
// p = p01 + p23 r^2 + p45 r^4, and 2^k folded in beside it:
// m = 2^k r + 2^k - 1 + S p01 + (S r^2) (p23 + p45 r^2) with S = 2^k r^2.
// After r the longest path is a multiply, two multiply-adds and one more
// (the short terms are summed while the long one is formed). tanh |x| =
// m / (m + 2) is within two units in the last place of the true value.
[[gnu::always_inline]] inline Float8 ExpTwiceMinusOne8(Float8 a) {
    using namespace tanh_detail;
    using Int8 = int __attribute__((vector_size(32)));
    const Float8 limited = a > kSaturation ? Splat8(kSaturation) : a;
    // 2 |x| times log2 e as |x| times 2 log2 e: the same product (both
    // factors of two are exact), without the doubling on the way to k.
    // Rounded to the nearest integer by vroundps (mode 8: to nearest,
    // exceptions suppressed); this form is only reached from the AVX2 copy.
    // Clang checks the operand against this function's own target, so it
    // rounds by adding and taking away 1.5 2^23 instead (the same k).
    const Float8 product = limited * (2.0f * kLog2e);
#if defined(__clang__)
    const Float8 k = (product + kShifter) - kShifter;
#else
    Float8 k;
    asm("vroundps $8, %1, %0" : "=x"(k) : "x"(product));
#endif
    const Float8 r = limited * 2.0f - k * 0.693147182f;
    const Float8 r2 = r * r;
    const Float8 p01 = kExpSeries[4] * r + kExpSeries[5];
    const Float8 p23 = kExpSeries[2] * r + kExpSeries[3];
    const Float8 p45 = kExpSeries[0] * r + kExpSeries[1];
    const Int8 exponent = (__builtin_convertvector(k, Int8) + 127) << 23;
    const Float8 scale = reinterpret_cast<Float8>(exponent);
    const Float8 scaledSquare = scale * r2;
    const Float8 linear = scale * r + (scale - 1.0f);
    const Float8 near = scaledSquare * p01 + linear;
    const Float8 far = p45 * r2 + p23;
    const Float8 scaledFourth = scaledSquare * r2;
    return scaledFourth * far + near;
}

// The plain copy's tanh: TanhLanes' two branches on eight lanes.
[[gnu::always_inline]] inline Float8 TanhTwoBranch8(Float8 x) {
    using namespace tanh_detail;
    const Float8 a = reinterpret_cast<Float8>(reinterpret_cast<Bits8>(x) & 0x7fffffffu);
    const auto small = a < kSeriesBelow;
    Float8 series{};
    const Bits8 smallBits = reinterpret_cast<Bits8>(small);
    const Bits8 folded = smallBits | __builtin_shufflevector(smallBits, smallBits, 4, 5, 6, 7, 0, 1, 2, 3);
    const bool anySmall = (folded[0] | folded[1] | folded[2] | folded[3]) != 0;
    if (anySmall) {
        const Float8 x2 = x * x;
        Float8 p = Splat8(kSeries[0]);
        for (int i = 1; i < 9; ++i) p = p * x2 + kSeries[i];
        series = x + x * x2 * p;
    }
    const Float8 y = (a > kSaturation ? Splat8(kSaturation) : a) * 2.0f;
    const Float8 kd = y * kLog2e + kShifter;
    const Float8 k = kd - kShifter;
    const Float8 r = (y - k * kLn2High) - k * kLn2Low;
    Float8 q = Splat8(kExpSeries[0]);
    for (int i = 1; i < 8; ++i) q = q * r + kExpSeries[i];
    const Float8 scale = reinterpret_cast<Float8>((reinterpret_cast<Bits8>(kd) + 127u) << 23);
    const Float8 t = 1.0f - 2.0f / (q * scale + 1.0f);
    const Float8 magnitude = a > kSaturation ? Splat8(1.0f) : t;
    const Float8 large = x > 0.0f ? magnitude : -magnitude;
    return anySmall ? (small ? series : large) : large;
}

// The knee blend. The AVX2/FMA copy writes tanh |x| as m / (m + 2) with
// m = e^2|x| - 1 and takes the whole curve as one quotient,
// (w m sign(x) + rest (m + 2)) / (m + 2), rest being the soft and hard parts:
// after the exponential, one addition, one multiply-add and the division.
// Beyond the saturation point m / (m + 2) rounds to 1 within a unit.
template <bool Fused>
[[gnu::always_inline]] inline Float8 Shape8(const KneeBlend& k, Float8 x) {
    const auto restParts = [&](Float8 y) {
        if (k.softWeight > 0.0f) {
            const Float8 g = x * x + 0.09f;
            const Float8 root = Join(SqrtFloat(LowHalf(g)), SqrtFloat(HighHalf(g)));
            y += k.softWeight * x / (root + 0.7f);
        }
        if (k.hardWeight > 0.0f) y += WeightedHardKnee(k.hardWeight, x, Splat8(1.875f));
        return y;
    };
    if constexpr (Fused) {
        if (!(k.tanhWeight > 0.0f)) return restParts(Splat8(0.0f));
        const Bits8 sign = reinterpret_cast<Bits8>(x) & 0x80000000u;
        const Float8 m = ExpTwiceMinusOne8(reinterpret_cast<Float8>(reinterpret_cast<Bits8>(x) & 0x7fffffffu));
        const Float8 d = m + 2.0f;
        const Float8 weighted = k.tanhWeight == 1.0f ? m : k.tanhWeight * m;
        const Float8 n = reinterpret_cast<Float8>(reinterpret_cast<Bits8>(weighted) | sign);
        if (k.tanhWeight == 1.0f) return n / d;
        const Float8 rest = restParts(Splat8(0.0f));
        return (rest * d + n) / d;
    } else {
        // One copy of the tanh serves the pure and the blended curve.
        const Float8 t = k.tanhWeight > 0.0f ? TanhTwoBranch8(x) : Splat8(0.0f);
        if (k.tanhWeight == 1.0f) return t;
        return restParts(k.tanhWeight * t);
    }
}

// The channel pairs (lanes 0 and 1) of four sub-samples side by side in
// eight lanes, and back. Lanes 2 and 3 of each result hold copies of other
// sub-samples' values: the chain carries them along and never reads them
// (it takes and stores lanes 0 and 1 only), so they are not cleared.
[[gnu::always_inline]] inline Float8 PackPairs(const Float4* x) {
    const Float4 low = __builtin_shufflevector(x[0], x[1], 0, 1, 4, 5);
    const Float4 high = __builtin_shufflevector(x[2], x[3], 0, 1, 4, 5);
    return Join(low, high);
}
[[gnu::always_inline]] inline void UnpackPairs(Float8 r, Float4* y) {
    const Float4 low = LowHalf(r);
    const Float4 high = HighHalf(r);
    y[0] = low;
    y[1] = __builtin_shufflevector(low, low, 2, 3, 2, 3);
    y[2] = high;
    y[3] = __builtin_shufflevector(high, high, 2, 3, 2, 3);
}

// (Shape(x drive + bias) - offset) norm of the channel pairs (lanes 0 and
// 1) of the F values in x, four sub-samples to one eight-lane call; the
// results land in lanes 0 and 1 of y. Each lane takes
// the steps of the one-channel form.
template <int F, bool Fused>
[[gnu::always_inline]] inline void ShapePairs(const KneeBlend& blend, const Float4 (&x)[F], Float4 (&y)[F],
                                              float drive, float bias, float offset, float norm) {
    int j = 0;
#pragma GCC unroll 2
    for (; j + 3 < F; j += 4) {
        const Float8 r = Shape8<Fused>(blend, PackPairs(x + j) * drive + bias);
        // The AVX2/FMA copy takes the offset as r norm - offset norm: one
        // multiply-add after the curve instead of a subtraction and a multiply.
        if constexpr (Fused) {
            UnpackPairs(r * norm + (-offset * norm), y + j);
        } else {
            UnpackPairs((r - offset) * norm, y + j);
        }
    }
    for (; j + 1 < F; j += 2) {
        const Float4 u = Float4{x[j][0], x[j][1], x[j + 1][0], x[j + 1][1]} * drive + bias;
        const Float4 r = (ShapeLanes<4>(blend, u) - offset) * norm;
        y[j] = Float4{r[0], r[1], 0.0f, 0.0f};
        y[j + 1] = Float4{r[2], r[3], 0.0f, 0.0f};
    }
    if (j < F) {
        const Float4 r = (ShapeLanes<2>(blend, x[j] * drive + bias) - offset) * norm;
        y[j] = Float4{r[0], r[1], 0.0f, 0.0f};
    }
}

// Shape alone of the channel pairs of the F values in x, as above.
template <int F, bool Fused>
[[gnu::always_inline]] inline void ShapePairs(const KneeBlend& blend, const Float4 (&x)[F], Float4 (&y)[F]) {
    int j = 0;
#pragma GCC unroll 1
    for (; j + 3 < F; j += 4) UnpackPairs(Shape8<Fused>(blend, PackPairs(x + j)), y + j);
    for (; j + 1 < F; j += 2) {
        const Float4 r = ShapeLanes<4>(blend, Float4{x[j][0], x[j][1], x[j + 1][0], x[j + 1][1]});
        y[j] = Float4{r[0], r[1], 0.0f, 0.0f};
        y[j + 1] = Float4{r[2], r[3], 0.0f, 0.0f};
    }
    if (j < F) {
        const Float4 r = ShapeLanes<2>(blend, x[j]);
        y[j] = Float4{r[0], r[1], 0.0f, 0.0f};
    }
}

// The knee blend of all four lanes of the F values in x, two to one
// eight-lane call.
template <int F, bool Fused>
[[gnu::always_inline]] inline void ShapeQuads(const KneeBlend& blend, Float4 (&x)[F]) {
    int j = 0;
#pragma GCC unroll 2
    for (; j + 1 < F; j += 2) {
        const Float8 r = Shape8<Fused>(blend, Join(x[j], x[j + 1]));
        x[j] = LowHalf(r);
        x[j + 1] = HighHalf(r);
    }
    if (j < F) x[j] = ShapeLanes<4>(blend, x[j]);
}

// The knee blend on all four lanes of the F values in x (F even), two values
// to one eight-lane call, as (Shape(x drive + bias) - offset) norm with each
// lane's own drive, bias, offset and norm: every lane takes the steps of
// ShapePairs.
template <int F, bool Fused>
[[gnu::always_inline]] inline void ShapeQuads(const KneeBlend& blend, Float4 (&x)[F], Float4 drive, Float4 bias,
                                              Float4 offset, Float4 norm) {
    static_assert(F % 2 == 0);
    const Float8 drive8 = Join(drive, drive);
    const Float8 bias8 = Join(bias, bias);
    const Float8 offset8 = Join(offset, offset);
    const Float8 norm8 = Join(norm, norm);
    // Written out for the eight sub-samples of a batch: the four calls are
    // independent work for the processor to overlap (measured faster than
    // a loop of two).
#pragma GCC unroll 4
    for (int j = 0; j < F; j += 2) {
        const Float8 r = Shape8<Fused>(blend, Join(x[j], x[j + 1]) * drive8 + bias8);
        // As in ShapePairs, the AVX2/FMA copy takes r norm - offset norm.
        const Float8 y = Fused ? r * norm8 + (-offset8 * norm8) : (r - offset8) * norm8;
        x[j] = LowHalf(y);
        x[j + 1] = HighHalf(y);
    }
}

}  // namespace

// A preamp stage of both channels (stages 2 to 4) over F sub-samples: the
// clipper, its coupling filters and, while it fades, the blend with its input.
template <int N, int F, bool Fused>
void BuiltinAmpEffect::StageRun(int k, float driveAmount, float scale, Float4 (&s)[F], const KneeBlend& blend) {
    const float level = stageLevels[k];
    if (level <= 0.0f) return;
    const float stageNorm = scale * clippers.slopeNorm[k + 1];
    Float4 r[F];
    ShapePairs<F, Fused>(blend, s, r, driveAmount, clippers.bias[k + 1], clippers.offset[k + 1], stageNorm);
    CouplingRun<N, F, Fused>(preampStageFilters[k], r);
    if (level != 1.0f) {
        const float w = Smoothstep(level);
        for (int j = 0; j < F; ++j) s[j] = s[j] + (r[j] - s[j]) * w;
    } else {
        for (int j = 0; j < F; ++j) s[j] = r[j];
    }
}

// The chain for F consecutive sub-samples, step by step: each step runs over
// all F sub-samples before the next begins. The caller passes the
// sub-samples of one base sample, or of several while every coefficient
// and smoothed value stays fixed; either way the clippers of different
// sub-samples are independent work and only the filter recurrences are
// sequential.
template <int N, int F, bool Fused>
void BuiltinAmpEffect::RenderSubSamples(float* const* sub, float g, float v, float g4, const KneeBlend& blend) {
    Double2 d[F];
    for (int j = 0; j < F; ++j) d[j] = Double2{sub[0][j], sub[N - 1][j]};
    CascadeInUse<N, F, 2, Fused>(biquads, biquadLanes, kPreHighPass, cascadeSelections[0], d);

    // The first stage's two paths: lanes 0 and 1 path A, lanes 2 and 3 path B.
    const float driveA = 2.0f + 2.5f * g;
    const float driveB = 5.0f + 9.0f * g + 55.0f * g4;
    const Float4 drive = Float4{driveA, driveA, driveB, driveB};
    const Float4 bias = Float4{clippers.bias[0], clippers.bias[0], clippers.bias[1], clippers.bias[1]};
    const Float4 offset = Float4{clippers.offset[0], clippers.offset[0], clippers.offset[1], clippers.offset[1]};
    const Float4 norm = Float4{clippers.slopeNorm[0], clippers.slopeNorm[0], clippers.slopeNorm[1],
                               clippers.slopeNorm[1]};
    Float4 s[F];
    if (v == 0.0f) {
        // Voice off: A + 0 (B - A) is A itself (B is a bounded curve's
        // value), so path B is not evaluated.
        Float4 u[F];
        for (int j = 0; j < F; ++j) u[j] = ToFloatLow(d[j]) * inputGainSmoothed;
        ShapePairs<F, Fused>(blend, u, s, driveA, clippers.bias[0], clippers.offset[0], clippers.slopeNorm[0]);
        for (int j = 0; j < F; ++j) s[j] = 0.9f * s[j];
    } else {
        Float4 AB[F];
        for (int j = 0; j < F; ++j) {
            const Float4 u = ToFloatLow(d[j]) * inputGainSmoothed;
            const Float4 uu = Float4{u[0], u[1], u[0], u[1]};
            AB[j] = uu * drive + bias;
        }
        ShapeQuads<F, Fused>(blend, AB);
        for (int j = 0; j < F; ++j) {
            AB[j] = (AB[j] - offset) * norm;
            const Float4 A = Float4{AB[j][0], AB[j][1], 0.0f, 0.0f};
            const Float4 B = Float4{AB[j][2], AB[j][3], 0.0f, 0.0f};
            s[j] = 0.9f * (A + v * (B - A));
        }
    }
    CouplingRun<N, F, Fused>(preampStageFilters[0], s);

    StageRun<N, F, Fused>(1, 1.1f + 1.5f * g + 7.0f * v * g4, 0.85f, s, blend);

    for (int j = 0; j < F; ++j) d[j] = LowToDouble(s[j]);
    CascadeInUse<N, F, 4, Fused>(biquads, biquadLanes, kBassShelf, cascadeSelections[1], d);
    for (int j = 0; j < F; ++j) s[j] = ToFloatLow(d[j]);

    StageRun<N, F, Fused>(2, 1.6f + 1.2f * g + 8.0f * v * g4, 0.8f, s, blend);
    StageRun<N, F, Fused>(3, 1.35f + 0.8f * g + 6.0f * v * g4, 0.8f, s, blend);

    for (int j = 0; j < F; ++j) d[j] = LowToDouble(s[j]);
    FinishSubSamples<N, F, Fused>(sub, d, blend);
}

// The chain from the speaker filters on: the stage values of F sub-samples
// after the last preamp stage in d, the results written to sub.
template <int N, int F, bool Fused>
void BuiltinAmpEffect::FinishSubSamples(float* const* sub, Double2 (&d)[F], const KneeBlend& blend) {
    CascadeInUse<N, F, 5, Fused>(biquads, biquadLanes, kVoicingPeak, cascadeSelections[2], d);

    // Power stage: the sag envelope is the only recurrence; the clipper of
    // each sub-sample then depends on that sub-sample's envelope alone.
    Float4 p[F];
    Float4 envelope[F];
    Float4 e = LoadLanes<N>(sagEnvelope);
    for (int j = 0; j < F; ++j) {
        p[j] = ToFloatLow(d[j]);
        const Float4 magnitude = AbsFloat(p[j]);
        const Float4 pole = magnitude > e ? SplatFloat(envelopeAttackPole) : SplatFloat(envelopeReleasePole);
        e = (1.0f - pole) * magnitude + pole * e;
        envelope[j] = e;
    }
    StoreLanes<N>(sagEnvelope, e);
    // With no power drive the stage passes p unchanged; only the envelope moves.
    if (powerDriveSmoothed != 0.0f) {
        // The stage's steps on any width of lanes: four sub-samples' channel
        // pairs at once, the pairs of a remainder one by one.
        const float sagScale = 0.6f * sagSmoothed;
        const auto power = [&](auto x, auto envelopes, auto shape) {
            const auto K = 1.0f + sagScale * envelopes;
            const auto z = (shape((x * K + powerStage.biasPoint) * powerStage.driveScale) - powerStage.biasOffset) *
                           (powerStage.norm / K);
            return x + powerDriveSmoothed * (z - x);
        };
        int j = 0;
#pragma GCC unroll 1
        for (; j + 3 < F; j += 4) {
            UnpackPairs(power(PackPairs(p + j), PackPairs(envelope + j),
                              [&](Float8 w) { return Shape8<Fused>(blend, w); }),
                        p + j);
        }
        for (; j < F; ++j) p[j] = power(p[j], envelope[j], [&](Float4 w) { return ShapeLanes<2>(blend, w); });
    }
    for (int j = 0; j < F; ++j) d[j] = LowToDouble(p[j]);
    BiquadRun<N, F, Fused>(biquads[kOutputHighPass], biquadLanes[kOutputHighPass], d);

    const float gainOut = heardGainCompensation * powerMakeupSmoothed * outputGainSmoothed;
    for (int j = 0; j < F; ++j) {
        const Float4 y = ToFloatLow(d[j]) * gainOut;
        sub[0][j] = y[0];
        if constexpr (N == 2) sub[1][j] = y[1];
    }
}

namespace {

// R floats from `from` to `to` with the non-finite ones written as 0, four
// at a time where R is a multiple of four; false if there were any.
template <int R>
[[gnu::always_inline]] inline bool FiniteOrZero(const float* from, float* to) {
    if constexpr (R % 4 != 0) {
        bool finiteAll = true;
        for (int n = 0; n < R; ++n) {
            const bool finite = std::isfinite(from[n]);
            to[n] = finite ? from[n] : 0.0f;
            finiteAll = finiteAll && finite;
        }
        return finiteAll;
    }
    using Bits4 = unsigned int __attribute__((vector_size(16)));
    Bits4 finiteAll = {~0u, ~0u, ~0u, ~0u};
    for (int n = 0; n < R; n += 4) {
        Bits4 x;
        __builtin_memcpy(&x, from + n, sizeof x);
        const Bits4 finite = (x & 0x7f800000u) != 0x7f800000u;
        finiteAll &= finite;
        x &= finite;
        __builtin_memcpy(to + n, &x, sizeof x);
    }
    return (finiteAll[0] & finiteAll[1] & finiteAll[2] & finiteAll[3]) != 0;
}

}  // namespace

// The chain with two batches of F sub-samples in flight (voice off, all four
// stages in): lanes 0 and 1 carry the batch `front` from its input through
// stages 1 and 2 and the tone stack, while lanes 2 and 3 carry the batch
// `back`, one batch earlier, through stages 3 and 4, so that one clipper
// call and one coupling step serve a stage of each and the chain waits on
// half as many recurrences per batch. `between` carries the tone stack's
// output of one call's front batch to the next call's back. Either batch may
// be null (the first and last call of a stretch): the lanes of a missing
// batch run on zeros and write no memory. Each lane takes the steps of
// RenderSubSamples, and the plain copy gives its floats to the bit; in the
// AVX2/FMA copy the compiler fuses the coupling steps' products into
// multiply-adds differently when each lane has its own coefficients, so the
// two forms there agree up to rounding.
template <int N, int F, bool Fused>
void BuiltinAmpEffect::RenderSkewed(float* const* front, float* const* back, Double2* between, float g, float v,
                                    float g4, const KneeBlend& blend) {
    const auto pair = [](float a, float b) { return Float4{a, a, b, b}; };
    Float4 x[F];
    {
        Double2 d[F] = {};
        if (front != nullptr) {
            for (int j = 0; j < F; ++j) d[j] = Double2{front[0][j], front[N - 1][j]};
            CascadeInUse<N, F, 2, Fused>(biquads, biquadLanes, kPreHighPass, cascadeSelections[0], d);
        }
        for (int j = 0; j < F; ++j) {
            const Float4 u = ToFloatLow(d[j]) * inputGainSmoothed;
            const Float4 t = back != nullptr ? ToFloatLow(between[j]) : SplatFloat(0.0f);
            x[j] = __builtin_shufflevector(u, t, 0, 1, 4, 5);
        }
    }
    const bool toFront = front != nullptr;
    const bool toBack = back != nullptr;
    const Clippers& c = clippers;
    // Stage 1 (path A) beside stage 3.
    const float driveA = 2.0f + 2.5f * g;
    ShapeQuads<F, Fused>(blend, x, pair(driveA, 1.6f + 1.2f * g + 8.0f * v * g4), pair(c.bias[0], c.bias[3]),
                         pair(c.offset[0], c.offset[3]), pair(c.slopeNorm[0], 0.8f * c.slopeNorm[3]));
    // Only stage 1 takes the 0.9 (times one is exact).
    for (int j = 0; j < F; ++j) x[j] = pair(0.9f, 1.0f) * x[j];
    CouplingPairRun<N, F, Fused>(preampStageFilters[0], toFront, preampStageFilters[2], toBack, x);
    // Stage 2 beside stage 4.
    ShapeQuads<F, Fused>(blend, x, pair(1.1f + 1.5f * g + 7.0f * v * g4, 1.35f + 0.8f * g + 6.0f * v * g4),
                         pair(c.bias[2], c.bias[4]), pair(c.offset[2], c.offset[4]),
                         pair(0.85f * c.slopeNorm[2], 0.8f * c.slopeNorm[4]));
    CouplingPairRun<N, F, Fused>(preampStageFilters[1], toFront, preampStageFilters[3], toBack, x);

    if (front != nullptr) {
        Double2 d[F];
        for (int j = 0; j < F; ++j) d[j] = LowToDouble(x[j]);
        CascadeInUse<N, F, 4, Fused>(biquads, biquadLanes, kBassShelf, cascadeSelections[1], d);
        for (int j = 0; j < F; ++j) between[j] = d[j];
    }
    if (back != nullptr) {
        Double2 d[F];
        for (int j = 0; j < F; ++j) d[j] = HighToDouble(x[j]);
        FinishSubSamples<N, F, Fused>(back, d, blend);
    }
}

// Interpolates R base samples from `first` on of each channel into `to`.
template <int N, int R>
void BuiltinAmpEffect::InterpolateRun(const float* const* in, int first, float (&to)[N][4 * R]) {
    const int factor = oversamplingFactor;
#pragma GCC unroll 1
    for (int c = 0; c < N; ++c) {
        float x[R];
        if (in[c] != nullptr) {
            FiniteOrZero<R>(in[c] + first, x);
        } else {
            for (int n = 0; n < R; ++n) x[n] = 0.0f;
        }
        if constexpr (R == 2) {
            oversamplers[c].UpPair(x, to[c], factor);
        } else {
            oversamplers[c].UpBlock<R>(x, to[c], factor);
        }
    }
}

// Decimates a run's sub-samples to the R outputs from `first` on.
template <int N, int R>
void BuiltinAmpEffect::DecimateRun(float (&from)[N][4 * R], float* const* out, int first, bool* faulted) {
    const int factor = oversamplingFactor;
#pragma GCC unroll 1
    for (int c = 0; c < N; ++c) {
        if (out[c] == nullptr) continue;
        float ys[R];
        if constexpr (R == 2) {
            oversamplers[c].DownPair(from[c], ys, factor);
        } else {
            oversamplers[c].DownBlock<R>(from[c], ys, factor);
        }
        if (!FiniteOrZero<R>(ys, out[c] + first)) faulted[c] = true;
    }
}

// Whole runs of R base samples from i on, while at least R remain; returns
// where they end. Only for steady stretches (see Render). The interpolation
// of run r + 1 is issued before the chain of run r: it depends on the input
// alone, and its latency hides under the chain's.
template <int N, int R, bool Fused>
int BuiltinAmpEffect::SteadyRuns(const float* const* in, float* const* out, int i, int numSamples, bool* faulted) {
    const int runs = (numSamples - i) / R;
    if (runs == 0) return i;
    const int factor = oversamplingFactor;
    // A no-op while steady; kept so that the voicing is never stale.
    UpdateVoicing(false);
    // With the coefficients fixed, a biquad that passes its input through
    // at the start of the stretch does so to its end, so it is left out.
    std::uint32_t inUse = ~0u;
    for (int b = 0; b < kBiquadCount; ++b) {
        if (PassesThrough(biquads[b])) inUse &= ~(1u << b);
    }
    SelectBiquads(inUse);
    const float g = gainSmoothed;
    const float v = voiceSmoothed;
    const float g4 = g * g * g * g;
    const KneeBlend blend = clippers.Blend();
    // With the voice off and all four stages in at four times the rate, the
    // chain runs two batches at once (RenderSkewed), in code of its own.
    if constexpr (R == 8) {
        if (factor == 4 && v == 0.0f && stageLevels[1] == 1.0f && stageLevels[2] == 1.0f && stageLevels[3] == 1.0f) {
            if constexpr (Fused) {
                SkewedRunsAvx2<N>(in, out, i, runs, faulted, g, v, g4, blend);
            } else {
                SkewedRunsPlain<N>(in, out, i, runs, faulted, g, v, g4, blend);
            }
            SelectBiquads(~0u);
            return i + runs * R;
        }
    }
    float run[2][N][4 * R];
    InterpolateRun<N, R>(in, i, run[0]);
    for (int r = 0; r < runs; ++r) {
        const int first = i + r * R;
        float (&current)[N][4 * R] = run[r & 1];
        if (r + 1 < runs) InterpolateRun<N, R>(in, first + R, run[(r + 1) & 1]);
        // The chain takes the run two base samples at a time: longer
        // stretches only lengthen its loops.
        for (int part = 0; part < R; part += 2) {
            float* subs[N];
            for (int c = 0; c < N; ++c) subs[c] = current[c] + part * factor;
            switch (factor) {
                case 4: RenderSubSamples<N, 8, Fused>(subs, g, v, g4, blend); break;
                case 2: RenderSubSamples<N, 4, Fused>(subs, g, v, g4, blend); break;
                default: RenderSubSamples<N, 2, Fused>(subs, g, v, g4, blend); break;
            }
        }
        DecimateRun<N, R>(current, out, first, faulted);
    }
    SelectBiquads(~0u);
    return i + runs * R;
}

// `runs` whole runs of eight base samples from i on at four times the rate,
// through RenderSkewed: each batch's front runs beside the back of the
// batch before it, and a run is decimated once the back of its last batch
// is done, after the first batch of the next run.
template <int N, bool Fused>
void BuiltinAmpEffect::SkewedRuns(const float* const* in, float* const* out, int i, int runs, bool* faulted, float g,
                                  float v, float g4, const KneeBlend& blend) {
    constexpr int R = 8;
    // Up to three runs in flight: one being decimated, one in the chain and
    // one being interpolated.
    float run[3][N][4 * R];
    Double2 between[8];
    float* previous[N] = {};
    InterpolateRun<N, R>(in, i, run[0]);
    for (int r = 0; r < runs; ++r) {
        const int first = i + r * R;
        float (&current)[N][4 * R] = run[r % 3];
        if (r + 1 < runs) InterpolateRun<N, R>(in, first + R, run[(r + 1) % 3]);
        for (int part = 0; part < R; part += 2) {
            float* subs[N];
            for (int c = 0; c < N; ++c) subs[c] = current[c] + part * 4;
            RenderSkewed<N, 8, Fused>(subs, previous[0] != nullptr ? previous : nullptr, between, g, v, g4, blend);
            for (int c = 0; c < N; ++c) previous[c] = subs[c];
            if (part == 0 && r > 0) DecimateRun<N, R>(run[(r - 1) % 3], out, first - R, faulted);
        }
    }
    RenderSkewed<N, 8, Fused>(nullptr, previous, between, g, v, g4, blend);
    DecimateRun<N, R>(run[(runs - 1) % 3], out, i + (runs - 1) * R, faulted);
}

// The two copies of SkewedRuns, each compiled on its own so that the code of
// the render around it stays as it was; the AVX2/FMA one as RenderAvx2.
template <int N>
[[gnu::target("avx2,fma"), gnu::flatten, gnu::noinline, gnu::aligned(64)]] void BuiltinAmpEffect::SkewedRunsAvx2(
    const float* const* in, float* const* out, int i, int runs, bool* faulted, float g, float v, float g4,
    const KneeBlend& blend) {
    SkewedRuns<N, true>(in, out, i, runs, faulted, g, v, g4, blend);
}

template <int N>
[[gnu::noinline]] void BuiltinAmpEffect::SkewedRunsPlain(const float* const* in, float* const* out, int i, int runs,
                                                         bool* faulted, float g, float v, float g4,
                                                         const KneeBlend& blend) {
    SkewedRuns<N, false>(in, out, i, runs, faulted, g, v, g4, blend);
}

template <int N, bool Fused>
void BuiltinAmpEffect::Render(const float* const* in, float* const* out, int numSamples) {
    // Audio thread: no allocation, no lock; all state lives in the object.
    const drive::FlushDenormals flush;
    const float k = 1.0f - parameterSmoothingPole;
    RefreshOperatingLevel();
    const float inputTarget = levelScale * stageGainLinear;
    const float outputTarget = outputGainLinear / levelScale;
    if (numSamples < 1) return;
    const double kc = 1.0 - coefficientSmoothingPole;
    const float kcf = static_cast<float>(kc);
    const int stages = stageCount;
    const int factor = oversamplingFactor;
    bool faulted[N] = {};

    // Targets change only between blocks. When every smoothed value and
    // coefficient already sits on its target, each smoothing step below adds
    // zero, so the block skips them all.
    bool settled = voiceSmoothed == voice && gainSmoothed == gain && inputGainSmoothed == inputTarget &&
                   powerDriveSmoothed == powerDrive && sagSmoothed == sag && biasSmoothed == bias &&
                   characterSmoothed == character && outputGainSmoothed == outputTarget &&
                   powerMakeupSmoothed == powerMakeupGain;
    for (const SmoothedBiquad& q : biquads) settled = settled && q.current == q.target;
    for (int b = 0; b < kBiquadCount; ++b) SplatCoefficients(biquads[b].current, biquadLanes[b]);
    for (const PreampStageFilter& f : preampStageFilters) {
        settled = settled && f.current.highPassPole == f.target.highPassPole &&
                  f.current.lowPassCoefficient == f.target.lowPassCoefficient;
    }

    // Steady stretches: with every smoothed value and coefficient on its
    // target, no stage fading and the voicing up to date, nothing changes
    // from one base sample to the next, so the chain runs over the
    // sub-samples of several base samples at once (the same arithmetic in
    // the same order per sub-sample): runs of eight, then of two.
    int i = 0;
    while (i < numSamples) {
        bool levelsSteady = true;
        for (int s = 1; s < 4; ++s) levelsSteady = levelsSteady && stageLevels[s] == (stages >= s + 1 ? 1.0f : 0.0f);
        if (settled && levelsSteady && !voicingDirty && numSamples - i >= 2) {
            // Nothing in a steady run changes these conditions.
            i = SteadyRuns<N, 8, Fused>(in, out, i, numSamples, faulted);
            i = SteadyRuns<N, 2, Fused>(in, out, i, numSamples, faulted);
            continue;
        }

        float sub[N][4];
        for (int c = 0; c < N; ++c) {
            float x = in[c] ? in[c][i] : 0.0f;
            if (!std::isfinite(x)) x = 0.0f;
            oversamplers[c].Up(x, sub[c], factor);
        }

        if (!settled) {
            Glide(voiceSmoothed, voice, k, true);
            Glide(gainSmoothed, gain, k, true);
            Glide(inputGainSmoothed, inputTarget, k, false);
            Glide(powerDriveSmoothed, powerDrive, k, true);
            Glide(sagSmoothed, sag, k, false);
            Glide(biasSmoothed, bias, k, true);
            Glide(characterSmoothed, character, k, true);
            Glide(outputGainSmoothed, outputTarget, k, false);
            Glide(powerMakeupSmoothed, powerMakeupGain, k, true);

            for (SmoothedBiquad& q : biquads) {
                // A set that has reached its target stays there: the step would add zeros.
                if (q.current == q.target) continue;
                q.current.b0 += (q.target.b0 - q.current.b0) * kc;
                q.current.b1 += (q.target.b1 - q.current.b1) * kc;
                q.current.b2 += (q.target.b2 - q.current.b2) * kc;
                q.current.a1 += (q.target.a1 - q.current.a1) * kc;
                q.current.a2 += (q.target.a2 - q.current.a2) * kc;
                SplatCoefficients(q.current, biquadLanes[static_cast<std::size_t>(&q - biquads.data())]);
            }
            for (PreampStageFilter& f : preampStageFilters) {
                f.current.highPassPole += (f.target.highPassPole - f.current.highPassPole) * kcf;
                f.current.lowPassCoefficient += (f.target.lowPassCoefficient - f.current.lowPassCoefficient) * kcf;
            }
        }

        bool moved = false;
        for (int s = 1; s < 4; ++s) {
            const float target = stages >= s + 1 ? 1.0f : 0.0f;
            float& level = stageLevels[s];
            if (level == target) continue;
            if (level == 0.0f) {
                PreampStageFilter& f = preampStageFilters[s];
                f.highPassInput = {};
                f.highPassOutput = {};
                f.lowPassState = {};
            }
            level = target > level ? std::min(level + stageFadeStep, 1.0f) : std::max(level - stageFadeStep, 0.0f);
            moved = true;
        }
        UpdateVoicing(moved);

        const float g = gainSmoothed;
        const float v = voiceSmoothed;
        const float g4 = g * g * g * g;
        const KneeBlend blend = clippers.Blend();
        float* subs[N];
        for (int c = 0; c < N; ++c) subs[c] = sub[c];
        switch (factor) {
            case 4: RenderSubSamples<N, 4, Fused>(subs, g, v, g4, blend); break;
            case 2: RenderSubSamples<N, 2, Fused>(subs, g, v, g4, blend); break;
            default: RenderSubSamples<N, 1, Fused>(subs, g, v, g4, blend); break;
        }
        for (int c = 0; c < N; ++c) {
            if (out[c] == nullptr) continue;
            const float y = oversamplers[c].Down(sub[c], factor);
            if (std::isfinite(y)) {
                out[c][i] = y;
            } else {
                out[c][i] = 0.0f;
                faulted[c] = true;
            }
        }
        ++i;
    }
    // A non-finite value never stays in a channel's memory.
    for (int c = 0; c < N; ++c) {
        if (faulted[c]) ClearChannel(c);
    }
}

// Started on a 64-byte boundary, so that the alignment of its loops does
// not change with where the linker happens to place it (measured: about a
// tenth of the render's time between two placements of the same code).
template <int N>
[[gnu::target("avx2,fma"), gnu::flatten, gnu::aligned(64)]] void BuiltinAmpEffect::RenderAvx2(const float* const* in,
                                                                           float* const* out, int numSamples) {
    Render<N, true>(in, out, numSamples);
}

template <int N>
void BuiltinAmpEffect::RenderFor(const float* const* in, float* const* out, int numSamples) {
    if (drive::HasAvx2Fma()) {
        RenderAvx2<N>(in, out, numSamples);
    } else {
        Render<N, false>(in, out, numSamples);
    }
}

template void BuiltinAmpEffect::RenderFor<1>(const float* const*, float* const*, int);
template void BuiltinAmpEffect::RenderFor<2>(const float* const*, float* const*, int);

}  // namespace raredazo
