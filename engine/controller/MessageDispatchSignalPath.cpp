// The signal path family: edits of the edited graph (engine/editing/).

#include "engine/controller/MessageDispatcher.h"
#include "engine/controller/PluginController.h"

namespace raredazo {

namespace {

using Handler = void (PluginController::*)(const nlohmann::json&);

// Makes a plain function with the RouteHandler signature for each controller method given as
// template argument. The method is fixed at compile time, so no capture is needed and the result
// fits the function pointer in a Route.
template <Handler handler>
void Call(PluginController& controller, const nlohmann::json& message, const std::string&) {
    (controller.*handler)(message);
}

// Each method named here must match Handler exactly: it returns void and takes the message as
// const json&. One without parameters would not compile with Call and needs a lambda, as in the
// other families.
constexpr dispatch::Route kSignalPathRoutes[] = {
    {"addSignalPathNode", Call<&PluginController::HandleAddSignalPathNodeRequest>},
    {"browseNodeResource", Call<&PluginController::HandleBrowseNodeResourceRequest>},
    {"collapseSignalPathSplit", Call<&PluginController::HandleCollapseSignalPathSplitRequest>},
    {"deleteSignalPathNode", Call<&PluginController::HandleDeleteSignalPathNodeRequest>},
    {"renameSignalPathNode", Call<&PluginController::HandleRenameSignalPathNodeRequest>},
    {"reorderSignalPathNode", Call<&PluginController::HandleReorderSignalPathNodeRequest>},
    {"replaceSignalPathNode", Call<&PluginController::HandleReplaceSignalPathNodeRequest>},
    {"setSignalPathNodeChannelMode", Call<&PluginController::HandleSetSignalPathNodeChannelModeRequest>},
    {"setSplitBranchCount", Call<&PluginController::HandleSetSplitBranchCountRequest>},
    {"splitSignalPathEdge", Call<&PluginController::HandleSplitSignalPathEdgeRequest>},
    {"updateNodeResource", Call<&PluginController::HandleUpdateNodeResourceRequest>},
    {"updateSignalPathNodeBypass", Call<&PluginController::HandleUpdateSignalPathNodeBypassRequest>},
    {"updateSignalPathNodeConfig", Call<&PluginController::HandleUpdateSignalPathNodeConfigRequest>},
    {"updateSignalPathNodeParam", Call<&PluginController::HandleUpdateSignalPathNodeParamRequest>},
};

}  // namespace

// Asked after the registry and the state, settings, parameters and presets families, and before
// the mixer.
bool MessageDispatcher::DispatchSignalPath(PluginController& controller, const nlohmann::json& message,
                                           const std::string& type) {
    // As with the other families, an exception from an edit passes through here to DispatchParsed,
    // which logs the type and the error text.
    return dispatch::RunRoute(kSignalPathRoutes, controller, message, type);
}

}  // namespace raredazo
