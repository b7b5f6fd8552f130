// The parameters family: the global chain settings and their older names (engine/editing/).

#include "engine/controller/MessageDispatcher.h"
#include "engine/controller/PluginController.h"

namespace raredazo {

namespace {

// Both rows pass the whole message on, so reading and checking its members is up to the controller
// methods.
constexpr dispatch::Route kParametersRoutes[] = {
    {"setGlobalChainParam",
     [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandleSetGlobalChainParamRequest(m); }},
    {"setParameter",
     [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandleSetParameterRequest(m); }},
};

}  // namespace

// Asked after the registry, the state family and the settings family; false lets DispatchByType go
// on to the presets and resources family.
bool MessageDispatcher::DispatchParameters(PluginController& controller, const nlohmann::json& message,
                                           const std::string& type) {
    return dispatch::RunRoute(kParametersRoutes, controller, message, type);
}

}  // namespace raredazo
