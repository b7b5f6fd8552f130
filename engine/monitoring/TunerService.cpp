#include "engine/monitoring/TunerService.h"

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/MessageHandlerRegistry.h"

namespace raredazo {

TunerService::TunerService(SendCallback sendCallback, MultiPresetMixer& mixerRef, std::mutex& mutex)
    : send(std::move(sendCallback)), mixer(mixerRef), engineMutex(mutex) {}

void TunerService::RegisterMessageHandlers(MessageHandlerRegistry& registry) {
    registry.Register("tuner", [this](const nlohmann::json& message) { HandleTunerRequest(message); });
}

void TunerService::HandleTunerRequest(const nlohmann::json&) {
    send(controller_detail::BuildNotAvailableErrorJson("tuner"));
}

}  // namespace raredazo
