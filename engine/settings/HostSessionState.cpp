// The host state text: what a plug-in host keeps in its project for this
// instance (and the standalone program in its properties), built from the
// working preset, the mixer slots, the settings and the automation table, and
// restored from it. The text comes from outside (a project file from anywhere):
// every member is type-checked, numbers are limited before they become
// integers, and a restore always ends with its closing steps.

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"
#include "engine/presets/PresetManagementUtils.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

using nlohmann::json;

namespace {

// Ends a restore where a member that is read directly has the wrong type.
struct RestoreStopped : std::exception {
    const char* what() const noexcept override { return "host state member of the wrong type"; }
};

std::string CompactText(const json& value) {
    // Invalid UTF-8 (which a parsed text cannot hold, but a setting set in
    // code might) is replaced rather than thrown.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A number as a whole number, halves away from zero, limited to the range
// first so no conversion overflows; fallback for a missing or non-number value.
std::int64_t RoundedMember(const json& object, const char* key, std::int64_t fallback, std::int64_t low,
                           std::int64_t high) {
    const std::optional<double> number = json_read::OptionalFiniteNumber(object, key);
    if (!number) return fallback;
    const double limited = std::clamp(*number, static_cast<double>(low), static_cast<double>(high));
    return static_cast<std::int64_t>(std::round(limited));
}

// The text travels in project files that users share: every member named
// like a credential, however deep in a document it sits, is written as
// "<redacted>" (as in debug snapshots).
json Scrubbed(json value) {
    controller_detail::ScrubSensitiveJson(value, {});
    return value;
}

// A document read from the text with its credential members left out. The
// document comes from outside: it is walked with a list of pending values,
// not by recursion, so its depth never meets the stack's.
json WithoutSensitiveMembers(const json& value) {
    json out = value.is_structured() ? json(value.type()) : value;
    std::vector<std::pair<const json*, json*>> pending;
    if (value.is_structured()) pending.emplace_back(&value, &out);
    while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        if (from->is_object()) {
            for (const auto& [key, member] : from->items()) {
                if (controller_detail::IsSensitiveDebugKey(key)) continue;
                json& copy = (*to)[key] = member.is_structured() ? json(member.type()) : member;
                if (member.is_structured()) pending.emplace_back(&member, &copy);
            }
        } else {
            // Every element is added before any is descended into, so the
            // array does not grow under the pointers to its elements.
            for (const json& element : *from) to->push_back(element.is_structured() ? json(element.type()) : element);
            for (std::size_t i = 0; i < from->size(); ++i)
                if ((*from)[i].is_structured()) pending.emplace_back(&(*from)[i], &(*to)[i]);
        }
    }
    return out;
}

// A restored document takes no credentials from the text (redacted ones or,
// from older texts, real ones); the ones this instance holds at the same
// places (through objects) stay. Walked without recursion, as above.
json RestoredKeepingHeldCredentials(const json& restored, const json& held) {
    json out = WithoutSensitiveMembers(restored);
    std::vector<std::pair<json*, const json*>> pending{{&out, &held}};
    while (!pending.empty()) {
        const auto [to, from] = pending.back();
        pending.pop_back();
        if (!to->is_object() || !from->is_object()) continue;
        for (const auto& [key, member] : from->items()) {
            if (controller_detail::IsSensitiveDebugKey(key))
                (*to)[key] = member;
            else if (const auto it = to->find(key); it != to->end())
                pending.emplace_back(&*it, &member);
        }
    }
    return out;
}

std::optional<Preset> ReadPreset(const json& value) {
    if (!value.is_object()) return std::nullopt;
    return PresetStorage::DeserializeFromJson(CompactText(value));
}

// The settings: "appSettings" (else the older "settings"), never the account
// keys; the neural quality; the page's settings and view state, each keeping
// the credentials held now.
void RestoreSettings(PluginController& controller, const json& state) {
    // The credentials held now, before the settings below replace them.
    const json heldUiSettings = controller.uiSettings;
    const json heldUiViewState = controller.uiViewState;
    // Settings: "appSettings", else the older "settings"; never the account keys.
    const json* settings = json_read::FindObject(state, "appSettings");
    if (settings == nullptr) settings = json_read::FindObject(state, "settings");
    if (settings != nullptr) {
        if (!controller.appSettings.is_object()) controller.appSettings = json::object();
        for (const auto& [key, value] : settings->items())
            if (!PluginController::IsAccountSettingKey(key)) {
                const auto held = controller.appSettings.find(key);
                controller.appSettings[key] =
                    RestoredKeepingHeldCredentials(value, held == controller.appSettings.end() ? json() : *held);
            }
        controller.ApplySettingsToRuntime(SettingsApplyMode::Full);
    }

    if (const json* quality = json_read::FindObject(state, "namQuality")) {
        const double slimmable = json_read::OptionalFiniteNumber(*quality, "slimmableSize").value_or(1.0);
        if (!controller.appSettings.is_object()) controller.appSettings = json::object();
        controller.appSettings["audio.nam.slimmableSize"] = std::clamp(slimmable, 0.0, 1.0);
        controller.appSettings["audio.nam.oversampling"] = RoundedMember(*quality, "oversampling", 0, 0, 5);
        controller.appSettings["audio.nam.antiAliasPhase"] = RoundedMember(*quality, "antiAliasPhase", 0, 0, 2);
        controller.ApplyNamQualitySettings();
    }

    if (const json* ui = json_read::FindObject(state, "uiSettings"))
        controller.uiSettings = RestoredKeepingHeldCredentials(*ui, heldUiSettings);
    else
        controller.ApplyUiSettingsFromAppSettings();
    if (const json* view = json_read::FindObject(state, "uiViewState"))
        controller.uiViewState = RestoredKeepingHeldCredentials(*view, heldUiViewState);
}

// The editor window's size, when it is a plausible one.
void RestoreEditorWindow(PluginController& controller, const json& state) {
    if (const json* window = json_read::FindObject(state, "editorWindow")) {
        const std::int64_t width = RoundedMember(*window, "width", 0, 0, 1 << 20);
        const std::int64_t height = RoundedMember(*window, "height", 0, 0, 1 << 20);
        if (width >= 200 && width <= 16384 && height >= 200 && height <= 16384) {
            controller.editorWidth = static_cast<std::int32_t>(width);
            controller.editorHeight = static_cast<std::int32_t>(height);
            controller.editorSizePending = false;
            controller.editorSizeChangedThisTick = false;
        }
    }
}

// The global chain, swapped in (or adopted before the host prepares the mixer).
void RestoreGlobalChain(PluginController& controller, const json& state) {
    if (const json* chain = json_read::FindObject(state, "globalSignalChain")) {
        GlobalSignalChainConfig config = controller.mixer.GetGlobalChainConfig();
        bool readable = true;
        try {
            from_json(*chain, config);
        } catch (const std::exception& e) {
            readable = false;
            controller.AppendSessionLog(std::string("Host state global chain skipped: ") + e.what());
        }
        if (readable) {
            if (controller.mixer.PrepareGlobalChainSwap(config)) {
                std::lock_guard lock(controller.engineMutex);
                controller.mixer.CommitGlobalChainSwap();
            } else {
                // Nothing to swap against before the host prepares the
                // mixer: the configuration is adopted as it is.
                std::lock_guard lock(controller.engineMutex);
                controller.mixer.SetGlobalChainConfig(config);
            }
        }
    }
}

// The edited preset and its scene; a preset id that is not text stops the restore.
void RestoreEditedPreset(PluginController& controller, const json& state) {
    if (const json* presetValue = json_read::FindMember(state, "preset")) {
        if (std::optional<Preset> preset = ReadPreset(*presetValue)) {
            std::string presetId = preset->id;
            if (const json* id = json_read::FindMember(state, "presetId")) {
                if (!id->is_string()) throw RestoreStopped();
                presetId = id->get<std::string>();
            }
            const json* scene = json_read::FindMember(state, "activeSceneId");
            controller.activePresetId = presetId;
            controller.activeSceneId =
                scene != nullptr && scene->is_string() ? scene->get<std::string>() : std::string();
            controller.workingPreset = std::move(*preset);
            controller.activePresetJson = PresetStorage::SerializeToJson(*controller.workingPreset);
            controller.ApplyPreset(*controller.workingPreset);
        }
    }
}

// The mixer: its gains and limiter, then the slots it names, each from the
// edited preset, the state's own preset data or the store.
void RestoreMixer(PluginController& controller, const json& state) {
    if (const json* mixerState = json_read::FindObject(state, "mixer")) {
        if (const std::optional<double> gain = json_read::OptionalNumber(*mixerState, "masterGain"))
            controller.SetMasterGain(*gain);
        if (const std::optional<bool> limiter = json_read::OptionalBool(*mixerState, "limiterEnabled"))
            controller.mixer.SetOutputLimiterEnabled(*limiter);
        if (const std::optional<double> gainDb = json_read::OptionalNumber(*mixerState, "mixGainDb"))
            controller.SetMixGainDb(*gainDb);

        const json* configs = json_read::FindObject(*mixerState, "presets");
        std::vector<std::string> slotIds;
        if (const json* ids = json_read::FindArray(*mixerState, "activePresetIds"))
            for (const json& id : *ids)
                if (id.is_string()) slotIds.push_back(id.get<std::string>());
        if (slotIds.empty() && configs != nullptr)
            for (const auto& [id, value] : configs->items()) slotIds.push_back(id);

        // A state that names no slot at all keeps the slots that run
        // now rather than leave the mixer silent.
        if (!slotIds.empty()) {
            {
                std::lock_guard lock(controller.engineMutex);
                for (const std::string& id : controller.mixer.GetActivePresetIds())
                    controller.mixer.RemoveActivePreset(id);
            }
            controller.presetJsonBySlot.clear();
            const json* presetData = json_read::FindObject(*mixerState, "presetData");
            for (const std::string& id : slotIds) {
                // A configuration that is not an object, or a name that is
                // not a string, counts as absent.
                json config = json::object();
                if (configs != nullptr)
                    if (const json* c = json_read::FindObject(*configs, id)) config = *c;
                const std::string name = json_read::TextOr(config, "name", id);

                bool added = false;
                if (controller.workingPreset && (id == "p1" || id == controller.activePresetId))
                    added = controller.AddActivePreset(*controller.workingPreset, id, name);
                if (!added && presetData != nullptr)
                    if (const json* data = json_read::FindMember(*presetData, id))
                        if (std::optional<Preset> preset = ReadPreset(*data)) {
                            added = controller.AddActivePreset(*preset, id, name);
                            if (added)
                                controller.AppendSessionLog(
                                    "Mixer slot restored from host state id=" + id +
                                    ", state=" + controller_detail::SummarizeHostedPluginState(*preset));
                        }
                if (!added) {
                    added = controller.AddActivePresetById(id);
                    if (!added && controller.workingPreset)
                        controller.AddActivePreset(*controller.workingPreset, id, name);
                }
                if (const std::optional<double> mix = json_read::OptionalNumber(config, "mix"))
                    controller.SetActivePresetMix(id, *mix);
                if (const std::optional<double> pan = json_read::OptionalNumber(config, "pan"))
                    controller.SetActivePresetPan(id, *pan);
                if (const std::optional<bool> mute = json_read::OptionalBool(config, "mute"))
                    controller.SetActivePresetMute(id, *mute);
                if (const std::optional<bool> solo = json_read::OptionalBool(config, "solo"))
                    controller.SetActivePresetSolo(id, *solo);
            }
        }
    }
}

// The automation values and slots.
void RestoreAutomation(PluginController& controller, const json& state) {
    const json* values = json_read::FindObject(state, "automationValues");
    const json* table = json_read::FindObject(state, "automation");
    if (values != nullptr) {
        if (table != nullptr)
            controller.ReplaceAutomationSlots(*table, *values);
        else
            controller.LoadAutomationValues(*values);
    } else if (table != nullptr) {
        controller.ReplaceAutomationSlots(*table, std::nullopt);
    }
}

}  // namespace

