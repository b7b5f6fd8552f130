#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace raredazo {

class PluginController;

// Parses page messages and routes them by "type": the service registry first,
// then nine fixed families of controller handlers. Nothing is answered
// directly; handlers send messages of their own. Message thread only.
class MessageDispatcher {
public:
    // Deepest nesting of arrays and objects a page message may have; deeper
    // texts are refused before they are parsed. Below the limit of documents
    // (json_read::kMaxDocumentNesting), so that what a page sends still fits
    // where a document holds it a few levels down.
    static constexpr std::size_t kMaxMessageNesting = 256;

    static void Dispatch(PluginController& controller, const std::string& text);
    // Routes a message already parsed from a text of acceptable depth.
    static void DispatchParsed(PluginController& controller, const nlohmann::json& message);
    // True when the registry or one of the families recognised the type.
    static bool DispatchByType(PluginController& controller, const nlohmann::json& message, const std::string& type);

    static bool DispatchStateAndLists(PluginController&, const nlohmann::json&, const std::string&);
    static bool DispatchSettings(PluginController&, const nlohmann::json&, const std::string&);
    static bool DispatchParameters(PluginController&, const nlohmann::json&, const std::string&);
    static bool DispatchPresetsAndResources(PluginController&, const nlohmann::json&, const std::string&);
    static bool DispatchSignalPath(PluginController&, const nlohmann::json&, const std::string&);
    static bool DispatchMixerAndMonitoring(PluginController&, const nlohmann::json&, const std::string&);
    static bool DispatchLibraryAndComposite(PluginController&, const nlohmann::json&, const std::string&);
    static bool DispatchAutomation(PluginController&, const nlohmann::json&, const std::string&);
    static bool DispatchPresetEdits(PluginController&, const nlohmann::json&, const std::string&);
};

// The pieces the family units share.
namespace dispatch {

using RouteHandler = void (*)(PluginController&, const nlohmann::json&, const std::string&);

struct Route {
    std::string_view type;
    RouteHandler handle;
};

// Runs the route whose type equals `type` exactly; false when none does.
bool RunRoute(std::span<const Route> routes, PluginController& controller, const nlohmann::json& message,
              const std::string& type);

// The handler of a type whose subsystem is not part of this build yet: answers
// the "not available yet" error. Each later issue replaces its rows' use of it.
void NotAvailable(PluginController& controller, const nlohmann::json& message, const std::string& type);

}  // namespace dispatch

}  // namespace raredazo
