/*
 * Renders a stereo phaser frame by frame: a sine sweep sets one all-pass coefficient for both
 * channels, and each channel runs its input plus its own fed-back output through four stages, then
 * blends the result with the dry signal. SetParam stores values that Process reads once at its
 * start, so a change is heard from the next call. Prepare ends in Reset, which clears the filter
 * states, the feedback and the sweep phase but leaves the parameters and the tempo alone.
 */
#include "engine/effects/modulation/PhaserEffect.h"

#include <algorithm>
#include <cmath>

#include "engine/effects/framework/EffectMath.h"
#include "engine/effects/time/TempoSync.h"

namespace raredazo {

namespace {

using effect_math::kTwoPi;

using effect_math::ClampUpperFirst;

// A decaying all-pass can settle on the smallest denormal and stay there.
using effect_math::Flush;

// NaN has no place in a range, so it is given the upper bound; a NaN tempo is stored as kMaxBpm.
double UpperIfNaN(double v, double lo, double hi) {
    return std::isnan(v) ? hi : ClampUpperFirst(v, lo, hi);
}

}  // namespace

void PhaserEffect::Prepare(double rate, int blockSize) {
    // The negated comparison refuses a NaN rate as well; refused arguments leave the earlier setup
    // and state untouched.
    if (!(rate > 0.0) || blockSize <= 0) return;
    sampleRate = rate;
    maxBlockSize = blockSize;
    Reset();
}

void PhaserEffect::Reset() {
    for (auto& channel : stages_) std::fill(std::begin(channel), std::end(channel), 0.0f);
    lastOutput_[0] = lastOutput_[1] = 0.0f;
    phase_ = 0.0;
}

float PhaserEffect::EffectiveRate() const {
    if (syncMode_ != 1) return rate_;
    const EffectParamSpec& rate = phaser::kParams[Row("rate")];
    // The synced rate is held to the limits of the free rate's row, so both modes sweep within one
    // range.
    return static_cast<float>(std::clamp(tempo_sync::DivisionRateHz(tempo_, syncDivision_), rate.min, rate.max));
}

void PhaserEffect::SetParam(const std::string& key, double value) {
    if (key == "bpm") {
        tempo_ = UpperIfNaN(value, tempo_sync::kMinBpm, tempo_sync::kMaxBpm);
        return;
    }
    const std::size_t row = RowIndex(phaser::kParams, key);
    if (row == phaser::kParams.size()) return;
    const EffectParamSpec& spec = phaser::kParams[row];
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

double PhaserEffect::GetParam(const std::string& key) const {
    if (key == "bpm") return tempo_;
    if (key == "syncMode") return syncMode_;
    if (key == "syncDivision") return syncDivision_;
    if (key == "rate") return rate_;
    if (key == "depth") return depth_;
    if (key == "feedback") return feedback_;
    if (key == "mix") return mix_;
    if (key == "effectiveRate") return EffectiveRate();
    return 0.0;
}

void PhaserEffect::Process(float** in, float** out, int n) {
    // Audio path: no allocation, no lock, no throw.
    if (n < 1) return;
    const double increment = kTwoPi * EffectiveRate() / std::max(sampleRate, 1.0);
    const float k = (1.0f / static_cast<float>(sampleRate)) * 3.1415927f;
    const float sweep = depth_ * 1200.0f;
    const float fb = feedback_;
    const float mix = mix_;
    const float* inputs[2] = {in != nullptr ? in[0] : nullptr, in != nullptr ? in[1] : nullptr};
    float* outputs[2] = {out != nullptr ? out[0] : nullptr, out != nullptr ? out[1] : nullptr};
    // A break frequency is never within 1 Hz of -1, so the first frame always computes b.
    float lastFrequency = -1.0f;
    float b = 0.0f;

    for (int j = 0; j < n; ++j) {
        // Shifts the sine from -1..1 to 0..1. At depth 0.8 the sweep is 960, so f moves between
        // 700 and 1660 Hz.
        const float m = static_cast<float>((std::sin(phase_) + 1.0) * 0.5) * sweep;
        const float f = m < -500.0f ? 200.0f : std::min(m + 700.0f, 3500.0f);
        // The tangent is costly, so b is kept until f has moved by more than 1 Hz.
        if (std::fabs(f - lastFrequency) > 1.0f) {
            const float t = std::tan(f * k);
            b = (1.0f - t) / (1.0f + t);
            lastFrequency = f;
        }
        // Read both inputs before writing: the buffers may be shared.
        float x[2];
        for (int c = 0; c < 2; ++c) {
            const float v = inputs[c] != nullptr ? inputs[c][j] : 0.0f;
            x[c] = std::isfinite(v) ? v : 0.0f;  // never latches in the all-pass states
        }
        for (int c = 0; c < 2; ++c) {
            float u = x[c] + fb * lastOutput_[c];
            float* s = stages_[c];
            for (int st = 0; st < 4; ++st) {
                // The stage leaves the level of every frequency alone and only turns its phase, by
                // 90 degrees at f. The notches appear when the dry signal is added below.
                const float y = s[st] - b * u;
                s[st] = Flush(u + b * y);
                u = y;
            }
            lastOutput_[c] = Flush(u);
            if (outputs[c] != nullptr) outputs[c][j] = (1.0f - mix) * x[c] + mix * u;
        }
        phase_ += increment;
        if (phase_ >= kTwoPi) phase_ = std::fmod(phase_, kTwoPi);
    }
}

}  // namespace raredazo
