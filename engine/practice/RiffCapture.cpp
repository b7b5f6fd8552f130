// Riff capture (recording the dry input on the audio thread) and the edits
// that put a take into the capture record: import, trim and load for edit.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <new>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/AudioDecoder.h"
#include "engine/foundation/Base64.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/practice/OfflineRenderSupport.h"
#include "engine/practice/RiffTakePaths.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Keeps one current take record and shares it between the request handlers and the audio thread
// under the engine mutex. A start or arm request sizes the buffers and publishes the record; the
// audio callback fills it block by block and queues fixed-size events, which a separate drain
// turns into JSON for the UI. A stop request cuts the record to what was recorded, or drops it.
// Import, trim and load for edit build a finished record outside the lock, swap it in and announce
// it with the same stopped message as a recording.
constexpr const char* kCaptureTitle = "Riff Capture";
using controller_detail::kRiffLibraryTitle;
// Both the number of peak buckets a capture allocates and the divisor that sets how many frames
// share one bucket, so the two must change together.
constexpr std::size_t kCapturePeakCount = 256;
// Bounds of a capture request: what a take may ask of memory stays small.
constexpr std::int64_t kMaxBars = 64;
constexpr std::int64_t kMaxTimeSigNum = 16;
constexpr std::int64_t kMaxCountInBars = 16;
constexpr std::int64_t kMaxTimeSigDen = 1 << 20;
constexpr double kMaxTakeSeconds = 600.0;

// All but the flag-like defaults are in frames at the device rate. The defaults of 1 keep a buffer
// from being empty and a peak index from dividing by zero.
struct CaptureLengths {
    double beat = 0.0;
    std::uint64_t capture = 1;
    std::uint64_t countIn = 0;
    std::uint64_t perPeak = 1;
};

// At 120 BPM in 4/4 and 48000 Hz a beat is 24000 frames, so two bars give 192000 frames to capture
// and one count-in bar gives 96000. The tempo is raised to at least 1 here but the denominator is
// not, so callers must pass one of at least 1.
CaptureLengths ComputeLengths(const PluginController::RiffCaptureConfig& config, double sampleRate) {
    CaptureLengths lengths;
    lengths.beat = 60.0 / std::max(config.tempoBpm, 1.0) * (4.0 / config.timeSigDen) * sampleRate;
    const double capture = std::round(config.timeSigNum * static_cast<double>(config.bars) * lengths.beat);
    // A very large denominator can round the whole take to zero frames: at 300 BPM, 48000 Hz and a
    // denominator of 1048576 a beat is about 0.04 frames. One frame is then kept as the minimum.
    lengths.capture = capture >= 1.0 ? static_cast<std::uint64_t>(capture) : 1;
    if (config.countInBars >= 1)
        lengths.countIn = static_cast<std::uint64_t>(
            std::round(config.timeSigNum * static_cast<double>(config.countInBars) * lengths.beat));
    // Rounded up so that the last frame still falls inside the last bucket: 192000 frames give 750
    // per bucket, and 192001 give 751, where rounding down would need a 257th bucket.
    lengths.perPeak =
        lengths.capture <= kCapturePeakCount ? 1 : (lengths.capture + kCapturePeakCount - 1) / kCapturePeakCount;
    return lengths;
}

// The bar length of the events: every factor raised to at least 1 first.
double EventBarLength(const PluginController::RiffCaptureConfig& config, double sampleRate) {
    const double bar = std::max(config.timeSigNum, 1) * (60.0 / std::max(config.tempoBpm, 1.0)) *
                       (4.0 / std::max(config.timeSigDen, 1)) * sampleRate;
    return std::max(bar, 1.0);
}

// Counts bars from the frames really recorded, not from the bars requested. With a bar of 96000
// frames, 150000 frames round to 2 bars and 40000 round to 0, which is reported as 1. The upper
// bound keeps the cast within a 32-bit integer.
std::int32_t StopBars(const PluginController::RiffCaptureConfig& config, std::uint64_t captured, double rate) {
    const double bars = std::round(static_cast<double>(captured) / EventBarLength(config, rate));
    return bars >= 1.0 ? static_cast<std::int32_t>(std::min(bars, 2147483647.0)) : 1;
}

