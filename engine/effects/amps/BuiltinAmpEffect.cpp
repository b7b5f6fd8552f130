/*
 * Turns parameter values into targets for the amplifier's state and renders audio with a lane-wise
 * form of its circuit. SetParam stores a value and reruns the filter designs and makeup gain that
 * read it; the render then glides toward these targets, while Reset jumps straight to them.
 * Prepare fixes the rates, redesigns the filters and ends in Reset. Process and ProcessMono share
 * one state, and a flag set by mono rendering makes the next stereo block copy the left memory to
 * the right. Render picks the plain circuit or the lane-wise chain, whose operations must keep the
 * circuit's order and grouping so that the floats agree.
 */
#include "engine/effects/amps/BuiltinAmpEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "engine/effects/amps/LaneMath.h"
#include "engine/effects/framework/OnePole.h"

namespace raredazo {

using namespace builtin_amp;

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

}  // namespace

// The form is stored once here, and Render consults it on each call.
BuiltinAmpEffect::BuiltinAmpEffect(RenderForm form) : form_(form) {}
BuiltinAmpEffect::~BuiltinAmpEffect() = default;

// ---- parameters ----------------------------------------------------------

void BuiltinAmpEffect::SetParam(const std::string& key, double value) {
    // RowIndex reports an unknown key as kParams.size(). The older stage gain keys are then tried
    // as aliases of stageGain, and a key that matches neither leaves the state untouched.
    std::size_t row = RowIndex(kParams, key);
    if (row == kParams.size()) {
        for (const char* legacy : kLegacyStageGainKeys) {
            if (key == legacy) row = Row("stageGain");
        }
    }
    if (row == kParams.size()) return;
    const std::optional<double> stored = StoredValue(kParams[row], value);
    // A value that StoredValue does not accept changes nothing, and the previous setting stays.
    if (!stored) return;
    const double v = *stored;
    const float f = static_cast<float>(v);

    // Each case must rerun every design that reads its field, since nothing recomputes them later
    // at render time. The power makeup depends on voice, gain, character, stage count, stage gain,
    // power drive, sag and bias, so all of those cases end with it.
    switch (row) {
        case Row("voice"):
            // Stored as exactly 0 or 1. Values between the two voices arise only in voiceSmoothed
            // while it glides.
            state_.voice = v >= 0.5 ? 1.0f : 0.0f;
            UpdatePowerMakeup();
            break;
        case Row("gain"):
            state_.gain = f;
            UpdatePowerMakeup();
            break;
        case Row("character"):
            state_.character = f;
            // Character shifts the coupling filters, the input high-pass, the pre-emphasis and the
            // voicing peak, and it also shapes the clipper curve that the makeup gain measures.
            UpdateStageFilters();
            UpdatePreFilters();
            UpdatePreEmphasis();
            UpdateVoicingFilter();
            UpdatePowerMakeup();
            break;
        case Row("bright"):
            state_.bright = v >= 0.5 ? 1.0f : 0.0f;
            UpdatePreEmphasis();
            break;
        case Row("preEmphasis"):
            state_.preEmphasis = f;
            UpdatePreEmphasis();
            break;
        case Row("stageCount"):
            state_.stageCount = static_cast<std::int32_t>(v);
            UpdatePowerMakeup();
            break;
        case Row("stageGain"):
            state_.stageGainDb = v;
            // The dB value is kept for GetParam and for the makeup estimate, the linear one for
            // the render: 6 dB becomes about 2.0.
            state_.stageGainLinear = static_cast<float>(std::pow(10.0, v / 20.0));
            UpdatePowerMakeup();
            break;
        case Row("bass"):
            state_.bass = v;
            UpdateToneStack();
            break;
        case Row("middle"):
            state_.middle = v;
            UpdateToneStack();
            break;
        case Row("treble"):
            state_.treble = v;
            UpdateToneStack();
            break;
        case Row("contour"):
            state_.contour = v;
            UpdateToneStack();
            break;
        case Row("presence"):
            state_.presence = v;
            UpdateToneStack();
            break;
        case Row("output"):
            state_.outputDb = v;
            // Applied after the clippers, so the makeup gain does not depend on it.
            state_.outputGainLinear = static_cast<float>(std::pow(10.0, v / 20.0));
            break;
        case Row("powerDrive"):
            state_.powerDrive = f;
            UpdatePowerMakeup();
            break;
        case Row("sag"):
            state_.sag = f;
            UpdatePowerMakeup();
            break;
        case Row("bias"):
            state_.bias = f;
            UpdatePowerMakeup();
            break;
        case Row("depth"):
            state_.depth = f;
            UpdateSpeakerFilters();
            break;
        case Row("resonance"):
            state_.resonance = f;
            UpdateSpeakerFilters();
            break;
        case Row("damping"):
            state_.damping = f;
            UpdateSpeakerFilters();
            break;
        default:
            break;
    }
}

