/*
 * Stores settings and view state sent by the page in JSON documents held by the controller, then
 * has the controller act on them. A single setting is written first and applied afterwards,
 * because the apply calls get no value passed to them. UI settings and view state arrive as a
 * merge patch or as a full replacement, and a patch wins if both are present. UI settings are also
 * copied into the application settings and saved, while view state only triggers the host
 * notification.
 */
#include <algorithm>
#include <array>

#include "engine/controller/MessageDispatcher.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"

namespace raredazo {

using nlohmann::json;

namespace {

// Compares contents, not pointers, since one side is a std::string. The match is exact, so a key
// that merely starts with a listed name does not count.
bool IsOneOf(const std::string& key, std::initializer_list<const char*> keys) {
    return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; });
}

// Keeps a non-null "native" member of the old document when the new one has none.
void ReplaceKeepingNative(json& document, const json& replacement) {
    // Copied out before the assignment below overwrites the document. Replacing {"native": 1,
    // "zoom": 1} with {"zoom": 2} gives {"zoom": 2, "native": 1}.
    json native;
    if (document.is_object()) {
        const auto it = document.find("native");
        if (it != document.end() && !it->is_null()) native = *it;
    }
    document = replacement;
    // A "native" in the replacement wins even when it is null, because contains tests only for the
    // key.
    if (!native.is_null() && !document.contains("native")) document["native"] = std::move(native);
}

void SetSetting(PluginController& controller, const json& message, const std::string&) {
    const std::string key = json_read::CheckedTextOr(message, "key", "");
    // The test for "value" must come before the lookup below: operator[] on a const json object
    // requires the key to exist.
    if (key.empty() || !message.contains("value")) return;
    json& settings = controller.appSettings;
    if (!settings.is_object()) settings = json::object();
    const json& value = message["value"];
    // Null means remove the setting; erasing an absent key does nothing. Dots in a key are
    // ordinary characters, so "audio.presetSwitch.tailBars" is one flat member, not a path.
    if (value.is_null())
        settings.erase(key);
    else
        settings[key] = value;

    // At most one branch runs, after the document has changed. A key that matches none is still
    // stored and saved.
    if (IsOneOf(key, {"audio.userInputCalibration.profiles", "audio.userInputCalibration.activeProfileId",
                      "audio.interfaceCalibration.enabled", "audio.interfaceCalibration.referenceDbu"})) {
        controller.ApplyUserInputCalibrationSettingsFromAppSettings();
    } else if (IsOneOf(key, {"audio.dsp.nominalOperatingLevelDbfs", "audio.dsp.outputProtectionCeilingDbfs",
                             "audio.dsp.outputLimiterEnabled"})) {
        controller.ApplyDspLevelTargetSettingsFromAppSettings();
        controller.fullStateBroadcastPending = true;
    } else if (key == "audio.presetSwitch.tailBars") {
        controller.ApplyPresetSwitchSettingsFromAppSettings();
    } else if (PluginController::IsNamQualitySettingKey(key)) {
        controller.ApplyNamQualitySettings();
    } else if (IsOneOf(key, {"audio.nam.interfaceCalibrationLevelDbu", "audio.nam.autoInputCalibration"})) {
        controller.ApplyNamInterfaceCalibrationFromAppSettings();
    }
    controller.SaveAppSettings();
}

void SetUserInputCalibrationTrainingActive(PluginController& controller, const json& message, const std::string&) {
    controller.calibrationTrainingActive = json_read::CheckedBoolOr(message, "active", false);
    // The flag is set first so that the apply call runs with the new value. Its result decides
    // whether saving is needed, whereas SetSetting saves regardless.
    if (controller.ApplyUserInputCalibrationSettingsFromAppSettings()) controller.SaveAppSettings();
}

void UiSettingsChanged(PluginController& controller, const json& message, const std::string&) {
    json& settings = controller.appSettings;
    if (!settings.is_object()) settings = json::object();
    const auto patch = message.find("patch");
    const auto replacement = message.find("settings");
    if (patch != message.end() && patch->is_object()) {
        if (!controller.uiSettings.is_object()) controller.uiSettings = json::object();
        // By merge patch rules, null removes a member, nested objects merge and arrays are
        // replaced whole: {"zoom": 1, "theme": "a"} patched with {"theme": null} leaves {"zoom":
        // 1}.
        controller.uiSettings.merge_patch(*patch);
        settings["uiSettings"] = controller.uiSettings;
    } else if (replacement != message.end() && replacement->is_object()) {
        ReplaceKeepingNative(controller.uiSettings, *replacement);
        settings["uiSettings"] = controller.uiSettings;
        // Zoom and bounds are also kept under top-level keys. A replacement without them leaves
        // the earlier copies in place.
        if (controller.uiSettings.contains("zoom")) settings["uiZoom"] = controller.uiSettings["zoom"];
        if (controller.uiSettings.contains("bounds")) settings["uiBounds"] = controller.uiSettings["bounds"];
    } else {
        // With no usable patch or settings object, loose members go straight to the top level and
        // the uiSettings document stays as it was.
        if (message.contains("zoom")) settings["uiZoom"] = message["zoom"];
        if (message.contains("theme")) settings["theme"] = message["theme"];
    }
    controller.SaveAppSettings();
    controller.NotifyHostStateChanged();
}

// A message with neither object changes nothing and sends no notification, unlike
// UiSettingsChanged, which saves and notifies in each case.
void UiViewStateChanged(PluginController& controller, const json& message, const std::string&) {
    const auto patch = message.find("patch");
    const auto replacement = message.find("viewState");
    if (patch != message.end() && patch->is_object()) {
        if (!controller.uiViewState.is_object()) controller.uiViewState = json::object();
        controller.uiViewState.merge_patch(*patch);
        controller.NotifyHostStateChanged();
    } else if (replacement != message.end() && replacement->is_object()) {
        ReplaceKeepingNative(controller.uiViewState, *replacement);
        controller.NotifyHostStateChanged();
    }
}

void UiVisibility(PluginController& controller, const json& message, const std::string&) {
    // A "visible" that is not a boolean throws before anything changes.
    const auto it = message.find("visible");
    // A missing "visible" counts as shown.
    const bool visible = it == message.end() || it->get<bool>();
    controller.telemetry->uiVisible.store(visible);
    controller.mixer.SetSignalDiagnosticsEnabled(visible);
    // Hidden: the page's own report, or the editor's when the host hides or closes it.
    if (!visible) controller.tuner->OnUiHidden();
}

constexpr dispatch::Route kSettingsRoutes[] = {
    {"setSetting", SetSetting},
    {"setUserInputCalibrationTrainingActive", SetUserInputCalibrationTrainingActive},
    {"uiSettingsChanged", UiSettingsChanged},
    {"uiViewStateChanged", UiViewStateChanged},
    {"uiVisibility", UiVisibility},
    {"getUiStorageDocument",
     [](PluginController& c, const json& m, const std::string&) { c.HandleGetUiStorageDocumentRequest(m); }},
    {"saveUiStorageDocument",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSaveUiStorageDocumentRequest(m); }},
};

}  // namespace

bool MessageDispatcher::DispatchSettings(PluginController& controller, const json& message, const std::string& type) {
    return dispatch::RunRoute(kSettingsRoutes, controller, message, type);
}

}  // namespace raredazo
