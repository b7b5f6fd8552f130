/*
 * Adds voices an octave above and below a stereo signal and blends them with a delayed dry copy.
 * Prepare sizes everything, and until it succeeds Process returns without touching the outputs.
 * Each block is cleaned into input buffers, run through both stretchers, then summed, filtered and
 * mixed against the dry history. Parameter changes also refresh an atomic latency figure, which is
 * zero while the effect passes its input straight through. Restarts use up spare stretcher
 * engines, and the deferred rebuild methods replace them.
 */
#include "engine/effects/pitch/OctaveEffect.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/effects/framework/ChannelCopy.h"
#include "engine/effects/framework/OnePole.h"

namespace raredazo {

void OctaveEffect::UpdateTone() {
    // The corner rises linearly with tone: 0 gives 400 Hz, the default 0.5 gives 2200 Hz and 1
    // gives 4000 Hz.
    const double corner = 400.0 + 3600.0 * double(tone_);
    toneCoefficient_ =
        static_cast<float>(OnePoleSmoothingCoefficient(2.0 * std::numbers::pi * corner, std::max(preparedRate_, 1.0)));
}

int OctaveEffect::StretchLatency() const {
    // Each sum is that stretcher's fixed total, worked out from the same settings whatever its
    // factor, so one dry delay lines up with both voices.
    return std::max(upStretcher_.InputLatency() + upStretcher_.OutputLatency(),
                    downStretcher_.InputLatency() + downStretcher_.OutputLatency());
}

void OctaveEffect::Prepare(double rate, int blockSize) {
    // Writing the test as a negation also rejects NaN. A rejected call leaves the earlier setup in
    // place.
    if (!(rate > 0.0) || !std::isfinite(rate) || blockSize <= 0) return;
    preparedBlock_ = blockSize;
    preparedRate_ = rate;
    const auto b = static_cast<std::size_t>(std::max(1, blockSize));
    for (auto* v : {&upOutLeft_, &upOutRight_, &downOutLeft_, &downOutRight_, &inLeft_, &inRight_}) v->assign(b, 0.0f);
    // At 48000 Hz this gives a block of 3840 samples and an interval of 960; the floors of 64 and
    // 16 matter only at very low rates.
    const int block = static_cast<int>(std::max(64L, std::lround(0.08 * rate)));
    const int interval = static_cast<int>(std::max(16L, std::lround(0.02 * rate)));
    upStretcher_.Configure(rate, block, interval, blockSize, 2.0f);
    downStretcher_.Configure(rate, block, interval, blockSize, 0.5f);
    prepared_ = true;
    UpdateTone();
    // This has to follow both Configure calls, since the stretchers report zero latency until they
    // hold an engine.
    dryHistory_.Prepare(std::max(upStretcher_.BlockSamples() + upStretcher_.IntervalSamples(),
                                 downStretcher_.BlockSamples() + downStretcher_.IntervalSamples()),
                        StretchLatency(), blockSize);
    UpdateReportedLatency();
    Reset();
}

void OctaveEffect::Reset() {
    if (prepared_) {
        upStretcher_.Reset();
        downStretcher_.Reset();
    }
    toneState_[0] = toneState_[1] = 0.0f;
    dryHistory_.Clear();
    needsEngage_ = true;
}

void OctaveEffect::SetParam(const std::string& key, double value) {
    const std::size_t row = RowIndex(octave::kParams, key);
    if (row == octave::kParams.size()) {
        // Any other key only refreshes the reported latency.
        if (!std::isnan(value)) UpdateReportedLatency();
        return;
    }
    const EffectParamSpec& spec = octave::kParams[row];
    if (!StoredValue(spec, value)) return;
    if (key == "tone") {
        StoreParam(spec, value, tone_);
        UpdateTone();
    } else {
        // Every table key not named here lands in mix_, so a new row in the table needs its own
        // branch.
        StoreParam(spec, value, key == "octaveUp" ? octaveUp_ : key == "octaveDown" ? octaveDown_ : mix_);
    }
    // A level or mix reaching zero can switch the bypass, and the reported latency with it.
    UpdateReportedLatency();
}

double OctaveEffect::GetParam(const std::string& key) const {
    if (key == "octaveUp") return octaveUp_;
    if (key == "octaveDown") return octaveDown_;
    if (key == "tone") return tone_;
    if (key == "mix") return mix_;
    return 0.0;
}

namespace {

// The rebuilds of both voices, run and committed together.
class OctaveRebuild : public DeferredRebuild {
public:
    void Build() override {
        if (up) up->Build();
        if (down) down->Build();
    }
    std::unique_ptr<PhaseVocoderStretcher::Rebuild> up, down;
};

}  // namespace

std::unique_ptr<DeferredRebuild> OctaveEffect::TakeDeferredRebuild() {
    if (!prepared_) return nullptr;
    auto rebuild = std::make_unique<OctaveRebuild>();
    // Both are asked before either result is tested, because TakeRebuild moves the used engine out
    // and one voice may need a rebuild when the other does not.
    rebuild->up = upStretcher_.TakeRebuild();
    rebuild->down = downStretcher_.TakeRebuild();
    if (!rebuild->up && !rebuild->down) return nullptr;
    return rebuild;
}

void OctaveEffect::CommitDeferredRebuild(DeferredRebuild& rebuild) {
    auto* built = dynamic_cast<OctaveRebuild*>(&rebuild);
    if (built == nullptr) return;
    // The commit swaps, so any spare it displaces leaves with the rebuild object.
    if (built->up) upStretcher_.CommitRebuild(*built->up);
    if (built->down) downStretcher_.CommitRebuild(*built->down);
}

void OctaveEffect::UpdateReportedLatency() {
    reportedLatency_.store(!prepared_ || Bypassed() ? 0 : StretchLatency(), std::memory_order_relaxed);
}

std::int32_t OctaveEffect::GetLatencySamples() const {
    return reportedLatency_.load(std::memory_order_relaxed);
}

// Audio thread: no allocation, no locks.
void OctaveEffect::Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING {
    if (inputs == nullptr || outputs == nullptr || numSamples <= 0 || preparedBlock_ <= 0) return;
    // A block longer than the prepared one runs in pieces of the prepared size.
    for (int offset = 0; offset < numSamples; offset += preparedBlock_) {
        // With a prepared size of 512, a call of 1200 samples runs as 512, 512 and 176.
        const int n = std::min(preparedBlock_, numSamples - offset);
        ProcessBlock(inputs[0] ? inputs[0] + offset : nullptr, inputs[1] ? inputs[1] + offset : nullptr,
                     outputs[0] ? outputs[0] + offset : nullptr, outputs[1] ? outputs[1] + offset : nullptr, n);
    }
}

void OctaveEffect::ProcessBlock(const float* inL, const float* inR, float* outL, float* outR, int n) {
    // A mono input feeds both channels; non-finite samples are silence.
    const float* srcR = inR != nullptr ? inR : inL;
    for (int j = 0; j < n; ++j) {
        const float l = inL != nullptr ? inL[j] : 0.0f;
        const float r = srcR != nullptr ? srcR[j] : 0.0f;
        // Working from copies lets the mixing loop overwrite the caller's input buffers when they
        // double as outputs.
        inLeft_[static_cast<std::size_t>(j)] = std::isfinite(l) ? l : 0.0f;
        inRight_[static_cast<std::size_t>(j)] = std::isfinite(r) ? r : 0.0f;
    }
    const float* L = inLeft_.data();
    const float* R = inRight_.data();

    if (Bypassed()) {
        // Recording goes on during bypass so the voices can resume from recent input.
        for (int j = 0; j < n; ++j) dryHistory_.Record(L[j], R[j]);
        channel::CopyOrSilence(inL, outL, n);
        channel::CopyOrSilence(srcR, outR, n);
        needsEngage_ = true;
        return;
    }
    if (needsEngage_) {
        // Engaging comes before this block is recorded, so the history holds only earlier input
        // and the block is not fed twice.
        EngageSignalsmith(upStretcher_, dryHistory_);
        EngageSignalsmith(downStretcher_, dryHistory_);
        needsEngage_ = false;
    }
    const float* in[2] = {L, R};
    float* up[2] = {upOutLeft_.data(), upOutRight_.data()};
    float* down[2] = {downOutLeft_.data(), downOutRight_.data()};
    // Both voices run even at zero level, which keeps their streams in step for when the level
    // rises.
    upStretcher_.Process(in, n, up);
    downStretcher_.Process(in, n, down);

    const int latency = StretchLatency();
    // The delay is capped at one less than the history length.
    const int delay = latency >= 1 ? std::min(latency, static_cast<int>(dryHistory_.Length()) - 1) : 0;
    for (int j = 0; j < n; ++j) {
        const auto i = static_cast<std::size_t>(j);
        float aL, aR;
        dryHistory_.Record(L[j], R[j], delay, aL, aR);
        const float wetL = octaveUp_ * upOutLeft_[i] + octaveDown_ * downOutLeft_[i];
        const float wetR = octaveUp_ * upOutRight_[i] + octaveDown_ * downOutRight_[i];
        // Each step covers a fraction of the remaining distance: with a coefficient of 0.25, a
        // state of 0 and a steady input of 1, it reaches 0.25, then 0.4375.
        toneState_[0] += (wetL - toneState_[0]) * toneCoefficient_;
        toneState_[1] += (wetR - toneState_[1]) * toneCoefficient_;
        if (outL != nullptr) outL[j] = toneState_[0] * mix_ + (1.0f - mix_) * aL;
        if (outR != nullptr) outR[j] = toneState_[1] * mix_ + (1.0f - mix_) * aR;
    }
}

}  // namespace raredazo
