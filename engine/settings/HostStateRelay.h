#pragma once

#include <chrono>
#include <string>

namespace raredazo {

class IPluginHost;

// Runs host-facing changes on the message thread and remembers the host state text.
// (Least form for the controller core: the stale mark and the refresh timing;
// the change queue comes with the host session state.)
class HostStateRelay {
public:
    using Clock = std::chrono::steady_clock;

    HostStateRelay(IPluginHost& host, std::chrono::milliseconds waitLimit, std::chrono::milliseconds refreshInterval);

    void ApplyQueued() {}
    void MarkStale() { stale = true; }
    bool IsStale() const { return stale; }
    void Remember(std::string text);
    const std::string& StateText() const { return stateText; }
    // True, clearing the mark, when marked stale and the refresh interval has
    // passed since the last Remember.
    bool TakeRefreshDue(Clock::time_point now);
    void Shutdown() { shutDown = true; }
    bool IsShutDown() const { return shutDown; }

private:
    [[maybe_unused]] IPluginHost& host;
    [[maybe_unused]] std::chrono::milliseconds waitLimit;
    std::chrono::milliseconds refreshInterval;
    bool stale = false;
    bool shutDown = false;
    std::string stateText;
    Clock::time_point rememberedAt{};
};

}  // namespace raredazo