// Returns the stored setting, not the smoothed value the render has reached. Fields held as float
// come back with float precision, so 0.1 returns as roughly 0.1000000015. An unknown key gives 0.
double BuiltinAmpEffect::GetParam(const std::string& key) const {
    std::size_t row = RowIndex(kParams, key);
    for (const char* legacy : kLegacyStageGainKeys) {
        if (key == legacy) row = Row("stageGain");
    }
    switch (row) {
        case Row("voice"):
            return state_.voice;
        case Row("gain"):
            return state_.gain;
        case Row("character"):
            return state_.character;
        case Row("bright"):
            return state_.bright;
        case Row("preEmphasis"):
            return state_.preEmphasis;
        case Row("stageCount"):
            return state_.stageCount;
        case Row("stageGain"):
            return state_.stageGainDb;
        case Row("bass"):
            return state_.bass;
        case Row("middle"):
            return state_.middle;
        case Row("treble"):
            return state_.treble;
        case Row("contour"):
            return state_.contour;
        case Row("presence"):
            return state_.presence;
        case Row("output"):
            return state_.outputDb;
        case Row("powerDrive"):
            return state_.powerDrive;
        case Row("sag"):
            return state_.sag;
        case Row("bias"):
            return state_.bias;
        case Row("depth"):
            return state_.depth;
        case Row("resonance"):
            return state_.resonance;
        case Row("damping"):
            return state_.damping;
        default:
            return 0.0;
    }
}

// Estimates how much the power stage changes the loudness and stores the gain that undoes it. It
// runs one period of a sine at the expected level through the stage's formula and compares the
// power after and before. The settings it reads are targets, so the result is itself a target that
// powerMakeupSmoothed glides toward.
void BuiltinAmpEffect::UpdatePowerMakeup() {
    // Without power drive the stage passes its input unchanged, so there is nothing to make up.
    if (state_.powerDrive <= 0.0f) {
        state_.powerMakeupGain = 1.0f;
        return;
    }
    // A local set of clippers at the target character, because those in the state follow the
    // smoothed character and belong to the render.
    Clippers shapeClippers;
    shapeClippers.SetCharacter(state_.character);
    const KneeBlend s = shapeClippers.Blend();
    const float E = 3.0f * state_.powerDrive + 1.0f;
    const float b = 0.08f * state_.bias;
    const float F = s.Shape(b * E);
    const float G = s.Shape(E);
    const float t0 = TrimGainDb(0, state_.stageCount, state_.gain, static_cast<float>(state_.stageGainDb));
    const float t1 = TrimGainDb(1, state_.stageCount, state_.gain, static_cast<float>(state_.stageGainDb));
    // The expected preamp level in dB, with the trim interpolated between the two voices.
    const float T =
        PreampGainDb(state_.gain, state_.voice, state_.character, state_.stageCount) + t0 + (t1 - t0) * state_.voice;
    // Converts dB to a linear sine amplitude: T = 20 gives 0.74 * 20 - 11.2 = 3.6 dB, or about
    // 1.51. The exponential is positive, so the sine has power to divide by further down.
    const float J = std::exp2(0.1660964f * (0.74f * T - 11.2f));
    // Uses the sine's peak as a steady envelope, where the render uses the running one.
    const float K = 1.0f + 0.6f * state_.sag * J;
    const float norm = 1.0f / (std::max(G, 0.1f) * K);
    float y[16];
    float sumSquaresX = 0.0f;
    float mean = 0.0f;
    for (int k = 1; k <= 16; ++k) {
        // Sixteen steps of pi / 8 span exactly one period, and the half-step offset places the
        // points symmetrically around its zeros.
        const float x = J * std::sin((static_cast<float>(k) - 0.5f) * static_cast<float>(std::numbers::pi) / 8.0f);
        // The same formula as the power stage in CircuitChain and ChainLanes; a change there has
        // to be repeated here or the makeup no longer fits.
        y[k - 1] = x + state_.powerDrive * ((s.Shape((x * K + b) * E) - F) * norm - x);
        mean += y[k - 1] * 0.0625f;
        sumSquaresX += x * x;
    }
    float sumSquaresY = 0.0f;
    // The mean is taken out because a biased curve adds a constant offset, which the output
    // high-pass removes from the signal anyway.
    for (float v : y) sumSquaresY += (v - mean) * (v - mean);
    const float R = sumSquaresY / sumSquaresX;
    // 1.660964 is log2(10) / 2, so this is 1 / sqrt(R): a stage that quadruples the power gets a
    // gain of 0.5.
    state_.powerMakeupGain = std::exp2(-1.660964f * std::log10(R));
}

