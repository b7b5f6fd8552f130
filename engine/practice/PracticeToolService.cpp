/*
 * Turns requests from the UI into decoded tracks, loop bounds, transport states and settings, and
 * sends state and positions back as JSON. Prepare comes before playback: it makes the ring and
 * starts the render thread, which Shutdown joins. Tracks and loops are built complete and then
 * swapped in through atomic pointers; the replaced ones wait in a retired list until no other
 * thread holds them. Seek, speed, pitch and loop changes are stored first and then announced by
 * raising changeCounter, which the render thread compares with the last count it acted on.
 * Requests that change the equalizer take the engine mutex, because the audio thread uses it
 * without atomics.
 */
#include "engine/practice/PracticeToolService.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "engine/controller/IPluginHost.h"
#include "engine/controller/MessageHandlerRegistry.h"
#include "engine/foundation/AudioDecoder.h"
#include "engine/foundation/Base64.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/practice/OfflineRenderSupport.h"
#include "engine/resources/ResourceFiles.h"

namespace raredazo {

namespace {

constexpr const char* kLoadErrorTitle = "Unable to load audio file";
// Indexed by the number of the transport state, so the order must follow those numbers. Callers
// clamp the index to 0 to 2.
constexpr const char* kStateNames[] = {"stopped", "playing", "paused"};
constexpr std::size_t kPeakCount = 256;

// The first of `key` and "value" that holds a number, else the default.
double PracticeToolNumberField(const nlohmann::json& request, const char* key, double fallback) {
    return json_read::OptionalNumber(request, key).value_or(json_read::NumberOr(request, "value", fallback));
}

double RoundHalfAway(double value) {
    return std::round(value);
}

// Gives "song.wav" for "music/song.wav" and the whole text when there is no slash, as for the name
// of a dropped file.
std::string LastPathComponent(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A track as its load announces it: name, length and the peaks of each side.
nlohmann::json TrackDescription(const PracticeToolService::TrackBuffer& track) {
    // Needs at least one channel. A mono track shows the same peaks on both sides. This scans the
    // samples again on each call, so it suits a load or a full state request, not the regular
    // position reports.
    const std::vector<float>& left = track.channels.front();
    const std::vector<float>& right = track.channels.size() > 1 ? track.channels[1] : left;
    return {{"path", track.path},
            {"title", track.title},
            {"durationSec", track.sampleRate > 0.0 ? static_cast<double>(track.frameCount) / track.sampleRate : 0.0},
            {"waveformPeaksL", controller_detail::BuildWaveformPeaks(left, left, kPeakCount)},
            {"waveformPeaksR", controller_detail::BuildWaveformPeaks(right, right, kPeakCount)}};
}

// One and a half seconds, rounded up to a power of two because the ring finds its slots with a
// mask. At 48 kHz, 72000 frames become 131072; at 8 kHz, 12000 become 16384. With no rate yet,
// 72000 is assumed.
std::uint64_t RingCapacityFor(double sampleRate) {
    std::uint64_t wanted = 72000;
    if (sampleRate > 0.0) wanted = std::max<std::uint64_t>(static_cast<std::uint64_t>(1.5 * sampleRate), 4096);
    std::uint64_t capacity = 1;
    while (capacity < std::max<std::uint64_t>(wanted, 2)) capacity <<= 1;
    return capacity;
}

}  // namespace

// The capacity must be a power of two: 131072 gives the mask 131071, with its low 17 bits set.
// Another size would leave slots unused and map different indices to the same one.
PracticeToolService::RenderRing::RenderRing(std::uint64_t capacityFrames)
    : capacity(capacityFrames), mask(capacityFrames - 1), frames(capacityFrames) {}

PracticeToolService::PracticeToolService(IPluginHost& hostRef, std::mutex& mutex, ErrorCallback errorCallback,
                                         SendCallback sendCallback)
    : host(hostRef), engineMutex(mutex), reportError(std::move(errorCallback)), sendMessage(std::move(sendCallback)) {}

// The render thread uses the members of this object, so it has to be joined before they are
// destroyed. Destroying a std::thread that is still joinable would also end the program.
PracticeToolService::~PracticeToolService() {
    Shutdown();
}

// Can be called again when the rate or block size changes. The buffers and the equalizer are set
// up anew, while the ring and the thread are kept from the first call.
void PracticeToolService::Prepare(double rate, int maxBlock) {
    const double previousRate = sampleRate.load();
    sampleRate.store(rate);
    blockSize = maxBlock > 0 ? maxBlock : 0;
    // At least one frame, since RenderPostChain gives up on an empty scratch and steps through a
    // block by its size.
    const auto n = static_cast<std::size_t>(maxBlock > 0 ? maxBlock : 1);
    outputScratch.assign(n, StereoFrame{});
    eqLeft.assign(n, 0.0f);
    eqRight.assign(n, 0.0f);
    if (rate > 0.0) {
        equalizer.Prepare(rate, std::max(blockSize, 1));
        equalizer.UpdateCoefficients();
        equalizer.Reset();
    }
    // Made before the thread starts and then kept at its size, because the render and audio
    // threads use it through a plain pointer.
    if (!ring) ring = std::make_unique<RenderRing>(RingCapacityFor(rate));
    // The exchange lets one call start the thread. The stop flag is cleared first, or a start
    // after Shutdown would return from the loop at once.
    if (!threadStarted.exchange(true)) {
        stopRequested.store(false);
        renderThread = std::thread([this] { RenderThreadLoop(); });
    }
    // A track converted for another rate would play at the wrong tempo and
    // pitch: it is converted again on the message thread.
    if (rate > 0.0 && previousRate != rate) {
        if (const auto current = track.load(); current && current->sampleRate != rate) {
            // The task may run after this service is gone. The weak token tells it so before it
            // touches any member.
            std::weak_ptr<int> alive = aliveToken;
            host.RunOnMainThread([this, alive] {
                if (alive.lock()) ReconvertTrackToEngineRate();
            });
        }
    }
    // The render thread picks up the new rate and rebuilds its stretcher on the next pass, even
    // while it is waiting in pause.
    SendChangeSignal();
}

// May be called more than once: after the join the thread is no longer joinable. Clearing
// threadStarted lets a later Prepare start a new one.
void PracticeToolService::Shutdown() {
    stopRequested.store(true);
    wakeCondition.notify_all();
    if (renderThread.joinable()) renderThread.join();
    threadStarted.store(false);
}

// Call it after the new values are stored. The render thread treats a changed count as the sign
// that everything stored before it can be read.
void PracticeToolService::SendChangeSignal() {
    changeCounter.fetch_add(1);
    wakeCondition.notify_all();
}

void PracticeToolService::Report(const std::string& detail) const {
    if (reportError) reportError(kLoadErrorTitle, detail);
}

void PracticeToolService::RegisterMessageHandlers(MessageHandlerRegistry& registry) {
    registry.Register("browsePracticeToolFile", [this](const nlohmann::json&) {
        // The dialog can outlive the service, so its completion holds a weak token and checks it
        // before using this object.
        std::weak_ptr<int> alive = aliveToken;
        host.BrowseFileAsync(BrowseFileType::Audio, "Select Backing Track", [this, alive](const BrowseFileResult& r) {
            // Runs inside the dialog's completion: nothing may escape.
            try {
                if (!alive.lock() || !r.success) return;
                const std::string path = r.path.string();
                // The path ends up in JSON messages, and the JSON library throws when it dumps
                // text that is not valid UTF-8. Refusing it here gives the user a report instead.
                if (!controller_detail::IsValidUtf8Text(path)) {
                    Report("File path is not valid UTF-8");
                    return;
                }
                HandleLoadFileRequest(nlohmann::json{{"path", path}});
            } catch (...) {
            }
        });
    });
    registry.Register("loadPracticeToolFile",
                      [this](const nlohmann::json& request) { HandleLoadFileRequest(request); });
    registry.Register("loadPracticeToolFileData", [this](const nlohmann::json& request) {
        const std::string fileName = json_read::CheckedTextOr(request, "fileName");
        const std::string data = json_read::CheckedTextOr(request, "data");
        // Missing data and data that does not decode are reported apart, before any audio
        // decoding. A dropped file has no path, so its name takes that place in the track.
        if (data.empty()) {
            Report("Dropped file payload did not include data");
            return;
        }
        const std::vector<std::uint8_t> bytes = util::DecodeBase64(data);
        if (bytes.empty()) {
            Report("Unable to decode dropped file data");
            return;
        }
        LoadFileFromBytes(bytes, fileName.empty() ? std::string("Dropped file") : fileName);
    });
    registry.Register("setPracticeToolTransport", [this](const nlohmann::json& request) {
        const std::string action = json_read::CheckedTextOr(request, "action");
        if (action == "play")
            Play();
        else if (action == "pause")
            Pause();
        else if (action == "stop")
            Stop();
    });
    registry.Register("seekPracticeToolFile", [this](const nlohmann::json& request) {
        SeekSeconds(json_read::CheckedNumberOr(request, "seconds", 0.0));
    });
    registry.Register("setPracticeToolSpeed", [this](const nlohmann::json& request) {
        SetSpeed(PracticeToolNumberField(request, "ratio", 1.0));
    });
    registry.Register("setPracticeToolPitch", [this](const nlohmann::json& request) {
        SetPitchSemitones(PracticeToolNumberField(request, "semitones", 0.0));
    });
    registry.Register("setPracticeToolGain", [this](const nlohmann::json& request) {
        SetGain(PracticeToolNumberField(request, "gain", 1.0));
    });
    registry.Register("setPracticeToolBalance", [this](const nlohmann::json& request) {
        SetBalance(PracticeToolNumberField(request, "balance", 0.0));
    });
    registry.Register("setPracticeToolLoopRegion", [this](const nlohmann::json& request) {
        // Both ends are needed for a region; a request without one of them clears the loop.
        if (request.is_object() && request.contains("startSec") && request.contains("endSec"))
            SetLoopRegion(json_read::CheckedNumberOr(request, "startSec", 0.0),
                          json_read::CheckedNumberOr(request, "endSec", 0.0),
                          json_read::CheckedBoolOr(request, "restart", false));
        else
            ClearLoopRegion();
    });
    registry.Register("setPracticeToolLooping", [this](const nlohmann::json& request) {
        SetLoopingEnabled(json_read::CheckedBoolOr(request, "enabled", false));
    });
    registry.Register("setPracticeToolEq", [this](const nlohmann::json& request) { HandleEqRequest(request); });
    registry.Register("getPracticeToolState", [this](const nlohmann::json&) { SendStateToUI(); });
}

// ---- Loading ----

void PracticeToolService::HandleLoadFileRequest(const nlohmann::json& request) {
    const std::string path = json_read::CheckedTextOr(request, "path");
    if (path.empty()) {
        Report("No file path provided");
        return;
    }
    LoadFile(path);
}

void PracticeToolService::LoadFile(const std::string& path) {
    // Read piece by piece: a long backing track is never held whole in memory
    // next to its decoded samples.
    const std::optional<util::DecodedWav> decoded = util::DecodeAudioFile(path);
    // Decoding straight from the path is the normal way, and the rest of the method runs only when
    // it fails.
    if (decoded) {
        LoadDecoded(*decoded, path);
        return;
    }
    // Refused: read it whole only to tell an unreadable file from an unsupported one.
    std::vector<std::uint8_t> bytes;
    try {
        bytes = util::ReadFileBytes(path);
    } catch (const std::bad_alloc&) {
        // Too little memory for the whole file leaves the list empty, so it is reported like a
        // file that could not be read.
        bytes.clear();
    }
    if (bytes.empty()) {
        Report("File is empty or could not be opened: " + path);
        return;
    }
    // Usually ends in the report of an unsupported format, but if the bytes do decode, the track
    // is loaded after all.
    LoadDecodedBytes(bytes, path);
}

void PracticeToolService::LoadFileFromBytes(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    if (bytes.empty()) {
        Report("Dropped file was empty: " + name);
        return;
    }
    LoadDecodedBytes(bytes, name);
}

void PracticeToolService::LoadDecodedBytes(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    const std::optional<util::DecodedWav> decoded = util::DecodeAudioBytes(bytes);
    if (!decoded) {
        Report("Unsupported audio format (expected WAV, AIFF, or MP3): " + name);
        return;
    }
    LoadDecoded(*decoded, name);
}

// Converts, checks and describes the new track before anything shared is changed, so the error
// returns leave the present track, loop and transport as they were.
void PracticeToolService::LoadDecoded(const util::DecodedWav& decoded, const std::string& name) {
    // An untrusted file can ask for more memory than there is: that is this
    // load's failure, and the track that plays goes on playing.
    std::shared_ptr<TrackBuffer> next;
    nlohmann::json loaded;
    try {
        const double engineRate = sampleRate.load();
        // Without an engine rate the file keeps its own. Prepare compares the two later and has
        // the track converted if they differ.
        const double target = engineRate > 0.0 ? engineRate : decoded.sampleRate;
        // Written as a negated comparison so that a NaN rate is refused together with zero and
        // negative ones.
        if (!(target > 0.0)) {
            Report("Target sample rate is invalid");
            return;
        }
        std::vector<std::vector<float>> channels = util::ConvertToSampleRate(decoded, target);
        // Guarantees at least one frame in a published track, which the uses of frameCount - 1
        // here and in the render thread depend on.
        if (channels.empty() ||
            std::any_of(channels.begin(), channels.end(), [](const auto& channel) { return channel.empty(); })) {
            Report("Decoded audio buffer is empty: " + name);
            return;
        }
        // Channels are cut to the shortest: 48000 and 47999 frames both become 47999. The readers
        // can then use one frameCount for all of them.
        std::size_t frames = channels.front().size();
        for (const auto& channel : channels) frames = std::min(frames, channel.size());
        for (auto& channel : channels) channel.resize(frames);
        next = std::make_shared<TrackBuffer>();
        next->path = name;
        next->title = LastPathComponent(name);
        next->sampleRate = target;
        // Counted before the channels are moved into the track, after which the local list no
        // longer holds them.
        next->numChannels = static_cast<std::int32_t>(channels.size());
        next->channels = std::move(channels);
        next->frameCount = frames;
        // Built inside the try block because the peaks and the JSON text fields need memory too,
        // and before publishing because the pointer is moved away then.
        loaded = TrackDescription(*next);
        loaded["type"] = "practiceToolFileLoaded";
    } catch (const std::bad_alloc&) {
        Report("Not enough memory to load: " + name);
        return;
    } catch (const std::length_error&) {
        Report("Not enough memory to load: " + name);
        return;
    }

    PublishTrack(std::move(next));
    // The old bounds are frames of the old track. The render thread may still meet them with the
    // new track for a moment, and ReadSourceWindow fits them to its length.
    PublishLoop(nullptr);
    looping.store(false);
    sourcePosition.store(0);
    // Target, flag and transport are set before the signal, so the render thread finds the whole
    // new state in one pass.
    seekTargetSeconds.store(0.0);
    seekPending.store(true);
    transportState.store(kStopped);
    SendChangeSignal();
    sendMessage(loaded.dump());
    SendTransportStateToUI();
}

// The engine mutex is the one the audio thread runs under, so the equalizer drops the old track's
// sound between blocks and not within one.
void PracticeToolService::PublishTrack(std::shared_ptr<const TrackBuffer> next) {
    ReleaseRetired();
    std::shared_ptr<const TrackBuffer> old;
    {
        std::lock_guard lock(engineMutex);
        old = track.exchange(std::move(next));
        equalizer.Reset();
    }
    // Kept instead of released, so that freeing a large buffer does not fall to the render thread
    // when it lets go of its copy. This runs after the lock, so the list does not grow while the
    // audio thread is shut out.
    if (old) retired.push_back(std::move(old));
}

void PracticeToolService::PublishLoop(std::shared_ptr<const ActiveLoopBounds> next) {
    ReleaseRetired();
    // The swap is atomic and readers hold their own reference, so no lock is needed here. The old
    // bounds stay valid for a render pass that is still using them.
    if (auto old = loopBounds.exchange(std::move(next))) retired.push_back(std::move(old));
}

// Runs at each publish and on idle. An object the render thread still holds stays in the list
// until a later call.
void PracticeToolService::ReleaseRetired() {
    // Once only this list holds an object, no other thread can reach it again.
    std::erase_if(retired, [](const std::shared_ptr<const void>& object) { return object.use_count() == 1; });
}

// Brings the track to the engine's rate while keeping the time it plays at. If the rate has come
// to match in the meantime, or there is no track, nothing is done.
void PracticeToolService::ReconvertTrackToEngineRate() {
    const double rate = sampleRate.load();
    const std::shared_ptr<const TrackBuffer> current = track.load();
    if (!current || !(rate > 0.0) || current->sampleRate == rate || !(current->sampleRate > 0.0)) return;
    // Turns frame numbers of the old rate into the new one: from 44100 to 48000 Hz it is about
    // 1.088.
    const double scale = rate / current->sampleRate;
    // Taken before the new track is published, because the estimate divides by the rate of the
    // track that is current.
    const double position = EstimatePositionSeconds();
    std::shared_ptr<TrackBuffer> next;
    try {
        util::DecodedWav source;
        source.sampleRate = current->sampleRate;
        source.channels = current->numChannels;
        source.bitsPerSample = 32;
        // The samples are copied since the published track is shared with the render thread and
        // must stay unchanged until the swap.
        for (const auto& channel : current->channels) source.samples.emplace_back(channel.begin(), channel.end());
        std::vector<std::vector<float>> channels = util::ConvertToSampleRate(source, rate);
        if (channels.empty() || channels.front().empty()) return;
        std::size_t frames = channels.front().size();
        for (const auto& channel : channels) frames = std::min(frames, channel.size());
        for (auto& channel : channels) channel.resize(frames);
        next = std::make_shared<TrackBuffer>(*current);
        next->sampleRate = rate;
        next->channels = std::move(channels);
        next->frameCount = frames;
    } catch (const std::bad_alloc&) {
        // Without memory for the conversion the present track stays published as it is.
        return;
    }
    const std::uint64_t frames = next->frameCount;
    if (const auto loop = loopBounds.load()) {
        // At 44100 to 48000 Hz, a loop that starts at frame 44100 starts at 48000, still one
        // second in. The limit keeps the start on an existing frame.
        const auto start =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(RoundHalfAway(loop->startFrame * scale)), frames - 1);
        // A loop to the track's end stays at its end: the converted track's
        // length is not its old one scaled and rounded, and a loop a frame
        // short of the end would wrap through a one-frame crossfade.
        const auto end =
            loop->endFrame >= current->frameCount
                ? frames
                : std::min<std::uint64_t>(static_cast<std::uint64_t>(RoundHalfAway(loop->endFrame * scale)), frames);
        // A very short loop can round to nothing at a lower rate; it is then removed, since an
        // empty one has no length to wrap by.
        PublishLoop(start < end ? std::make_shared<const ActiveLoopBounds>(ActiveLoopBounds{start, end}) : nullptr);
    }
    PublishTrack(std::move(next));
    // The render position is a frame number of the old rate, so a seek to the same time finds the
    // right frame in the new track.
    seekTargetSeconds.store(position);
    seekPending.store(true);
    SendChangeSignal();
}

// ---- Transport ----

void PracticeToolService::Play() {
    // Play and Pause do not raise changeCounter: the ring is not flushed, and playing resumes with
    // the frames that were queued at the pause.
    if (!track.load()) return;
    transportState.store(kPlaying);
    wakeCondition.notify_all();
    SendTransportStateToUI();
}

void PracticeToolService::Pause() {
    // The audio thread stops reading at its next block, and the render thread stops filling after
    // the chunk it is on.
    transportState.store(kPaused);
    wakeCondition.notify_all();
    SendTransportStateToUI();
}

// Rewinds to the loop's start when looping is on and a loop is set, otherwise to 0. A loop from
// frame 96000 at 48 kHz gives a target of 2 s.
void PracticeToolService::Stop() {
    double target = 0.0;
    const auto current = track.load();
    const auto loop = loopBounds.load();
    if (current && current->sampleRate > 0.0 && loop && looping.load())
        target = static_cast<double>(loop->startFrame) / current->sampleRate;
    transportState.store(kStopped);
    seekTargetSeconds.store(target);
    seekPending.store(true);
    SendChangeSignal();
    SendTransportStateToUI();
}

void PracticeToolService::SeekSeconds(double seconds) {
    // NaN and infinity become 0. There is no upper limit here; the render thread holds the target
    // to the last frame of the track it plays.
    seekTargetSeconds.store(std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0);
    seekPending.store(true);
    SendChangeSignal();
}

void PracticeToolService::SetSpeed(double ratio) {
    // Infinity counts as invalid and gives normal speed, not the limit of 2. The render thread
    // clamps to the same range, so the ratio it sets matches this value.
    speed.store(std::isfinite(ratio) ? std::clamp(ratio, 0.25, 2.0) : 1.0);
    SendChangeSignal();
}

void PracticeToolService::SetPitchSemitones(double semitones) {
    pitchSemitones.store(std::isfinite(semitones) ? std::clamp(semitones, -12.0, 12.0) : 0.0);
    SendChangeSignal();
}

void PracticeToolService::SetLoopingEnabled(bool enabled) {
    // The signal flushes the ring, which may hold audio rendered past the loop's end or already
    // wrapped under the old setting.
    looping.store(enabled);
    SendChangeSignal();
}

void PracticeToolService::SetLoopRegion(double startSec, double endSec, bool restart) {
    // Frames of the track that plays: after a rate change it keeps its own
    // rate until it has been converted again.
    const auto current = track.load();
    const double rate = current && current->sampleRate > 0.0 ? current->sampleRate : sampleRate.load();
    // An end before the start asks for nothing; clamped to a short track it
    // would otherwise become a one-frame loop at the track's end.
    if (!std::isfinite(startSec) || !std::isfinite(endSec) || startSec >= endSec) return;
    std::uint64_t start = 0;
    // 1.8e19 lies just under the largest 64-bit value, so the cast stays defined for enormous
    // times. An ordinary start of 1.5 s at 48 kHz gives frame 72000.
    if (startSec > 0.0 && rate > 0.0)
        start = static_cast<std::uint64_t>(std::min(RoundHalfAway(startSec * rate), 1.8e19));
    if (endSec <= 0.0 || rate <= 0.0) return;
    std::uint64_t end = static_cast<std::uint64_t>(std::min(RoundHalfAway(endSec * rate), 1.8e19));
    if (current) {
        // The end is one past the loop's last frame, so it may equal frameCount, while the start
        // has to be a frame that exists.
        start = std::min(start, current->frameCount - 1);
        end = std::min(end, current->frameCount);
    }
    if (start >= end) return;
    PublishLoop(std::make_shared<const ActiveLoopBounds>(ActiveLoopBounds{start, end}));
    // Without restart the loop is set and the looping switch is left alone; playback goes on from
    // where it was and wraps once it reaches the end.
    if (restart) {
        looping.store(true);
        seekTargetSeconds.store(std::max(startSec, 0.0));
        seekPending.store(true);
    }
    SendChangeSignal();
}

void PracticeToolService::ClearLoopRegion() {
    // The looping switch keeps its value, so with looping on the whole track now repeats.
    PublishLoop(nullptr);
    SendChangeSignal();
}

// ---- Output stage settings ----

void PracticeToolService::SetGain(double value) {
    // There is no upper limit. Gain and balance are read by the audio thread at each block, after
    // the ring, so they need neither a signal nor a flush.
    gain.store(std::isfinite(value) ? std::max(value, 0.0) : 1.0);
}

void PracticeToolService::SetBalance(double value) {
    balance.store(std::isfinite(value) ? std::clamp(value, -1.0, 1.0) : 0.0);
}

void PracticeToolService::SetEqEnabled(bool on) {
    std::lock_guard lock(engineMutex);
    // Switching on again what is already on must not reset the filters in the middle of the sound.
    // They are reset on a real switch because they still hold what they heard before they were
    // turned off.
    if (on == eqEnabled) return;
    eqEnabled = on;
    if (on) equalizer.Reset();
}

// The order matters: the value is set, then limited, and the filters are computed from the limited
// one.
void PracticeToolService::SetEqParam(const std::string& key, double value) {
    std::lock_guard lock(engineMutex);
    equalizer.SetParam(key, value);
    equalizer.ClampBandParams();
    equalizer.UpdateCoefficients();
}

void PracticeToolService::HandleEqRequest(const nlohmann::json& request) {
    if (!request.is_object()) return;
    // Names outside this list are skipped, as are values that are not numbers; the rest of the
    // request still applies.
    static constexpr const char* kKeys[] = {"lowGain",    "lowFreq",  "lowQ",        "lowMidGain",
                                            "lowMidFreq", "lowMidQ",  "highMidGain", "highMidFreq",
                                            "highMidQ",   "highGain", "highFreq",    "highQ"};
    const auto params = request.find("params");
    const auto enabled = request.find("enabled");
    const bool anyParams = params != request.end() && params->is_object();
    const bool anySwitch = enabled != request.end() && enabled->is_boolean();
    // A request with nothing usable leaves before the lock, so it costs the audio thread no block.
    if (!anyParams && !anySwitch) return;
    // One hold of the engine mutex for the whole request: one skipped block at
    // most, and the audio thread never hears half of it.
    std::lock_guard lock(engineMutex);
    if (anyParams) {
        for (const auto& item : params->items()) {
            const std::string& key = item.key();
            if (key.empty() || !item.value().is_number()) continue;
            if (std::find_if(std::begin(kKeys), std::end(kKeys), [&key](const char* k) { return key == k; }) ==
                std::end(kKeys))
                continue;
            equalizer.SetParam(key, item.value().get<double>());
        }
        // Done once after the last parameter, so the filters are computed from the finished set
        // and not from a mixture of old and new.
        equalizer.ClampBandParams();
        equalizer.UpdateCoefficients();
    }
    if (anySwitch) {
        const bool on = enabled->get<bool>();
        if (on != eqEnabled) {
            eqEnabled = on;
            if (on) equalizer.Reset();
        }
    }
}

// ---- Reports ----

double PracticeToolService::EstimatePositionSeconds() const {
    // Works back from the last source frame read to the one being heard, by taking off what is
    // still waiting in the ring and in the stretcher.
    const auto current = track.load();
    if (!current || !(current->sampleRate > 0.0)) return 0.0;
    const double sr = current->sampleRate;
    const auto frames = static_cast<double>(current->frameCount);
    // Until the render thread has taken a seek, its position is still the old one, so the target
    // is reported, held to the track's length.
    if (seekPending.load()) return std::min(frames / sr, seekTargetSeconds.load());
    const double queued = ring ? static_cast<double>(ring->Audible()) : 0.0;
    // Waiting output is turned into source frames by the speed, while the input side is in source
    // frames already. At half speed 48000 queued frames are 24000 of the source; with 2000 more in
    // the stretcher, the sound is 26000 behind.
    const double latency = (stretchOutputLatency.load() + queued) * speed.load() + stretchInputLatency.load();
    const auto src = static_cast<double>(sourcePosition.load());
    double position = 0.0;
    const auto loop = loopBounds.load();
    if (looping.load() && loop && loop->startFrame < loop->endFrame) {
        const auto start = static_cast<double>(loop->startFrame);
        const double len = static_cast<double>(loop->endFrame) - start;
        // Inside a loop the way back wraps too. For 48000 to 96000, a read position of 50000 and a
        // latency of 6000, 2000 - 6000 is -4000; adding the length gives 44000, so frame 92000 is
        // heard, near the end of the previous round.
        double r = std::fmod(src - start, len);
        if (r < 0.0) r += len;
        const double b = std::fmod(latency, len);
        double q = r - b;
        if (q < 0.0) q += len;
        position = start + q;
    } else {
        position = std::max(src - latency, 0.0);
    }
    return std::min(position / sr, frames / sr);
}

void PracticeToolService::SendTransportStateToUI() {
    // Clamped because it indexes the table of names.
    const std::int32_t state = std::clamp<std::int32_t>(transportState.load(), 0, 2);
    sendMessage(nlohmann::json{{"type", "practiceToolTransportState"},
                               {"state", kStateNames[state]},
                               {"positionSec", EstimatePositionSeconds()}}
                    .dump());
}

void PracticeToolService::SendStateToUI() {
    const auto current = track.load();
    // Without a track the field is null, but the rest of the state is still sent.
    nlohmann::json message{{"type", "practiceToolState"},
                           {"track", current ? TrackDescription(*current) : nlohmann::json()},
                           {"state", kStateNames[std::clamp<std::int32_t>(transportState.load(), 0, 2)]},
                           {"positionSec", EstimatePositionSeconds()},
                           {"looping", looping.load()}};
    const auto loop = loopBounds.load();
    // The loop is stored in frames, so its times are given only when there is a track whose rate
    // can convert them.
    if (current && loop && current->sampleRate > 0.0) {
        message["loopStartSec"] = static_cast<double>(loop->startFrame) / current->sampleRate;
        message["loopEndSec"] = static_cast<double>(loop->endFrame) / current->sampleRate;
    }
    sendMessage(message.dump());
}

void PracticeToolService::OnIdle() {
    ReleaseRetired();
    // The audio thread only sets a flag when the track ends, since building and sending a message
    // would allocate. The exchange reports each set flag once. Otherwise a position goes out on
    // each call while playing, and none while paused or stopped.
    if (playbackEnded.exchange(false)) {
        sendMessage(nlohmann::json{{"type", "practiceToolPlaybackEnded"}}.dump());
        SendTransportStateToUI();
    } else if (transportState.load() == kPlaying) {
        SendTransportStateToUI();
    }
}

}  // namespace raredazo
