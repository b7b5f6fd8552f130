#include "engine/resources/ResourceFolderScanner.h"

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/MessageHandlerRegistry.h"

namespace raredazo {

void ResourceFolderScanner::RegisterMessageHandlers(MessageHandlerRegistry& registry) {
    registry.Register("listResourceFolder",
                      [this](const nlohmann::json& message) { HandleListResourceFolderRequest(message); });
}

void ResourceFolderScanner::HandleListResourceFolderRequest(const nlohmann::json&) {
    send(controller_detail::BuildNotAvailableErrorJson("listResourceFolder"));
}

}  // namespace raredazo
