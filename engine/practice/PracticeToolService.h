#pragma once

#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace raredazo {

class IPluginHost;
class MessageHandlerRegistry;

// The backing-track player.
// (Least form for the controller core: its twelve message types are registered
// and answered as not available until the player is built.)
class PracticeToolService {
public:
    using SendCallback = std::function<void(const std::string&)>;
    using ErrorCallback = std::function<void(const std::string&, const std::string&)>;

    PracticeToolService(IPluginHost& host, std::mutex& engineMutex, ErrorCallback reportError, SendCallback send);

    void RegisterMessageHandlers(MessageHandlerRegistry& registry);
    void Prepare(double sampleRate, int maxBlockSize);
    // Audio thread: allocation-free and lock-free.
    void RenderPostChain(float**, int) {}
    void OnIdle() { ++idleCalls; }

    int idleCalls = 0;  // test probe of the stand-in

private:
    [[maybe_unused]] IPluginHost& host;
    [[maybe_unused]] std::mutex& engineMutex;
    [[maybe_unused]] ErrorCallback reportError;
    SendCallback send;
};

}  // namespace raredazo
