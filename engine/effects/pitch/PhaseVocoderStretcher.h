#pragma once

#include <cstddef>
#include <memory>
#include <vector>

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
// Rubber Band builds resampler tables whenever its pitch ratio changes, so a
// new factor is never handed to the running stretcher: RequestFactor only
// records it, BuildStretcher makes and warms up a stretcher for it off the
// audio thread, and CommitStretcher swaps that one in. Configure allocates;
// Reset, Seek, Process, RequestFactor and CommitStretcher do not.
class PhaseVocoderStretcher {
public:
    PhaseVocoderStretcher();
    ~PhaseVocoderStretcher();
    PhaseVocoderStretcher(const PhaseVocoderStretcher&) = delete;
    PhaseVocoderStretcher& operator=(const PhaseVocoderStretcher&) = delete;

    using Engine = std::unique_ptr<RubberBand::RubberBandStretcher>;

    // blockSamples + intervalSamples is the analysis span the owner primes
    // with; maxFrames the largest n of a Process call; factor the pitch factor
    // (2 is an octave up) it starts with.
    void Configure(double sampleRate, int blockSamples, int intervalSamples, int maxFrames, float factor);
    void Reset();

    // Asks for another factor; true when it differs from the one running. The
    // tonality limit of other phase vocoders has no counterpart here.
    bool RequestFactor(float factor, float tonalityLimit = 0.0f);
    bool HasPendingFactor() const { return pendingFactor_ != factor_; }
    float PendingFactor() const { return pendingFactor_; }
    // A stretcher for `factor`, warmed up so its first calls allocate nothing
    // (message thread; allocates).
    Engine BuildStretcher(float factor) const;
    // Swaps in a built stretcher; the old one is left in `engine` to be freed
    // off the audio thread. The owner primes it again (Seek) before use.
    void CommitStretcher(Engine& engine, float factor);
    // Restarts from the given recent input (oldest first), so the next output
    // continues it rather than starting from silence.
    void Seek(const float* const* inputs, int frames);
    void Process(const float* const* inputs, int frames, float* const* outputs);

    int BlockSamples() const { return blockSamples_; }
    int IntervalSamples() const { return intervalSamples_; }
    // The stretcher's own delay at the current factor, and the rest of the
    // fixed total that the queue adds.
    int InputLatency() const;
    int OutputLatency() const;
    bool Configured() const { return stretcher_ != nullptr; }

private:
    void Restart(int primedFrames);
    void Drain();

    Engine stretcher_;
    double sampleRate_ = 48000.0;
    int blockSamples_ = 0;
    int intervalSamples_ = 0;
    int maxFrames_ = 0;
    int totalLatency_ = 0;
    float factor_ = 1.0f;
    float pendingFactor_ = 1.0f;
    // Output queue (two channels, power-of-two ring).
    std::vector<float> queueLeft_, queueRight_;
    std::size_t queueMask_ = 0;
    std::size_t queueRead_ = 0, queueWrite_ = 0;
    // Zeros still to give before the stretcher's output, and stretcher output
    // still to drop, so the total delay stays fixed.
    int pendingZeros_ = 0;
    int pendingSkip_ = 0;
    std::vector<float> scratchLeft_, scratchRight_;
};

}  // namespace raredazo
