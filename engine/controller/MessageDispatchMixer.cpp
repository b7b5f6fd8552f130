/*
 * Turns page messages about the preset mixer, gains, metronome, riff capture and audio previews
 * into calls on the controller. The family's entry point gives the message to RunRoute, which
 * looks its type up in one constant table and runs the matching function. Some handlers unpack the
 * message here with the checked JSON readers and supply fallbacks; the others leave that to the
 * controller. No state is kept between messages. An exception that leaves a handler travels up to
 * DispatchParsed, which logs it and drops the message.
 */
#include <exception>

#include "engine/controller/MessageDispatcher.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

using dispatch::NotAvailable;
using nlohmann::json;

namespace {

// Accepts two forms: a whole preset under "preset", or just a "presetId" naming one the controller
// looks up. A "preset" that is not an object counts as absent, so the id is tried instead.
void AddActivePreset(PluginController& controller, const json& message, const std::string&) {
    try {
        const auto preset = message.find("preset");
        if (preset != message.end() && preset->is_object()) {
            // The object is turned back into text because the storage reader takes text. When it
            // yields no preset, nothing is added and the id form is not tried.
            if (const auto read = PresetStorage::DeserializeFromJson(preset->dump())) {
                // The message may give the slot its own id and name; otherwise the preset's own
                // are used. A preset with id "a" sent with presetId "b" goes into slot "b".
                const std::string slotId = json_read::CheckedTextOr(message, "presetId", read->id);
                const std::string name = json_read::CheckedTextOr(message, "name", read->name);
                controller.AddActivePreset(*read, slotId, name);
            }
        } else {
            const std::string presetId = json_read::CheckedTextOr(message, "presetId", "");
            if (!presetId.empty()) controller.AddActivePresetById(presetId);
        }
    } catch (...) {
        // A preset that cannot be added is reported by the preset operations
        // themselves; the state below is broadcast either way.
    }
    // Stands outside the try block so that the page gets the full state after a failed add too.
    controller.BroadcastState(PluginController::StateScope::Full);
}

void FocusMixerPreset(PluginController& controller, const json& message, const std::string&) {
    const std::string slotId = json_read::CheckedTextOr(message, "presetId", "");
    if (!slotId.empty()) controller.FocusMixerPreset(slotId);
}

void RemoveActivePreset(PluginController& controller, const json& message, const std::string&) {
    const std::string slotId = json_read::CheckedTextOr(message, "presetId", "");
    // An empty id removes nothing, yet the state is still broadcast. Unlike in AddActivePreset, an
    // exception here skips the broadcast, since nothing catches it before DispatchParsed.
    if (!slotId.empty()) controller.RemoveActivePreset(slotId);
    controller.BroadcastState(PluginController::StateScope::Full);
}

void SetPresetMix(PluginController& controller, const json& message, const std::string&) {
    const std::string slot = json_read::CheckedTextOr(message, "presetId", "p1");
    // The presence of "value" decides, not its type: {"value": 0.5, "mix": 0.2} gives 0.5, and
    // "mix" is read only when "value" is missing. With neither, the mix is 1.0. The pan, mute and
    // solo handlers choose in the same way.
    const double mix = message.contains("value") ? json_read::CheckedNumberOr(message, "value", 1.0)
                                                 : json_read::CheckedNumberOr(message, "mix", 1.0);
    controller.SetActivePresetMix(slot, mix);
}

void SetPresetPan(PluginController& controller, const json& message, const std::string&) {
    const std::string slot = json_read::CheckedTextOr(message, "presetId", "p1");
    // Falls back to 0.0, where the mix falls back to 1.0. No range is enforced here, so the
    // controller receives the number as sent.
    const double pan = message.contains("value") ? json_read::CheckedNumberOr(message, "value", 0.0)
                                                 : json_read::CheckedNumberOr(message, "pan", 0.0);
    controller.SetActivePresetPan(slot, pan);
}

void SetPresetMute(PluginController& controller, const json& message, const std::string&) {
    const std::string slot = json_read::CheckedTextOr(message, "presetId", "p1");
    const bool mute = message.contains("value") ? json_read::CheckedBoolOr(message, "value", false)
                                                : json_read::CheckedBoolOr(message, "mute", false);
    controller.SetActivePresetMute(slot, mute);
}

void SetPresetSolo(PluginController& controller, const json& message, const std::string&) {
    const std::string slot = json_read::CheckedTextOr(message, "presetId", "p1");
    const bool solo = message.contains("value") ? json_read::CheckedBoolOr(message, "value", false)
                                                : json_read::CheckedBoolOr(message, "solo", false);
    controller.SetActivePresetSolo(slot, solo);
}

void SetMasterGain(PluginController& controller, const json& message, const std::string&) {
    // The order is the reverse of the preset handlers: the specific name "gain" wins and "value"
    // is the fallback. {"gain": 0.5, "value": 0.8} gives 0.5.
    const double gain = message.contains("gain") ? json_read::CheckedNumberOr(message, "gain", 1.0)
                                                 : json_read::CheckedNumberOr(message, "value", 1.0);
    controller.SetMasterGain(gain);
}

void SetMixGain(PluginController& controller, const json& message, const std::string&) {
    controller.SetMixGainDb(json_read::CheckedNumberOr(message, "gainDb", 0.0));
}
void SetMetronome(PluginController& controller, const json& message, const std::string&) {
    controller.HandleSetMetronomeRequest(message);
}

void RunSignalPathTest(PluginController& controller, const json& message, const std::string&) {
    controller.HandleSignalTestRequest(message);
}

// Lambdas without captures convert to plain function pointers, which is what lets the table be
// constexpr. A new one must not capture anything.
constexpr dispatch::Route kMixerRoutes[] = {
    {"addActivePreset", AddActivePreset},
    {"armRiffCapture",
     [](PluginController& c, const json& m, const std::string&) { c.HandleArmRiffCaptureRequest(m); }},
    {"focusMixerPreset", FocusMixerPreset},
    {"importRiffWav", [](PluginController& c, const json& m, const std::string&) { c.HandleImportRiffWavRequest(m); }},
    {"previewCapturedRiff",
     [](PluginController& c, const json& m, const std::string&) { c.HandlePreviewCapturedRiffRequest(m); }},
    {"previewDemoAudio", [](PluginController& c, const json& m, const std::string&) { c.HandlePreviewDemoRequest(m); }},
    {"previewRiffTake",
     [](PluginController& c, const json& m, const std::string&) { c.HandlePreviewRiffTakeRequest(m); }},
    {"removeActivePreset", RemoveActivePreset},
    {"renderDemoAudio",
     [](PluginController& c, const json& m, const std::string&) { c.HandleRenderDemoAudioRequest(m); }},
    {"runSignalPathTest", RunSignalPathTest},
    {"setAmpCabState",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSetAmpCabStateRequest(m); }},
    {"setInputMode", [](PluginController& c, const json& m, const std::string&) { c.HandleSetInputModeRequest(m); }},
    {"setMasterGain", SetMasterGain},
    {"setMetronome", SetMetronome},
    {"setMixGain", SetMixGain},
    {"setPresetMix", SetPresetMix},
    {"setPresetMute", SetPresetMute},
    {"setPresetPan", SetPresetPan},
    {"setPresetSolo", SetPresetSolo},
    {"setRiffPreviewRegion",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSetRiffPreviewRegionRequest(m); }},
    {"setSignalDiagnosticsEnabled",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSetSignalDiagnosticsEnabledRequest(m); }},
    {"setSpectrumWatch",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSetSpectrumWatchRequest(m); }},
    {"startRiffCapture",
     [](PluginController& c, const json& m, const std::string&) { c.HandleStartRiffCaptureRequest(m); }},
    {"stopDemoAudio", [](PluginController& c, const json&, const std::string&) { c.HandleStopDemoRequest(); }},
    {"stopRiffCapture",
     [](PluginController& c, const json& m, const std::string&) { c.HandleStopRiffCaptureRequest(m); }},
    {"trimCapturedRiff",
     [](PluginController& c, const json& m, const std::string&) { c.HandleTrimCapturedRiffRequest(m); }},
};

}  // namespace

bool MessageDispatcher::DispatchMixerAndMonitoring(PluginController& controller, const json& message,
                                                   const std::string& type) {
    // True means the type was found, not that the handler changed anything: focusMixerPreset
    // without an id also returns true.
    return dispatch::RunRoute(kMixerRoutes, controller, message, type);
}

}  // namespace raredazo
