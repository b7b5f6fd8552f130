#include "engine/practice/PracticeToolService.h"

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/MessageHandlerRegistry.h"

namespace raredazo {

PracticeToolService::PracticeToolService(IPluginHost& hostRef, std::mutex& mutex, ErrorCallback errorCallback,
                                         SendCallback sendCallback)
    : host(hostRef), engineMutex(mutex), reportError(std::move(errorCallback)), send(std::move(sendCallback)) {}

void PracticeToolService::RegisterMessageHandlers(MessageHandlerRegistry& registry) {
    static constexpr const char* types[] = {
        "browsePracticeToolFile",  "loadPracticeToolFile",     "loadPracticeToolFileData",
        "setPracticeToolTransport", "seekPracticeToolFile",    "setPracticeToolSpeed",
        "setPracticeToolPitch",    "setPracticeToolGain",      "setPracticeToolBalance",
        "setPracticeToolLoopRegion", "setPracticeToolLooping", "setPracticeToolEq"};
    for (const char* type : types) {
        const std::string name = type;
        registry.Register(name, [this, name](const nlohmann::json&) {
            send(controller_detail::BuildNotAvailableErrorJson(name));
        });
    }
}

void PracticeToolService::Prepare(double, int) {}

}  // namespace raredazo
