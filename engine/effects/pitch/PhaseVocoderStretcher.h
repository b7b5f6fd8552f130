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
// In real-time mode Rubber Band takes a new pitch scale between process calls
// without allocating once its buffers have grown to the scales in use, so an
// engine is warmed up (on silence) off the audio thread at both ends of the
// configured range of factors, and the factor then changes in place at the
// start of a Process. A reset would grow its buffers again, so it never
// happens to a running stretcher: a restart swaps in the spare engine, whose
// history is silence, and leaves the building of the next spare (and the
// freeing of the used engine) to TakeRebuild / CommitRebuild, which the owner
// runs through the engine's deferred rebuilds. Configure and the rebuild's
// Build allocate; nothing else does.
class PhaseVocoderStretcher {
public:
    struct Engine {
        std::unique_ptr<RubberBand::RubberBandStretcher> stretcher;
        std::int64_t fed = 0;       // input frames given since it was made
        std::int64_t produced = 0;  // output frames taken since it was made
        bool used = false;          // has heard anything but its warm-up silence
        float factor = 1.0f;        // the pitch scale it runs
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
    // (2 is an octave up) it starts with, and lowest..highest the factors it
    // may be given later (a fixed factor when both are 0).
    void Configure(double sampleRate, int blockSamples, int intervalSamples, int maxFrames, float factor,
                   float lowest = 0.0f, float highest = 0.0f);
    // Starts again from silence (the spare engine, when there is one).
    void Reset();
    // Starts again from the given recent input (oldest first), so the next
    // output continues it rather than starting from silence.
    void Seek(const float* const* inputs, int frames);
    void Process(const float* const* inputs, int frames, float* const* outputs);

    // Another factor, limited to the configured range: the running engine
    // takes it at the start of the next Process or Seek. The tonality limit of
    // other phase vocoders has no counterpart here.
    void SetFactor(float factor, float tonalityLimit = 0.0f);
    bool NeedsRebuild() const { return !spare_.stretcher || spent_.stretcher != nullptr; }

    // The work of a rebuild: made on the audio side, built on the message
    // thread, committed under the engine lock; it brings a new spare engine
    // and carries the one it replaced away to be freed off the audio thread.
    class Rebuild : public DeferredRebuild {
    public:
        void Build() override;

    private:
        friend class PhaseVocoderStretcher;
        const PhaseVocoderStretcher* owner_ = nullptr;
        float factor_ = 1.0f;
        Engine spare_, retired_;
    };
    // Hands the used engine to the rebuild, which frees it off the audio thread.
    std::unique_ptr<Rebuild> TakeRebuild();
    // Takes the rebuild's spare engine; the running one goes on.
    void CommitRebuild(Rebuild& rebuild);

    int BlockSamples() const { return blockSamples_; }
    int IntervalSamples() const { return intervalSamples_; }
    // The stretcher's own delay at the running factor, and the rest of the
    // fixed total that the queue adds.
    int InputLatency() const;
    int OutputLatency() const;
    bool Configured() const { return active_.stretcher != nullptr; }

private:
    Engine BuildEngine(float factor) const;
    // The running engine takes the factor asked for. Audio path: no allocation.
    void ApplyFactor();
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
    float lowestFactor_ = 1.0f, highestFactor_ = 1.0f;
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