std::string PluginController::BuildHostState(HostedPluginStateSource source) {
    json state = json::object();
    state["version"] = 1;

    if (workingPreset) {
        Preset copy = *workingPreset;
        if (source == HostedPluginStateSource::CaptureLive) CaptureRuntimePluginStates(copy, activePresetId, nullptr);
        state["preset"] = json::parse(PresetStorage::SerializeToJson(copy));
    }
    state["presetId"] = activePresetId;
    state["activeSceneId"] = GetResolvedActiveSceneId();

    json settings = json::object();
    if (appSettings.is_object())
        for (const auto& [key, value] : appSettings.items())
            if (!IsAccountSettingKey(key)) settings[key] = Scrubbed(value);
    state["appSettings"] = std::move(settings);

    state["uiSettings"] = Scrubbed(uiSettings);
    state["uiViewState"] = Scrubbed(uiViewState);
    state["globalSignalChain"] = json(mixer.GetGlobalChainConfig());
    if (editorWidth > 0 && editorHeight > 0) state["editorWindow"] = {{"height", editorHeight}, {"width", editorWidth}};

    NamQualityConfig quality;
    {
        std::lock_guard lock(namQualityMutex);
        quality = namQuality;
    }
    state["namQuality"] = {{"antiAliasPhase", quality.antiAliasPhase},
                           {"oversampling", quality.oversampling},
                           {"slimmableSize", quality.slimmableSize}};

    json mixerState = {{"masterGain", mixer.GetMasterGain()},
                       {"mixGainDb", mixer.GetMixGainDb()},
                       {"limiterEnabled", mixer.IsOutputLimiterEnabled()}};
    json ids = json::array();
    json presets = json::object();
    json presetData = json::object();
    for (const PresetInstanceConfig& slot : SnapshotActivePresetConfigs()) {
        ids.push_back(slot.id);
        presets[slot.id] = {
            {"mix", slot.mix}, {"mute", slot.mute}, {"name", slot.name}, {"pan", slot.pan}, {"solo", slot.solo}};
        if (workingPreset && slot.id == activePresetId) continue;
        try {
            const auto text = presetJsonBySlot.find(slot.id);
            if (text == presetJsonBySlot.end()) continue;
            std::optional<Preset> preset = PresetStorage::DeserializeFromJson(text->second);
            if (!preset) continue;
            if (source == HostedPluginStateSource::CaptureLive) CaptureMixerSlotHostedPluginState(*preset, slot.id);
            presetData[slot.id] = json::parse(PresetStorage::SerializeToJson(*preset));
        } catch (const std::exception&) {
            // This slot's preset is left out; the rest of the state stands.
        }
    }
    mixerState["activePresetIds"] = std::move(ids);
    mixerState["presets"] = std::move(presets);
    mixerState["presetData"] = std::move(presetData);
    state["mixer"] = std::move(mixerState);

    {
        std::lock_guard lock(engineMutex);
        state["automation"] = automation.SaveToJson();
    }
    state["automationValues"] = SaveAutomationValuesJson();
    return CompactText(state);
}

