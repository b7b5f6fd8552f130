// Every handler of this family belongs to a subsystem that is not part of this
// build yet; each row answers "not available" until its handler replaces it.

#include "engine/controller/MessageDispatcher.h"
#include "engine/controller/PluginController.h"

namespace raredazo {

namespace {

using dispatch::NotAvailable;

constexpr dispatch::Route kRoutes[] = {
    {"addScene", NotAvailable},
    {"getPresetRecents", NotAvailable},
    {"newPreset", NotAvailable},
    {"removeScene", NotAvailable},
    {"renameScene", NotAvailable},
    {"selectScene", NotAvailable},
    {"selectSetlist", NotAvailable},
    {"setOutputMuted", NotAvailable},
    {"setPresetFavorite", NotAvailable},
    {"setPresetRating", NotAvailable},
    {"setResourceFavorite", NotAvailable},
};

}  // namespace

bool MessageDispatcher::DispatchPresetEdits(PluginController& controller, const nlohmann::json& message,
                                   const std::string& type) {
    return dispatch::RunRoute(kRoutes, controller, message, type);
}

}  // namespace raredazo
