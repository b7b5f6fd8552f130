/*
 * Sweeps one delay line per channel with a shared LFO, the left by its sine and the right by its
 * cosine. Each frame reads an interpolated sample behind the write position, writes it back with
 * the input as feedback, and mixes it with the dry signal. Process does this in chunks through
 * Render, ProcessReference frame by frame; both carry on from the same lines, phase, write
 * position and filter states, so their arithmetic must be changed together. Until Prepare has
 * sized the lines, both pass the dry signal.
 */
#include "engine/effects/modulation/ModulatedDelayEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/effects/framework/EffectMath.h"
#include "engine/effects/framework/OnePole.h"
#include "engine/effects/time/TempoSync.h"

namespace raredazo {

namespace {

using effect_math::kTwoPi;

using effect_math::Finite;

// Finite, and 0 below 1e-25 so decaying repeats never turn denormal.
inline float Clean(float x) {
    // The limit lies far above the smallest normal float, about 1.2e-38. A NaN has to be caught
    // too, or the feedback would keep it in the line until Reset.
    return std::isfinite(x) && std::fabs(x) >= 1e-25f ? x : 0.0f;
}

// Each channel's input, a missing right input taken from the left, silence
// where there is none; samples that are not finite become 0. Overlap-safe.
void PassThrough(float** in, float** out, int n) {
    const float* inL = in != nullptr ? in[0] : nullptr;
    const float* inR = in != nullptr ? in[1] : nullptr;
    if (inR == nullptr) inR = inL;
    const float* sources[2] = {inL, inR};
    for (int c = 0; c < 2; ++c) {
        float* o = out[c];
        if (o == nullptr) continue;
        if (sources[c] == nullptr) {
            std::fill_n(o, n, 0.0f);
        } else {
            for (int j = 0; j < n; ++j) o[j] = Finite(sources[c][j]);
        }
    }
}

}  // namespace

// The chorus and the flanger share one order of rows.
static_assert([] {
    // Store picks a row by one index for both voicings, so a differing order would put, say, a
    // depth into the delay.
    for (std::size_t i = 0; i < chorus::kParams.size(); ++i) {
        if (std::string_view(chorus::kParams[i].key) != flanger::kParams[i].key) return false;
    }
    return true;
}());

ModulatedDelayEffect::ModulatedDelayEffect(const Voicing& voicing) : voicing_(voicing) {
    for (std::size_t row = 0; row < voicing_.rows.size(); ++row) Store(row, voicing_.rows[row].defaultValue);
}

void ModulatedDelayEffect::Prepare(double rate, int blockSize) {
    // Written as a negation so that NaN is refused as well; a refused call leaves the old lines
    // running.
    if (!(rate > 0.0) || blockSize <= 0) return;
    sampleRate = rate;
    maxBlockSize = blockSize;
    // The two extra samples keep a delay of the full lineSeconds below the line length: 0.05 s at
    // 48000 Hz gives 2400 + 2 = 2402.
    lineLength_ = static_cast<int>(std::ceil(voicing_.lineSeconds * rate)) + 2;
    lineL_.assign(static_cast<std::size_t>(lineLength_), 0.0f);
    lineR_.assign(static_cast<std::size_t>(lineLength_), 0.0f);
    if (voicing_.flanger) {
        // At 48000 Hz this is 1 - exp(-0.785) = 0.544.
        lowPassCoefficient_ =
            static_cast<float>(OnePoleSmoothingCoefficient(2.0 * std::numbers::pi * 6000.0, std::max(rate, 1.0)));
    }
    // Needed beyond the zeroed lines: a write position kept from a longer line would lie outside a
    // shorter one.
    Reset();
}

void ModulatedDelayEffect::Reset() {
    std::fill(lineL_.begin(), lineL_.end(), 0.0f);
    std::fill(lineR_.begin(), lineR_.end(), 0.0f);
    writePos_ = 0;
    phase_ = 0.0;
    lowPassL_ = lowPassR_ = 0.0f;
}

float ModulatedDelayEffect::EffectiveRate() const {
    if (syncMode_ != 1) return rate_;
    const EffectParamSpec& rate = voicing_.rows[Row("rate")];
    // A synced rate is held to the rate row's range, so a fast division at a high tempo cannot
    // exceed what the row allows.
    return std::clamp(static_cast<float>(tempo_sync::DivisionRateHz(tempo_, syncDivision_)),
                      static_cast<float>(rate.min), static_cast<float>(rate.max));
}

void ModulatedDelayEffect::SetParam(const std::string& key, double value) {
    if (key == "bpm") {
        if (std::isfinite(value)) tempo_ = tempo_sync::ClampBpm(value);
        return;
    }
    const std::size_t row = RowIndex(voicing_.rows, key);
    if (row < voicing_.rows.size()) Store(row, value);
}

// A new table row needs its own case here and a line in GetParam: without a case its value falls
// to the default branch and is lost.
void ModulatedDelayEffect::Store(std::size_t row, double value) {
    const EffectParamSpec& spec = voicing_.rows[row];
    switch (row) {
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
        case Row("delay"):
            StoreParam(spec, value, delay_);
            break;
        case Row("feedback"):
            StoreParam(spec, value, feedback_);
            break;
        case Row("mix"):
            StoreParam(spec, value, mix_);
            break;
        default:
            break;
    }
}

double ModulatedDelayEffect::GetParam(const std::string& key) const {
    if (key == "bpm") return tempo_;
    if (key == "syncMode") return syncMode_;
    if (key == "syncDivision") return syncDivision_;
    if (key == "rate") return rate_;
    if (key == "depth") return depth_;
    if (key == "delay") return delay_;
    if (key == "feedback") return feedback_;
    if (key == "mix") return mix_;
    // The rate in use after tempo sync, whereas "rate" keeps returning the stored one.
    if (key == "effectiveRate") return EffectiveRate();
    return 0.0;
}

void ModulatedDelayEffect::Process(float** in, float** out, int n) {
    // Audio path: no allocation, no lock, no throw.
    if (out == nullptr || n <= 0) return;
    const ScopedFlushDenormals flushDenormals;
    // Not prepared, or a switched-off flanger: the dry signal, never stale output.
    if (lineLength_ == 0 || (voicing_.flanger && !enabled.load(std::memory_order_relaxed))) {
        PassThrough(in, out, n);
        return;
    }
    const float* inL = in != nullptr ? in[0] : nullptr;
    const float* inR = in != nullptr ? in[1] : nullptr;
    // The voicing is settled once per block, so each Render instance compiles without the other's
    // feedback code.
    if (voicing_.flanger) {
        Render<true>(inL, inR, out[0], out[1], n);
    } else {
        Render<false>(inL, inR, out[0], out[1], n);
    }
}

void ModulatedDelayEffect::ProcessReference(float** in, float** out, int n) {
    if (out == nullptr || n <= 0) return;
    const ScopedFlushDenormals flushDenormals;
    if (lineLength_ == 0 || (voicing_.flanger && !enabled.load(std::memory_order_relaxed))) {
        PassThrough(in, out, n);
        return;
    }
    // Radians per frame: 1 Hz at 48000 Hz gives about 0.000131.
    const double increment = EffectiveRate() * kTwoPi / std::max(sampleRate, 1.0);
    const float samplesPerMs = static_cast<float>(sampleRate) * 0.001f;
    const float length = static_cast<float>(lineLength_);
    const bool flanger = voicing_.flanger;
    const float depth = depth_;
    const float delay = delay_;
    const float fb = feedback_;
    const float mix = mix_;
    const float lp = lowPassCoefficient_;
    const float* inL = in != nullptr ? in[0] : nullptr;
    const float* inR = in != nullptr ? in[1] : nullptr;
    float* outL = out[0];
    float* outR = out[1];
    float* lines[2] = {lineL_.data(), lineR_.data()};
    float* lowPass[2] = {&lowPassL_, &lowPassR_};
    float* outs[2] = {outL, outR};

    int t = writePos_;
    for (int j = 0; j < n; ++j) {
        // A sample that is not finite is read as silence; a missing right input is silence.
        const float x[2] = {inL != nullptr ? Finite(inL[j]) : 0.0f, inR != nullptr ? Finite(inR[j]) : 0.0f};
        const float s[2] = {static_cast<float>(std::sin(phase_)), static_cast<float>(std::cos(phase_))};
        for (int c = 0; c < 2; ++c) {
            // The flanger's sine is mapped to 0..1, so delay is its minimum: delay 1 and depth 2
            // sweep 1..3 ms. The chorus swings both ways, and the 0.1 ms floor keeps the read
            // behind the write when depth exceeds delay.
            const float d = flanger ? delay + depth * (s[c] + 1.0f) * 0.5f : std::max(delay + depth * s[c], 0.1f);
            // fmod(t + L - delay, L) with 0 < delay < L: one exact subtraction at most.
            float p = static_cast<float>(t) + length - d * samplesPerMs;
            // With a line of 2402 and a delay of 960 samples, t = 100 reads at 1542, while t =
            // 2000 gives 3442 and wraps to 1040.
            if (p >= length) p -= length;
            const int i = static_cast<int>(p);
            const float f = p - std::trunc(p);
            const float* line = lines[c];
            // The fraction weighs two neighbours: p = 1542.25 takes 0.75 of sample 1542 and 0.25
            // of 1543.
            const int next = i + 1 == lineLength_ ? 0 : i + 1;
            float wet = Finite(line[i] * (1.0f - f) + line[next] * f);
            float written;
            if (flanger) {
                *lowPass[c] = Clean(*lowPass[c] + (wet - *lowPass[c]) * lp);
                // tanh holds the fed-back part within 0.5 whatever the feedback setting; the
                // chorus below has no such bound and relies on its feedback staying under 1 in
                // size to decay.
                written = 0.5f * std::tanh(*lowPass[c] * 2.0f * fb) + x[c];
            } else {
                written = fb * wet + x[c];
            }
            lines[c][t] = Clean(written);
            if (outs[c] != nullptr) outs[c][j] = Finite(x[c] * (1.0f - mix) + wet * mix);
        }
        t = t + 1 == lineLength_ ? 0 : t + 1;
        phase_ += increment;
        if (phase_ >= kTwoPi) phase_ = std::fmod(phase_, kTwoPi);
    }
    writePos_ = t;
}

// The steps of ProcessReference, regrouped in chunks: the LFO turns by a
// rotation from an exact sine and cosine at the start of each chunk (instead
// of two libm calls a frame) and the read positions of the chunk are worked
// out before the feedback loop, which then only interpolates, filters and
// writes. Every float operation is the reference's, in its order; only the
// LFO values may differ, by rounding of the rotation (below 1e-13).
template <bool kFlanger>
void ModulatedDelayEffect::Render(const float* inL, const float* inR, float* outL, float* outR, int n) {
    // Sizes the stack buffers and limits how many rotations run before sine and cosine are taken
    // afresh, so rounding cannot build up.
    constexpr int kChunk = 64;
    const double increment = EffectiveRate() * kTwoPi / std::max(sampleRate, 1.0);
    const double turnSin = std::sin(increment);
    const double turnCos = std::cos(increment);
    const float samplesPerMs = static_cast<float>(sampleRate) * 0.001f;
    const int lineLength = lineLength_;
    const float length = static_cast<float>(lineLength);
    const float depth = depth_;
    const float delay = delay_;
    const float fb = feedback_;
    const float mix = mix_;
    const float lp = lowPassCoefficient_;
    float* const lines[2] = {lineL_.data(), lineR_.data()};
    float* const outs[2] = {outL, outR};
    const float* const ins[2] = {inL, inR};
    float lowPass[2] = {lowPassL_, lowPassR_};
    double phase = phase_;
    int t = writePos_;

    alignas(16) float x[2][kChunk];
    alignas(16) float position[2][kChunk];
    alignas(16) float y[2][kChunk];
    for (int start = 0; start < n; start += kChunk) {
        const int m = std::min(kChunk, n - start);
        // Every input of the chunk is read before any output is written, so
        // in-place and shared buffers behave as frame by frame.
        for (int c = 0; c < 2; ++c) {
            if (ins[c] == nullptr) {
                std::fill_n(x[c], m, 0.0f);
            } else {
                for (int k = 0; k < m; ++k) x[c][k] = Finite(ins[c][start + k]);
            }
        }

        double sine = std::sin(phase);
        double cosine = std::cos(phase);
        // tk runs ahead through the chunk for the read positions; t stays at its start because
        // each channel's write pass begins there.
        int tk = t;
        for (int k = 0; k < m; ++k) {
            const float s[2] = {static_cast<float>(sine), static_cast<float>(cosine)};
            for (int c = 0; c < 2; ++c) {
                const float d = kFlanger ? delay + depth * (s[c] + 1.0f) * 0.5f : std::max(delay + depth * s[c], 0.1f);
                float p = static_cast<float>(tk) + length - d * samplesPerMs;
                if (p >= length) p -= length;
                position[c][k] = p;
            }
            // Angle addition: both new values need the old sine, hence the temporary.
            const double nextSine = sine * turnCos + cosine * turnSin;
            cosine = cosine * turnCos - sine * turnSin;
            sine = nextSine;
            tk = tk + 1 == lineLength ? 0 : tk + 1;
            // Advanced just as in ProcessReference, so both end a block on the same phase.
            phase += increment;
            if (phase >= kTwoPi) phase = std::fmod(phase, kTwoPi);
        }

        for (int c = 0; c < 2; ++c) {
            float* const line = lines[c];
            const float* const xc = x[c];
            const float* const pc = position[c];
            float* const yc = y[c];
            float state = lowPass[c];
            int w = t;
            // Frames must stay in order within a channel: a 0.1 ms delay at 48000 Hz is 4.8
            // samples, so later frames read what this same loop has just written. The channels
            // share nothing and can run one after the other.
            for (int k = 0; k < m; ++k) {
                // p >= 0, so the conversion truncates as trunc does.
                const int i = static_cast<int>(pc[k]);
                const float f = pc[k] - static_cast<float>(i);
                const int next = i + 1 == lineLength ? 0 : i + 1;
                const float wet = Finite(line[i] * (1.0f - f) + line[next] * f);
                float written;
                if constexpr (kFlanger) {
                    state = Clean(state + (wet - state) * lp);
                    written = 0.5f * std::tanh(state * 2.0f * fb) + xc[k];
                } else {
                    written = fb * wet + xc[k];
                }
                line[w] = Clean(written);
                yc[k] = wet;
                w = w + 1 == lineLength ? 0 : w + 1;
            }
            lowPass[c] = state;
        }

        for (int c = 0; c < 2; ++c) {
            float* const o = outs[c];
            // A null output skips only the mix; its line and filter have already moved on.
            if (o == nullptr) continue;
            for (int k = 0; k < m; ++k) o[start + k] = Finite(x[c][k] * (1.0f - mix) + y[c][k] * mix);
        }
        t = tk;
    }
    // Handed back so the next block goes on without a jump, whichever of the two renderers runs
    // it.
    lowPassL_ = lowPass[0];
    lowPassR_ = lowPass[1];
    phase_ = phase;
    writePos_ = t;
}

}  // namespace raredazo
