#pragma once

#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace raredazo {

class MessageHandlerRegistry;
class MultiPresetMixer;

// The tuner's UI side.
// (Least form for the controller core: its "tuner" message is registered and
// answered as not available until the tuner is built.)
class TunerService {
public:
    using SendCallback = std::function<void(const std::string&)>;

    TunerService(SendCallback send, MultiPresetMixer& mixer, std::mutex& engineMutex);

    void RegisterMessageHandlers(MessageHandlerRegistry& registry);
    void HandleTunerRequest(const nlohmann::json& message);
    void OnIdle() {}

private:
    [[maybe_unused]] SendCallback send;
    [[maybe_unused]] MultiPresetMixer& mixer;
    [[maybe_unused]] std::mutex& engineMutex;
};

}  // namespace raredazo
