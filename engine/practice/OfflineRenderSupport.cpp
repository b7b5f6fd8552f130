/*
 * Prepares demo audio for an offline render, runs it through the mixer and shapes the result for
 * saving and display. Encoded bytes are decoded, converted to the chosen rate and trimmed of
 * trailing silence; the render then feeds them block by block, followed by silence until the
 * effects have died away. It borrows the live mixer, so it holds the engine mutex throughout and
 * afterwards prepares the mixer for the live rate again. The remaining helpers choose the rate,
 * suggest a file name and reduce samples to peaks.
 */
#include "engine/practice/OfflineRenderSupport.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "engine/foundation/AudioDecoder.h"
#include "engine/foundation/PathSanitizer.h"
#include "engine/foundation/Realtime.h"
#include "engine/foundation/RealtimeParallel.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "engine/monitoring/TunerEngine.h"

namespace raredazo::controller_detail {

namespace {

constexpr double kRenderRates[] = {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0};
// Linear sample levels, about -70 dB for the source and -62 dB for the render, relative to full
// scale at 1.0.
constexpr float kSourceSilence = 0.0003f;
constexpr float kRenderSilence = 0.00075f;
constexpr int kSmallestRenderBlock = 32;

// 50 ms in frames, 2400 at 48000 Hz, and at least 1. A silent end shorter than this is not worth
// cutting.
std::uint64_t MinimumTrailingFrames(double rate) {
    const double frames = std::round(rate * 0.05);
    return frames >= 1.0 ? static_cast<std::uint64_t>(frames) : 1;
}

}  // namespace

bool IsSupportedDemoRenderSampleRate(double rate) {
    // The upper limit is tested before rounding, so 44099.7 passes as 44100 while 192000.4 is
    // refused.
    if (!(rate > 0.0) || rate > 192000.0) return false;
    const double rounded = std::round(rate);
    return std::find(std::begin(kRenderRates), std::end(kRenderRates), rounded) != std::end(kRenderRates);
}

// A device rate is required even when the request names its own. A missing, null, zero or negative
// request falls back to the device rate; a value that is not a number, or a rate off the list, is
// an error.
double ResolveDemoRenderSampleRate(const nlohmann::json& request, double deviceRate, std::string& error) {
    if (!(deviceRate > 0.0)) {
        error = "Audio device sample rate is unavailable";
        return 0.0;
    }
    if (!request.is_object()) return deviceRate;
    const auto it = request.find("renderSampleRate");
    if (it == request.end() || it->is_null()) return deviceRate;
    if (!it->is_number()) {
        error = "Render sample rate is invalid";
        return 0.0;
    }
    const double asked = it->get<double>();
    if (!(asked > 0.0)) return deviceRate;
    if (IsSupportedDemoRenderSampleRate(asked)) return std::round(asked);
    error = "Unsupported render sample rate";
    return 0.0;
}

std::optional<OfflineRenderBuffer> PrepareOfflineRenderBuffer(const std::vector<std::uint8_t>& bytes, double targetRate,
                                                              const std::string& sourceId, const std::string& title,
                                                              std::string& error) {
    const std::optional<util::DecodedWav> decoded = util::DecodeAudioBytes(bytes);
    if (!decoded) {
        error = "Unsupported audio format (expected WAV, AIFF, or MP3)";
        return std::nullopt;
    }
    if (!(targetRate > 0.0)) {
        error = "Target sample rate is invalid";
        return std::nullopt;
    }
    std::vector<std::vector<float>> channels =
        util::ConvertToSampleRate(*decoded, targetRate, SampleRateConversionQuality::High);
    if (channels.empty() ||
        std::any_of(channels.begin(), channels.end(), [](const auto& channel) { return channel.empty(); })) {
        error = "Audio buffer is empty";
        return std::nullopt;
    }
    // Equal channel lengths let the later steps take the frame count from channel 0 alone.
    std::size_t shortest = channels.front().size();
    for (const auto& channel : channels) shortest = std::min(shortest, channel.size());
    for (auto& channel : channels) channel.resize(shortest);
    OfflineRenderBuffer buffer{sourceId, title, targetRate, std::move(channels)};
    // Trimmed after the conversion, so that the minimum is counted in frames of the target rate.
    TrimOfflineRenderBufferTrailingSilence(buffer, kSourceSilence, MinimumTrailingFrames(targetRate));
    return buffer;
}

// Searches backwards for the last frame where either side exceeds the threshold. With 10000 frames
// and a minimum of 2400, a last audible frame at index 6999 gives 7000; at index 7999 only 2000
// silent frames follow, so all 10000 are kept.
std::uint64_t FindTrailingAudibleFrameCount(const std::vector<float>& left, const std::vector<float>& right,
                                            float threshold, std::uint64_t minimumTrailingFrames) {
    const std::size_t n = std::min(left.size(), right.size());
    for (std::size_t i = n; i-- > 0;) {
        if (std::max(std::fabs(left[i]), std::fabs(right[i])) > threshold) {
            const std::uint64_t audible = i + 1;
            return n - audible < minimumTrailingFrames ? n : audible;
        }
    }
    return 0;
}

void TrimOfflineRenderBufferTrailingSilence(OfflineRenderBuffer& buffer, float threshold,
                                            std::uint64_t minimumTrailingFrames) {
    if (buffer.channels.empty() || buffer.channels.front().empty()) return;
    const std::vector<float>& left = buffer.channels[0];
    const std::vector<float>& right = buffer.channels.size() > 1 ? buffer.channels[1] : buffer.channels[0];
    const std::uint64_t keep = FindTrailingAudibleFrameCount(left, right, threshold, minimumTrailingFrames);
    // A count of 0 means wholly silent, and such a buffer keeps its length instead of becoming
    // empty.
    if (keep == 0 || keep >= buffer.channels.front().size()) return;
    for (auto& channel : buffer.channels) channel.resize(keep, 0.0f);
}

bool RenderBufferThroughMixer(MultiPresetMixer& mixer, std::mutex& engineMutex, const OfflineRenderBuffer& buffer,
                              int renderBlockSize, double liveSampleRate, int liveBlockSize, double tempoBpm,
                              std::vector<float>& outLeft, std::vector<float>& outRight) {
    if (buffer.channels.empty() || buffer.channels.front().empty()) return false;
    const std::size_t b = static_cast<std::size_t>(std::max(renderBlockSize, kSmallestRenderBlock));
    const std::vector<float>& sourceLeft = buffer.channels[0];
    const std::vector<float>& sourceRight = buffer.channels.size() > 1 ? buffer.channels[1] : buffer.channels[0];
    const std::size_t total = sourceLeft.size();
    const double rate = buffer.sampleRate;
    // Both limits are counted in blocks, rounded up: 0.25 s of quiet ends the tail, and 8 s is the
    // most it may last. At 48000 Hz with blocks of 512 that is 24 and 750 blocks. Very large
    // blocks still need two quiet ones.
    const auto quietRun = std::max<std::uint64_t>(2, static_cast<std::uint64_t>(std::ceil(rate * 0.25 / b)));
    const auto tailLimit = std::max<std::uint64_t>(quietRun, static_cast<std::uint64_t>(std::ceil(rate * 8.0 / b)));

    outLeft.clear();
    outRight.clear();
    // Reserved for the longest possible tail before the lock is taken, so appending does not
    // reallocate while the engine is held.
    outLeft.reserve(total + tailLimit * b);
    outRight.reserve(total + tailLimit * b);
    std::vector<float> inL(b), inR(b), outL(b), outR(b);
    float* in[2] = {inL.data(), inR.data()};
    float* out[2] = {outL.data(), outR.data()};
    auto clear = [&] {
        std::fill(inL.begin(), inL.end(), 0.0f);
        std::fill(inR.begin(), inR.end(), 0.0f);
        std::fill(outL.begin(), outL.end(), 0.0f);
        std::fill(outR.begin(), outR.end(), 0.0f);
    };
    // Swallows its own exceptions, so a failure here cannot replace the one being rethrown below
    // or discard a finished render. Without a live rate there is nothing to return to, and it does
    // nothing.
    auto restoreLive = [&] {
        if (!(liveSampleRate > 0.0)) return;
        try {
            mixer.Prepare(liveSampleRate, std::max(liveBlockSize, 1));
            mixer.Reset();
        } catch (...) {
        }
    };

    std::lock_guard lock(engineMutex);
    // A voice an audio block left to a late worker is the worker's until done.
    rtparallel::RealtimeTaskPool::WaitForLateTasks();
    // A tuner that mutes the live output would mute the render too: its
    // muting is lifted for the render and given back after.
    TunerEngine& tuner = mixer.Tuner();
    const bool tunerLive = tuner.liveMode.load();
    // Declared after the lock and therefore destroyed before it: the tuner's mode is given back
    // while the mutex is still held, on a normal return and on an exception alike.
    struct TunerRestore {
        TunerEngine& tuner;
        bool live;
        ~TunerRestore() { tuner.liveMode.store(live); }
    } tunerRestore{tuner, tunerLive};
    tuner.liveMode.store(true);
    mixer.Prepare(rate, static_cast<int>(b));
    // Clears what live playing left in the mixer, so that it does not sound in the render.
    mixer.Reset();
    // The render thread runs with the audio thread's flush-to-zero, for the
    // mixer's own stages (the tuner among them) as well as its graphs.
    const ScopedFlushDenormals flushDenormals;
    bool result = false;
    try {
        for (std::size_t position = 0; position < total;) {
            // The last block may be short: 1000 frames in blocks of 512 run as 512 and 488, and
            // only the frames processed are appended.
            const std::size_t k = std::min(total - position, b);
            clear();
            std::copy_n(sourceLeft.begin() + static_cast<std::ptrdiff_t>(position), k, inL.begin());
            std::copy_n(sourceRight.begin() + static_cast<std::ptrdiff_t>(position), k, inR.begin());
            mixer.SetTempo(tempoBpm);
            mixer.Process(in, out, static_cast<int>(k));
            outLeft.insert(outLeft.end(), outL.begin(), outL.begin() + static_cast<std::ptrdiff_t>(k));
            outRight.insert(outRight.end(), outR.begin(), outR.begin() + static_cast<std::ptrdiff_t>(k));
            position += k;
        }
        std::uint64_t quiet = 0;
        // Feeds silence so that echoes and reverb can ring out after the source ends.
        for (std::uint64_t tail = 0; tail < tailLimit; ++tail) {
            clear();
            mixer.SetTempo(tempoBpm);
            mixer.Process(in, out, static_cast<int>(b));
            outLeft.insert(outLeft.end(), outL.begin(), outL.end());
            outRight.insert(outRight.end(), outR.begin(), outR.end());
            float peak = 0.0f;
            for (std::size_t i = 0; i < b; ++i) peak = std::max({peak, std::fabs(outL[i]), std::fabs(outR[i])});
            if (peak <= kRenderSilence) {
                // The quiet blocks must be consecutive; a late echo above the threshold starts the
                // count again, so a gap between repeats shorter than the quiet run does not end
                // the render.
                if (++quiet >= quietRun) break;
            } else {
                quiet = 0;
            }
        }
        const std::uint64_t keep =
            FindTrailingAudibleFrameCount(outLeft, outRight, kRenderSilence, MinimumTrailingFrames(rate));
        if (keep != 0 && keep < outLeft.size()) {
            outLeft.resize(keep);
            outRight.resize(keep);
        }
        // Needed here as well as in restoreLive, which returns early without a live rate; the
        // render's remains must not reach live playing.
        mixer.Reset();
        result = !outLeft.empty() && outLeft.size() == outRight.size();
    } catch (...) {
        restoreLive();
        throw;
    }
    restoreLive();
    return result;
}

std::string BuildDemoRenderSuggestedFilename(const std::string& label, double sampleRate) {
    std::string base = util::SanitizeFilename(label.empty() ? std::string("demo-audio.wav") : label);
    std::string lower = base;
    // The cast to unsigned char matters because tolower is undefined for negative values, which
    // bytes outside ASCII can be. Only the copy is lowered, so the name keeps its own case.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".wav") == 0) base.resize(base.size() - 4);
    if (base.empty()) base = "demo-audio";
    // Whole kilohertz: "Take.WAV" at 44100 Hz becomes "Take-44.wav".
    const auto kilohertz = static_cast<long long>(std::round(sampleRate * 0.001));
    return base + "-" + std::to_string(kilohertz) + ".wav";
}

// Empty input, sides of different length or a peak count of 0 give an empty array.
nlohmann::json BuildWaveformPeaks(const std::vector<float>& left, const std::vector<float>& right,
                                  std::size_t peakCount) {
    nlohmann::json peaks = nlohmann::json::array();
    if (left.empty() || right.empty() || left.size() != right.size() || peakCount == 0) return peaks;
    const std::size_t n = left.size();
    const std::size_t k = std::min(peakCount, n);
    for (std::size_t i = 0; i < k; ++i) {
        // Integer bounds spread the remainder over the buckets with no gap or overlap: 10 frames
        // in 4 buckets split at 0, 2, 5, 7 and 10. As there are never more buckets than frames,
        // each holds at least one.
        const std::size_t s = i * n / k;
        const std::size_t e = std::min(n, std::max((i + 1) * n / k, s + 1));
        float peak = 0.0f;
        for (std::size_t j = s; j < e; ++j) peak = std::max({peak, std::fabs(left[j]), std::fabs(right[j])});
        peaks.push_back(static_cast<double>(std::clamp(peak, 0.0f, 1.0f)));
    }
    return peaks;
}

}  // namespace raredazo::controller_detail
