// Riff previews (the held take or a saved take through the demo preview, with
// metronome guidance) and the demo clip requests (preview, stop, render).

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

#include "engine/controller/PluginController.h"
#include "engine/foundation/Base64.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/Wav.h"
#include "engine/practice/OfflineRenderSupport.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kPreviewTitle = "Riff preview";

// The fallback is clamped along with the request's value, so callers get a share of the take from
// 0 to 1: a request of 1.7 becomes 1.0 and -0.2 becomes 0.0.
double Ratio(const json& request, const char* key, double fallback) {
    return std::clamp(json_read::CheckedNumberOr(request, key, fallback), 0.0, 1.0);
}

// The end of a region of the held take, in seconds. A region up to the take's
// end asks for the clip's end (0 s) rather than the take's length in seconds:
// the clip may have been converted to another rate, and a length in seconds
// turned back into frames can fall a frame short, so that every loop would
// skip the take's first frame. An empty region (both ratios 1) stays empty.
double RegionEndSec(double length, double startRatio, double endRatio) {
    // For a 10 s take, ratios 0.25 and 0.5 end at 5.0 s, and 0.25 and 1 give 0. With both at 1 the
    // result is 10.0, equal to the start, so the region is empty instead of reaching from the last
    // moment to the clip's end.
    return endRatio >= 1.0 && startRatio < endRatio ? 0.0 : length * endRatio;
}

// The preview id of the held take.
std::string CapturedPreviewId(const PluginController::RiffCaptureRuntime& record) {
    // HandlePreviewCapturedRiffRequest starts the clip under this id and
    // HandleSetRiffPreviewRegionRequest compares against it, so both must build it here. The fixed
    // text stands in for a record without a takeId.
    return record.takeId.empty() ? std::string("captured-take") : record.takeId;
}

// A take file as the library names it. A relative path is one the library
// would not resolve (it climbs out with ".."): it is never opened against
// the working folder. Empty when missing.
std::optional<fs::path> ExistingTakeFile(const json& take) {
    const fs::path path = json_read::CheckedTextOr(take, "filePath");
    std::error_code ec;
    // With the error code overload a failing file system query counts as a missing file instead of
    // throwing into the request handler.
    if (path.empty() || path.is_relative() || !fs::exists(path, ec)) return std::nullopt;
    return path;
}

