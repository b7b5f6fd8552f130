#include "engine/effects/pitch/PhaseVocoderStretcher.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace raredazo {

namespace {

// The finer engine keeps steady tones on pitch (the faster one drifts by tens
// of cents on a sine); its short window halves the cost and the delay; the
// consistent pitch mode keeps the delay closest to the one it reports.
constexpr RubberBand::RubberBandStretcher::Options kOptions =
    RubberBand::RubberBandStretcher::OptionProcessRealTime | RubberBand::RubberBandStretcher::OptionThreadingNever |
    RubberBand::RubberBandStretcher::OptionEngineFiner | RubberBand::RubberBandStretcher::OptionWindowShort |
    RubberBand::RubberBandStretcher::OptionPitchHighConsistency;

constexpr std::size_t kScratch = 8192;

int RawDelay(const RubberBand::RubberBandStretcher& s) {
    // Unpadded, output j of the stretcher belongs to input j - (start delay -
    // preferred start pad).
    return static_cast<int>(s.getStartDelay()) - static_cast<int>(s.getPreferredStartPad());
}

}  // namespace

PhaseVocoderStretcher::Engine::Engine() = default;
PhaseVocoderStretcher::Engine::~Engine() = default;
PhaseVocoderStretcher::Engine::Engine(Engine&&) noexcept = default;
PhaseVocoderStretcher::Engine& PhaseVocoderStretcher::Engine::operator=(Engine&&) noexcept = default;

PhaseVocoderStretcher::PhaseVocoderStretcher() = default;
PhaseVocoderStretcher::~PhaseVocoderStretcher() = default;

PhaseVocoderStretcher::Engine PhaseVocoderStretcher::BuildEngine(float factor) const {
    Engine engine;
    const auto rate = static_cast<std::size_t>(std::max(1.0, std::round(sampleRate_)));
    engine.stretcher = std::make_unique<RubberBand::RubberBandStretcher>(rate, 2, kOptions, 1.0, factor);
    engine.stretcher->setMaxProcessSize(static_cast<std::size_t>(maxFrames_));
    engine.factor = factor;
    // Its first calls grow inner buffers, and so does each higher or lower
    // factor than it ran before: make the largest calls here, on silence, at
    // both ends of the range and then at the factor it starts with, and keep
    // the stream going (a reset would grow them again).
    std::vector<float> silence(static_cast<std::size_t>(maxFrames_), 0.0f);
    std::vector<float> outL(kScratch), outR(kScratch);
    const float* in[2] = {silence.data(), silence.data()};
    float* out[2] = {outL.data(), outR.data()};
    const float passes[] = {highestFactor_, lowestFactor_, factor, factor};
    for (const float passFactor : passes) {
        engine.stretcher->setPitchScale(passFactor);
        engine.stretcher->process(in, silence.size(), false);
        engine.fed += static_cast<std::int64_t>(silence.size());
        int available;
        while ((available = engine.stretcher->available()) > 0)
            engine.produced += static_cast<std::int64_t>(
                engine.stretcher->retrieve(out, std::min<std::size_t>(static_cast<std::size_t>(available), kScratch)));
    }
    return engine;
}

void PhaseVocoderStretcher::Configure(double sampleRate, int blockSamples, int intervalSamples, int maxFrames,
                                      float factor, float lowest, float highest) {
    sampleRate_ = sampleRate;
    blockSamples_ = std::max(1, blockSamples);
    intervalSamples_ = std::max(1, intervalSamples);
    maxFrames_ = std::max({1, maxFrames, blockSamples_ + intervalSamples_});
    auto usable = [](float f) { return std::isfinite(f) && f > 0.0f; };
    factor_ = usable(factor) ? factor : 1.0f;
    lowestFactor_ = usable(lowest) ? std::min(lowest, factor_) : factor_;
    highestFactor_ = usable(highest) ? std::max(highest, factor_) : factor_;

    // The largest delay the stretcher shows over the factors in use (an octave
    // down is the longest) plus its padding and one call: the queue then never
    // runs dry, and the delay stays the same whatever the factor.
    const auto rate = static_cast<std::size_t>(std::max(1.0, std::round(sampleRate)));
    RubberBand::RubberBandStretcher probe(rate, 2, kOptions, 1.0, 0.5);
    const auto worst = static_cast<int>(probe.getStartDelay() + 2 * probe.getPreferredStartPad());
    totalLatency_ = std::max(blockSamples_ + intervalSamples_, worst + std::max(1, maxFrames));
    // Priming needs only enough input to fill the stretcher's window; more
    // would only cost time on the audio thread.
    primeWindow_ = static_cast<int>(2 * probe.getPreferredStartPad());

    active_ = BuildEngine(factor_);
    spare_ = BuildEngine(factor_);
    const std::size_t capacity = std::bit_ceil(static_cast<std::size_t>(totalLatency_ + 2 * maxFrames_) + kScratch);
    queueLeft_.assign(capacity, 0.0f);
    queueRight_.assign(capacity, 0.0f);
    queueMask_ = capacity - 1;
    scratchLeft_.assign(kScratch, 0.0f);
    scratchRight_.assign(kScratch, 0.0f);
    Align(0);
}

int PhaseVocoderStretcher::InputLatency() const {
    return active_.stretcher ? static_cast<int>(active_.stretcher->getStartDelay()) : 0;
}

