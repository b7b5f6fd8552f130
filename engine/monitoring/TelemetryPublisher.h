#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace raredazo {

class IPluginHost;
class MultiPresetMixer;

// Telemetry and spectrum messages.
// (Least form for the controller core: the page visibility flag; the reports come with monitoring.)
class TelemetryPublisher {
public:
    using SendCallback = std::function<void(const std::string&)>;

    TelemetryPublisher(IPluginHost& hostRef, MultiPresetMixer& mixerRef, SendCallback sendCallback)
        : host(hostRef), mixer(mixerRef), send(std::move(sendCallback)) {}

    std::atomic<bool> uiVisible{true};
    void OnIdle() {}

private:
    [[maybe_unused]] IPluginHost& host;
    [[maybe_unused]] MultiPresetMixer& mixer;
    [[maybe_unused]] SendCallback send;
};

}  // namespace raredazo
