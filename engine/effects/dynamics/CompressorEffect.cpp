/*
 * Turns the level of each sample into a gain reduction in dB, smooths it over time and applies it
 * with makeup and mix. SetParam finds a key's row and writes the member that Slot maps to it;
 * attack and release also refresh the step coefficients, which need the sample rate given to
 * Prepare. Process picks one of two compiled forms of Run, which works out its targets once per
 * block and carries the reduction, detector power and smoothed gains into the next block. Until
 * the coefficients are computed, the attack and release steps are 0 and the reduction does not
 * move.
 */
#include "engine/effects/dynamics/CompressorEffect.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/effects/framework/OnePole.h"
#include "engine/effects/framework/Smoother.h"

namespace raredazo {

namespace {

float EnvelopeStep(double ms, double fs) {
    return static_cast<float>(Smoother<double>::Coefficient(ms, fs));
}

// Bends |y| above the knee point t smoothly toward 1; never above 1.
float SoftClip(float y, float t, float v) {
    const float a = std::fabs(y);
    if (a <= t) return y;
    // tanh has slope 1 at zero, so the curve leaves the straight part without a corner. With t =
    // 0.92 and v = 0.08, an input of 1.0 gives 0.92 + 0.08 * tanh(1), about 0.981. The min catches
    // rounding in the sum.
    const float bent = std::min(1.0f, t + v * std::tanh((a - t) / v));
    return y < 0.0f ? -bent : bent;
}

}  // namespace

// opto_ has to be set before the body runs, because Rows and Slot both branch on it.
FeedForwardCompressor::FeedForwardCompressor(bool opto) : opto_(opto) {
    const std::span<const EffectParamSpec> rows = Rows();
    for (std::size_t r = 0; r < rows.size(); ++r) this->*Slot(r) = static_cast<float>(rows[r].defaultValue);
}

CompressorEffect::CompressorEffect() : FeedForwardCompressor(false) {}

OptoCompressorEffect::OptoCompressorEffect() : FeedForwardCompressor(true) {}

std::span<const EffectParamSpec> FeedForwardCompressor::Rows() const {
    if (opto_) return opto_compressor::kParams;
    return vca_compressor::kParams;
}

// Gives the constructor, SetParam and GetParam one shared mapping from row to field. The tables
// are matched by key at compile time, so row order can change without touching them. The row must
// be a valid index into Rows().
float FeedForwardCompressor::*FeedForwardCompressor::Slot(std::size_t row) const {
    using C = FeedForwardCompressor;
    // Each member placed by its row's key (the opto compressor has no knee).
    static constexpr auto vca = SlotsByKey<float C::*>(vca_compressor::kParams, {{"threshold", &C::threshold_},
                                                                                 {"ratio", &C::ratio_},
                                                                                 {"attack", &C::attack_},
                                                                                 {"release", &C::release_},
                                                                                 {"knee", &C::knee_},
                                                                                 {"makeup", &C::makeup_},
                                                                                 {"mix", &C::mix_},
                                                                                 {"softClip", &C::softClip_},
                                                                                 {"stereoLink", &C::stereoLink_}});
    static constexpr auto opto = SlotsByKey<float C::*>(opto_compressor::kParams, {{"threshold", &C::threshold_},
                                                                                   {"ratio", &C::ratio_},
                                                                                   {"attack", &C::attack_},
                                                                                   {"release", &C::release_},
                                                                                   {"makeup", &C::makeup_},
                                                                                   {"mix", &C::mix_},
                                                                                   {"softClip", &C::softClip_},
                                                                                   {"stereoLink", &C::stereoLink_}});
    return opto_ ? opto[row] : vca[row];
}

void FeedForwardCompressor::UpdateCoefficients() {
    const double fs = sampleRate;
    // The negated test also turns away NaN. The old coefficients then stay in force.
    if (!(fs > 0.0)) return;
    attackCoefficient_ = EnvelopeStep(attack_, fs);
    releaseCoefficient_ = EnvelopeStep(release_, fs);
    // Only the opto detector uses this one. The 50 below makes makeup and mix settle about four
    // times more slowly.
    detectorCoefficient_ = static_cast<float>(OnePoleSmoothingCoefficient(200.0, fs));
    smoothingCoefficient_ = static_cast<float>(OnePoleSmoothingCoefficient(50.0, fs));
}

void FeedForwardCompressor::Prepare(double rate, int /*maxBlockSize*/) {
    // A bad rate leaves the previous rate, coefficients and signal state untouched.
    if (!(rate > 0.0) || !std::isfinite(rate)) return;
    sampleRate = rate;
    UpdateCoefficients();
    Reset();
}

void FeedForwardCompressor::Reset() {
    power_[0] = power_[1] = 0.0f;
    reduction_[0] = reduction_[1] = 0.0f;
    // Makes the next sample jump straight to the current makeup and mix instead of gliding from
    // old values.
    smoothingStarted_ = false;
}

void FeedForwardCompressor::SetParam(const std::string& key, double value) {
    const std::span<const EffectParamSpec> rows = Rows();
    const std::size_t r = RowIndex(rows, key);
    // RowIndex returns the row count for an unknown key, which is ignored. That includes "knee" on
    // the opto compressor.
    if (r == rows.size()) return;
    const bool changed = StoreParam(rows[r], value, this->*Slot(r));
    // Only these two have derived coefficients; Run reads the other members itself.
    if (changed && (key == "attack" || key == "release")) UpdateCoefficients();
}

double FeedForwardCompressor::GetParam(const std::string& key) const {
    const std::span<const EffectParamSpec> rows = Rows();
    const std::size_t r = RowIndex(rows, key);
    return r == rows.size() ? 0.0 : this->*Slot(r);
}

// Audio thread: no allocation, no locks.
void FeedForwardCompressor::Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING {
    // Choosing once per block keeps the type test out of the sample loop.
    if (opto_)
        Run<true>(inputs, outputs, numSamples);
    else
        Run<false>(inputs, outputs, numSamples);
}

template <bool Opto>
void FeedForwardCompressor::Run(float** inputs, float** outputs, int numSamples) {
    // Zeroing bad input is not enough for the opto detector: a finite sample above about 1.8e19
    // squares to infinity and would stay in power_. One bad value resets both channels.
    if (Opto) {
        for (float v : {power_[0], power_[1], reduction_[0], reduction_[1]}) {
            if (!std::isfinite(v)) {
                Reset();
                break;
            }
        }
    }
    const float makeupTarget = static_cast<float>(std::pow(10.0, double(makeup_) / 20.0));
    const float mixTarget = mix_;
    // Dual mono overrides the link setting.
    const bool linked = stereoLink_ >= 0.5f && !dualMono_;
    // At softClip 0.5, s is 0.0375, the knee point 0.9575 and the width about 0.0425. Knee point
    // plus width stays just under 1 for any setting, and the width never reaches 0, so SoftClip
    // can divide by it.
    const float s = std::clamp(softClip_, 0.0f, 1.0f) * 0.075f;
    const float kneePoint = 0.995f - s;
    const float width = s + 0.004999995f;
    if (numSamples <= 0) return;

    const float* inL = inputs != nullptr ? inputs[0] : nullptr;
    // A non-null array must hold two entries, though either may be null.
    const float* inR = inputs != nullptr ? inputs[1] : nullptr;
    float* outL = outputs != nullptr ? outputs[0] : nullptr;
    float* outR = outputs != nullptr ? outputs[1] : nullptr;
    // Ratio 4 gives 0.75: a level 12 dB over the threshold is cut by 9 dB and ends 3 dB over.
    const float slope = 1.0f - 1.0f / ratio_;
    const float t = threshold_;
    const float k = knee_;

    for (int j = 0; j < numSamples; ++j) {
        float x[2];
        x[0] = inL != nullptr ? inL[j] : 0.0f;
        bool rightBad = false;
        if (inR != nullptr) {
            x[1] = inR[j];
            rightBad = !std::isfinite(x[1]);
        } else {
            // A missing right input follows the left.
            x[1] = x[0];
        }
        for (float& v : x)
            if (!std::isfinite(v)) v = 0.0f;

        float d[2];
        for (int c = 0; c < 2; ++c) d[c] = Opto ? x[c] * x[c] : std::fabs(x[c]);
        if (rightBad) d[1] = linked ? d[0] : 0.0f;
        // The louder channel drives both, so they get equal gain and the stereo image does not
        // shift.
        if (linked) d[0] = d[1] = std::max(d[0], d[1]);

        if (!smoothingStarted_) {
            smoothMakeup_ = makeupTarget;
            smoothMix_ = mixTarget;
            smoothingStarted_ = true;
        } else {
            smoothMakeup_ += (makeupTarget - smoothMakeup_) * smoothingCoefficient_;
            smoothMix_ += (mixTarget - smoothMix_) * smoothingCoefficient_;
        }

        float y[2];
        for (int c = 0; c < 2; ++c) {
            float level;
            if (Opto) {
                power_[c] += (d[c] - power_[c]) * detectorCoefficient_;
                // Power takes 10 * log10 where the peak takes 20, so both read 0.1 as -20 dB. The
                // limits 1e-20 and 1e-10 are the same -200 dB floor, and keep log10 away from
                // zero.
                level = power_[c] > 1e-20f ? 10.0f * std::log10(power_[c]) : -200.0f;
            } else {
                level = d[c] > 1e-10f ? 20.0f * std::log10(d[c]) : -200.0f;
            }
            float wanted = level > t ? (level - t) * slope : 0.0f;
            // The parabola meets both straight parts. With threshold -20, knee 6 and slope 0.75,
            // it gives 0 at -23, 0.5625 at -20 and 2.25 at -17, which equals 3 * 0.75.
            if (!Opto && k > 0.0f && level > t - k / 2.0f && level < t + k / 2.0f) {
                const float over = level - t + k / 2.0f;
                wanted = slope * over * over / (2.0f * k);
            }
            // Reduction is held as positive dB, so a larger wanted value means attack. Opto
            // release slows as it deepens: the factor is 0.8 at 10 dB and reaches 0.2 at 40 dB,
            // where the fixed floor takes over without a jump.
            float& r = reduction_[c];
            float step;
            if (wanted > r)
                step = attackCoefficient_;
            else if (!Opto)
                step = releaseCoefficient_;
            else if (wanted == r)
                step = releaseCoefficient_;
            else
                step = r < 40.0f ? releaseCoefficient_ * (1.0f - 0.02f * r) : releaseCoefficient_ * 0.2f;
            r += (wanted - r) * step;
            const float gain = std::pow(10.0f, -r / 20.0f);
            // Same as dry * (1 - mix) + wet * mix, with makeup on the wet part only. Gain 0.5,
            // makeup 1 and mix 0.5 give 0.75. The clipper comes after, so it shapes the dry part
            // too.
            float out = x[c] * ((gain * smoothMakeup_ - 1.0f) * smoothMix_ + 1.0f);
            if (softClip_ > 0.0f) out = SoftClip(out, kneePoint, width);
            y[c] = out;
        }
        // Both inputs of this sample were read before either write, so processing in place works.
        // A null output is skipped, but its reduction still advances.
        if (outL != nullptr) outL[j] = y[0];
        if (outR != nullptr) outR[j] = y[1];
    }
}

}  // namespace raredazo