// ---- filter designs --------------------------------------------------------

void BuiltinAmpEffect::UpdateStageFilters() {
    // Without a positive rate the frequencies cannot be turned into coefficients, so the existing
    // targets stay.
    if (state_.oversampledRate <= 0.0) return;
    const double c = state_.character;
    const double r = state_.oversampledRate;
    // Both scales equal 1 at a character of 0.5, where the tables below apply as written. The
    // high-pass scale runs from 0.5 to 1.3 and the low-pass scale from 0.55 to 1.2 as character
    // goes from 0 to 1.
    const double hs = 0.5 + 1.2 * c - 0.4 * c * c;
    const double ls = 0.55 + 1.15 * c - 0.5 * c * c;
    // Corner frequencies in Hz per stage: later stages pass a narrower band.
    constexpr double kHighPass[4] = {38.0, 70.0, 100.0, 120.0};
    constexpr double kLowPass[4] = {12000.0, 9000.0, 7000.0, 6000.0};
    for (int i = 0; i < 4; ++i) {
        // Holding the corners to 0.45 of the rate keeps them below half the rate even when the
        // rate is low.
        const double fHP = std::min(hs * kHighPass[i], 0.45 * r);
        const double fLP = std::min(ls * kLowPass[i], 0.45 * r);
        // At 192000 Hz a corner of 38 Hz gives a pole of about 0.99876; a higher corner gives a
        // smaller pole.
        state_.preampStageFilters[i].target.highPassPole = static_cast<float>(std::exp(-kTwoPi * fHP / r));
        state_.preampStageFilters[i].target.lowPassCoefficient =
            static_cast<float>(OnePoleSmoothingCoefficient(kTwoPi * fLP, r));
    }
}

void BuiltinAmpEffect::UpdatePreFilters() {
    if (state_.baseRate <= 0.0) return;
    const double c = state_.character;
    // The corner goes from 45 Hz at character 0 through 60 Hz at 0.5 to 90 Hz at 1, and is limited
    // to just below half the oversampled rate.
    const double f = std::clamp(60.0 * (0.75 + (0.25 + 0.5 * c) * c), 1.0, 0.49 * state_.oversampledRate);
    state_.biquads[kPreHighPass].target = HighPassForm(f, state_.oversampledRate);
}

void BuiltinAmpEffect::UpdatePreEmphasis() {
    if (state_.baseRate <= 0.0) return;
    // Three contributions added in dB. A character of 1 with preEmphasis at 0.5 and bright on
    // gives 4 + 3 + 3 = 10 dB, while a character of 0.5 with the others off leaves the shelf flat.
    const double gainDb = 8.0 * (static_cast<double>(state_.character) - 0.5) +
                          6.0 * static_cast<double>(state_.preEmphasis) + (state_.bright > 0.5f ? 3.0 : 0.0);
    state_.biquads[kPreEmphasisShelf].target = HighShelfForm(2500.0, 0.8, gainDb, state_.oversampledRate);
}

void BuiltinAmpEffect::UpdateVoicingFilter() {
    if (state_.baseRate <= 0.0) return;
    // Flat at a character of 0.5, 4 dB down at 0 and 4 dB up at 1.
    state_.biquads[kVoicingPeak].target =
        PeakingForm(1800.0, 0.8, 8.0 * (static_cast<double>(state_.character) - 0.5), state_.oversampledRate);
}

// Redesigns five filters whenever one of their controls moves. Bass, middle, treble and presence
// are flat at 0.5, with 9 dB either way for the first three and 6 dB for presence. Contour can
// only cut, by 2.4 dB at 0.2. The presence peak is designed here but runs later, after the voicing
// peak.
void BuiltinAmpEffect::UpdateToneStack() {
    if (state_.baseRate <= 0.0) return;
    const double r = state_.oversampledRate;
    state_.biquads[kBassShelf].target = LowShelfForm(120.0, 0.8, 18.0 * (state_.bass - 0.5), r);
    state_.biquads[kMiddlePeak].target = DesignPeaking(750.0, 0.9, 18.0 * (state_.middle - 0.5), r);
    state_.biquads[kContourPeak].target = PeakingForm(600.0, 0.7, -12.0 * state_.contour, r);
    state_.biquads[kTrebleShelf].target = DesignHighShelf(3500.0, 0.9, 18.0 * (state_.treble - 0.5), r);
    state_.biquads[kPresencePeak].target = PeakingForm(4000.0, 1.2, 12.0 * (state_.presence - 0.5), r);
}

