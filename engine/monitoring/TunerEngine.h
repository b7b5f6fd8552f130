#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace raredazo {

// Pitch detection on the mixer's conditioned input. This holds what the mixer
// relies on: the enabled and live-mode flags it reads on the audio thread, the
// preparation for a sample rate, the reading callback and the reference pitch.
// The analysis itself is not part of it yet; Process only counts what it is fed.
class TunerEngine {
public:
    struct Result {
        double frequencyHz = 0.0;
        double cents = 0.0;
        std::int32_t midiNote = -1;
        bool valid = false;
    };

    TunerEngine() = default;
    TunerEngine(const TunerEngine&) = delete;
    TunerEngine& operator=(const TunerEngine&) = delete;

    void Prepare(double sampleRate);
    void SetEnabled(bool on);
    void SetCallback(std::function<void(const Result&)> callback);
    void SetReferenceFrequency(double hz);

    // Audio thread: never blocks. `samples` may be null when the block has no input.
    void Process(const float* samples, int count);

    double GetSampleRate() const { return sampleRate_; }
    double GetReferenceFrequency() const { return referenceHz_.load(std::memory_order_relaxed); }
    std::int64_t SamplesSeen() const { return samplesSeen_.load(std::memory_order_relaxed); }

    // Read by the mixer on the audio thread; liveMode is written under the engine mutex.
    std::atomic<bool> enabled{false};
    std::atomic<bool> liveMode{true};

private:
    double sampleRate_ = 44100.0;
    std::atomic<double> referenceHz_{440.0};
    std::atomic<std::int64_t> samplesSeen_{0};
    std::function<void(const Result&)> callback_;
};

} // namespace raredazo
