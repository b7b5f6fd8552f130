#include "engine/settings/HostStateRelay.h"

namespace raredazo {

HostStateRelay::HostStateRelay(IPluginHost& hostRef, std::chrono::milliseconds wait,
                               std::chrono::milliseconds refresh)
    : host(hostRef), waitLimit(wait), refreshInterval(refresh) {}

void HostStateRelay::Remember(std::string text) {
    stateText = std::move(text);
    stale = false;
    rememberedAt = Clock::now();
}

bool HostStateRelay::TakeRefreshDue(Clock::time_point now) {
    if (!stale || now - rememberedAt < refreshInterval)
        return false;
    stale = false;
    return true;
}

}  // namespace raredazo
