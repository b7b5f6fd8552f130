#include "engine/controller/MessageDispatcher.h"

#include <exception>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"

namespace raredazo {

using nlohmann::json;

namespace {

// Requests that only read what the engine measures: they change nothing the
// chains would play, so they leave chains resting on silence at rest. The page
// repeats its spectrum watch every two seconds while it shows the spectrum,
// and a wake-up each time would keep the whole rig running on silence.
bool OnlyReadsMeasurements(const json& message) {
    if (!message.is_object()) return false;
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string()) return false;
    const auto& name = type->get_ref<const std::string&>();
    return name == "setSpectrumWatch" || name == "getSignalDiagnostics" || name == "getPerformanceStats";
}

}  // namespace

void PluginController::HandleUIMessage(const std::string& text) {
    if (json_read::NestsDeeperThan(text, MessageDispatcher::kMaxMessageNesting)) {
        mixer.WakeFromRest();
        MessageDispatcher::Dispatch(*this, text);  // refuses it
        return;
    }
    // Parsed once here and handed on; a text that is not JSON is dropped
    // silently, as the dispatcher would drop it.
    json message;
    try {
        message = json_read::ParseDocument(text, MessageDispatcher::kMaxMessageNesting);
    } catch (const std::exception&) {
        mixer.WakeFromRest();
        return;
    }
    // Whatever else the page asks may change what the chains would play.
    if (!OnlyReadsMeasurements(message)) mixer.WakeFromRest();
    try {
        if (message.is_object() && json_read::CheckedTextOr(message, "type") == "uiBootstrapError") {
            const std::string source = json_read::CheckedTextOr(message, "source", "unknown");
            const std::string details = json_read::CheckedTextOr(message, "details", "(no details)");
            AppendSessionLog("UI bootstrap error (" + controller_detail::EscapeForLog(source) +
                             "): " + controller_detail::EscapeForLog(details));
            return;
        }
    } catch (const std::exception&) {
        // A member of the wrong type: Dispatch decides what to do with it.
    }
    MessageDispatcher::DispatchParsed(*this, message);
}

void MessageDispatcher::Dispatch(PluginController& controller, const std::string& text) {
    if (json_read::NestsDeeperThan(text, kMaxMessageNesting)) {
        controller.ReportErrorToUI(
            "Message refused", "The message is nested deeper than " + std::to_string(kMaxMessageNesting) + " levels.");
        return;
    }
    json message;
    try {
        message = json_read::ParseDocument(text, kMaxMessageNesting);
    } catch (const std::exception&) {
        return;
    }
    DispatchParsed(controller, message);
}

void MessageDispatcher::DispatchParsed(PluginController& controller, const json& message) {
    std::string type;
    bool typeRead = false;
    try {
        json_read::RequireObject(message);
        type = json_read::CheckedTextOr(message, "type");
        typeRead = true;
        if (type.empty()) return;
        DispatchByType(controller, message, type);
    } catch (const std::exception& e) {
        controller.AppendSessionLog(
            "Dropped UI message type=" + (typeRead ? controller_detail::EscapeForLog(type) : std::string("(unknown)")) +
            ": " + controller_detail::EscapeForLog(e.what()));
    } catch (...) {
        // Whatever a handler throws, the message thread carries on.
        controller.AppendSessionLog(
            "Dropped UI message type=" + (typeRead ? controller_detail::EscapeForLog(type) : std::string("(unknown)")) +
            ": unknown exception");
    }
}

bool MessageDispatcher::DispatchByType(PluginController& controller, const json& message, const std::string& type) {
    return controller.messageHandlers.Dispatch(type, message) || DispatchStateAndLists(controller, message, type) ||
           DispatchSettings(controller, message, type) || DispatchParameters(controller, message, type) ||
           DispatchPresetsAndResources(controller, message, type) || DispatchSignalPath(controller, message, type) ||
           DispatchMixerAndMonitoring(controller, message, type) ||
           DispatchLibraryAndComposite(controller, message, type) || DispatchAutomation(controller, message, type) ||
           DispatchPresetEdits(controller, message, type);
}

namespace dispatch {

bool RunRoute(std::span<const Route> routes, PluginController& controller, const json& message,
              const std::string& type) {
    for (const Route& route : routes) {
        if (route.type == type) {
            route.handle(controller, message, type);
            return true;
        }
    }
    return false;
}

void NotAvailable(PluginController& controller, const json&, const std::string& type) {
    controller.ReportNotAvailable(type);
}

}  // namespace dispatch

}  // namespace raredazo