// Depth and resonance only boost and damping only cuts, so a setting of 0 is flat. The initial
// 0.4, 0.4 and 0.5 give +2.4, +2.4 and -3 dB.
void BuiltinAmpEffect::UpdateSpeakerFilters() {
    if (state_.baseRate <= 0.0) return;
    const double r = state_.oversampledRate;
    state_.biquads[kDepthShelf].target = LowShelfForm(120.0, 0.9, 6.0 * static_cast<double>(state_.depth), r);
    state_.biquads[kResonancePeak].target = PeakingForm(120.0, 1.0, 6.0 * static_cast<double>(state_.resonance), r);
    state_.biquads[kDampingShelf].target = DesignHighShelf(3500.0, 0.9, -6.0 * static_cast<double>(state_.damping), r);
}

// ---- lifecycle -----------------------------------------------------------

void BuiltinAmpEffect::Prepare(double newSampleRate, int maxBlock) {
    // A rate that is not positive keeps the previous configuration, as the pedals do.
    if (!(newSampleRate > 0.0) || !std::isfinite(newSampleRate)) return;
    // The rates must be set before the designs below, which read them, and the designs must finish
    // before Reset, which copies the targets into the current coefficients. The makeup gain is not
    // recomputed because none of its inputs is a rate.
    AmpState& a = state_;
    a.preparedBlockSize = maxBlock;
    a.baseRate = newSampleRate;
    sampleRate = newSampleRate;
    if (maxBlock > 0) maxBlockSize = maxBlock;
    // Picks a factor that brings common rates to at least 176400 Hz: 44100 runs at 4 times, 96000
    // at 2 times to 192000, and 192000 stays as it is.
    a.oversamplingFactor = a.baseRate < 88200.0 ? 4 : a.baseRate < 176400.0 ? 2 : 1;
    a.oversampledRate = a.baseRate * a.oversamplingFactor;

    const std::array<float, kHalfBandTaps> taps = DesignHalfBandTaps();
    for (FirOversampler& os : a.oversamplers) {
        os.SetTaps(taps);
        os.Clear();
    }
    UpdateStageFilters();

    // Fades and glides advance once per base sample, so they use the base rate. A fade takes a
    // fiftieth of a second, which is 960 steps at 48000 Hz.
    a.stageFadeStep = static_cast<float>(50.0 / a.baseRate);
    // Time constants of 10 ms for parameters and 5 ms for filter coefficients.
    a.parameterSmoothingPole = static_cast<float>(std::exp(-100.0 / a.baseRate));
    a.coefficientSmoothingPole = std::exp(-200.0 / a.baseRate);
    // The envelope moves once per sub-sample, hence the oversampled rate here. It rises with a
    // time constant of 10 ms and falls with one of 180 ms.
    a.envelopeAttackPole = static_cast<float>(std::exp(-100.0 / a.oversampledRate));
    a.envelopeReleasePole = static_cast<float>(std::exp(-5.555555555555555 / a.oversampledRate));
    UpdatePreFilters();
    UpdatePreEmphasis();
    UpdateToneStack();
    UpdateVoicingFilter();
    UpdateSpeakerFilters();
    // No parameter moves this filter, so this is the only place that designs it.
    a.biquads[kOutputHighPass].target = HighPassForm(std::min(0.49 * a.oversampledRate, 25.0), a.oversampledRate);
    Reset();
}

