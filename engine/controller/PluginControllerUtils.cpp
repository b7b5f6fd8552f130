/*
 * Holds the controller's way out to the page and the small request handlers that need little more
 * than it. Messages pass through SendMessageToUI to the host, and the error reports are built on
 * top of that. Some handlers answer at once, while a state request only raises a flag for OnIdle.
 */
#include "engine/Version.h"
#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/SessionLog.h"

namespace raredazo {

void PluginController::SendMessageToUI(const std::string& text) {
    host.SendMessageToUI(text);
}

void PluginController::ReportErrorToUI(const std::string& title, const std::string& detail) {
    nlohmann::json error = {{"type", "error"}, {"message", title}};
    if (!detail.empty()) error["detail"] = detail;
    SendMessageToUI(error.dump());
}

// With an empty written text the detail falls back to the first argument: "preset" gives "Could
// not write the preset to the library".
void PluginController::ReportStoreWriteFailure(const std::string& what, const std::string& written) {
    ReportErrorToUI("Failed to save " + what,
                    "Could not write " + (written.empty() ? "the " + what : written) + " to the library");
}

void PluginController::AppendSessionLog(const std::string& text) {
    util::AppendSessionLog(GetEffectiveSettingsDirectory(), text);
}

void PluginController::ReportNotAvailable(const std::string& messageType) {
    SendMessageToUI(controller_detail::BuildNotAvailableErrorJson(messageType));
}

void PluginController::HandleSetThemeRequest(const nlohmann::json& request) {
    const std::string theme = json_read::CheckedTextOr(request, "theme", "dark");
    // Indexing an array or a plain value by key would throw, so settings that aren't an object are
    // replaced by an empty one first.
    if (!appSettings.is_object()) appSettings = nlohmann::json::object();
    appSettings["theme"] = theme;
    SaveAppSettings();
}

// A missing or non-text theme is answered with "dark", and the settings are left unchanged.
void PluginController::HandleGetThemeRequest() {
    std::string theme = "dark";
    if (appSettings.is_object()) {
        const auto it = appSettings.find("theme");
        if (it != appSettings.end() && it->is_string()) theme = it->get<std::string>();
    }
    SendMessageToUI(nlohmann::json{{"type", "theme"}, {"theme", theme}}.dump());
}

void PluginController::HandleGetAppInfoRequest() {
    SendMessageToUI(
        nlohmann::json{{"type", "appInfo"}, {"version", ProductVersion()}, {"os", "Linux"}, {"cpu", "x64"}}.dump());
}

void PluginController::HandleAudioDeviceRequest(const nlohmann::json& request) {
    host.HandleAudioDeviceRequest(request.dump());
}

// Several requests before the next tick are answered by a single full broadcast.
void PluginController::HandleStateRequest() {
    fullStateBroadcastPending = true;
}

void PluginController::HandleGetEffectCatalogRequest() {
    SendEffectCatalogToUI();
}

void PluginController::HandleGetPresetListRequest() {
    SendPresetListToUI();
}

}  // namespace raredazo
