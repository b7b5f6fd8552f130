/*
 * Turns encoded audio into a playable clip and adds it to the live input, whole or as a region,
 * once or in a loop. A start decodes and resamples the bytes, builds an optional region, then
 * hands both to the audio thread as raw atomic pointers while shared pointers here keep them
 * alive. Replaced objects wait in a retired list until the mix epoch shows that no running mix can
 * still hold them. The active flag links the two sides: a start sets it, a stop or the end of a
 * one-shot clears it, and the idle call then announces completion and drops the clip.
 */
#include "engine/practice/DemoPreviewService.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>

#include "engine/controller/IPluginHost.h"
#include "engine/foundation/AudioDecoder.h"
#include "engine/foundation/Base64.h"
#include "engine/foundation/JsonRead.h"

namespace raredazo {

namespace {

constexpr const char* kErrorTitle = "Demo preview unavailable";
// Upper limit for a loop seam in frames. The 8 ms seam reaches it only above 2,048,000 Hz, so at
// ordinary rates the other limits decide.
constexpr std::uint64_t kMaxSeam = 16384;

}  // namespace

// The host, mixer, mutex and test flag are kept as references, so they must outlive the service.
DemoPreviewService::DemoPreviewService(IPluginHost& hostRef, MultiPresetMixer& mixerRef, std::mutex& mutex,
                                       std::atomic<bool>& signalTestRunningRef, ErrorCallback errorCallback,
                                       SendCallback sendCallback)
    : host(hostRef),
      mixer(mixerRef),
      engineMutex(mutex),
      signalTestRunning(signalTestRunningRef),
      reportError(std::move(errorCallback)),
      sendMessage(std::move(sendCallback)) {}

DemoPreviewService::~DemoPreviewService() = default;

void DemoPreviewService::Report(const std::string& detail) const {
    if (reportError) reportError(kErrorTitle, detail);
}

// ---- Hand-over to the audio thread ----

void DemoPreviewService::Retire(std::shared_ptr<const void> object) {
    if (!object) return;
    // Read after the pointer was replaced: a MixIntoInput that starts later
    // sees the new pointer; one inside now (odd epoch) may still hold the old.
    retired.push_back({std::move(object), mixEpoch.load()});
}

// An even epoch means that no mix was running at retirement, so the object can go at once. An odd
// one names the mix that was running, and any change of the counter means it has ended. Retired at
// 7 and still 7 stays; at 8 or later it goes.
void DemoPreviewService::ReleaseRetired() {
    const std::uint64_t now = mixEpoch.load();
    std::erase_if(retired, [now](const Retired& r) { return r.epoch % 2 == 0 || r.epoch != now; });
}

// The raw pointer is replaced before Retire reads the epoch. In the other order a mix could start
// between the two steps and load the old pointer while the entry carried an even epoch, and the
// object would be freed under it. The exchange keeps the old owner alive until it is on the list.
void DemoPreviewService::PublishBuffer(std::shared_ptr<const DemoAudioBuffer> next) {
    buffer.store(next.get());
    std::shared_ptr<const DemoAudioBuffer> old = std::exchange(bufferOwner, std::move(next));
    Retire(std::move(old));
}

// Same order as PublishBuffer. A null region is valid and makes MixIntoInput play the whole clip.
void DemoPreviewService::PublishRegion(std::shared_ptr<const PreviewRegion> next) {
    region.store(next.get());
    std::shared_ptr<const PreviewRegion> old = std::exchange(regionOwner, std::move(next));
    Retire(std::move(old));
}

// ---- Regions ----

std::shared_ptr<const DemoPreviewService::PreviewRegion> DemoPreviewService::BuildRegion(
    const std::shared_ptr<const DemoAudioBuffer>& clip, double startSec, double endSec, bool looping) {
    // The negated comparison also refuses a NaN rate, which a plain "<= 0" test would let through.
    if (!clip || clip->channels.empty() || !(clip->sampleRate > 0.0) || clip->channels[0].empty()) return nullptr;
    if (!std::isfinite(startSec) || !std::isfinite(endSec)) return nullptr;
    const double rate = clip->sampleRate;
    const auto frames = static_cast<std::uint64_t>(clip->channels[0].size());
    const auto framesD = static_cast<double>(frames);
    // No end (0 s), or one at or past the clip's length, is the clip's end:
    // its frame count. The length in seconds turned back into frames can
    // fall a fraction of a frame short, and truncated that is a region one
    // frame short whose every loop skips the clip's first frame.
    const bool toClipEnd = !(endSec > 0.0) || endSec >= framesD / rate;
    if (!(endSec > 0.0)) endSec = framesD / rate;
    if (!(startSec < endSec)) return nullptr;
    // Both values are limited as doubles before the cast, because converting an out-of-range
    // double to an integer is undefined. At 48000 Hz, 0.5 s to 1.5 s of a 2 s clip becomes frames
    // 24000 to 72000. Two times inside the same frame give an empty range, which BuildRegionFrames
    // turns into null.
    const std::uint64_t startFrame =
        std::min(frames - 1, static_cast<std::uint64_t>(std::min(std::max(startSec, 0.0) * rate, framesD)));
    const std::uint64_t endFrame =
        toClipEnd ? frames : static_cast<std::uint64_t>(std::min(std::max(endSec, 0.0) * rate, framesD));
    return BuildRegionFrames(clip, startFrame, endFrame, looping);
}

std::shared_ptr<const DemoPreviewService::PreviewRegion> DemoPreviewService::BuildRegionFrames(
    const std::shared_ptr<const DemoAudioBuffer>& clip, std::uint64_t startFrame, std::uint64_t endFrame,
    bool looping) {
    if (!clip || clip->channels.empty() || !(clip->sampleRate > 0.0) || clip->channels[0].empty()) return nullptr;
    const double rate = clip->sampleRate;
    const auto frames = static_cast<std::uint64_t>(clip->channels[0].size());
    endFrame = std::min(endFrame, frames);
    if (startFrame >= endFrame) return nullptr;
    auto built = std::make_shared<PreviewRegion>();
    built->startFrame = startFrame;
    built->endFrame = endFrame;
    built->looping = looping;
    if (looping) {
        // The seam lasts 8 ms, for example 352 frames at 44100 Hz, but never more than the audio
        // left after the region's end or the region itself, so the reads below stay inside the
        // clip. A region that ends with the clip gets a seam of 0 and wraps without a crossfade.
        const std::uint64_t seam = std::min({std::max<std::uint64_t>(1, static_cast<std::uint64_t>(0.008 * rate)),
                                             frames - endFrame, frames - startFrame, endFrame - startFrame, kMaxSeam});
        const std::vector<float>& l = clip->channels[0];
        const std::vector<float>& r = clip->channels.size() > 1 ? clip->channels[1] : clip->channels[0];
        built->seamLeft.resize(seam);
        built->seamRight.resize(seam);
        for (std::uint64_t j = 0; j < seam; ++j) {
            // Equal-power crossfade: the audio after the end fades out by cosine while the
            // region's start fades in by sine, so the squared weights sum to 1. The half-frame
            // offset keeps it symmetric: a seam of 2 uses about 0.92/0.38, then 0.38/0.92.
            const double x = (static_cast<double>(j) + 0.5) * (std::numbers::pi / 2.0) / static_cast<double>(seam);
            const auto c = static_cast<float>(std::cos(x));
            const auto s = static_cast<float>(std::sin(x));
            built->seamLeft[j] = c * l[endFrame + j] + s * l[startFrame + j];
            built->seamRight[j] = c * r[endFrame + j] + s * r[startFrame + j];
        }
    }
    return built;
}

// Takes the engine mutex itself, so the caller must not hold it. The play position is left where
// it is: if it lies past the new end, a looping region wraps and a one-shot finishes at the next
// mix. Times that give no region return playback to the whole clip.
void DemoPreviewService::SetPreviewRegion(double startSec, double endSec, bool looping) {
    ReleaseRetired();
    const std::shared_ptr<const DemoAudioBuffer> clip = bufferOwner;
    if (!clip) return;
    // Built before the lock is taken, so the audio side is not held up by the seam computation.
    std::shared_ptr<const PreviewRegion> next = BuildRegion(clip, startSec, endSec, looping);
    std::lock_guard lock(engineMutex);
    // The cursor stands at the end of the new seam: a one-shot region that
    // becomes a looping one does not play its seam at once.
    seamCursor = next ? next->seamLeft.size() : 0;
    PublishRegion(std::move(next));
}

// ---- Starting and stopping ----

bool DemoPreviewService::StartPreview(const nlohmann::json& request) {
    if (signalTestRunning.load()) {
        Report("Signal path test is currently running");
        return false;
    }
    const auto audio = request.find("audio");
    if (audio == request.end() || !audio->is_object()) {
        Report("Audio payload is missing");
        return false;
    }
    const std::string data = json_read::CheckedTextOr(*audio, "data");
    if (data.empty()) {
        Report("Audio payload did not include data");
        return false;
    }
    const std::vector<std::uint8_t> bytes = util::DecodeBase64(data);
    if (bytes.empty()) {
        Report("Unable to decode audio data");
        return false;
    }
    const std::string id = json_read::CheckedTextOr(*audio, "id");
    const std::string title = json_read::CheckedTextOr(*audio, "title", id);
    const auto regionIt = request.find("region");
    // A region that is absent or not an object counts as no region, and the clip then plays once
    // from its first frame.
    const nlohmann::json* regionObject = regionIt != request.end() && regionIt->is_object() ? &*regionIt : nullptr;
    return StartDecodedPreview(bytes, id, title, regionObject, false);
}

// With looping set, the whole clip becomes the region. It ends at the clip's last frame, so its
// seam is 0 and playback jumps straight back to frame 0.
bool DemoPreviewService::StartPreviewFromBytes(const std::vector<std::uint8_t>& bytes, const std::string& id,
                                               const std::string& title, bool looping) {
    if (signalTestRunning.load()) {
        Report("Signal path test is currently running");
        return false;
    }
    return StartDecodedPreview(bytes, id, title, nullptr, looping);
}

// A region object takes precedence over the looping argument, which is read only without one.
// Nothing is published until decoding and conversion have succeeded, so a refusal leaves the
// current preview playing.
bool DemoPreviewService::StartDecodedPreview(const std::vector<std::uint8_t>& bytes, const std::string& id,
                                             const std::string& title, const nlohmann::json* regionObject,
                                             bool looping) {
    ReleaseRetired();
    // Read before anything is decoded: a malformed region is refused whole.
    double startSec = 0.0, endSec = 0.0;
    bool regionLooping = false;
    if (regionObject) {
        startSec = json_read::CheckedNumberOr(*regionObject, "startSec", 0.0);
        endSec = json_read::CheckedNumberOr(*regionObject, "endSec", 0.0);
        regionLooping = json_read::CheckedBoolOr(*regionObject, "looping", false);
    }
    std::shared_ptr<DemoAudioBuffer> clip;
    try {
        const std::optional<util::DecodedWav> decoded = util::DecodeAudioBytes(bytes);
        if (!decoded) {
            Report("Unsupported audio format (expected WAV, AIFF, or MP3)");
            return false;
        }
        // The clip is converted to the host's rate, since MixIntoInput advances one clip frame per
        // output sample. Without a valid host rate the clip keeps its own.
        double target = host.GetSampleRate();
        if (!(target > 0.0)) target = decoded->sampleRate;
        if (!(target > 0.0)) {
            Report("Target sample rate is invalid");
            return false;
        }
        std::vector<std::vector<float>> channels = util::ConvertToSampleRate(*decoded, target);
        if (channels.empty() ||
            std::any_of(channels.begin(), channels.end(), [](const auto& channel) { return channel.empty(); })) {
            Report("Audio buffer is empty");
            return false;
        }
        // All channels are cut to the shortest one, because MixIntoInput takes the length from
        // channel 0 and reads channel 1 with it.
        std::size_t frames = channels.front().size();
        for (const auto& channel : channels) frames = std::min(frames, channel.size());
        for (auto& channel : channels) channel.resize(frames);
        clip = std::make_shared<DemoAudioBuffer>();
        clip->id = id;
        clip->title = title.empty() ? id : title;
        clip->sampleRate = target;
        clip->numChannels = static_cast<std::int32_t>(channels.size());
        clip->channels = std::move(channels);
    } catch (const std::bad_alloc&) {
        Report("Audio buffer is empty");
        return false;
    }

    std::shared_ptr<const DemoAudioBuffer> published = clip;
    std::shared_ptr<const PreviewRegion> chosen;
    if (regionObject)
        chosen = BuildRegion(published, startSec, endSec, regionLooping);
    else if (looping)
        chosen = BuildRegionFrames(published, 0, published->channels[0].size(), true);
    {
        // Position, seam cursor, region and clip change under one lock, so a mix holding the mutex
        // cannot pair the new region with the old clip. The cursor starts at the seam's end, so
        // the first pass begins with the region's own frames. The flag is raised last, once
        // everything it announces is in place.
        std::lock_guard lock(engineMutex);
        position = chosen ? chosen->startFrame : 0;
        seamCursor = chosen ? chosen->seamLeft.size() : 0;
        PublishRegion(std::move(chosen));
        PublishBuffer(published);
        active.store(true, std::memory_order_release);
    }
    // Sent after the lock is released, so the callback does not run with the engine mutex held.
    sendMessage(nlohmann::json{{"type", "previewStarted"}, {"id", published->id}, {"title", published->title}}.dump());
    return true;
}

// Takes no lock: a block already being mixed keeps valid objects through the retired list. The
// message goes out even when no clip was loaded, then without id and title.
void DemoPreviewService::StopPreview() {
    active.store(false, std::memory_order_release);
    const std::shared_ptr<const DemoAudioBuffer> old = bufferOwner;
    PublishRegion(nullptr);
    PublishBuffer(nullptr);
    nlohmann::json stopped{{"type", "previewStopped"}};
    if (old) {
        stopped["id"] = old->id;
        stopped["title"] = old->title;
    }
    sendMessage(stopped.dump());
    ReleaseRetired();
}

void DemoPreviewService::OnIdle() {
    ReleaseRetired();
    // StopPreview also drops the clip, so a clip still owned while inactive is one that played to
    // its end.
    if (!bufferOwner || active.load(std::memory_order_acquire)) return;
    const std::shared_ptr<const DemoAudioBuffer> finished = bufferOwner;
    sendMessage(nlohmann::json{{"type", "previewComplete"}, {"id", finished->id}, {"title", finished->title}}.dump());
    PublishBuffer(nullptr);
}

// ---- Audio ----

void DemoPreviewService::MixIntoInput(float** channels, int numSamples) QM_NONBLOCKING {
    // Audio thread, engine mutex held: allocation-free and lock-free; adds in
    // runs of contiguous frames.
    if (channels == nullptr || channels[0] == nullptr || numSamples < 1 || !active.load(std::memory_order_acquire))
        return;
    // Raises the epoch on entry and again on each way out, including the early return below. It
    // must exist before the pointers are loaded, or ReleaseRetired could miss this reader.
    struct EpochGuard {
        std::atomic<std::uint64_t>& epoch;
        explicit EpochGuard(std::atomic<std::uint64_t>& e) : epoch(e) { epoch.fetch_add(1); }
        ~EpochGuard() { epoch.fetch_add(1); }
    } guard(mixEpoch);
    const DemoAudioBuffer* clip = buffer.load();
    if (clip == nullptr || clip->channels.empty()) return;
    const float* srcL = clip->channels[0].data();
    const float* srcR = clip->channels.size() > 1 ? clip->channels[1].data() : srcL;
    const auto frames = static_cast<std::uint64_t>(clip->channels[0].size());
    const PreviewRegion* part = region.load();
    const std::uint64_t stop = part ? std::min(part->endFrame, frames) : frames;
    const bool loops = part != nullptr && part->looping;
    const std::uint64_t seam = part ? part->seamLeft.size() : 0;
    const std::uint64_t loopStart = part ? part->startFrame : 0;

    float* outL = channels[0];
    // The array needs two entries even for mono output; a null second one makes add() mix the
    // average of both sides into the first.
    float* outR = channels[1];
    auto add = [&](const float* l, const float* r, int at, int count) {
        if (outR != nullptr) {
            for (int j = 0; j < count; ++j) {
                outL[at + j] += l[j];
                outR[at + j] += r[j];
            }
        } else {
            for (int j = 0; j < count; ++j) outL[at + j] += (l[j] + r[j]) * 0.5f;
        }
    };

    std::uint64_t p = position;
    int i = 0;
    while (i < numSamples) {
        // Each turn of the loop adds one contiguous run, from the seam or from the clip, so a
        // block may cross the loop point several times when the region is short.
        if (loops && seamCursor < seam) {
            const auto k = static_cast<int>(std::min<std::uint64_t>(seam - seamCursor, numSamples - i));
            add(part->seamLeft.data() + seamCursor, part->seamRight.data() + seamCursor, i, k);
            seamCursor += static_cast<std::uint64_t>(k);
            i += k;
        } else if (loops && p >= stop) {
            // The seam already contains the region's first frames, so the clip resumes after them
            // and the loop keeps its length. Region 100 to 1100 with a seam of 10 plays 10 seam
            // frames, then 110 to 1099: 1000 frames per round.
            seamCursor = 0;
            p = loopStart + seam;
            if (p >= stop && seam == 0) break;  // cannot happen for a built region; never spin
        } else if (!loops && p >= stop) {
            break;
        } else {
            // Limited by both the region's end and the block: at frame 47900 with the end at 48000
            // and 256 samples wanted, this adds 100 frames and the next turn handles the rest.
            const auto k = static_cast<int>(std::min<std::uint64_t>(stop - p, numSamples - i));
            add(srcL + p, srcR + p, i, k);
            p += static_cast<std::uint64_t>(k);
            i += k;
        }
    }
    position = p;
    // Only a one-shot ends by itself. The clip stays owned, since freeing it here would happen on
    // the audio thread; OnIdle sees the cleared flag and does it.
    if (!loops && p >= stop) active.store(false, std::memory_order_release);
}

}  // namespace raredazo
