// The rows whose handler belongs to a subsystem that is not part of this build
// yet answer "not available" until their handler replaces them.

#include "engine/controller/MessageDispatcher.h"
#include "engine/controller/PluginController.h"

namespace raredazo {

namespace {

using dispatch::NotAvailable;

// The three browse rows and the end of an archive session pass no message on, so nothing the page
// adds to them reaches the controller. The load, save, delete and install rows hand over the whole
// message. Row order has no effect on the result as long as each type appears once; with a
// duplicate, RunRoute would run the first row and stop. Browsing for a single node's resource is a
// different type, "browseNodeResource", routed by the signal path family.
constexpr dispatch::Route kPresetsResourcesRoutes[] = {
    {"browseIR", [](PluginController& c, const nlohmann::json&, const std::string&) { c.HandleBrowseIRRequest(); }},
    {"browseModel",
     [](PluginController& c, const nlohmann::json&, const std::string&) { c.HandleBrowseModelRequest(); }},
    {"browseResourceFolder",
     [](PluginController& c, const nlohmann::json&, const std::string&) { c.HandleBrowseResourceFolderRequest(); }},
    {"deleteInstalledPresetArchive", [](PluginController& c, const nlohmann::json& m,
                                        const std::string&) { c.HandleDeleteInstalledPresetArchiveRequest(m); }},
    {"deletePreset",
     [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandleDeletePresetRequest(m); }},
    {"endPresetArchiveSession",
     [](PluginController& c, const nlohmann::json&, const std::string&) { c.HandleEndPresetArchiveSessionRequest(); }},
    {"installPresetArchives",
     [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandleInstallPresetArchivesRequest(m); }},
    {"loadIR", [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandleLoadIRRequest(m); }},
    {"loadModel",
     [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandleLoadModelRequest(m); }},
    {"loadPreset",
     [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandlePresetLoadRequest(m); }},
    {"requestResourceData",
     [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandleRequestResourceDataRequest(m); }},
    {"savePreset",
     [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandleSavePresetRequest(m); }},
    {"startPresetArchiveSession", [](PluginController& c, const nlohmann::json& m,
                                     const std::string&) { c.HandleStartPresetArchiveSessionRequest(m); }},
};

}  // namespace

// Asked once the registry and the state, settings and parameters families have declined the type.
bool MessageDispatcher::DispatchPresetsAndResources(PluginController& controller, const nlohmann::json& message,
                                                    const std::string& type) {
    // The handler runs before this returns, on the calling thread. If it throws, no result comes
    // back and the later families are not tried.
    return dispatch::RunRoute(kPresetsResourcesRoutes, controller, message, type);
}

}  // namespace raredazo