// The fallback passes through the same clamp as a value from the request. The final cast loses
// nothing as long as both bounds fit in 32 bits, which holds for the callers here; a request for
// 500 bars with a limit of 64 gives 64.
std::int32_t ClampedInt(const json& request, const char* key, std::int32_t fallback, std::int64_t lo, std::int64_t hi) {
    const std::int64_t value = json_read::CheckedTruncatedInt32Or(request, key, fallback);
    return static_cast<std::int32_t>(std::clamp(value, lo, hi));
}

json PeaksJson(const float* peaks, std::size_t count) {
    // Created as an array explicitly, so zero peaks are sent as an empty list and not as null.
    json out = json::array();
    for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<double>(peaks[i]));
    return out;
}

// A take built off the audio thread (import, trim, load for edit): held, not recording.
std::shared_ptr<PluginController::RiffCaptureRuntime> HeldTake(std::string takeId,
                                                               PluginController::RiffCaptureConfig config,
                                                               std::vector<float> left, std::vector<float> right,
                                                               double sampleRate, std::int32_t bits) {
    auto record = std::make_shared<PluginController::RiffCaptureRuntime>();
    // A completed record is what trim and stop accept as a take, and it makes the audio callback
    // leave the buffers alone.
    record->completed = true;
    record->takeId = std::move(takeId);
    record->config = std::move(config);
    record->left = std::move(left);
    record->right = std::move(right);
    // The cursor stands at the end, as after a full recording, so a later stop request computes
    // its kept length from the same fields as for a recorded take.
    record->cursor = record->endPosition = record->left.size();
    record->sampleRate = sampleRate;
    record->bitsPerSample = bits;
    record->samplesPerPeak = 1;
    record->startedAt = record->stoppedAt = std::chrono::steady_clock::now();
    return record;
}

// The caller must have checked that a first channel exists. Mono is copied to both sides, channels
// after the second are ignored, and samples beyond full scale are limited, so 1.2 becomes 1.0.
void ClampedChannels(const util::DecodedWav& decoded, std::vector<float>& left, std::vector<float>& right) {
    const auto convert = [](const std::vector<double>& channel) {
        std::vector<float> out(channel.size());
        for (std::size_t i = 0; i < channel.size(); ++i) out[i] = static_cast<float>(std::clamp(channel[i], -1.0, 1.0));
        return out;
    };
    left = convert(decoded.samples[0]);
    right = decoded.samples.size() > 1 ? convert(decoded.samples[1]) : left;
    // The other code indexes both sides with one frame number, so the right side is cut or padded
    // with silence to the length of the left.
    right.resize(left.size(), 0.0f);
}

}  // namespace

// Used for recordings, imports and takes loaded for edit; a trim keeps the id of the take it
// shortens.
std::string PluginController::BuildRiffTakeId() const {
    return "take-" + controller_detail::GenerateGuidV4String();
}

// ---- Guidance ----

void PluginController::PreloadRiffGuidance(const RiffCaptureConfig& config) {
    // Runs before the engine mutex is taken, so that preparing samples does not hold up the audio
    // thread. The two pattern types named here need no preload.
    if (config.patternType != "click" && config.patternType != "drum")
        metronome->PreloadGuidanceSamples(config.patternType);
}

// The start request calls this with the engine mutex held, in the same locked section that
// publishes the record. For "click" and "drum" the click type is left at its default; other
// pattern types are passed on as the click type.
void PluginController::ActivateRiffGuidance(const RiffCaptureConfig& config, bool forPreview) {
    MetronomeService::GuidanceConfig guidance;
    guidance.tempoBpm = config.tempoBpm;
    guidance.timeSigNum = config.timeSigNum;
    guidance.timeSigDen = config.timeSigDen;
    guidance.beatPattern = config.beatPattern;
    if (config.patternType != "click" && config.patternType != "drum") guidance.clickType = config.patternType;
    metronome->ActivateGuidance(guidance, config.metronomeClickEnabled, forPreview);
}

// ---- Start, arm, stop ----

namespace {

// The audio thread changes both flags, so a record already published must be tested under the
// engine mutex. A completed take is not busy and may be replaced by a new capture.
bool CaptureBusy(const PluginController::RiffCaptureRuntime* record) {
    return record != nullptr && (record->capturing || record->armed);
}

}  // namespace