// Clears the signal memory and puts every smoothed value on its target, so the next render starts
// from silence without gliding from old settings. Parameters and designed targets are kept.
void BuiltinAmpEffect::Reset() {
    AmpState& a = state_;
    for (FirOversampler& os : a.oversamplers) os.Clear();
    for (PreampStageFilter& f : a.preampStageFilters) {
        f.current = f.target;
        f.highPassInput = {};
        f.highPassOutput = {};
        f.lowPassState = {};
    }
    for (SmoothedBiquad& q : a.biquads) {
        q.s1 = {};
        q.s2 = {};
    }
    a.sagEnvelope = {};
    a.voiceSmoothed = a.voice;
    a.gainSmoothed = a.gain;
    // Has to come before the two gains below that use levelScale.
    a.RefreshOperatingLevel();
    a.inputGainSmoothed = a.levelScale * a.stageGainLinear;
    a.powerDriveSmoothed = a.powerDrive;
    a.sagSmoothed = a.sag;
    a.biasSmoothed = a.bias;
    a.characterSmoothed = a.character;
    a.powerMakeupSmoothed = a.powerMakeupGain;
    // Divides by the scale that the input gain multiplies by, so the operating level changes how
    // hard the clippers are driven and not the nominal output level.
    a.outputGainSmoothed = a.outputGainLinear / a.levelScale;
    for (SmoothedBiquad& q : a.biquads) q.current = q.target;
    // Forces a full refresh even if the smoothed values match those last used. The flag sets off
    // all three sections of UpdateVoicing, so passing false below is enough.
    a.voicingDirty = true;
    a.syncRightFromLeft = false;
    const int stages = std::clamp(a.stageCount, 1, 4);
    // Stages start fully on or off with no fade. This precedes UpdateVoicing, which derives the
    // heard gain from the levels.
    for (int k = 0; k < 4; ++k) a.stageLevels[k] = k < stages ? 1.0f : 0.0f;
    a.UpdateVoicing(false);
}

void BuiltinAmpEffect::Process(float** inputs, float** outputs, int numSamples) {
    if (outputs == nullptr || numSamples <= 0) return;
    // Mono rendering advanced the left memory alone. Without this copy the right channel would
    // resume from stale filter and oversampler contents.
    if (state_.syncRightFromLeft) {
        state_.CopyLeftIntoRight();
        state_.syncRightFromLeft = false;
    }
    // A missing input array is passed on as null channels, which RenderBlock reads as silence.
    // Both entries of outputs are read, though either may be null.
    const float* in[2] = {inputs ? inputs[0] : nullptr, inputs ? inputs[1] : nullptr};
    float* out[2] = {outputs[0], outputs[1]};
    Render<2>(in, out, numSamples);
}

void BuiltinAmpEffect::ProcessMono(float* input, float* output, int numSamples) {
    if (output == nullptr || numSamples <= 0) return;
    const float* in[1] = {input};
    float* out[1] = {output};
    Render<1>(in, out, numSamples);
    // Set after every mono block, and taken back by the next Process call or by Reset.
    state_.syncRightFromLeft = true;
}

// ---- the lane-wise chain -------------------------------------------------
//
// CircuitChain (BuiltinAmpCircuit.cpp) for both channels and all sub-samples
// of one base sample at once: each step runs over all F sub-samples before
// the next begins, so the clippers of different sub-samples are independent
// work and only the filter recurrences are sequential. Channels sit in lanes
// 0 and 1 (with one channel, channel 0 in both); every lane takes the
// circuit's operations in the same order, so the floats are the circuit's.

