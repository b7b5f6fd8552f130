#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/foundation/Realtime.h"

namespace raredazo {

class IPluginHost;
class MultiPresetMixer;

// Plays one decoded clip, or a looping region of it, into the chain input on
// top of the live guitar: demo clips, riff previews and take previews.
//
// Threads: starts, region changes and stops on the message thread; MixIntoInput
// on the audio thread under the engine mutex. The clip and the region are
// immutable objects owned here and published to the audio thread as plain
// pointers; a replaced one is released on the message thread once no
// MixIntoInput that could have read it is still running (the mix epoch), so
// the audio thread never frees and never waits.
class DemoPreviewService {
public:
    using SendCallback = std::function<void(const std::string&)>;
    using ErrorCallback = std::function<void(const std::string&, const std::string&)>;

    struct DemoAudioBuffer {
        std::string id;
        std::string title;
        double sampleRate = 0.0;
        std::int32_t numChannels = 0;
        std::vector<std::vector<float>> channels;
    };

    struct PreviewRegion {
        std::uint64_t startFrame = 0;
        std::uint64_t endFrame = 0;
        bool looping = false;
        std::vector<float> seamLeft;
        std::vector<float> seamRight;
    };

    DemoPreviewService(IPluginHost& host, MultiPresetMixer& mixer, std::mutex& engineMutex,
                       std::atomic<bool>& signalTestRunning, ErrorCallback reportError, SendCallback send);
    ~DemoPreviewService();
    DemoPreviewService(const DemoPreviewService&) = delete;
    DemoPreviewService& operator=(const DemoPreviewService&) = delete;

    // Audio thread, engine mutex held: adds the next frames of the preview.
    void MixIntoInput(float** channels, int numSamples) QM_NONBLOCKING;
    bool IsPreviewActive() const { return active.load(std::memory_order_acquire); }

    static std::shared_ptr<const PreviewRegion> BuildRegion(const std::shared_ptr<const DemoAudioBuffer>& buffer,
                                                            double startSec, double endSec, bool looping);
    // The same from frames of the clip: [startFrame, endFrame), the end clamped to the clip.
    static std::shared_ptr<const PreviewRegion> BuildRegionFrames(const std::shared_ptr<const DemoAudioBuffer>& buffer,
                                                                  std::uint64_t startFrame, std::uint64_t endFrame,
                                                                  bool looping);
    void SetPreviewRegion(double startSec, double endSec, bool looping);
    // True when the preview started (a refusal is reported).
    bool StartPreview(const nlohmann::json& request);
    // False when refused (the refusal is reported).
    bool StartPreviewFromBytes(const std::vector<std::uint8_t>& bytes, const std::string& id, const std::string& title,
                               bool looping);
    bool StartDecodedPreview(const std::vector<std::uint8_t>& bytes, const std::string& id, const std::string& title,
                             const nlohmann::json* region, bool looping);
    void StopPreview();
    void OnIdle();

    // What tests read.
    std::shared_ptr<const DemoAudioBuffer> CurrentBuffer() const { return bufferOwner; }
    std::shared_ptr<const PreviewRegion> CurrentRegion() const { return regionOwner; }
    std::uint64_t Position() const { return position; }

private:
    void Report(const std::string& detail) const;
    void PublishBuffer(std::shared_ptr<const DemoAudioBuffer> next);
    void PublishRegion(std::shared_ptr<const PreviewRegion> next);
    void Retire(std::shared_ptr<const void> object);
    void ReleaseRetired();

    IPluginHost& host;
    [[maybe_unused]] MultiPresetMixer& mixer;
    std::mutex& engineMutex;
    std::atomic<bool>& signalTestRunning;
    ErrorCallback reportError;
    SendCallback sendMessage;

    std::shared_ptr<const DemoAudioBuffer> bufferOwner;
    std::shared_ptr<const PreviewRegion> regionOwner;
    std::atomic<const DemoAudioBuffer*> buffer{nullptr};
    std::atomic<const PreviewRegion*> region{nullptr};
    std::uint64_t position = 0;
    std::atomic<bool> active{false};
    std::uint64_t seamCursor = 0;

    // MixIntoInput raises it on entry and on exit (odd while inside).
    std::atomic<std::uint64_t> mixEpoch{0};
    struct Retired {
        std::shared_ptr<const void> object;
        std::uint64_t epoch = 0;
    };
    std::vector<Retired> retired;
};

}  // namespace raredazo
