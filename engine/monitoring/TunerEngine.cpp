/*
 * Averages the pitches that PitchTracker detects on the audio thread and has a worker thread turn
 * each average into a note name and cents. Process feeds the tracker sample by sample,
 * AddDetection sums what it finds, and QueueReading puts the mean into a single slot, where a
 * newer reading replaces one not yet taken. WorkerLoop empties the slot and calls the callback
 * with no lock held. The slot and the callback are guarded by lock_, while a generation number,
 * raised by SetEnabled, marks older readings as stale.
 */
#include "engine/monitoring/TunerEngine.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace raredazo {

TunerEngine::~TunerEngine() {
    StopWorker();
}

void TunerEngine::Prepare(double sampleRate) {
    // The negated test also rejects NaN; a bad rate leaves the previous setup in force.
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate)) return;
    sampleRate_ = sampleRate;
    tracker_.Prepare(sampleRate);
    prepared_ = true;
    lastDetectionCount_ = 0;
    // One reading per 2048 samples at 48000 Hz, 1882 at 44100 Hz; at least 1, so that a tiny rate
    // cannot give an empty interval.
    readingInterval_ =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(sampleRate * 0.042666666666666665)));
    ResetReading();
}

void TunerEngine::SetEnabled(bool on) {
    enabled.store(on, std::memory_order_relaxed);
    // Raised on switching off as well, so a reading the worker has already copied fails its
    // generation check instead of showing up after the change.
    const std::uint64_t generation = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (on) {
        StartWorker();
        samplesSeen_.store(0, std::memory_order_relaxed);
        if (prepared_) tracker_.Reset();
        lastDetectionCount_ = tracker_.GetDetectionCount();
        ResetReading();
    }
    std::lock_guard guard(lock_);
    pending_ = false;
    pendingReading_.generation = generation;
    pendingReading_.reference = referenceHz_.load(std::memory_order_relaxed);
}

void TunerEngine::SetCallback(std::function<void(const Result&)> callback) {
    std::function<void(const Result&)> previous;
    {
        std::lock_guard guard(lock_);
        // Only the swap needs the lock. A call the worker has already begun with the old callback
        // is not waited for; StopWorker does that.
        previous = std::exchange(callback_, std::move(callback));
    }
    // The previous callback is released here, outside the lock.
}

void TunerEngine::SetReferenceFrequency(double hz) {
    // std::clamp would let NaN through. Infinities end up at the limits, and 500 is stored as 480.
    if (std::isnan(hz)) return;
    referenceHz_.store(std::clamp(hz, 400.0, 480.0), std::memory_order_relaxed);
}

void TunerEngine::ResetReading() {
    intervalSamples_ = 0;
    frequencySum_ = 0.0;
    detections_ = 0;
}

void TunerEngine::Process(const float* samples, int count) QM_NONBLOCKING {
    if (!enabled.load(std::memory_order_relaxed) || samples == nullptr || count <= 0) return;
    samplesSeen_.fetch_add(count, std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
        // Without a prepared tracker the interval still runs, so readings with frequency 0 go out.
        if (prepared_) {
            // Non-finite input must not reach the tracker's filters.
            const float x = std::isfinite(samples[i]) ? samples[i] : 0.0f;
            tracker_.Push(x);
            const std::uint64_t detectionCount = tracker_.GetDetectionCount();
            // The tracker's counter moves when it has a new result, so each detection enters the
            // mean once, not once per sample.
            if (detectionCount != lastDetectionCount_) {
                lastDetectionCount_ = detectionCount;
                AddDetection();
            }
        }
        if (++intervalSamples_ >= readingInterval_) QueueReading();
    }
}