// Works in three stages: refuse early if a capture is active, build the whole record without the
// lock, then check again and publish. The large allocations thus happen while the audio thread is
// free to run, and the second check catches a capture that began in between.
void PluginController::HandleStartRiffCaptureRequest(const json& request) {
    const bool arm = json_read::CheckedTextOr(request, "type") == "armRiffCapture";
    {
        std::lock_guard lock(engineMutex);
        if (CaptureBusy(riffCapture.get())) {
            ReportErrorToUI(kCaptureTitle, "Capture or arm is already active");
            return;
        }
    }
    const double rate = host.GetSampleRate();
    // The negated comparison also rejects a NaN rate, which a plain test for zero or less would
    // let through; infinity is caught by the second test.
    if (!(rate > 0.0) || !std::isfinite(rate)) {
        ReportErrorToUI(kCaptureTitle, "Audio device sample rate is unavailable");
        return;
    }
    RiffCaptureConfig config;
    config.tempoBpm = std::clamp(json_read::CheckedNumberOr(request, "tempoBpm", GetEffectiveTempoBpm()), 30.0, 300.0);
    config.timeSigNum = ClampedInt(request, "timeSigNum", 4, 1, kMaxTimeSigNum);
    config.timeSigDen = ClampedInt(request, "timeSigDen", 4, 1, kMaxTimeSigDen);
    // The number of bars is the size of the buffer, so an armed capture, whose playing length is
    // open, gets 16 by default and a direct one gets 1.
    config.bars = ClampedInt(request, "bars", arm ? 16 : 1, 1, kMaxBars);
    config.countInBars = ClampedInt(request, "countInBars", 1, 0, kMaxCountInBars);
    config.metronomeClickEnabled = json_read::CheckedBoolOr(request, "metronomeClickEnabled", true);
    config.patternType = json_read::CheckedTextOr(request, "patternType", "click");
    config.patternId = json_read::CheckedTextOr(request, "patternId");
    config.beatPattern = json_read::CheckedTextOr(request, "beatPattern", metronome->BeatPattern());
    config.presetId = activePresetId;
    config.presetName = workingPreset ? workingPreset->name : std::string();

    const CaptureLengths lengths = ComputeLengths(config, rate);
    // The separate limits on bars and meter are not enough: 64 bars of 16/1 at 30 BPM would last
    // 8192 seconds. The count-in is left out of the test because it takes no buffer space.
    if (static_cast<double>(lengths.capture) > kMaxTakeSeconds * rate) {
        ReportErrorToUI(kCaptureTitle, "Capture is too long");
        return;
    }
    auto record = std::make_shared<RiffCaptureRuntime>();
    record->capturing = !arm;
    record->armed = arm;
    record->takeId = BuildRiffTakeId();
    record->config = config;
    // Both channels get their full length now, since the audio callback writes by index and must
    // not allocate.
    record->left.assign(lengths.capture, 0.0f);
    record->right.assign(lengths.capture, 0.0f);
    // The cursor runs through the count-in and the take as one line, so with 96000 frames of
    // count-in and 192000 of capture it ends at 288000.
    record->endPosition = lengths.countIn + lengths.capture;
    record->countInSamples = lengths.countIn;
    record->sampleRate = rate;
    record->bitsPerSample = 16;
    record->peaks.assign(kCapturePeakCount, 0.0f);
    record->samplesPerPeak = lengths.perPeak;
    record->startedAt = std::chrono::steady_clock::now();

    PreloadRiffGuidance(config);
    std::shared_ptr<RiffCaptureRuntime> replaced;
    {
        std::lock_guard lock(engineMutex);
        // The lock was released while the record was built, so the earlier answer may be out of
        // date.
        if (CaptureBusy(riffCapture.get())) {
            ReportErrorToUI(kCaptureTitle, "Capture or arm is already active");
            return;
        }
        // Publishing the record and starting its guidance under one lock lets no audio block run
        // between them, so count-in and clicks begin together.
        replaced = std::exchange(riffCapture, record);
        ActivateRiffGuidance(config, false);
    }
    replaced.reset();  // a held take that was not saved dies here, off the audio thread

    json event{{"takeId", record->takeId},
               {"bars", config.bars},
               {"tempoBpm", config.tempoBpm},
               {"timeSigNum", config.timeSigNum},
               {"timeSigDen", config.timeSigDen},
               {"countInBars", config.countInBars},
               {"metronomeClickEnabled", config.metronomeClickEnabled}};
    if (arm) {
        event["type"] = "riffCaptureArmed";
    } else {
        event["type"] = "riffCaptureStarted";
        // Covers the take alone, without the count-in. An armed capture sends no estimate here;
        // its started message comes later from the audio callback, once a signal is heard.
        event["estimatedSeconds"] = static_cast<double>(lengths.capture) / rate;
    }
    SendMessageToUI(event.dump());
}

