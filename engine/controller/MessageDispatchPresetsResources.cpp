// The rows whose handler belongs to a subsystem that is not part of this build
// yet answer "not available" until their handler replaces them.

#include "engine/controller/MessageDispatcher.h"
#include "engine/controller/PluginController.h"

namespace raredazo {

namespace {

using dispatch::NotAvailable;

constexpr dispatch::Route kRoutes[] = {
    {"browseIR", NotAvailable},
    {"browseModel", NotAvailable},
    {"browseResourceFolder", NotAvailable},
    {"deleteInstalledPresetArchive", NotAvailable},
    {"deletePreset",
     [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandleDeletePresetRequest(m); }},
    {"endPresetArchiveSession", NotAvailable},
    {"installPresetArchives", NotAvailable},
    {"loadIR", NotAvailable},
    {"loadModel", NotAvailable},
    {"loadPreset",
     [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandlePresetLoadRequest(m); }},
    {"requestResourceData", NotAvailable},
    {"savePreset",
     [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandleSavePresetRequest(m); }},
    {"startPresetArchiveSession", NotAvailable},
};

}  // namespace

bool MessageDispatcher::DispatchPresetsAndResources(PluginController& controller, const nlohmann::json& message,
                                   const std::string& type) {
    return dispatch::RunRoute(kRoutes, controller, message, type);
}

}  // namespace raredazo
