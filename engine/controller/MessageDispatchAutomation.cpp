#include "engine/controller/MessageDispatcher.h"
#include "engine/controller/PluginController.h"

namespace raredazo {

using nlohmann::json;
using dispatch::NotAvailable;

namespace {

constexpr dispatch::Route kRoutes[] = {
    {"armMidiLearn", NotAvailable},
    {"cancelMidiLearn", NotAvailable},
    {"getAutomation", NotAvailable},
    {"removeAutomationSlot", NotAvailable},
    {"setAutomationSlot", NotAvailable},
    {"setAutomationValue", NotAvailable},
    {"setMidiLogEnabled",
     [](PluginController& c, const json& m, const std::string&) {
         c.SetMidiLogEnabled(dispatch::ReadBool(m, "enabled", false));
     }},
};

}  // namespace

bool MessageDispatcher::DispatchAutomation(PluginController& controller, const json& message,
                                           const std::string& type) {
    return dispatch::RunRoute(kRoutes, controller, message, type);
}

}  // namespace raredazo