void PluginController::HandleArmRiffCaptureRequest(const json& request) {
    // A request that is not an object is replaced by an empty one, because assigning a key on an
    // array or a string would throw. The remaining settings then take their defaults.
    json armed = request.is_object() ? request : json::object();
    armed["type"] = "armRiffCapture";
    HandleStartRiffCaptureRequest(armed);
}

void PluginController::HandleStopRiffCaptureRequest(const json& request) {
    FinalizeRiffCapture(json_read::CheckedBoolOr(request, "canceled", false));
}

// Ends a capture in one of two ways: cancel removes the record, stop trims it and keeps it as the
// current take. A take that is already complete passes through as well and is announced again,
// while a call with nothing to stop returns silently.
void PluginController::FinalizeRiffCapture(bool canceled) {
    std::shared_ptr<RiffCaptureRuntime> record;
    bool cancel = false;
    {
        std::lock_guard lock(engineMutex);
        record = riffCapture;
        if (!record || !(record->capturing || record->armed || record->completed)) return;
        // An armed capture that has not heard a signal holds no audio, so stopping it counts as a
        // cancel even when the request did not ask for one.
        cancel = canceled || (record->armed && !record->capturing);
        if (cancel) {
            // The local pointer still owns the record, so its id can be read for the message below
            // and its buffers are freed after the mutex is released.
            riffCapture.reset();
            DeactivateRiffGuidance(false);
        } else {
            // With a count-in of 96000 frames and the cursor at 150000, 54000 frames are kept. A
            // stop during the count-in keeps none and leaves the record not completed, so a later
            // trim refuses it.
            const std::uint64_t end = std::min(record->cursor, record->endPosition);
            std::uint64_t kept = 0;
            if (end > record->countInSamples) {
                kept = end - record->countInSamples;
                record->completed = true;
            } else {
                record->completed = false;
            }
            // Shrinking frees nothing: the buffers keep their capacity.
            if (record->left.size() > kept) record->left.resize(kept);
            if (record->right.size() > kept) record->right.resize(kept);
            record->capturing = false;
            record->armed = false;
            record->listening = false;
            record->stoppedAt = std::chrono::steady_clock::now();
            DeactivateRiffGuidance(false);
        }
    }
    if (cancel) {
        SendMessageToUI(json{{"type", "riffCaptureCanceled"}, {"takeId", record->takeId}}.dump());
        return;
    }
    // No longer written by the audio thread: read without the mutex.
    const std::uint64_t captured = record->left.size();
    // The peaks are computed afresh from the kept samples, because the running buckets were scaled
    // to the planned length: stopping a 192000-frame capture halfway would leave 128 of the 256
    // empty.
    SendMessageToUI(
        json{{"type", "riffCaptureStopped"},
             {"takeId", record->takeId},
             {"bars", StopBars(record->config, captured, record->sampleRate)},
             {"capturedSamples", captured},
             {"sampleRate", record->sampleRate},
             {"hasAudio", !record->left.empty()},
             {"metronomeClickEnabled", record->config.metronomeClickEnabled},
             {"waveformPeaks", controller_detail::BuildWaveformPeaks(record->left, record->right, kCapturePeakCount)}}
            .dump());
}

// ---- Audio thread ----

