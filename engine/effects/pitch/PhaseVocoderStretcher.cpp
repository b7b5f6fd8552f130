#include "engine/effects/pitch/PhaseVocoderStretcher.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>

namespace raredazo {

namespace {

// The finer engine keeps steady tones on pitch (the faster one drifts by tens
// of cents on a sine); its short window halves the cost and the delay. The
// consistent pitch mode keeps its resampler from allocating after a reset or
// a change of ratio, which the other modes do on the audio thread.
constexpr RubberBand::RubberBandStretcher::Options kOptions =
    RubberBand::RubberBandStretcher::OptionProcessRealTime | RubberBand::RubberBandStretcher::OptionThreadingNever |
    RubberBand::RubberBandStretcher::OptionEngineFiner | RubberBand::RubberBandStretcher::OptionWindowShort |
    RubberBand::RubberBandStretcher::OptionPitchHighConsistency;

std::size_t NextPowerOfTwo(std::size_t v) {
    std::size_t p = 1;
    while (p < v) p <<= 1;
    return p;
}

}  // namespace

PhaseVocoderStretcher::PhaseVocoderStretcher() = default;
PhaseVocoderStretcher::~PhaseVocoderStretcher() = default;

PhaseVocoderStretcher::Engine PhaseVocoderStretcher::BuildStretcher(float factor) const {
    const auto rate = static_cast<std::size_t>(std::max(1.0, std::round(sampleRate_)));
    auto engine = std::make_unique<RubberBand::RubberBandStretcher>(rate, 2, kOptions, 1.0, factor);
    engine->setMaxProcessSize(static_cast<std::size_t>(maxFrames_));
    // The stretcher grows some inner buffers on its first calls at a ratio:
    // make the largest call here, then start clean.
    std::vector<float> silence(static_cast<std::size_t>(maxFrames_), 0.0f);
    std::vector<float> outL(8192), outR(8192);
    const float* in[2] = {silence.data(), silence.data()};
    float* out[2] = {outL.data(), outR.data()};
    auto run = [&] {
        for (int pass = 0; pass < 3; ++pass) {
            engine->process(in, silence.size(), false);
            int available;
            while ((available = engine->available()) > 0)
                engine->retrieve(out, std::min<std::size_t>(static_cast<std::size_t>(available), 8192));
        }
    };
    // Its resampler keeps two sets of tables and swaps them on a reset or a
    // change of ratio: visit the extreme ratios so both are grown to the most
    // any ratio needs, then come back to ours, reset and run once more.
    for (double scale : {0.125, 2.0, 0.5, double(factor)}) {
        engine->setPitchScale(scale);
        run();
    }
    engine->reset();
    run();
    engine->reset();
    return engine;
}

void PhaseVocoderStretcher::Configure(double sampleRate, int blockSamples, int intervalSamples, int maxFrames,
                                      float factor) {
    sampleRate_ = sampleRate;
    blockSamples_ = std::max(1, blockSamples);
    intervalSamples_ = std::max(1, intervalSamples);
    maxFrames_ = std::max({1, maxFrames, blockSamples_ + intervalSamples_});
    factor_ = pendingFactor_ = (std::isfinite(factor) && factor > 0.0f) ? factor : 1.0f;

    // The largest delay the stretcher shows over the factors in use (an octave
    // down is the longest) plus its padding and one call: the queue then never
    // runs dry, and the delay stays the same whatever the factor.
    {
        const auto rate = static_cast<std::size_t>(std::max(1.0, std::round(sampleRate)));
        RubberBand::RubberBandStretcher probe(rate, 2, kOptions, 1.0, 0.5);
        const auto worst = static_cast<int>(probe.getStartDelay() + 2 * probe.getPreferredStartPad());
        totalLatency_ = std::max(blockSamples_ + intervalSamples_, worst + std::max(1, maxFrames));
    }
    stretcher_ = BuildStretcher(factor_);

    const std::size_t capacity = NextPowerOfTwo(static_cast<std::size_t>(totalLatency_ + 2 * maxFrames_ + 8192));
    queueLeft_.assign(capacity, 0.0f);
    queueRight_.assign(capacity, 0.0f);
    queueMask_ = capacity - 1;
    scratchLeft_.assign(8192, 0.0f);
    scratchRight_.assign(8192, 0.0f);
    Restart(0);
}

int PhaseVocoderStretcher::InputLatency() const {
    return stretcher_ ? static_cast<int>(stretcher_->getStartDelay()) : 0;
}

int PhaseVocoderStretcher::OutputLatency() const { return stretcher_ ? totalLatency_ - InputLatency() : 0; }

bool PhaseVocoderStretcher::RequestFactor(float factor, float /*tonalityLimit*/) {
    if (!std::isfinite(factor) || factor <= 0.0f) return false;
    pendingFactor_ = factor;
    return HasPendingFactor();
}

void PhaseVocoderStretcher::CommitStretcher(Engine& engine, float factor) {
    if (!engine) return;
    stretcher_.swap(engine);
    factor_ = factor;
    Restart(0);
}

void PhaseVocoderStretcher::Reset() {
    if (stretcher_) Restart(0);
}

void PhaseVocoderStretcher::Restart(int primedFrames) {
    stretcher_->reset();
    queueRead_ = queueWrite_ = 0;
    // Unpadded, output sample j of the stretcher belongs to input
    // j - (start delay - preferred start pad); after `primedFrames` of history
    // the next output must be the input of totalLatency_ frames ago.
    const int rawDelay = static_cast<int>(stretcher_->getStartDelay()) - static_cast<int>(stretcher_->getPreferredStartPad());
    const int skip = primedFrames + rawDelay - totalLatency_;
    pendingSkip_ = std::max(0, skip);
    pendingZeros_ = std::max(0, -skip);
}

void PhaseVocoderStretcher::Seek(const float* const* inputs, int frames) {
    if (!stretcher_) return;
    frames = std::clamp(frames, 0, maxFrames_);
    Restart(frames);
    if (frames == 0) return;
    stretcher_->process(inputs, static_cast<std::size_t>(frames), false);
    Drain();
}

void PhaseVocoderStretcher::Drain() {
    int available;
    while ((available = stretcher_->available()) > 0) {
        const int take = std::min<int>(available, static_cast<int>(scratchLeft_.size()));
        float* out[2] = {scratchLeft_.data(), scratchRight_.data()};
        const auto got = static_cast<int>(stretcher_->retrieve(out, static_cast<std::size_t>(take)));
        if (got <= 0) break;
        int start = 0;
        if (pendingSkip_ > 0) {
            start = std::min(pendingSkip_, got);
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

// Audio thread: no allocation (the stretcher is sized for maxFrames).
void PhaseVocoderStretcher::Process(const float* const* inputs, int frames, float* const* outputs) {
    if (!stretcher_ || frames <= 0) return;
    for (int offset = 0; offset < frames; offset += maxFrames_) {
        const int n = std::min(maxFrames_, frames - offset);
        const float* in[2] = {inputs[0] + offset, inputs[1] + offset};
        stretcher_->process(in, static_cast<std::size_t>(n), false);
        Drain();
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

}  // namespace raredazo
