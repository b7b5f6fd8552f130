#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "engine/effects/pitch/PitchTracker.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

// The tuner: pitch detection on the mixer's input on the audio thread, one
// averaged reading about every 43 ms handed to a worker thread, which names
// the note and passes the result to the callback.
//
// Control calls (Prepare, SetEnabled, SetReferenceFrequency, SetCallback) run
// with the engine mutex held; Process runs on the audio thread under the same
// mutex and only try-locks the engine's own lock.
class TunerEngine {
public:
    struct Result {
        std::string noteName;  // empty when nothing was detected
        std::int32_t octave = 0;
        double frequency = 0.0;
        double centOffset = 0.0;  // -50..+50
        double confidence = 0.0;  // 1 - |centOffset| x 0.02
        bool detected = false;
    };

    static constexpr std::array<const char*, 12> kNoteNames = {"C",  "C#", "D",  "D#", "E",  "F",
                                                               "F#", "G",  "G#", "A",  "A#", "B"};
    static constexpr std::array<const char*, 12> kNoteNamesFlat = {"C",  "Db", "D",  "Eb", "E",  "F",
                                                                   "Gb", "G",  "Ab", "A",  "Bb", "B"};

    TunerEngine() = default;
    ~TunerEngine();
    TunerEngine(const TunerEngine&) = delete;
    TunerEngine& operator=(const TunerEngine&) = delete;

    void Prepare(double sampleRate);
    void SetEnabled(bool on);
    void SetCallback(std::function<void(const Result&)> callback);
    void SetReferenceFrequency(double hz);

    // Audio thread: never waits, never allocates. `samples` may be null.
    void Process(const float* samples, int count) QM_NONBLOCKING;

    static Result FrequencyToNote(double frequency, double reference);

    // Stops and joins the worker; the next enable starts a new one.
    void StopWorker();

    double GetSampleRate() const { return sampleRate_; }
    double GetReferenceFrequency() const { return referenceHz_.load(std::memory_order_relaxed); }
    std::uint64_t ReadingInterval() const { return readingInterval_; }
    std::int64_t SamplesSeen() const { return samplesSeen_.load(std::memory_order_relaxed); }
    bool WorkerRunning() const { return worker_.joinable(); }
    // How many times the worker has found no reading to name and gone to sleep
    // (tests wait on it to know that the worker is done with what it was given).
    std::uint64_t WorkerSleeps() const { return workerSleeps_.load(std::memory_order_acquire); }

    // Read by the mixer on the audio thread; written under the engine mutex.
    std::atomic<bool> enabled{false};
    std::atomic<bool> liveMode{true};

private:
    struct Reading {
        double frequency = 0.0;
        double reference = 440.0;
        std::uint64_t generation = 0;
    };

    void ResetReading();
    void AddDetection();
    void QueueReading();
    void StartWorker();
    void WorkerLoop();

    double sampleRate_ = 44100.0;
    bool prepared_ = false;
    std::atomic<double> referenceHz_{440.0};
    std::function<void(const Result&)> callback_;
    PitchTracker tracker_;
    std::uint64_t lastDetectionCount_ = 0;
    std::uint64_t readingInterval_ = 2048;
    std::uint64_t intervalSamples_ = 0;
    double frequencySum_ = 0.0;
    int detections_ = 0;
    std::atomic<std::int64_t> samplesSeen_{0};

    std::mutex lock_;
    std::condition_variable wake_;
    std::thread worker_;
    bool stop_ = false;
    bool pending_ = false;
    Reading pendingReading_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> workerSleeps_{0};
};

}  // namespace raredazo