std::string PluginController::SerializeState() {
    if (!host.IsMessageThread()) return hostStateRelay->BuildOnMessageThread([this] { return SerializeState(); });

    hostStateRelay->ApplyQueued();
    try {
        std::string text = BuildHostState(HostedPluginStateSource::CaptureLive);
        hostStateRelay->Remember(text);
        return text;
    } catch (const std::exception& e) {
        // The host still gets a state: the one last remembered.
        AppendSessionLog(std::string("Building the host state failed: ") + e.what());
        return hostStateRelay->Remembered();
    }
}

void PluginController::RememberHostStateFromWorkingCopy() {
    try {
        hostStateRelay->Remember(BuildHostState(HostedPluginStateSource::WorkingCopy));
    } catch (const std::exception& e) {
        AppendSessionLog(std::string("Remembering the host state failed: ") + e.what());
    }
}

bool PluginController::DeserializeState(const std::string& text) {
    mixer.WakeFromRest();
    try {
        if (host.IsMessageThread()) {
            hostStateRelay->ApplyQueued();
            RestoreHostState(text);
            return true;
        }
        // A host that asks again before the message thread got to the restore
        // receives the state it has just handed over.
        std::optional<std::string> remember;
        if (!host.IsStandalone() && json_read::ParseDocumentOrDiscarded(text).is_object()) remember = text;
        return RunHostChangeOnMessageThread([this, copy = text] { RestoreHostState(copy); }, true, std::move(remember));
    } catch (const std::exception& e) {
        AppendSessionLog(std::string("Restoring the host state failed: ") + e.what());
        return false;
    }
}

