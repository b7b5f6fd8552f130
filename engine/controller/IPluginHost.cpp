/*
 * Supplies the answers of a host that overrides only the pure operations: requests and
 * notifications do nothing, and queries return fixed values.
 */
#include "engine/controller/IPluginHost.h"

namespace raredazo {

IPluginHost::~IPluginHost() = default;

// True on whatever thread it is called, so a host with several threads has to override it.
bool IPluginHost::IsMessageThread() const {
    return true;
}
bool IPluginHost::SupportsAudioDeviceSettings() const {
    return false;
}
void IPluginHost::HandleAudioDeviceRequest(const std::string&) {}
void IPluginHost::AnswerQuitQuestion(bool) {}
void IPluginHost::NotifyStateChanged() {}
void IPluginHost::NotifyDeferredStateRestored() {}
void IPluginHost::NotifyLatencyChanged(int) {}
double IPluginHost::GetHostTempo() const {
    return 120.0;
}
bool IPluginHost::IsHostPlaying() const {
    return false;
}
bool IPluginHost::IsStandalone() const {
    return false;
}
std::pair<std::int32_t, std::int32_t> IPluginHost::GetAudioChannelCounts() const {
    return {2, 2};
}

}  // namespace raredazo