namespace {

using drive::Double2;
using simd::Float4;
using simd::Float8;
using simd::Join;

// Channel memory as lanes: N == 2 reads and writes both channels, N == 1
// runs channel 0 in both lanes and writes back channel 0 alone.
template <int N>
QM_DRIVE_INLINE Double2 LoadLanes(const std::array<double, 2>& a) {
    return Double2{a[0], a[N - 1]};
}
template <int N>
QM_DRIVE_INLINE void StoreLanes(std::array<double, 2>& a, Double2 v) {
    a[0] = v[0];
    if constexpr (N == 2) a[1] = v[1];
}
template <int N>
QM_DRIVE_INLINE Float4 LoadLanes(const std::array<float, 2>& a) {
    return Float4{a[0], a[N - 1], 0.0f, 0.0f};
}
template <int N>
QM_DRIVE_INLINE void StoreLanes(std::array<float, 2>& a, Float4 v) {
    a[0] = v[0];
    if constexpr (N == 2) a[1] = v[1];
}

// Biquads First .. First + Count - 1 over F sub-samples, each sub-sample
// through the whole cascade before the next (the cascades of neighbouring
// sub-samples overlap in the processor).
template <int N, int F, int First, int Count>
QM_DRIVE_INLINE void Cascade(std::array<SmoothedBiquad, kBiquadCount>& qs, Double2 (&x)[F]) {
    // Coefficients and memory stay in locals for the whole batch, since the controls do not move
    // within it, and the memory is written back once at the end.
    biquad::CoeffsOf<Double2> k[Count];
    Double2 s1[Count], s2[Count];
    for (int b = 0; b < Count; ++b) {
        const SmoothedBiquad& q = qs[First + b];
        k[b] = biquad::CoeffsOf<Double2>::Splat(q.current);
        s1[b] = LoadLanes<N>(q.s1);
        s2[b] = LoadLanes<N>(q.s2);
    }
    for (int j = 0; j < F; ++j) {
        Double2 v = x[j];
        for (int b = 0; b < Count; ++b) v = biquad::Step(k[b], v, s1[b], s2[b]);
        x[j] = v;
    }
    for (int b = 0; b < Count; ++b) {
        StoreLanes<N>(qs[First + b].s1, s1[b]);
        StoreLanes<N>(qs[First + b].s2, s2[b]);
    }
}

// Stage coupling over F sub-samples: one-pole high-pass, then one-pole
// low-pass; m is replaced by the filtered values.
template <int N, int F>
QM_DRIVE_INLINE void Coupling(PreampStageFilter& f, Float4 (&m)[F]) {
    Float4 input = LoadLanes<N>(f.highPassInput);
    Float4 output = LoadLanes<N>(f.highPassOutput);
    Float4 low = LoadLanes<N>(f.lowPassState);
    const float pole = f.current.highPassPole;
    const float coefficient = f.current.lowPassCoefficient;
    for (int j = 0; j < F; ++j) {
        // The additions follow the scalar Coupling term by term; regrouping them would change the
        // rounding.
        output = pole * (output + m[j] - input);
        // Keep the unfiltered value before m[j] is overwritten below, as the next sub-sample needs
        // it.
        input = m[j];
        low += coefficient * (output - low);
        m[j] = low;
    }
    StoreLanes<N>(f.highPassInput, input);
    StoreLanes<N>(f.highPassOutput, output);
    StoreLanes<N>(f.lowPassState, low);
}

// The channel pairs (lanes 0 and 1) of four sub-samples side by side in
// eight lanes, and back (lanes 2 and 3 of the results are not read).
QM_DRIVE_INLINE Float8 PackPairs(const Float4* x) {
    // The resulting lanes hold x[0] left and right, then x[1] left and right, then the same for
    // x[2] and x[3].
    return Join(__builtin_shufflevector(x[0], x[1], 0, 1, 4, 5), __builtin_shufflevector(x[2], x[3], 0, 1, 4, 5));
}
QM_DRIVE_INLINE void UnpackPairs(Float8 r, Float4* y) {
    const Float4 low = simd::Low(r);
    const Float4 high = simd::High(r);
    y[0] = low;
    // Moves the second pair down to lanes 0 and 1, where the filters expect the channels.
    y[1] = __builtin_shufflevector(low, low, 2, 3, 2, 3);
    y[2] = high;
    y[3] = __builtin_shufflevector(high, high, 2, 3, 2, 3);
}

// (Shape(x drive + bias) - offset) norm of the channel pairs (lanes 0 and 1)
// of the F values in x, as many sub-samples to one call as fit eight lanes;
// the results land in lanes 0 and 1 of y.
template <int F>
QM_DRIVE_INLINE void ShapePairs(const KneeBlend& blend, const Float4 (&x)[F], Float4 (&y)[F], float drive, float bias,
                                float offset, float norm) {
    // Batches of 4 and 8 sub-samples fill eight lanes per call. A batch of 2 fits one four-lane
    // call, and a single sub-sample uses half of one.
    if constexpr (F % 4 == 0) {
        // Kept rolled: one copy of the curve's code serves every four sub-samples.
#pragma GCC unroll 1
        for (int j = 0; j < F; j += 4) {
            UnpackPairs((ShapeLanes(blend, PackPairs(x + j) * drive + bias) - offset) * norm, y + j);
        }
    } else if constexpr (F == 2) {
        const Float4 packed = __builtin_shufflevector(x[0], x[1], 0, 1, 4, 5);
        const Float4 r = (ShapeLanes(blend, packed * drive + bias) - offset) * norm;
        y[0] = r;
        y[1] = __builtin_shufflevector(r, r, 2, 3, 2, 3);
    } else {
        // The mask 0b11 marks lanes 0 and 1 as the ones that count, so the unused upper lanes do
        // not decide which branches of the curve run.
        y[0] = (ShapeLanes(blend, x[0] * drive + bias, 0b11) - offset) * norm;
    }
}

// A preamp stage of stages 2 to 4 over F sub-samples: the clipper, its
// coupling filters and, while it fades, the blend with its input.
template <int N, int F>
QM_DRIVE_INLINE void Stage(AmpState& a, int k, float driveAmount, float scale, Float4 (&s)[F], const KneeBlend& blend) {
    const float level = a.stageLevels[k];
    // At level 0 both s and the stage's memory stay untouched; StepControls clears that memory
    // before the stage fades in again.
    if (level <= 0.0f) return;
    const Clippers& c = a.clippers;
    Float4 r[F];
    // scale and slopeNorm are multiplied together first, as in the circuit, so that the product
    // rounds the same way.
    ShapePairs<F>(blend, s, r, driveAmount, c.bias[k + 1], c.offset[k + 1], scale * c.slopeNorm[k + 1]);
    Coupling<N, F>(a.preampStageFilters[k], r);
    if (level != 1.0f) {
        const float w = Smoothstep(level);
        for (int j = 0; j < F; ++j) s[j] = s[j] + (r[j] - s[j]) * w;
    } else {
        for (int j = 0; j < F; ++j) s[j] = r[j];
    }
}

// Runs the first F entries of each row of sub through the chain and writes the results back in
// their place. F may cover one base sample or two, and the controls must not change within the
// batch. S is only the width of the caller's array.
template <int N, int F, int S>
void ChainLanes(AmpState& a, float (&sub)[N][S]) {
    static_assert(F <= S);
    const float g = a.gainSmoothed;
    const float v = a.voiceSmoothed;
    const float g4 = g * g * g * g;
    const KneeBlend blend = a.clippers.Blend();
    const Clippers& c = a.clippers;

    Double2 d[F];
    // With one channel, N - 1 is 0 and both lanes carry the same signal.
    for (int j = 0; j < F; ++j) d[j] = Double2{sub[0][j], sub[N - 1][j]};
    // The cascade counts depend on the order of BiquadIndex: 2 here covers the input high-pass and
    // the pre-emphasis, 4 further down the tone stack, and 5 the filters from the voicing peak to
    // the damping shelf.
    Cascade<N, F, kPreHighPass, 2>(a.biquads, d);

    Float4 s[F];
    Float4 u[F];
    for (int j = 0; j < F; ++j) u[j] = simd::ToFloat(d[j]) * a.inputGainSmoothed;
    const float driveA = 2.0f + 2.5f * g;
    // Path A goes to s and leaves u intact, because path B shapes the same input.
    ShapePairs<F>(blend, u, s, driveA, c.bias[0], c.offset[0], c.slopeNorm[0]);
    if (v == 0.0f) {
        // Voice off: A + 0 (B - A) is A itself (B is a bounded curve's
        // value), so path B is not evaluated.
        for (int j = 0; j < F; ++j) s[j] = 0.9f * s[j];
    } else {
        Float4 B[F];
        ShapePairs<F>(blend, u, B, 5.0f + 9.0f * g + 55.0f * g4, c.bias[1], c.offset[1], c.slopeNorm[1]);
        for (int j = 0; j < F; ++j) s[j] = 0.9f * (s[j] + v * (B[j] - s[j]));
    }
    Coupling<N, F>(a.preampStageFilters[0], s);

    Stage<N, F>(a, 1, 1.1f + 1.5f * g + 7.0f * v * g4, 0.85f, s, blend);

    for (int j = 0; j < F; ++j) d[j] = simd::ToDouble(s[j]);
    Cascade<N, F, kBassShelf, 4>(a.biquads, d);
    // The circuit also rounds to float at this point, after the treble shelf, before the signal
    // enters the next clipper.
    for (int j = 0; j < F; ++j) s[j] = simd::ToFloat(d[j]);

    Stage<N, F>(a, 2, 1.6f + 1.2f * g + 8.0f * v * g4, 0.8f, s, blend);
    Stage<N, F>(a, 3, 1.35f + 0.8f * g + 6.0f * v * g4, 0.8f, s, blend);

    for (int j = 0; j < F; ++j) d[j] = simd::ToDouble(s[j]);
    Cascade<N, F, kVoicingPeak, 5>(a.biquads, d);

    // Power stage: the sag envelope is the only recurrence; the clipper of
    // each sub-sample then depends on that sub-sample's envelope alone.
    Float4 p[F];
    Float4 envelope[F];
    Float4 e = LoadLanes<N>(a.sagEnvelope);
    for (int j = 0; j < F; ++j) {
        p[j] = simd::ToFloat(d[j]);
        const Float4 magnitude = simd::Abs(p[j]);
        // The pole is chosen per lane, so one channel can be rising while the other falls.
        const Float4 pole =
            magnitude > e ? simd::Splat<Float4>(a.envelopeAttackPole) : simd::Splat<Float4>(a.envelopeReleasePole);
        e = (1.0f - pole) * magnitude + pole * e;
        // Keeping the envelope of each sub-sample lets the clippers below work on the whole batch
        // after this loop.
        envelope[j] = e;
    }
    StoreLanes<N>(a.sagEnvelope, e);
    // With no power drive the stage passes p unchanged; only the envelope moves.
    if (a.powerDriveSmoothed != 0.0f) {
        // The circuit multiplies from left to right, so taking 0.6 times the sag out of the loop
        // gives the same float.
        const float sagScale = 0.6f * a.sagSmoothed;
        const PowerStageShape& ps = a.powerStage;
        // Four sub-samples' channel pairs to one eight-lane call, the pairs
        // of a shorter batch one by one.
        const auto power = [&](auto x, auto envelopes, int used) {
            // Generic over the lane type, so the same formula serves four packed pairs and a
            // single pair.
            const auto K = 1.0f + sagScale * envelopes;
            const auto w = (x * K + ps.biasPoint) * ps.driveScale;
            const auto z = (ShapeLanes(blend, w, used) - ps.biasOffset) * (ps.norm / K);
            return x + a.powerDriveSmoothed * (z - x);
        };
        if constexpr (F % 4 == 0) {
#pragma GCC unroll 1
            for (int j = 0; j < F; j += 4) UnpackPairs(power(PackPairs(p + j), PackPairs(envelope + j), 0xff), p + j);
        } else {
            for (int j = 0; j < F; ++j) p[j] = power(p[j], envelope[j], 0b11);
        }
    }
    for (int j = 0; j < F; ++j) d[j] = simd::ToDouble(p[j]);
    Cascade<N, F, kOutputHighPass, 1>(a.biquads, d);

    const float gainOut = a.heardGainCompensation * a.powerMakeupSmoothed * a.outputGainSmoothed;
    for (int j = 0; j < F; ++j) {
        const Float4 y = simd::ToFloat(d[j]) * gainOut;
        sub[0][j] = y[0];
        // With one channel the second lane is a duplicate and sub has no second row to write to.
        if constexpr (N == 2) sub[1][j] = y[1];
    }
}

// F must equal a.oversamplingFactor, because RenderBlock places the second base sample of a pair
// at that offset in the row. The pair form then finds 2 F values in sequence, at most 8.
template <int N, int F>
void RenderLanesAt(AmpState& a, const float* const* in, float* const* out, int numSamples) {
    RenderBlock<N>(
        a, in, out, numSamples, [&a](float(&sub)[N][4]) { ChainLanes<N, F>(a, sub); },
        [&a](float(&sub)[N][8]) { ChainLanes<N, 2 * F>(a, sub); });
}

// Turns the factor known at run time into a template argument, so that the batch sizes are
// constants in the chain. A factor other than 4 or 2 runs without oversampling.
template <int N>
void RenderLanes(AmpState& a, const float* const* in, float* const* out, int numSamples) {
    switch (a.oversamplingFactor) {
        case 4:
            RenderLanesAt<N, 4>(a, in, out, numSamples);
            break;
        case 2:
            RenderLanesAt<N, 2>(a, in, out, numSamples);
            break;
        default:
            RenderLanesAt<N, 1>(a, in, out, numSamples);
            break;
    }
}

// RenderLanes compiled for AVX2 with everything it calls inlined: the eight
// lanes of the clippers in one register. The same operations in the same
// order (the compiler forms no multiply-adds in ISO C++), so the same floats.
template <int N>
[[gnu::target("avx2,fma"), gnu::flatten]] void RenderLanesAvx2(AmpState& a, const float* const* in, float* const* out,
                                                               int numSamples) {
    RenderLanes<N>(a, in, out, numSamples);
}

}  // namespace

// Chooses the renderer on each call. They share RenderBlock and the same state, so switching
// between them needs no conversion.
template <int N>
void BuiltinAmpEffect::Render(const float* const* in, float* const* out, int numSamples) {
    if (form_ == RenderForm::kCircuit) {
        RenderCircuit<N>(state_, in, out, numSamples);
    } else if (drive::HasAvx2Fma()) {
        // Reached only after the processor check, since these instructions would fault on a
        // machine that does not have them.
        RenderLanesAvx2<N>(state_, in, out, numSamples);
    } else {
        RenderLanes<N>(state_, in, out, numSamples);
    }
}

}  // namespace raredazo
