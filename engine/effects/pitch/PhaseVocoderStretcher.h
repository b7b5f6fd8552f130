#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"

namespace RubberBand {
class RubberBandStretcher;
}

namespace raredazo {

// A streaming two-channel phase-vocoder pitch shifter with a fixed latency:
// every call takes n input frames and gives n output frames, the shifted input
// delayed by InputLatency() + OutputLatency(). It runs on Rubber Band's
// real-time stretcher (time ratio 1), whose bursty output is evened out by a
// queue.
//
// Rubber Band builds tables on the audio thread whenever its ratio changes or
// it is reset, so neither ever happens to a running stretcher here. Engines
// are built and warmed up (on silence) off the audio thread: a restart swaps
// in the spare engine, whose history is silence, and a new factor swaps in a
// pair built for it. Each swap leaves work for TakeRebuild / CommitRebuild,
// which the owner runs through the engine's deferred rebuilds. Configure and
// the rebuild's Build allocate; nothing else does.
class PhaseVocoderStretcher {
public:
    struct Engine {
        std::unique_ptr<RubberBand::RubberBandStretcher> stretcher;
        std::int64_t fed = 0;       // input frames given since it was made
        std::int64_t produced = 0;  // output frames taken since it was made
        bool used = false;          // has heard anything but its warm-up silence
        Engine();
        ~Engine();
        Engine(Engine&&) noexcept;
        Engine& operator=(Engine&&) noexcept;
    };

    PhaseVocoderStretcher();
    ~PhaseVocoderStretcher();
    PhaseVocoderStretcher(const PhaseVocoderStretcher&) = delete;
    PhaseVocoderStretcher& operator=(const PhaseVocoderStretcher&) = delete;

    // blockSamples + intervalSamples is the analysis span the owner primes
    // with; maxFrames the largest n of a Process call; factor the pitch factor
    // (2 is an octave up) it starts with.
    void Configure(double sampleRate, int blockSamples, int intervalSamples, int maxFrames, float factor);
    // Starts again from silence (the spare engine, when there is one).
    void Reset();
    // Starts again from the given recent input (oldest first), so the next
    // output continues it rather than starting from silence.
    void Seek(const float* const* inputs, int frames);
    void Process(const float* const* inputs, int frames, float* const* outputs);

    // Asks for another factor; it takes effect when a rebuild for it commits.
    // The tonality limit of other phase vocoders has no counterpart here.
    void RequestFactor(float factor, float tonalityLimit = 0.0f);
    bool NeedsRebuild() const { return pendingFactor_ != factor_ || !spare_.stretcher || spent_.stretcher != nullptr; }

    // The work of a rebuild: made on the audio side, built on the message
    // thread, committed under the engine lock; it carries the engines it
    // replaced away to be freed off the audio thread.
    class Rebuild : public DeferredRebuild {
    public:
        void Build() override;

    private:
        friend class PhaseVocoderStretcher;
        const PhaseVocoderStretcher* owner_ = nullptr;
        float factor_ = 1.0f;
        bool newFactor_ = false;
        Engine active_, spare_, retired_;
    };
    // Hands the used engine to the rebuild, which frees it off the audio thread.
    std::unique_ptr<Rebuild> TakeRebuild();
    // True when the running engine was replaced (the owner primes it again).
    bool CommitRebuild(Rebuild& rebuild);

    int BlockSamples() const { return blockSamples_; }
    int IntervalSamples() const { return intervalSamples_; }
    // The stretcher's own delay at the running factor, and the rest of the
    // fixed total that the queue adds.
    int InputLatency() const;
    int OutputLatency() const;
    bool Configured() const { return active_.stretcher != nullptr; }

private:
    Engine BuildEngine(float factor) const;
    // Lines the queue up so the next output is the input of totalLatency_
    // frames ago, counting `primedFrames` about to be fed.
    void Align(int primedFrames);
    void Feed(const float* const* inputs, int frames);
    void Drain();

    Engine active_;
    Engine spare_;
    Engine spent_;  // replaced by a restart, waiting to be freed by a rebuild
    double sampleRate_ = 48000.0;
    int blockSamples_ = 0;
    int intervalSamples_ = 0;
    int maxFrames_ = 0;
    int primeWindow_ = 0;
    int totalLatency_ = 0;
    float factor_ = 1.0f;
    float pendingFactor_ = 1.0f;
    std::vector<float> queueLeft_, queueRight_;
    std::size_t queueMask_ = 0;
    std::size_t queueRead_ = 0, queueWrite_ = 0;
    // Zeros still to give before the stretcher's output, and stretcher output
    // still to drop, so the total delay stays fixed.
    std::int64_t pendingZeros_ = 0;
    std::int64_t pendingSkip_ = 0;
    std::vector<float> scratchLeft_, scratchRight_;
};

}  // namespace raredazo
