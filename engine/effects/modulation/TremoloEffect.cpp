/*
 * Multiplies the signal, or in mode 1 its two bands, by gains taken from one running phase, with a
 * separate sample loop for each mode. Process reads the parameters once per block, so a change is
 * heard from the next call on. The phase, pattern step, slicer gain and crossover states carry
 * over between blocks, which keeps the movement continuous at any block size.
 */
#include "engine/effects/modulation/TremoloEffect.h"

#include <algorithm>
#include <cmath>

#include "engine/effects/catalog/ModulationCatalog.h"
#include "engine/effects/framework/EffectMath.h"
#include "engine/effects/framework/Smoother.h"
#include "engine/effects/time/TempoSync.h"

namespace raredazo {

namespace {

using effect_math::kTwoPi;

using effect_math::Finite;

// A decaying filter state is set to 0 before it reaches the denormal range.
constexpr double kCrossoverFlushFloor = 1e-25;

}  // namespace

// A rate that is zero, negative or NaN fails the negated test and leaves the earlier setup in
// place. The cached cutoff of -1 makes the next harmonic block redesign its filter, since the
// design depends on the sample rate.
void TremoloEffect::Prepare(double rate, int blockSize) {
    if (!(rate > 0.0) || blockSize <= 0) return;
    maxBlockSize = blockSize;
    sampleRate = rate;
    cachedCrossover_ = -1.0f;
    Reset();
}

void TremoloEffect::Reset() {
    phase_ = 0.0;
    step_ = 0;
    slicerGain_ = 1.0f;
    for (auto& low : crossoverLow_) low.Reset();
}

// Keeps the rate between 0.1 Hz and the ceiling: with a ceiling of 12, a division at 16 Hz gives
// 12.
float TremoloEffect::SyncedRate(double ceiling) const {
    const double r = std::min(tempo_sync::DivisionRateHz(tempo_, syncDivision_), ceiling);
    return r < 0.1 ? 0.1f : static_cast<float>(r);
}

// Mode 3 gets the higher ceiling because its rate counts pattern steps, not whole swings. A free
// rate is returned as stored.
float TremoloEffect::GetEffectiveRateHz() const {
    if (syncMode_ != 1) return rate_;
    return SyncedRate(mode_ == 3 ? 40.0 : 12.0);
}

void TremoloEffect::SetParam(const std::string& key, double value) {
    if (key == "bpm") {
        if (std::isfinite(value)) tempo_ = tempo_sync::ClampBpm(value);
        return;
    }
    const std::size_t row = RowIndex(tremolo::kParams, key);
    if (row == tremolo::kParams.size()) return;
    const EffectParamSpec& spec = tremolo::kParams[row];
    switch (row) {
        case Row("mode"):
            StoreParam(spec, value, mode_);
            break;
        case Row("rate"):
            StoreParam(spec, value, rate_);
            break;
        case Row("syncMode"):
            StoreParam(spec, value, syncMode_);
            break;
        case Row("syncDivision"):
            StoreParam(spec, value, syncDivision_);
            break;
        case Row("depth"):
            StoreParam(spec, value, depth_);
            break;
        case Row("shape"):
            StoreParam(spec, value, shape_);
            break;
        case Row("mix"):
            StoreParam(spec, value, mix_);
            break;
        case Row("pattern"):
            StoreParam(spec, value, pattern_);
            break;
        case Row("crossover"):
            StoreParam(spec, value, crossover_);
            break;
        default:
            break;
    }
}

double TremoloEffect::GetParam(const std::string& key) const {
    if (key == "bpm") return tempo_;
    if (key == "syncMode") return syncMode_;
    if (key == "syncDivision") return syncDivision_;
    if (key == "rate") return rate_;
    if (key == "depth") return depth_;
    if (key == "shape") return shape_;
    if (key == "mix") return mix_;
    if (key == "mode") return mode_;
    if (key == "pattern") return pattern_;
    if (key == "crossover") return crossover_;
    if (key == "effectiveRate") return GetEffectiveRateHz();
    return 0.0;
}

void TremoloEffect::AdvancePhase(double increment, bool moveStep) {
    phase_ += increment;
    // The phase is in radians. fmod also copes with an increment above a full turn, yet the step
    // moves by one at most; the mask wraps 15 to 0.
    if (phase_ >= kTwoPi) {
        phase_ = std::fmod(phase_, kTwoPi);
        if (moveStep) step_ = (step_ + 1) & 15;
    }
}

void TremoloEffect::Process(float** in, float** out, int n) {
    // Audio path: no allocation, no lock, no throw.
    if (n <= 0) return;
    const int mode = mode_;
    const float depth = depth_;
    const float mix = mix_;
    // Shape drives the tanh: 0 gives 1, close to a sine, and 1 gives 9, close to a square.
    // Dividing by tanh(g) puts the peaks at -1 and 1 either way.
    const float g = 8.0f * shape_ + 1.0f;
    const float tanhG = std::tanh(g);
    const double rateScale = kTwoPi / std::max(sampleRate, 1.0);
    const float* inL = in != nullptr ? in[0] : nullptr;
    const float* inR = in != nullptr ? in[1] : nullptr;
    float* outL = out != nullptr ? out[0] : nullptr;
    float* outR = out != nullptr ? out[1] : nullptr;
    // A sample that is not finite is read as silence.
    auto readL = [&](int j) { return inL != nullptr ? Finite(inL[j]) : 0.0f; };
    auto readR = [&](int j) { return inR != nullptr ? Finite(inR[j]) : 0.0f; };
    auto lfo = [g, tanhG](double phase) { return std::tanh(g * static_cast<float>(std::sin(phase))) / tanhG; };
    // Maps a swing of -1..1 to 1 - depth..1: at depth 0.7 the trough is 0.3 and the peak 1.
    auto gain = [depth](float l) { return ((l + 1.0f) * 0.5f - 1.0f) * depth + 1.0f; };

    if (mode == 3) {
        // One turn of the phase is one step here, so at 8 Hz a step lasts 125 ms and the 16 steps
        // 2 s.
        const float r = syncMode_ == 1 ? SyncedRate(40.0) : rate_;
        const double stepMs = 1000.0 / std::max(r, 0.1f);
        const double softness = static_cast<double>(shape_) * stepMs;
        // The smoothing time has a floor of 1.5 ms. At 4 Hz and shape 0.5 the softness is 125 ms
        // and tau 43.75 ms.
        const double tau = softness > 4.285714285714286 ? 0.35 * softness : 1.5;
        const auto alpha = static_cast<float>(Smoother<double>::Coefficient(tau, std::max(sampleRate, 1.0)));
        const unsigned mask = tremolo::kPatterns[static_cast<std::size_t>(std::clamp(pattern_, 0, 7))];
        const double increment = r * rateScale;
        for (int j = 0; j < n; ++j) {
            // Step 0 is the highest of the 16 bits. The gain glides towards the target instead of
            // jumping, so a step edge does not click.
            const float target = ((mask >> (15 - step_)) & 1u) != 0 ? 1.0f : 1.0f - depth;
            slicerGain_ += (target - slicerGain_) * alpha;
            const float xL = readL(j);
            const float xR = readR(j);
            if (outL != nullptr) outL[j] = (1.0f - mix + mix * slicerGain_) * xL;
            if (outR != nullptr) outR[j] = ((slicerGain_ - 1.0f) * mix + 1.0f) * xR;
            AdvancePhase(increment, true);
        }
        return;
    }

    const double increment = GetEffectiveRateHz() * rateScale;
    if (mode == 1) {
        // The design is redone only when the cutoff differs from the cached one, not in every
        // block.
        if (crossover_ != cachedCrossover_) {
            const biquad::Coeffs design = biquad::LowPass(crossover_, 0.7071067811865476, sampleRate);
            for (auto& low : crossoverLow_) low.SetCoeffs(design);
            cachedCrossover_ = crossover_;
        }
        for (int j = 0; j < n; ++j) {
            // The opposite swing, L(phase + pi), is -L(phase): the LFO is odd.
            const float l = lfo(phase_);
            const float gA = gain(l);
            const float gB = gain(-l);
            const float x[2] = {readL(j), readR(j)};
            float* outs[2] = {outL, outR};
            for (int ch = 0; ch < 2; ++ch) {
                const double low = crossoverLow_[static_cast<std::size_t>(ch)].Process(x[ch], kCrossoverFlushFloor);
                const auto lowF = static_cast<float>(low);
                // The highs are the input minus the lows, so the bands add back to the input when
                // both gains match, as at depth 0.
                if (outs[ch] != nullptr) outs[ch][j] = ((x[ch] - lowF) * gB + lowF * gA) * mix + x[ch] * (1.0f - mix);
            }
            AdvancePhase(increment, true);
        }
        // The filter feeds back its own states, so one that is not finite would spoil every later
        // sample; clearing it lets the next block recover.
        for (auto& low : crossoverLow_) {
            if (!std::isfinite(low.s1) || !std::isfinite(low.s2)) low.Reset();
        }
        return;
    }

    if (mode == 2) {
        for (int j = 0; j < n; ++j) {
            // The angle swings around pi/4, where cosine and sine times the square root of 2 are
            // both 1, so the centre keeps its level. At full depth it runs from 0 to pi/2: one
            // side reaches 1.414 while the other falls silent.
            const float angle = (1.0f + depth * lfo(phase_)) * 0.7853982f;
            const float lg = std::cos(angle) * 1.4142135f * mix + (1.0f - mix);
            const float rg = std::sin(angle) * 1.4142135f * mix + (1.0f - mix);
            const float xL = readL(j);
            const float xR = inR != nullptr ? readR(j) : xL;  // a mono source pans across both sides
            if (outL != nullptr) outL[j] = lg * xL;
            if (outR != nullptr) outR[j] = rg * xR;
            AdvancePhase(increment, true);
        }
        return;
    }

    // The pattern step stands still in this loop, while the other modes move it on at each turn of
    // the phase.
    for (int j = 0; j < n; ++j) {
        const float gn = gain(lfo(phase_)) * mix + (1.0f - mix);
        const float xL = readL(j);
        const float xR = readR(j);
        if (outL != nullptr) outL[j] = xL * gn;
        if (outR != nullptr) outR[j] = xR * gn;
        AdvancePhase(increment, false);
    }
}

}  // namespace raredazo