void PluginController::ProcessRiffCaptureBlock(float** input, int numSamples) QM_NONBLOCKING {
    // Audio thread, engine mutex held: allocation-free and lock-free; events go
    // out as fixed records through a preallocated ring.
    RiffCaptureRuntime* record = riffCapture.get();
    if (record == nullptr || numSamples <= 0) return;
    const auto n = static_cast<std::uint64_t>(numSamples);
    // The count-in of an armed capture is counted in whole blocks and goes on without input. The
    // block that completes it still returns here, so listening starts with the next one: 96000
    // frames at 512 per block take 188 blocks.
    if (record->armed && !record->listening) {
        record->armElapsedSamples += n;
        if (record->armElapsedSamples >= record->countInSamples) record->listening = true;
        return;
    }
    if (input == nullptr || input[0] == nullptr) return;
    const float* first = input[0];
    // Mono input feeds both sides. The pointer array must have two entries, though the second may
    // be null.
    const float* second = input[1] != nullptr ? input[1] : input[0];
    // One event object serves all the pushes below. Fields left from an earlier kind do no harm,
    // as the drain reads only those that belong to the kind it finds.
    RiffCaptureEvent event;
    if (record->armed && record->listening) {
        int onset = -1;
        for (int j = 0; j < numSamples; ++j) {
            // Either channel can trigger the capture, and the first frame at or above the
            // threshold decides the onset.
            if (std::max(std::fabs(first[j]), std::fabs(second[j])) >= record->levelThreshold) {
                onset = j;
                break;
            }
        }
        if (onset < 0) {
            record->listenedSamples += n;
            return;
        }
        record->armed = false;
        record->listening = false;
        record->capturing = true;
        // The count-in was already spent while armed, so the cursor skips it. The copy below
        // starts at the first frame of this block, which also keeps the few frames before the
        // onset.
        record->cursor = record->countInSamples;
        record->startedAt = std::chrono::steady_clock::now();
        const auto bar = static_cast<std::uint64_t>(EventBarLength(record->config, record->sampleRate));
        event.kind = RiffCaptureEvent::Kind::Started;
        event.SetTakeId(record->takeId);
        event.bars = record->config.bars;
        event.tempoBpm = record->config.tempoBpm;
        event.timeSigNum = record->config.timeSigNum;
        event.timeSigDen = record->config.timeSigDen;
        // Tells how far into a bar the onset fell, counted from the start of listening. With a bar
        // of 96000 frames, 204800 frames listened and an onset at 100, the offset is 12900.
        event.barAlignOffsetSamples =
            (record->listenedSamples + static_cast<std::uint64_t>(onset)) % std::max<std::uint64_t>(bar, 1);
        riffCaptureEvents->Push(event);
    }
    if (!record->capturing || record->completed) return;
    float* left = record->left.data();
    float* right = record->right.data();
    float* peaks = record->peaks.data();
    const std::uint64_t perPeak = std::max<std::uint64_t>(record->samplesPerPeak, 1);
    const std::size_t buckets = record->peaks.size();
    // Stops at the end position even in the middle of a block, which keeps the writes inside the
    // buffers. Count-in frames move the cursor but are not stored.
    for (std::uint64_t k = 0; k < n && record->cursor < record->endPosition; ++k, ++record->cursor) {
        if (record->cursor < record->countInSamples) continue;
        const std::uint64_t j = record->cursor - record->countInSamples;
        left[j] = first[k];
        right[j] = second[k];
        const std::uint64_t b = j / perPeak;
        // Each bucket keeps the loudest absolute sample of both channels, so the waveform can be
        // shown during recording without rescanning the take.
        if (b < buckets) peaks[b] = std::max({peaks[b], std::fabs(first[k]), std::fabs(second[k])});
    }
    if (record->cursor > record->countInSamples) {
        const std::uint64_t recorded = record->cursor - record->countInSamples;
        const auto step = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(0.25 * record->sampleRate));
        // Reports about four times a second and at most once per block. At 48000 Hz the step is
        // 12000 frames; with blocks of 512 recorded from zero, the first report comes at 12288 and
        // the next at 24576, since each step counts from the last report.
        if (recorded >= record->lastProgressSamples + step) {
            record->lastProgressSamples = recorded;
            event.kind = RiffCaptureEvent::Kind::Progress;
            event.capturedSamples = recorded;
            std::copy_n(peaks, std::min(buckets, event.peaks.size()), event.peaks.begin());
            riffCaptureEvents->Push(event);
        }
    }
    // Reached only when the buffer is full; an early stop goes through FinalizeRiffCapture
    // instead. The buffer length therefore equals the recorded length, and this same block may
    // already have queued a progress event.
    if (record->cursor >= record->endPosition) {
        record->capturing = false;
        record->completed = true;
        record->stoppedAt = std::chrono::steady_clock::now();
        DeactivateRiffGuidance(false);
        const std::uint64_t captured = record->left.size();
        event.kind = RiffCaptureEvent::Kind::Stopped;
        event.SetTakeId(record->takeId);
        event.bars = StopBars(record->config, captured, record->sampleRate);
        event.capturedSamples = captured;
        event.sampleRate = record->sampleRate;
        event.hasAudio = captured > 0;
        std::copy_n(peaks, std::min(buckets, event.peaks.size()), event.peaks.begin());
        riffCaptureEvents->Push(event);
    }
}

