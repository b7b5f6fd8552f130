#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace raredazo {

class IPluginHost;
class MultiPresetMixer;

// Demo clip playback into the chain input.
// (Least form for the controller core; clips and playback come with the practice tools.)
class DemoPreviewService {
public:
    using SendCallback = std::function<void(const std::string&)>;
    using ErrorCallback = std::function<void(const std::string&, const std::string&)>;

    DemoPreviewService(IPluginHost& hostRef, MultiPresetMixer& mixerRef, std::mutex& mutex,
                       std::atomic<bool>& signalTestRunningRef, ErrorCallback errorCallback, SendCallback sendCallback)
        : host(hostRef),
          mixer(mixerRef),
          engineMutex(mutex),
          signalTestRunning(signalTestRunningRef),
          reportError(std::move(errorCallback)),
          send(std::move(sendCallback)) {}

    // Audio thread: allocation-free and lock-free.
    void MixIntoInput(float**, int) {}
    bool IsPreviewActive() const { return previewActive.load(std::memory_order_acquire); }
    void OnIdle() {}

    // Set by playback; a test stand-in until demo playback exists.
    std::atomic<bool> previewActive{false};

private:
    [[maybe_unused]] IPluginHost& host;
    [[maybe_unused]] MultiPresetMixer& mixer;
    [[maybe_unused]] std::mutex& engineMutex;
    [[maybe_unused]] std::atomic<bool>& signalTestRunning;
    [[maybe_unused]] ErrorCallback reportError;
    [[maybe_unused]] SendCallback send;
};

}  // namespace raredazo