void PluginController::RestoreHostState(const std::string& text) {
    if (host.IsStandalone()) {
        // The standalone program keeps its own session; it only takes the
        // hosted plug-in states back.
        try {
            RestoreStandaloneHostedPluginState(text);
        } catch (const std::exception&) {
        }
        return;
    }

    restoringHostState.store(true);
    try {
        const json state = json_read::ParseDocumentOrDiscarded(text);
        if (json_read::NestsDeeperThan(text)) {
            AppendSessionLog("Host state nests deeper than " + std::to_string(json_read::kMaxDocumentNesting) +
                             " levels; nothing restored");
        } else if (state.is_discarded()) {
            AppendSessionLog("Host state is not JSON; nothing restored");
        } else if (!state.is_object()) {
            ApplyUiSettingsFromAppSettings();
        } else {
            RestoreSettings(*this, state);
            RestoreEditorWindow(*this, state);
            RestoreGlobalChain(*this, state);
            RestoreEditedPreset(*this, state);
            RestoreMixer(*this, state);
            RestoreAutomation(*this, state);
        }
    } catch (const RestoreStopped&) {
        // What was applied stays; the rest of the text is skipped.
    } catch (const std::exception& e) {
        AppendSessionLog(std::string("Host state restore stopped: ") + e.what());
    }

    // Closing steps, whatever happened above.
    fullStateBroadcastPending = true;
    RememberHostStateFromWorkingCopy();
    restoringHostState.store(false);
    AdoptAppSettingsAsBaseline();
}

}  // namespace raredazo