// Empties the ring outside the audio callback, because building JSON and strings allocates memory.
// Events leave in the order they were pushed, so the UI sees started before progress and stopped.
void PluginController::SendQueuedRiffCaptureEvents() {
    RiffCaptureEvent event;
    while (riffCaptureEvents->Pop(event)) {
        json message;
        switch (event.kind) {
            case RiffCaptureEvent::Kind::Started:
                // Sent only for armed captures. The count-in is given as 0 because it has already
                // passed when the signal arrives.
                message = {{"type", "riffCaptureStarted"},
                           {"takeId", std::string(event.takeId.data())},
                           {"bars", event.bars},
                           {"tempoBpm", event.tempoBpm},
                           {"timeSigNum", event.timeSigNum},
                           {"timeSigDen", event.timeSigDen},
                           {"countInBars", 0},
                           {"barAlignOffsetSamples", event.barAlignOffsetSamples}};
                break;
            case RiffCaptureEvent::Kind::Progress:
                message = {{"type", "riffCaptureProgress"},
                           {"capturedSamples", event.capturedSamples},
                           {"waveformPeaks", PeaksJson(event.peaks.data(), event.peaks.size())}};
                break;
            case RiffCaptureEvent::Kind::Stopped:
                message = {{"type", "riffCaptureStopped"},
                           {"takeId", std::string(event.takeId.data())},
                           {"bars", event.bars},
                           {"capturedSamples", event.capturedSamples},
                           {"sampleRate", event.sampleRate},
                           {"hasAudio", event.hasAudio},
                           {"waveformPeaks", PeaksJson(event.peaks.data(), event.peaks.size())}};
                break;
        }
        SendMessageToUI(message.dump());
    }
}

// ---- Takes put into the record ----

namespace {

// Reuses the message type of a finished recording, so the UI can treat the take alike; the source
// field tells where it came from. The callers build it before publishing the record, while no
// other thread can reach it.
json StoppedEvent(const PluginController::RiffCaptureRuntime& record, const char* source) {
    json event{{"type", "riffCaptureStopped"},
               {"takeId", record.takeId},
               {"capturedSamples", static_cast<std::uint64_t>(record.left.size())},
               {"sampleRate", record.sampleRate},
               {"hasAudio", !record.left.empty() && !record.right.empty()},
               {"waveformPeaks", controller_detail::BuildWaveformPeaks(record.left, record.right, kCapturePeakCount)},
               {"bars", record.config.bars},
               {"tempoBpm", record.config.tempoBpm},
               {"timeSigNum", record.config.timeSigNum},
               {"timeSigDen", record.config.timeSigDen},
               {"metronomeClickEnabled", record.config.metronomeClickEnabled},
               {"patternType", record.config.patternType},
               {"source", source}};
    if (!record.config.patternId.empty()) event["patternId"] = record.config.patternId;
    return event;
}

}  // namespace