void TunerEngine::AddDetection() {
    if (!tracker_.IsVoiced()) return;
    const double f = tracker_.GetFrequency();
    if (!(f > 0.0) || !std::isfinite(f)) return;
    // The sum over the count is the mean so far. A pitch more than one semitone away starts a new
    // mean, so two notes are not blended: after two detections at 110 Hz, 117 Hz lies 1.07
    // semitones off and replaces them.
    if (detections_ > 0 && std::abs(12.0 * std::log2(detections_ * f / frequencySum_)) > 1.0) {
        detections_ = 1;
        frequencySum_ = f;
        return;
    }
    ++detections_;
    frequencySum_ += f;
}

void TunerEngine::QueueReading() {
    // Zero stands for no pitch in this interval; FrequencyToNote turns it into an undetected
    // result, which is still passed to the callback.
    const double mean = detections_ > 0 ? frequencySum_ / detections_ : 0.0;
    ResetReading();
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) return;  // the worker or a control call holds it: this reading is dropped
    pendingReading_.frequency = mean;
    pendingReading_.reference = referenceHz_.load(std::memory_order_relaxed);
    pendingReading_.generation = generation_.load(std::memory_order_acquire);
    pending_ = true;
    // Unlocked before the notify so that the woken worker does not run straight into a held lock.
    guard.unlock();
    wake_.notify_one();
}

// Names the nearest equal-tempered note relative to the reference, which is the A of octave 4.
// With 445 Hz against 440, n is 0, the offset about 19.6 cents, k is 57, hence index 9 and octave
// 4, and the confidence about 0.61.
TunerEngine::Result TunerEngine::FrequencyToNote(double f, double reference) {
    Result result;
    if (!(f >= 20.0 && f <= 20000.0) || !(reference > 0.0)) return result;
    const double semis = 12.0 * std::log2(f / reference);
    const long n = std::lround(semis);
    const double v = std::log2(f / (reference * std::exp2(static_cast<double>(n) / 12.0)));
    result.centOffset = v < -1.0 / 24.0 ? -50.0 : std::min(1200.0 * v, 50.0);
    const long k = n + 57;
    // C++ remainders can be negative, so 12 is added and reduced again: k = -1 gives index 11, and
    // the floor below gives octave -1.
    const long index = ((k % 12) + 12) % 12;
    result.octave = static_cast<std::int32_t>(std::floor(static_cast<double>(k) / 12.0));
    const std::string sharp = kNoteNames[static_cast<std::size_t>(index)];
    const std::string flat = kNoteNamesFlat[static_cast<std::size_t>(index)];
    result.noteName = sharp == flat ? sharp : sharp + "/" + flat;
    result.frequency = f;
    result.detected = true;
    result.confidence = 1.0 - std::abs(result.centOffset) * 0.02;
    return result;
}

void TunerEngine::StartWorker() {
    if (worker_.joinable()) return;
    {
        std::lock_guard guard(lock_);
        stop_ = false;
        pending_ = false;
    }
    worker_ = std::thread([this] { WorkerLoop(); });
}

void TunerEngine::StopWorker() {
    if (!worker_.joinable()) return;
    {
        std::lock_guard guard(lock_);
        stop_ = true;
        pending_ = false;
    }
    // The flag is set under the lock and the lock released before the join, since the worker needs
    // it to see stop_. This must not run on the worker itself, as a thread cannot join itself.
    wake_.notify_all();
    worker_.join();
    worker_ = std::thread();
}

void TunerEngine::WorkerLoop() {
    for (;;) {
        Reading reading;
        std::function<void(const Result&)> callback;
        {
            std::unique_lock guard(lock_);
            if (!stop_ && !pending_) workerSleeps_.fetch_add(1, std::memory_order_release);
            wake_.wait(guard, [this] { return stop_ || pending_; });
            if (stop_) return;
            reading = pendingReading_;
            pending_ = false;
            callback = callback_;
        }
        if (!callback) continue;
        const Result result = FrequencyToNote(reading.frequency, reading.reference);
        // Checked after the naming, as late as possible before the call, to drop a reading from
        // before the last SetEnabled.
        if (reading.generation != generation_.load(std::memory_order_acquire)) continue;
        callback(result);
    }
}

}  // namespace raredazo
