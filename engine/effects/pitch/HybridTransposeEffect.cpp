/*
 * Shifts guitar down by up to 15 semitones in two bands and returns a wet signal blended with a
 * dry one delayed to match. Setters on the effect only store values; the next Process clamps and
 * rounds them into the applied set, reconfigures both channels if something differs, then runs the
 * audio in chunks no longer than the prepared block. Each channel splits its input, passes the
 * bands through two STFT channels and mixes the results sample by sample with dry audio from a
 * ring. Prepare must have run first, since Process returns without writing outputs until then.
 */
#include "engine/effects/pitch/HybridTransposeEffect.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/effects/framework/ChannelCopy.h"
#include "engine/effects/framework/OnePole.h"

namespace raredazo {

namespace detail {

namespace {

// Sizes the dry ring, so it must stay at or above every latency Configure can pick: the ring is
// not resized after Prepare.
constexpr int kLongestLatency = 1536;

float OnePole(double fc, double rate) {
    return static_cast<float>(OnePoleSmoothingCoefficient(2.0 * std::numbers::pi * fc, std::max(rate, 1.0)));
}

// Both bands must get the same mode, because the channel keeps a single latency_ worked out from
// shift and mode and lines the dry signal up with both bands by it.
StftTransposeOptions LowBandOptions(int mode) {
    return {mode, 0.0005, 0.96, true};
}
StftTransposeOptions HighBandOptions(int mode) {
    return {mode, 0.0, 1.08, true};
}

}  // namespace

void HybridTransposeChannel::Prepare(double rate, int block) {
    sampleRate_ = rate;
    blockSize_ = std::max(1, block);
    const double fs = std::max(rate, 1.0);
    // Per-sample factors of the transient envelope: it closes on a louder input with a time
    // constant of 0.5 ms and falls back over 20 ms. At 48 kHz they are about 0.959 and 0.999.
    riseFactor_ = static_cast<float>(std::exp(-2000.0 / fs));
    fallFactor_ = static_cast<float>(std::exp(-50.0 / fs));
    // The 0.45 cap keeps both cutoffs below half the sample rate; at a rate of 4000 the smoother
    // gets 1800 Hz instead of 2200.
    smootherCoefficient_ = OnePole(std::min(2200.0, 0.45 * rate), rate);
    bandSplitCoefficient_ = OnePole(std::min(900.0, 0.45 * rate), rate);
    low_.Prepare(rate, blockSize_);
    high_.Prepare(rate, blockSize_);
    // Sized once for the longest latency any shift can have.
    ring_.assign(static_cast<std::size_t>(std::max(4096, blockSize_ + kLongestLatency + 8)), 0.0f);
    for (auto* v : {&lowBand_, &highBand_, &shiftedLow_, &shiftedHigh_})
        v->assign(static_cast<std::size_t>(blockSize_), 0.0f);
    // Makes the next Configure rebuild both pipelines for the new rate and block instead of
    // treating the call as a parameter change.
    configured_ = false;
}

// Clamps its arguments, derives latency, mode, depth and hold from them, then either builds the
// pipelines (first call after Prepare) or retunes them. A shift of zero or above turns the channel
// into a plain pass-through with no latency.
void HybridTransposeChannel::Configure(int semitones, double holdMs, double transientAssist, double brightness) {
    transientAssist_ = std::clamp(transientAssist, 0.0, 1.0);
    brightness_ = std::clamp(brightness, 0.0, 1.0);
    const int hold = static_cast<int>(std::lround(std::clamp(holdMs, 2.0, 40.0) * 0.001 * sampleRate_));
    const bool usable = blockSize_ >= 1 && sampleRate_ > 0.0;
    const int before = semitones_, beforeLatency = latency_, beforeMode = mode_;
    if (!usable || semitones >= 0) {
        semitones = 0;
        latency_ = mode_ = transientHold_ = 0;
        depth_ = 0.0;
    } else {
        semitones = std::max(semitones, -15);
        // Shifts of -1 to -3 use mode 0 and deeper ones mode 1. LatencyFor repeats this rule, so
        // the two must change together.
        mode_ = semitones < -3 ? 1 : 0;
        latency_ = StftTransposeChannel::GetExpectedLatencySamples(semitones, mode_);
        // Depth runs from 0 to 1 over the range: -12 semitones gives 0.8. Process scales the dry
        // low-band share and the brightness lift by it.
        depth_ = std::max(0.0, -semitones / 15.0);
        transientHold_ = std::max(1, hold);
    }
    semitones_ = semitones;
    if (!configured_) {
        for (StftTransposeChannel* c : {&low_, &high_}) {
            const StftTransposeOptions o = c == &low_ ? LowBandOptions(mode_) : HighBandOptions(mode_);
            c->sampleRate = sampleRate_;
            c->blockSize = std::max(1, blockSize_);
            c->semitones = semitones_;
            c->mode = o.mode;
            c->quefrency = o.quefrency;
            c->timbre = o.timbre;
            c->normalize = o.normalize;
            c->pitchFactor = std::exp2(semitones_ / 12.0);
            c->RebuildPipeline();
        }
        configured_ = true;
        return;
    }
    low_.Configure(semitones_, LowBandOptions(mode_));
    high_.Configure(semitones_, HighBandOptions(mode_));
    // A change of assist, hold or brightness alone leaves these three as they were and needs no
    // crossfade.
    if (semitones_ != before || latency_ != beforeLatency || mode_ != beforeMode) {
        crossfadeLength_ = crossfadeCounter_ = std::max(1, static_cast<int>(std::lround(0.006 * sampleRate_)));
        // The hold covers the latency plus one synthesis frame; Process plays delayed dry for that
        // long and only then starts the 6 ms fade, which is 288 samples at 48 kHz. Without a shift
        // there is nothing to wait for.
        restartHold_ = semitones_ != 0 ? latency_ + low_.synthesisSize : 0;
    }
}

// Clears audio and envelope state but keeps the configuration, and cancels a hold or fade in
// progress.
void HybridTransposeChannel::Reset() {
    std::fill(ring_.begin(), ring_.end(), 0.0f);
    for (auto* v : {&lowBand_, &highBand_, &shiftedLow_, &shiftedHigh_}) std::fill(v->begin(), v->end(), 0.0f);
    ringPosition_ = 0;
    envelope_ = transientGain_ = 0.0f;
    holdCounter_ = 0;
    smoother_ = bandSplit_ = dryBandSplit_ = 0.0f;
    crossfadeCounter_ = 0;
    restartHold_ = 0;
    if (configured_) {
        low_.Reset();
        high_.Reset();
    }
}

// Audio thread: no allocation; n never exceeds the prepared block.
void HybridTransposeChannel::Process(const float* in, float* out, float* dryOut, int n) {
    if (out == nullptr || dryOut == nullptr || in == nullptr || ring_.empty() || n <= 0) return;
    n = std::min(n, blockSize_);
    const float k = bandSplitCoefficient_;
    for (int j = 0; j < n; ++j) {
        // The high band is the input minus the one-pole low-pass, so the two bands add up to the
        // input again.
        bandSplit_ += (in[j] - bandSplit_) * k;
        lowBand_[std::size_t(j)] = bandSplit_;
        highBand_[std::size_t(j)] = in[j] - bandSplit_;
    }
    if (semitones_ != 0 && configured_) {
        low_.Process(lowBand_.data(), shiftedLow_.data(), n);
        high_.Process(highBand_.data(), shiftedHigh_.data(), n);
    }
    const std::size_t ringLength = ring_.size();
    const auto depth = static_cast<float>(depth_);
    const auto assist = static_cast<float>(transientAssist_);
    const auto brightness = static_cast<float>(brightness_);
    for (int j = 0; j < n; ++j) {
        ring_[ringPosition_] = in[j];
        // The sample is written before this read, so a latency of 0 returns the current input.
        // Adding the length first keeps the unsigned index from going below zero: position 10,
        // latency 1024 and length 4096 read slot 3082.
        const float d = ring_[(ringPosition_ + ringLength - static_cast<std::size_t>(latency_)) % ringLength];
        dryOut[j] = d;
        float y;
        if (semitones_ == 0) {
            y = d;
        } else {
            // The same coefficient as the input split, so the dry bands match the shifted ones
            // they replace.
            dryBandSplit_ += (d - dryBandSplit_) * k;
            const float dl = dryBandSplit_;
            const float dh = d - dryBandSplit_;
            const float m = std::max(1.5f * std::fabs(dh), std::fabs(d));
            const float previous = envelope_;
            envelope_ = m + (previous - m) * (previous < m ? riseFactor_ : fallFactor_);
            // One sample must lift the envelope by 60 percent to count as a pick. At 48 kHz that
            // takes a peak about 15.7 times the previous envelope; the 0.01 floor keeps noise in
            // near silence from triggering.
            if (envelope_ > 0.01f && envelope_ > 1.6f * previous) holdCounter_ = transientHold_;
            if (holdCounter_ >= 1) {
                // While the hold lasts the gain closes 30 percent of the gap to 1 per sample (0.3,
                // 0.51, 0.657), then decays by 5 percent per sample.
                transientGain_ += (1.0f - transientGain_) * (transientGain_ < 1.0f ? 0.3f : 0.05f);
                --holdCounter_;
            } else {
                transientGain_ *= transientGain_ < 0.0f ? 0.7f : 0.95f;
            }
            const float I = transientGain_ * assist;
            const float J = (0.1f * depth + 0.18f) * I;
            const float sh = shiftedHigh_[std::size_t(j)];
            const float sl = shiftedLow_[std::size_t(j)];
            smoother_ += (sh - smoother_) * smootherCoefficient_;
            y = (sh + 0.38f * depth * brightness * (sh - smoother_)) * (1.0f - I) + sl * (1.0f - J) + I * dh + J * dl;
        }
        // The filters and envelope above keep running during the hold, so they are settled when
        // the wet signal comes in.
        if (restartHold_ > 0) {
            --restartHold_;
            y = d;
        } else if (crossfadeCounter_ > 0) {
            // Starts at 1, all dry, which continues the hold without a step, and falls to 1/length
            // on the last sample.
            const float L = static_cast<float>(crossfadeCounter_) / static_cast<float>(std::max(1, crossfadeLength_));
            y = (1.0f - L) * y + L * d;
            --crossfadeCounter_;
        }
        out[j] = y;
        if (++ringPosition_ == ringLength) ringPosition_ = 0;
    }
}

}  // namespace detail

int HybridTransposeEffect::LatencyFor(double semitones) {
    const auto n = static_cast<int>(std::lround(semitones));
    return detail::StftTransposeChannel::GetExpectedLatencySamples(n, n < -3 ? 1 : 0);
}

void HybridTransposeEffect::Prepare(double rate, int blockSize) {
    // Written as a negation so that a NaN rate is turned away too; a rejected call leaves the
    // earlier setup in place.
    if (!(rate > 0.0) || !std::isfinite(rate) || blockSize <= 0) return;
    sampleRate = rate;
    maxBlockSize = blockSize;
    for (auto* v : {&wet0_, &wet1_, &dry0_, &dry1_, &in0_, &in1_}) v->assign(static_cast<std::size_t>(blockSize), 0.0f);
    appliedSemitones_ = static_cast<int>(std::lround(std::clamp(semitones_, -15.0, 0.0)));
    appliedMix_ = std::clamp(mix_, 0.0, 1.0);
    appliedAssist_ = std::clamp(transientAssist_, 0.0, 1.0);
    appliedHoldMs_ = std::clamp(holdMs_, 2.0, 40.0);
    appliedBrightness_ = std::clamp(brightness_, 0.0, 1.0);
    parametersChanged_.store(false);
    for (auto& c : channels_) {
        c.Prepare(rate, blockSize);
        c.Configure(appliedSemitones_, appliedHoldMs_, appliedAssist_, appliedBrightness_);
        c.Reset();
    }
    latency_.store(channels_[0].Semitones() != 0 ? channels_[0].Latency() : 0);
    prepared_ = true;
    Reset();
}

void HybridTransposeEffect::Reset() {
    if (!prepared_) return;
    for (auto& c : channels_) c.Reset();
}

void HybridTransposeEffect::SetParam(const std::string& key, double value) {
    const std::size_t row = RowIndex(hybrid_transpose::kParams, key);
    if (row == hybrid_transpose::kParams.size()) return;
    const EffectParamSpec& spec = hybrid_transpose::kParams[row];
    if (!StoredValue(spec, value)) return;
    // Process reads the mix on every block, so it needs neither the change flag nor a
    // reconfiguration.
    if (key == "mix") {
        StoreParam(spec, value, mix_);
        return;
    }
    if (key == "semitones") {
        StoreParam(spec, value, semitones_);
        // Published here so the host sees the new latency before the audio thread has taken up the
        // shift.
        latency_.store(LatencyFor(semitones_));
    } else {
        // The last branch takes whatever key is left, so a key added to the parameter table needs
        // its own case here.
        StoreParam(spec, value,
                   key == "transientAssist"   ? transientAssist_
                   : key == "transientHoldMs" ? holdMs_
                                              : brightness_);
    }
    parametersChanged_.store(true);
}

double HybridTransposeEffect::GetParam(const std::string& key) const {
    if (key == "semitones") return semitones_;
    if (key == "mix") return mix_;
    if (key == "transientAssist") return transientAssist_;
    if (key == "transientHoldMs") return holdMs_;
    if (key == "brightness") return brightness_;
    return 0.0;
}

// Audio thread: no allocation (every pipeline was built by Prepare), no locks.
void HybridTransposeEffect::Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING {
    if (outputs == nullptr || inputs == nullptr || numSamples <= 0 || !prepared_) return;
    appliedMix_ = std::clamp(mix_, 0.0, 1.0);
    // The exchange takes the flag and clears it in one step, so a change stored after it is picked
    // up on the next block.
    if (parametersChanged_.exchange(false)) {
        // Halves round away from zero: -6.4 becomes -6 and -6.5 becomes -7. Moves within the same
        // semitone therefore cause no restart.
        const int wanted = static_cast<int>(std::lround(std::clamp(semitones_, -15.0, 0.0)));
        const double assist = std::clamp(transientAssist_, 0.0, 1.0);
        const double hold = std::clamp(holdMs_, 2.0, 40.0);
        const double brightness = std::clamp(brightness_, 0.0, 1.0);
        if (wanted != appliedSemitones_ || std::fabs(assist - appliedAssist_) >= 1e-9 ||
            std::fabs(hold - appliedHoldMs_) >= 1e-9 || std::fabs(brightness - appliedBrightness_) >= 1e-9) {
            appliedSemitones_ = wanted;
            appliedAssist_ = assist;
            appliedHoldMs_ = hold;
            appliedBrightness_ = brightness;
            for (auto& c : channels_)
                c.Configure(appliedSemitones_, appliedHoldMs_, appliedAssist_, appliedBrightness_);
            latency_.store(channels_[0].Semitones() != 0 ? channels_[0].Latency() : 0);
        }
    }
    if (appliedSemitones_ == 0) {
        for (int c = 0; c < 2; ++c) channel::CopyOrSilence(inputs[c], outputs[c], numSamples);
        return;
    }
    const auto mix = static_cast<float>(appliedMix_);
    for (int offset = 0; offset < numSamples; offset += maxBlockSize) {
        const int n = std::min(maxBlockSize, numSamples - offset);
        // Non-finite samples are silence for the phase vocoders and the dry ring.
        float* in[2] = {in0_.data(), in1_.data()};
        // Both inputs are copied before an output is written, so outputs may share the input
        // buffers.
        for (int c = 0; c < 2; ++c) channel::CopyFinite(inputs[c] != nullptr ? inputs[c] + offset : nullptr, in[c], n);
        channels_[0].Process(in0_.data(), wet0_.data(), dry0_.data(), n);
        channels_[1].Process(in1_.data(), wet1_.data(), dry1_.data(), n);
        const float* wet[2] = {wet0_.data(), wet1_.data()};
        const float* dry[2] = {dry0_.data(), dry1_.data()};
        for (int c = 0; c < 2; ++c) {
            if (outputs[c] == nullptr) continue;
            // The dry signal here has the wet latency, so partial mixes do not comb.
            for (int j = 0; j < n; ++j) outputs[c][offset + j] = (1.0f - mix) * dry[c][j] + mix * wet[c][j];
        }
    }
}

}  // namespace raredazo