void PluginController::HandleImportRiffWavRequest(const json& request) {
    const std::string data = json_read::CheckedTextOr(request, "data");
    if (data.empty()) {
        ReportErrorToUI(kRiffLibraryTitle, "Dropped audio data is missing");
        return;
    }
    std::shared_ptr<RiffCaptureRuntime> record;
    // Decoding and copying can need a lot of memory for a large file. Running out becomes an error
    // message, and the current take stays in place because nothing has been swapped yet.
    try {
        const std::vector<std::uint8_t> bytes = util::DecodeBase64(data);
        if (bytes.empty()) {
            ReportErrorToUI(kRiffLibraryTitle, "Failed to decode dropped audio data");
            return;
        }
        const std::optional<util::DecodedWav> decoded = util::DecodeAudioBytes(bytes);
        if (!decoded) {
            ReportErrorToUI(kRiffLibraryTitle, "Unsupported audio format (expected WAV, AIFF, or MP3)");
            return;
        }
        if (decoded->samples.empty() || decoded->samples[0].empty()) {
            ReportErrorToUI(kRiffLibraryTitle, "Dropped audio file has no audio samples");
            return;
        }
        std::vector<float> left, right;
        ClampedChannels(*decoded, left, right);
        const double rate = decoded->sampleRate > 0.0 ? decoded->sampleRate : host.GetSampleRate();
        RiffCaptureConfig config;
        config.tempoBpm =
            std::clamp(json_read::CheckedNumberOr(request, "tempoBpm", GetEffectiveTempoBpm()), 30.0, 300.0);
        // Meter and bars have no practical upper limit here, unlike in a capture request: they
        // only describe the take, and the buffers are sized by the decoded samples.
        config.timeSigNum = ClampedInt(request, "timeSigNum", 4, 1, std::numeric_limits<std::int32_t>::max());
        config.timeSigDen = ClampedInt(request, "timeSigDen", 4, 1, std::numeric_limits<std::int32_t>::max());
        if (request.contains("bars"))
            config.bars = ClampedInt(request, "bars", 1, 1, std::numeric_limits<std::int32_t>::max());
        else
            config.bars = controller_detail::ComputeBarsFromFrames(left.size(), rate, config.tempoBpm,
                                                                   config.timeSigNum, config.timeSigDen);
        config.countInBars = 0;
        config.metronomeClickEnabled = true;
        config.patternType = json_read::CheckedTextOr(request, "patternType", "click");
        config.patternId = json_read::CheckedTextOr(request, "patternId");
        config.beatPattern.clear();
        config.presetId = activePresetId;
        config.presetName = workingPreset ? workingPreset->name : std::string();
        record = HeldTake(BuildRiffTakeId(), std::move(config), std::move(left), std::move(right), rate,
                          decoded->bitsPerSample >= 1 ? decoded->bitsPerSample : 16);
    } catch (const std::bad_alloc&) {
        ReportErrorToUI(kRiffLibraryTitle, "Dropped audio file has no audio samples");
        return;
    }
    const json event = StoppedEvent(*record, "import");
    std::shared_ptr<RiffCaptureRuntime> replaced;
    {
        std::lock_guard lock(engineMutex);
        // Unlike a start request, an import replaces a running capture without refusing. The old
        // record is held by a variable outside the locked block, so its buffers are freed after
        // the mutex is released.
        replaced = std::exchange(riffCapture, record);
        // A capture that was counting in, armed or recording ends here: its guidance with it.
        if (CaptureBusy(replaced.get())) DeactivateRiffGuidance(false);
    }
    SendMessageToUI(event.dump());
}

// Makes a shorter copy and leaves the old record untouched. The copy is made without the lock,
// from a pointer that keeps the old take alive meanwhile.
void PluginController::HandleTrimCapturedRiffRequest(const json& request) {
    const double startRatio = std::clamp(json_read::CheckedNumberOr(request, "startRatio", 0.0), 0.0, 1.0);
    const double endRatio = std::clamp(json_read::CheckedNumberOr(request, "endRatio", 1.0), 0.0, 1.0);
    std::shared_ptr<RiffCaptureRuntime> old;
    {
        std::lock_guard lock(engineMutex);
        old = riffCapture;
    }
    if (!old || !old->completed || old->left.empty() || old->right.empty()) {
        ReportErrorToUI(kRiffLibraryTitle, "No captured take available to trim");
        return;
    }
    const std::uint64_t frames = std::min(old->left.size(), old->right.size());
    // For 1000 frames, a start ratio of 0.25 gives frame 250. A ratio of 1.0 is held to frame 999,
    // so one frame remains; the check above for empty channels is what keeps the subtraction from
    // wrapping.
    const std::uint64_t start =
        std::min<std::uint64_t>(frames - 1, static_cast<std::uint64_t>(startRatio * static_cast<double>(frames)));
    // The end is exclusive and rounded up, and it lies at least one frame after the start. With
    // 1000 frames, ratios of 0.8 and 0.2 give the range 800 to 801 and not a negative length.
    const std::uint64_t end = std::min<std::uint64_t>(
        frames, std::max<std::uint64_t>(start + 1,
                                        static_cast<std::uint64_t>(std::ceil(endRatio * static_cast<double>(frames)))));
    auto record = HeldTake(old->takeId, old->config,
                           std::vector<float>(old->left.begin() + static_cast<std::ptrdiff_t>(start),
                                              old->left.begin() + static_cast<std::ptrdiff_t>(end)),
                           std::vector<float>(old->right.begin() + static_cast<std::ptrdiff_t>(start),
                                              old->right.begin() + static_cast<std::ptrdiff_t>(end)),
                           old->sampleRate, old->bitsPerSample);
    record->startedAt = old->startedAt;
    const json event = StoppedEvent(*record, "trim");
    bool swapped = false;
    {
        std::lock_guard lock(engineMutex);
        // Swaps only if the take is still the one that was copied. Comparing pointers is enough:
        // the old record is still held here, so a new one cannot have the same address.
        if (riffCapture == old) {
            riffCapture = record;
            swapped = true;
        }
    }
    if (!swapped) {
        ReportErrorToUI(kRiffLibraryTitle, "Captured take changed while trimming; please try again");
        return;
    }
    SendMessageToUI(event.dump());
}