// nullopt when the file cannot be opened.
std::optional<std::vector<std::uint8_t>> ReadWhole(const fs::path& path) {
    // Binary mode keeps the bytes as they are on platforms that translate line ends. A file that
    // opens but holds nothing yields an empty vector, not nullopt, so a caller that needs data has
    // to test for that separately.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A result is returned only if the document is an object whose "clips" is an array. Callers rely
// on this: they index "clips" on a const json, which is undefined for a missing key, and loop over
// it without another check.
std::optional<json> ReadDemoManifest(const fs::path& assets) {
    std::ifstream in(assets / "ui" / "demo" / "clips.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    json manifest = json_read::ParseDocumentOrDiscarded(text.str());
    if (!manifest.is_object() || !manifest.contains("clips") || !manifest["clips"].is_array()) return std::nullopt;
    return manifest;
}

}  // namespace

// ---- Riff previews ----

void PluginController::HandlePreviewCapturedRiffRequest(const json& request) {
    const double startRatio = Ratio(request, "startRatio", 0.0);
    const double endRatio = Ratio(request, "endRatio", 1.0);
    const bool repeat = json_read::CheckedBoolOr(request, "repeat", false);
    // The lock covers just the checks and the copy of the pointer. The copy keeps the take alive
    // if riffCapture is replaced meanwhile, and the slow WAV and Base64 encoding below runs
    // without holding engineMutex.
    std::shared_ptr<RiffCaptureRuntime> record;
    {
        std::lock_guard lock(engineMutex);
        if (riffCapture && riffCapture->completed && !riffCapture->left.empty() && !riffCapture->right.empty())
            record = riffCapture;
    }
    if (!record) {
        ReportErrorToUI(kPreviewTitle, "No captured take available yet");
        return;
    }
    const std::vector<std::uint8_t> wav =
        util::EncodeStereo16BitWav(record->left, record->right, static_cast<int>(std::lround(record->sampleRate)));
    if (wav.empty()) {
        ReportErrorToUI(kPreviewTitle, "Unable to encode captured take");
        return;
    }
    // Frames over rate: 480000 frames at 48000 Hz are 10 s. A rate that is not positive is
    // replaced by 1 to avoid dividing by zero.
    const double length =
        static_cast<double>(record->left.size()) / (record->sampleRate > 0.0 ? record->sampleRate : 1.0);
    const json preview{{"audio",
                        {{"id", CapturedPreviewId(*record)},
                         {"title", "Captured Riff"},
                         {"data", util::EncodeBase64(wav)},
                         {"contentType", "audio/wav"}}},
                       {"region",
                        {{"startSec", length * startRatio},
                         {"endSec", RegionEndSec(length, startRatio, endRatio)},
                         {"looping", repeat}}}};
    if (!demoPreview) return;
    // Preloading comes before the preview starts and outside engineMutex, while the activation
    // below runs under it. If StartPreview refuses, the preload has been done but guidance is not
    // switched on.
    PreloadRiffGuidance(record->config);
    // Guidance follows only a preview that really started.
    if (!demoPreview->StartPreview(preview)) return;
    std::lock_guard lock(engineMutex);
    ActivateRiffGuidance(record->config, true);
}

// Plays a saved take from its file, whole and looped; the request chooses just the take and
// whether guidance runs. The guidance settings are rebuilt from the take's library entry, and all
// the checks on the file come before the player is touched, so a bad request leaves a running
// preview alone.
void PluginController::HandlePreviewRiffTakeRequest(const json& request) {
    const std::string takeId = json_read::CheckedTextOr(request, "takeId");
    const bool guidance = json_read::CheckedBoolOr(request, "enableGuidance", true);
    if (takeId.empty()) {
        ReportErrorToUI(kPreviewTitle, "Missing takeId");
        return;
    }
    const std::optional<json> take = FindRiffTakeById(takeId);
    if (!take) {
        ReportErrorToUI(kPreviewTitle, "Take not found");
        return;
    }
    const std::optional<fs::path> file = ExistingTakeFile(*take);
    if (!file) {
        ReportErrorToUI(kPreviewTitle, "Take WAV file is missing");
        return;
    }
    const std::optional<std::vector<std::uint8_t>> bytes = ReadWhole(*file);
    if (!bytes) {
        ReportErrorToUI(kPreviewTitle, "Unable to open take WAV file");
        return;
    }
    // ReadWhole reports an empty file as success, so it needs its own message here.
    if (bytes->empty()) {
        ReportErrorToUI(kPreviewTitle, "Take WAV file is empty");
        return;
    }
    // Start and end both 0 select the whole clip, since an end of 0 asks for the clip's end, as in
    // RegionEndSec.
    const json preview{{"audio",
                        {{"id", takeId},
                         {"title", json_read::CheckedTextOr(*take, "title", "Riff Take")},
                         {"data", util::EncodeBase64(*bytes)},
                         {"contentType", "audio/wav"}}},
                       {"region", {{"startSec", 0}, {"endSec", 0}, {"looping", true}}}};
    RiffCaptureConfig config;
    // The entry's own tempo wins, and the current effective tempo fills in when it has none. Both
    // are held to 30 to 300 bpm, so a stored 400 becomes 300.
    config.tempoBpm = std::clamp(json_read::CheckedNumberOr(*take, "tempoBpm", GetEffectiveTempoBpm()), 30.0, 300.0);
    // A stored 0 or negative value becomes 1, so neither part of the time signature reaches the
    // guidance as zero.
    config.timeSigNum = std::max(json_read::CheckedTruncatedInt32Or(*take, "timeSigNum", 4), 1);
    config.timeSigDen = std::max(json_read::CheckedTruncatedInt32Or(*take, "timeSigDen", 4), 1);
    config.metronomeClickEnabled = json_read::CheckedBoolOr(*take, "metronomeClickEnabled", true);
    config.patternType = json_read::CheckedTextOr(*take, "patternType", "click");
    config.patternId = json_read::CheckedTextOr(*take, "patternId");
    config.beatPattern = json_read::CheckedTextOr(*take, "beatPattern", metronome->BeatPattern());
    if (!demoPreview) return;
    if (guidance) PreloadRiffGuidance(config);
    if (!demoPreview->StartPreview(preview)) return;
    // Taken only after StartPreview has returned true, so a preview that failed to start changes
    // no guidance. When the request turned guidance off, whatever an earlier preview left running
    // is stopped too, or it would click along with this take.
    std::lock_guard lock(engineMutex);
    if (guidance)
        ActivateRiffGuidance(config, true);
    else
        DeactivateRiffGuidance(true);
}

// Moves the region of the held take while it plays, with the same conversion from ratios to
// seconds as when the preview was started. A request that does not apply is dropped without a
// message to the UI.
void PluginController::HandleSetRiffPreviewRegionRequest(const json& request) {
    const double startRatio = Ratio(request, "startRatio", 0.0);
    const double endRatio = Ratio(request, "endRatio", 1.0);
    const bool repeat = json_read::CheckedBoolOr(request, "repeat", false);
    if (!demoPreview) return;
    std::shared_ptr<RiffCaptureRuntime> record;
    {
        std::lock_guard lock(engineMutex);
        record = riffCapture;
    }
    // Written as a negated comparison so that a NaN rate is rejected along with zero and negative
    // ones before the division.
    if (!record || !(record->sampleRate > 0.0)) return;
    const double length = static_cast<double>(record->left.size()) / record->sampleRate;
    if (!(length > 0.0)) return;
    // The ratios are of the held take: a saved take or a demo clip that is
    // playing is left alone.
    const auto playing = demoPreview->CurrentBuffer();
    // The ids also differ when a newer capture with its own takeId has replaced the take being
    // played, so the new take's length is not applied to the old clip.
    if (!playing || !demoPreview->IsPreviewActive() || playing->id != CapturedPreviewId(*record)) return;
    demoPreview->SetPreviewRegion(length * startRatio, RegionEndSec(length, startRatio, endRatio), repeat);
}

// ---- Demo clips ----

json PluginController::LoadDemoClipManifest() const {
    // Stays an empty array when there is no assets folder or no usable manifest, so the caller
    // gets an array in those cases too.
    json clips = json::array();
    const fs::path assets = host.GetBundledAssetsPath();
    if (assets.empty()) return clips;
    const std::optional<json> manifest = ReadDemoManifest(assets);
    if (!manifest) return clips;
    for (const json& clip : (*manifest)["clips"]) {
        if (!clip.is_object()) continue;
        const auto id = clip.find("id");
        // FindDemoClipFile looks clips up by a non-empty string id, so an entry without one could
        // be listed but not played. It is skipped and the rest are kept.
        if (id == clip.end() || !id->is_string() || id->get<std::string>().empty()) continue;
        const auto title = clip.find("title");
        clips.push_back({{"id", *id}, {"title", title != clip.end() && title->is_string() ? *title : json("")}});
    }
    return clips;
}

// Reads the manifest afresh on each call and takes the first entry with this id. An empty path
// means no usable entry; a returned path has not been checked for existence, which shows when the
// caller reads it. The title may be null, and it is written before the file name is examined, so
// it can be set even when the path comes back empty.
fs::path PluginController::FindDemoClipFile(const std::string& clipId, std::string* title) const {
    const fs::path assets = host.GetBundledAssetsPath();
    if (assets.empty() || clipId.empty()) return {};
    const std::optional<json> manifest = ReadDemoManifest(assets);
    if (!manifest) return {};
    for (const json& clip : (*manifest)["clips"]) {
        if (!clip.is_object()) continue;
        const auto id = clip.find("id");
        if (id == clip.end() || !id->is_string() || id->get<std::string>() != clipId) continue;
        if (title) {
            const auto t = clip.find("title");
            *title = t != clip.end() && t->is_string() ? t->get<std::string>() : clipId;
        }
        const auto file = clip.find("file");
        const std::string text = file != clip.end() && file->is_string() ? file->get<std::string>() : std::string();
        // Only the file name counts: the clip is always in the demo folder.
        const fs::path name = fs::path(text).filename();
        // filename() turns "sub/riff.wav" into "riff.wav" and "sub/" into an empty name, but
        // leaves "." and ".." as they are. Those would name a folder, not a clip, so they are
        // refused here.
        if (name.empty() || name == "." || name == "..") return {};
        return assets / "ui" / "demo" / name;
    }
    return {};
}

// Takes two kinds of request. Without a clipId the request goes to the player as it stands; with
// one, the bundled file is read here and its bytes are handed over under the clip's id and title.
void PluginController::HandlePreviewDemoRequest(const json& request) {
    if (!demoPreview) return;
    if (!request.contains("clipId")) {
        demoPreview->StartPreview(request);
        return;
    }
    const std::string clipId = json_read::CheckedTextOr(request, "clipId");
    std::string title;
    const fs::path file = FindDemoClipFile(clipId, &title);
    // An empty path skips the read, so an unknown id and a file that cannot be opened end in the
    // same message.
    const std::optional<std::vector<std::uint8_t>> bytes = file.empty() ? std::nullopt : ReadWhole(file);
    if (!bytes) {
        ReportErrorToUI("Demo preview unavailable", "Unknown demo clip: " + clipId);
        return;
    }
    demoPreview->StartPreviewFromBytes(*bytes, clipId, title, json_read::CheckedBoolOr(request, "repeat", false));
}

// Guidance is switched off even when there is no player, and the player is stopped before
// engineMutex is taken.
void PluginController::HandleStopDemoRequest() {
    if (demoPreview) demoPreview->StopPreview();
    std::lock_guard lock(engineMutex);
    DeactivateRiffGuidance(true);
}

// First half of a render: the rate is settled before the dialog opens, so an unusable rate fails
// at once and the suggested file name can be built from it. RenderDemoAudioTo does the rest when
// the dialog completes.
void PluginController::HandleRenderDemoAudioRequest(const json& request) {
    auto fail = [this](const std::string& text) {
        SendMessageToUI(json{{"type", "demoAudioRenderFailed"}, {"message", text}}.dump());
    };
    std::string error;
    const double renderRate = controller_detail::ResolveDemoRenderSampleRate(request, host.GetSampleRate(), error);
    if (!(renderRate > 0.0)) {
        fail(error.empty() ? std::string("Render sample rate is invalid") : error);
        return;
    }
    const std::string label = json_read::CheckedTextOr(request, "suggestedName", "demo-audio.wav");
    const std::string suggested = controller_detail::BuildDemoRenderSuggestedFilename(label, renderRate);
    // The dialog can complete after the controller is destroyed. A weak pointer notices that,
    // where a shared one held by the callback would keep the token alive itself. The request is
    // captured by value because the reference may be gone by then.
    std::weak_ptr<int> alive = dialogLifetimeToken;
    host.SaveFileAsync(BrowseFileType::Audio, "Render Demo Audio", suggested,
                       [this, alive, request, renderRate, fail](const BrowseFileResult& result) {
                           // Runs inside the dialog's completion: nothing may escape, and a
                           // controller that is gone is not touched.
                           if (!alive.lock()) return;
                           try {
                               RenderDemoAudioTo(result, request, renderRate);
                           } catch (const std::exception& e) {
                               AppendSessionLog(std::string("Demo render failed: ") + e.what());
                               fail("Failed to render demo audio");
                           } catch (...) {
                               fail("Failed to render demo audio");
                           }
                       });
}

// The source is a takeId, else a clipId, else audio embedded in the request. Each branch loads and
// prepares its buffer at renderRate, and a failure there returns before live playback is touched.
// The mixer then renders the buffer and the result is written to the chosen path.
void PluginController::RenderDemoAudioTo(const BrowseFileResult& result, const json& request, double renderRate) {
    auto fail = [this](const std::string& text) {
        SendMessageToUI(json{{"type", "demoAudioRenderFailed"}, {"message", text}}.dump());
    };
    if (!result.success || result.path.empty()) {
        fail("Save cancelled");
        return;
    }
    // Tested when the dialog completes, not when it opened, since a test may have started in
    // between.
    if (signalTest->running.load()) {
        fail("Signal path test is currently running");
        return;
    }
    // The live rate and block size are read now because the device may have changed while the
    // dialog was open; renderRate stays as it was settled for the request.
    const double liveRate = host.GetSampleRate();
    if (!(liveRate > 0.0)) {
        fail("Audio device sample rate is unavailable");
        return;
    }
    const int liveBlock = host.GetBlockSize();

    std::optional<controller_detail::OfflineRenderBuffer> buffer;
    std::string error;
    const auto takeIt = request.find("takeId");
    // A takeId that is not a string, such as null, falls through to the clipId or embedded audio.
    if (takeIt != request.end() && takeIt->is_string()) {
        const std::string takeId = takeIt->get<std::string>();
        const std::optional<json> take = FindRiffTakeById(takeId);
        if (!take) {
            fail("Take not found");
            return;
        }
        const std::optional<fs::path> file = ExistingTakeFile(*take);
        if (!file) {
            fail("Take WAV file is missing");
            return;
        }
        const std::optional<std::vector<std::uint8_t>> bytes = ReadWhole(*file);
        if (!bytes) {
            fail("Unable to open take WAV file");
            return;
        }
        if (bytes->empty()) {
            fail("Take WAV file is empty");
            return;
        }
        const std::string title =
            json_read::CheckedTextOr(request, "title", json_read::CheckedTextOr(*take, "title", "Riff Take"));
        buffer = controller_detail::PrepareOfflineRenderBuffer(*bytes, renderRate, takeId, title, error);
        if (!buffer) {
            fail(error.empty() ? std::string("Unable to prepare riff take audio") : error);
            return;
        }
    } else if (request.contains("clipId")) {
        const std::string clipId = json_read::CheckedTextOr(request, "clipId");
        std::string clipTitle;
        const fs::path file = FindDemoClipFile(clipId, &clipTitle);
        const std::optional<std::vector<std::uint8_t>> bytes = file.empty() ? std::nullopt : ReadWhole(file);
        if (!bytes) {
            fail("Unknown demo clip: " + clipId);
            return;
        }
        // clipTitle already falls back to the clip's id inside FindDemoClipFile, so a clip without
        // a title still gets a name.
        const std::string title = json_read::CheckedTextOr(request, "title", clipTitle);
        buffer = controller_detail::PrepareOfflineRenderBuffer(*bytes, renderRate, clipId, title, error);
        if (!buffer) {
            fail(error.empty() ? std::string("Unable to prepare demo audio") : error);
            return;
        }
    } else {
        const auto audio = request.find("audio");
        if (audio == request.end() || !audio->is_object()) {
            fail("Audio payload is missing");
            return;
        }
        const std::string data = json_read::CheckedTextOr(*audio, "data");
        if (data.empty()) {
            fail("Audio payload did not include data");
            return;
        }
        const std::vector<std::uint8_t> bytes = util::DecodeBase64(data);
        if (bytes.empty()) {
            fail("Unable to decode audio data");
            return;
        }
        const std::string title =
            json_read::CheckedTextOr(request, "title", json_read::CheckedTextOr(*audio, "title", "Demo Audio"));
        buffer = controller_detail::PrepareOfflineRenderBuffer(bytes, renderRate,
                                                               json_read::CheckedTextOr(*audio, "id"), title, error);
        if (!buffer) {
            fail(error.empty() ? std::string("Unable to prepare demo audio") : error);
            return;
        }
    }

    // Playback stops only once the source is ready, so a missing take or undecodable audio does
    // not interrupt a running preview.
    if (demoPreview) demoPreview->StopPreview();
    {
        // The inner scope releases engineMutex before RenderBufferThroughMixer, which is handed
        // the same mutex.
        std::lock_guard lock(engineMutex);
        DeactivateRiffGuidance(true);
    }
    const double tempo = GetEffectiveTempoBpm();
    // A host that reports a block size of 0 or less would give the render no frames per step, so
    // at least 1 is used.
    const int block = std::max(liveBlock, 1);
    std::vector<float> left, right;
    if (!controller_detail::RenderBufferThroughMixer(mixer, engineMutex, *buffer, block, liveRate, block, tempo, left,
                                                     right)) {
        fail("Failed to render demo audio");
        return;
    }
    // The header carries renderRate, the rate the buffer was prepared at, not the live rate. Audio
    // made at 96000 Hz but marked 48000 would play at half speed.
    if (!util::WriteStereo16BitWav(result.path, left, right, static_cast<int>(std::lround(renderRate)))) {
        fail("Failed to write WAV file");
        return;
    }
    // By default dump throws on text that is not valid UTF-8. Replacing bad bytes keeps an odd
    // path from turning a file already written into a reported failure.
    SendMessageToUI(
        json{{"type", "demoAudioRenderSaved"}, {"path", util::PathToUtf8(result.path)}, {"sampleRate", renderRate}}
            .dump(-1, ' ', false, json::error_handler_t::replace));
    AppendSessionLog("Demo audio rendered (" + std::to_string(std::lround(renderRate)) +
                     " Hz): " + util::PathToUtf8(result.path));
}

}  // namespace raredazo