int PhaseVocoderStretcher::OutputLatency() const {
    return active_.stretcher ? totalLatency_ - InputLatency() : 0;
}

void PhaseVocoderStretcher::SetFactor(float factor, float /*tonalityLimit*/) {
    if (std::isfinite(factor) && factor > 0.0f) factor_ = std::clamp(factor, lowestFactor_, highestFactor_);
}

void PhaseVocoderStretcher::ApplyFactor() {
    if (active_.factor == factor_) return;
    active_.stretcher->setPitchScale(factor_);
    active_.factor = factor_;
}

void PhaseVocoderStretcher::Align(int primedFrames) {
    queueRead_ = queueWrite_ = 0;
    const std::int64_t next = active_.fed + primedFrames - totalLatency_ + RawDelay(*active_.stretcher);
    pendingSkip_ = std::max<std::int64_t>(0, next - active_.produced);
    // Outputs already taken were made from silence: zeros stand in for them.
    pendingZeros_ = std::max<std::int64_t>(0, active_.produced - next);
}

void PhaseVocoderStretcher::Reset() {
    if (!active_.stretcher) return;
    // The spare's history is silence. An engine that has heard nothing yet is
    // as good; without a spare (a rebuild has not come yet) the running engine
    // goes on, its old input fading out of its window.
    if (active_.used && spare_.stretcher && !spent_.stretcher) {
        spent_ = std::move(active_);
        active_ = std::move(spare_);
        DeferredRebuild::Requests().fetch_add(1);
    }
    Align(0);
}

void PhaseVocoderStretcher::Seek(const float* const* inputs, int frames) {
    if (!active_.stretcher) return;
    Reset();
    // The delay lined up below is the one of the factor the primed input runs at.
    ApplyFactor();
    // Only the newest frames of what was given are needed.
    const int use = std::clamp(frames, 0, primeWindow_);
    if (use == 0) return;
    Align(use);
    const float* newest[2] = {inputs[0] + (frames - use), inputs[1] + (frames - use)};
    Feed(newest, use);
}

void PhaseVocoderStretcher::Feed(const float* const* inputs, int frames) {
    active_.stretcher->process(inputs, static_cast<std::size_t>(frames), false);
    active_.fed += frames;
    active_.used = true;
    Drain();
}

void PhaseVocoderStretcher::Drain() {
    int available;
    while ((available = active_.stretcher->available()) > 0) {
        const int take = std::min<int>(available, static_cast<int>(kScratch));
        float* out[2] = {scratchLeft_.data(), scratchRight_.data()};
        const auto got = static_cast<int>(active_.stretcher->retrieve(out, static_cast<std::size_t>(take)));
        if (got <= 0) break;
        active_.produced += got;
        int start = 0;
        if (pendingSkip_ > 0) {
            start = static_cast<int>(std::min<std::int64_t>(pendingSkip_, got));
            pendingSkip_ -= start;
        }
        for (int i = start; i < got; ++i) {
            // A full queue drops the oldest: it is sized so this never happens.
            if (queueWrite_ - queueRead_ > queueMask_) ++queueRead_;
            queueLeft_[queueWrite_ & queueMask_] = scratchLeft_[static_cast<std::size_t>(i)];
            queueRight_[queueWrite_ & queueMask_] = scratchRight_[static_cast<std::size_t>(i)];
            ++queueWrite_;
        }
    }
}

// Audio thread: no allocation (every engine was built and warmed up off it).
void PhaseVocoderStretcher::Process(const float* const* inputs, int frames, float* const* outputs) {
    if (!active_.stretcher || frames <= 0) return;
    // The queue keeps the delay it was lined up with at the last Seek or
    // Reset, while Rubber Band's own delay follows the factor: after a change
    // the output runs early or late by the difference until the next Seek.
    ApplyFactor();
    for (int offset = 0; offset < frames; offset += maxFrames_) {
        const int n = std::min(maxFrames_, frames - offset);
        const float* in[2] = {inputs[0] + offset, inputs[1] + offset};
        Feed(in, n);
        for (int i = 0; i < n; ++i) {
            float l = 0.0f, r = 0.0f;
            if (pendingZeros_ > 0) {
                --pendingZeros_;
            } else if (queueRead_ < queueWrite_) {
                l = queueLeft_[queueRead_ & queueMask_];
                r = queueRight_[queueRead_ & queueMask_];
                ++queueRead_;
            }
            outputs[0][offset + i] = l;
            outputs[1][offset + i] = r;
        }
    }
}

std::unique_ptr<PhaseVocoderStretcher::Rebuild> PhaseVocoderStretcher::TakeRebuild() {
    if (!active_.stretcher || !NeedsRebuild()) return nullptr;
    auto rebuild = std::make_unique<Rebuild>();
    rebuild->owner_ = this;
    rebuild->retired_ = std::move(spent_);
    rebuild->factor_ = factor_;
    return rebuild;
}

void PhaseVocoderStretcher::Rebuild::Build() {
    spare_ = owner_->BuildEngine(factor_);
}

void PhaseVocoderStretcher::CommitRebuild(Rebuild& rebuild) {
    if (rebuild.spare_.stretcher) std::swap(spare_, rebuild.spare_);
}

}  // namespace raredazo