// Turns a take from the library back into the current record. The settings come from its library
// entry and the sound from its file, so the entry and the file must both be found first.
void PluginController::HandleLoadRiffTakeForEditRequest(const json& request) {
    const std::string takeId = json_read::CheckedTextOr(request, "takeId");
    if (takeId.empty()) {
        ReportErrorToUI(kRiffLibraryTitle, "Missing takeId for edit");
        return;
    }
    const std::optional<json> take = FindRiffTakeById(takeId);
    if (!take) {
        ReportErrorToUI(kRiffLibraryTitle, "Take not found");
        return;
    }
    const fs::path path = json_read::CheckedTextOr(*take, "filePath");
    std::error_code ec;
    // A relative path here is one the library would not resolve (it climbs
    // out with ".."): it is never opened against the working folder.
    if (path.empty() || path.is_relative() || !fs::exists(path, ec)) {
        ReportErrorToUI(kRiffLibraryTitle, "Take WAV file is missing");
        return;
    }
    std::shared_ptr<RiffCaptureRuntime> record;
    try {
        // Opened only to tell a file that cannot be opened from one that is empty; the bytes are
        // read by the call below.
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            ReportErrorToUI(kRiffLibraryTitle, "Unable to open take WAV file");
            return;
        }
        const std::vector<std::uint8_t> bytes = util::ReadFileBytes(path);
        if (bytes.empty()) {
            ReportErrorToUI(kRiffLibraryTitle, "Take WAV file is empty");
            return;
        }
        const std::optional<util::DecodedWav> decoded = util::DecodePcmWav(bytes);
        if (!decoded) {
            ReportErrorToUI(kRiffLibraryTitle, "Unable to decode take WAV file");
            return;
        }
        if (decoded->samples.empty() || decoded->samples[0].empty()) {
            ReportErrorToUI(kRiffLibraryTitle, "Take WAV has no audio samples");
            return;
        }
        std::vector<float> left, right;
        ClampedChannels(*decoded, left, right);
        RiffCaptureConfig config;
        config.tempoBpm =
            std::clamp(json_read::CheckedNumberOr(*take, "tempoBpm", GetEffectiveTempoBpm()), 30.0, 300.0);
        config.timeSigNum = ClampedInt(*take, "timeSigNum", 4, 1, std::numeric_limits<std::int32_t>::max());
        config.timeSigDen = ClampedInt(*take, "timeSigDen", 4, 1, std::numeric_limits<std::int32_t>::max());
        config.bars = ClampedInt(*take, "bars", 1, 1, std::numeric_limits<std::int32_t>::max());
        config.countInBars = 0;
        config.metronomeClickEnabled = json_read::CheckedBoolOr(*take, "metronomeClickEnabled", true);
        config.patternType = json_read::CheckedTextOr(*take, "patternType", "click");
        config.patternId = json_read::CheckedTextOr(*take, "patternId");
        // The preset comes from the library entry, not from the one active now, so the take keeps
        // the preset it was stored with.
        config.presetId = json_read::CheckedTextOr(*take, "presetId");
        config.presetName = json_read::CheckedTextOr(*take, "presetName");
        const double rate = decoded->sampleRate > 0.0 ? decoded->sampleRate : host.GetSampleRate();
        // The edited copy gets a new id, and the message carries the old one as originalTakeId so
        // that the UI can link the two.
        record = HeldTake(BuildRiffTakeId(), std::move(config), std::move(left), std::move(right), rate,
                          decoded->bitsPerSample >= 1 ? decoded->bitsPerSample : 16);
    } catch (const std::bad_alloc&) {
        ReportErrorToUI(kRiffLibraryTitle, "Unable to decode take WAV file");
        return;
    }
    json event = StoppedEvent(*record, "editLoad");
    event["originalTakeId"] = takeId;
    std::shared_ptr<RiffCaptureRuntime> replaced;
    {
        std::lock_guard lock(engineMutex);
        replaced = std::exchange(riffCapture, record);
        // Guidance belongs to the capture that was just replaced, so it is stopped in the same
        // locked section; a finished take needs no such step.
        if (CaptureBusy(replaced.get())) DeactivateRiffGuidance(false);
    }
    SendMessageToUI(event.dump());
}

}  // namespace raredazo
