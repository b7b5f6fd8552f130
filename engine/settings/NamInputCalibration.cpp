// The two input calibrations of the neural amps: the interface calibration
// level handed to every neural amp node, and the user input calibration gain
// that the mixer applies to the input; and the reset of a node's level state.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"
#include "engine/presets/PresetStorage.h"
#include "engine/settings/NamEffectTypes.h"

namespace raredazo {

using nlohmann::json;

namespace controller_detail {

namespace {

constexpr std::string_view kNamTypes[] = {
    "49ea214c-91e6-41f9-bd27-ad6eec0ae90a",
    "amp_nam_optimized",
    "amp_nam",
    "2eb53b40-6139-4696-8820-387ac56ffa91",
    "8a22c0f8-413b-42c1-b9ba-d543cf011d9e",
    "amp_nam_blend",
    "c3263344-65e4-4b7e-b102-ea625700e12f",
    "fx_nam",
};

}  // namespace

bool IsNamEffectType(std::string_view type) {
    return std::find(std::begin(kNamTypes), std::end(kNamTypes), type) != std::end(kNamTypes);
}

bool IsNamCalibratableEffectType(std::string_view type) {
    return IsNamEffectType(type);
}

}  // namespace controller_detail

namespace {

constexpr const char* kProfilesKey = "audio.userInputCalibration.profiles";
constexpr const char* kActiveProfileKey = "audio.userInputCalibration.activeProfileId";

// A profile's gain: "gainDb" as it is, else the target peak less the captured one, else 0.
double ProfileGainDb(const json& profile) {
    if (const std::optional<double> gain = json_read::OptionalNumber(profile, "gainDb")) return *gain;
    const std::optional<double> target = json_read::OptionalNumber(profile, "targetPeakDbfs");
    const std::optional<double> captured = json_read::OptionalNumber(profile, "capturedPeakDbfs");
    if (target && captured) return *target - *captured;
    return 0.0;
}

}  // namespace

void PluginController::ApplyNamInterfaceCalibrationFromAppSettings() {
    if (!appSettings.is_object()) appSettings = json::object();
    const auto automatic = appSettings.find("audio.nam.autoInputCalibration");
    const bool enabled = automatic == appSettings.end() || !automatic->is_boolean() || automatic->get<bool>();
    double level = 0.0;
    if (enabled) {
        // A level outside 0..24 dBu (or no number) is replaced by 12, not limited;
        // the setting itself is left as it is.
        const std::optional<double> stored =
            json_read::OptionalNumber(appSettings, "audio.nam.interfaceCalibrationLevelDbu");
        level = stored && *stored >= 0.0 && *stored <= 24.0 ? *stored : 12.0;
    }
    namInterfaceCalibration.levelDbu = level;
    namInterfaceCalibration.enabled = enabled;

    // The slot presets are read before the engine mutex is taken.
    std::vector<std::pair<std::string, Preset>> slots;
    for (const PresetInstanceConfig& slot : SnapshotActivePresetConfigs()) {
        if (workingPreset && !activePresetId.empty() && slot.id == activePresetId) {
            slots.emplace_back(slot.id, *workingPreset);
            continue;
        }
        const auto cached = presetJsonBySlot.find(slot.id);
        if (cached == presetJsonBySlot.end()) continue;
        if (std::optional<Preset> preset = PresetStorage::DeserializeFromJson(cached->second))
            slots.emplace_back(slot.id, std::move(*preset));
    }
    std::lock_guard lock(engineMutex);
    for (const auto& [slotId, preset] : slots) InjectNamInterfaceCalibrationIntoSlot(slotId, preset);
}

void PluginController::InjectNamInterfaceCalibrationIntoSlot(const std::string& slotId, const Preset& preset) {
    for (const GraphNode& node : preset.graph.nodes)
        if (controller_detail::IsNamCalibratableEffectType(node.type)) InjectNamInterfaceCalibration(slotId, node.id);
}

void PluginController::InjectNamInterfaceCalibrationIntoStagedVoice(const Preset& preset) {
    // Before the commit, without the engine mutex: the parameter keys and the
    // entries they add to the node are built here, not while the mutex is held.
    for (const GraphNode& node : preset.graph.nodes) {
        if (!controller_detail::IsNamCalibratableEffectType(node.type)) continue;
        if (namInterfaceCalibration.enabled)
            mixer.SetStagedNodeParam(node.id, "calibrationInputLevel", namInterfaceCalibration.levelDbu);
        mixer.SetStagedNodeParam(node.id, "calibrationInputLevelEnabled", namInterfaceCalibration.enabled ? 1.0 : 0.0);
    }
}

void PluginController::InjectNamInterfaceCalibration(const std::string& slotId, const std::string& nodeId) {
    if (namInterfaceCalibration.enabled)
        mixer.SetNodeParam(slotId, nodeId, "calibrationInputLevel", namInterfaceCalibration.levelDbu);
    // Switched off, the node keeps its last level and ignores it.
    mixer.SetNodeParam(slotId, nodeId, "calibrationInputLevelEnabled", namInterfaceCalibration.enabled ? 1.0 : 0.0);
}

bool PluginController::ApplyUserInputCalibrationSettingsFromAppSettings() {
    if (!appSettings.is_object()) appSettings = json::object();
    bool changed = appSettings.erase("audio.interfaceCalibration.enabled") > 0;
    changed |= appSettings.erase("audio.interfaceCalibration.referenceDbu") > 0;

    std::string activeId;
    if (const auto active = appSettings.find(kActiveProfileKey); active != appSettings.end()) {
        if (active->is_string()) {
            activeId = active->get<std::string>();
        } else if (!active->is_null()) {
            *active = nullptr;
            changed = true;
        }
    }

    const json* profile = nullptr;
    auto profiles = appSettings.find(kProfilesKey);
    if (profiles != appSettings.end() && !profiles->is_null() && !profiles->is_array()) {
        *profiles = json::array();
        changed = true;
    } else if (profiles != appSettings.end() && profiles->is_array()) {
        for (const json& candidate : *profiles) {
            if (!candidate.is_object()) continue;
            const auto id = candidate.find("id");
            if (id != candidate.end() && id->is_string() && id->get_ref<const std::string&>() == activeId) {
                profile = &candidate;
                break;
            }
        }
    }

    double gainDb = 0.0;
    if (profile == nullptr) {
        if (!activeId.empty()) {
            appSettings[kActiveProfileKey] = nullptr;
            changed = true;
        }
    } else {
        gainDb = ProfileGainDb(*profile);
    }
    // While the page measures the instrument it must see the input unaltered.
    mixer.SetUserInputCalibrationGainDb(calibrationTrainingActive ? 0.0 : gainDb);
    return changed;
}

void PluginController::ClearNamCalibrationParams(GraphNode& node) const {
    for (const char* key : {"calibrationInputLevel", "calibrationInputLevelEnabled", "calibrationOutputLevel"})
        node.params.erase(key);
}

void PluginController::ResetNamNodeLevelState(const std::string& nodeId) {
    if (nodeId.empty() || !workingPreset) return;
    auto& nodes = workingPreset->graph.nodes;
    const auto node = std::find_if(nodes.begin(), nodes.end(), [&](const GraphNode& n) { return n.id == nodeId; });
    if (node == nodes.end() || !controller_detail::IsNamEffectType(node->type)) return;
    ClearNamCalibrationParams(*node);
    node->params["useCalibration"] = 1.0;
    const bool useCalibration = node->params["useCalibration"] > 0.5;
    MirrorActivePresetJson();
    fullStateBroadcastPending = true;
    if (activePresetId.empty()) return;
    std::lock_guard lock(engineMutex);
    mixer.SetNodeParam(activePresetId, nodeId, "useCalibration", useCalibration ? 1.0 : 0.0);
    InjectNamInterfaceCalibration(activePresetId, nodeId);
}

}  // namespace raredazo
