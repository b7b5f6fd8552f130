/*
 * Connects the page's automation and MIDI messages to the controller. A constant table pairs each
 * message type with a small function that calls one controller method, and the dispatcher hands
 * table, message and type to dispatch::RunRoute.
 */
#include "engine/controller/MessageDispatcher.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"

namespace raredazo {

using nlohmann::json;
namespace {

// The rows stand in alphabetical order of type, and a new one belongs in its sorted place. Rows
// whose handler takes no argument ignore the message.
constexpr dispatch::Route kAutomationRoutes[] = {
    {"armMidiLearn", [](PluginController& c, const json& m, const std::string&) { c.HandleArmMidiLearnRequest(m); }},
    {"cancelMidiLearn", [](PluginController& c, const json&, const std::string&) { c.HandleCancelMidiLearnRequest(); }},
    {"getAutomation", [](PluginController& c, const json&, const std::string&) { c.HandleGetAutomationRequest(); }},
    {"removeAutomationSlot",
     [](PluginController& c, const json& m, const std::string&) { c.HandleRemoveAutomationSlotRequest(m); }},
    {"setAutomationSlot",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSetAutomationSlotRequest(m); }},
    {"setAutomationValue",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSetAutomationValueRequest(m); }},
    {"setMidiLogEnabled",
     [](PluginController& c, const json& m, const std::string&) {
         // A message without "enabled" switches the log off.
         c.SetMidiLogEnabled(json_read::CheckedBoolOr(m, "enabled", false));
     }},
};

}  // namespace

// The result is RunRoute's own, passed on unchanged.
bool MessageDispatcher::DispatchAutomation(PluginController& controller, const json& message, const std::string& type) {
    return dispatch::RunRoute(kAutomationRoutes, controller, message, type);
}

}  // namespace raredazo
