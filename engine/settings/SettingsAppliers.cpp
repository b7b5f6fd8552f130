// The appliers that turn application settings into engine state: level
// targets, the preset-switch tail, the standalone input mode and global
// effects chain, the neural amp quality (boosted while the host renders
// offline) and the instance's UI settings.
//
// Each applier reads its keys, falls back to the default for a missing key or
// a wrong type, limits the value and, where the key is marked so, writes the
// normalised value back and reports that it did; the caller saves once.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/LevelTargetsRevision.h"
#include "engine/foundation/NominalOperatingLevel.h"
#include "engine/foundation/OutputProtectionCeilingStorage.h"

namespace raredazo {

using nlohmann::json;

namespace {

// The neural amp types that take the quality as node-type configuration, in push order.
constexpr const char* kNamQualityTypes[] = {
    "2eb53b40-6139-4696-8820-387ac56ffa91",
    "49ea214c-91e6-41f9-bd27-ad6eec0ae90a",
    "8a22c0f8-413b-42c1-b9ba-d543cf011d9e",
    "c3263344-65e4-4b7e-b102-ea625700e12f",
};

json& SettingsObject(json& settings) {
    if (!settings.is_object()) settings = json::object();
    return settings;
}

// Limited first, then rounded (halves away from zero), so no value is out of
// the integer's range when it is converted.
std::int32_t RoundedWithin(double value, std::int32_t lo, std::int32_t hi) {
    return static_cast<std::int32_t>(std::round(std::clamp(value, static_cast<double>(lo), static_cast<double>(hi))));
}

// Writes the value unless the key already holds a number equal to it.
bool WriteBackNumber(json& settings, const char* key, const json& value) {
    const auto it = settings.find(key);
    if (it != settings.end() && it->is_number() && *it == value) return false;
    settings[key] = value;
    return true;
}

// Exchanges a level target and counts a change in the revision.
void SetLevelTarget(std::atomic<double>& target, double value) {
    if (target.exchange(value) != value) LevelTargetsRevisionStorage().fetch_add(1);
}

std::string FormatFixed(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

// The preset-switch tail in bars: 2 unless the key is a finite number.
std::int32_t TailBars(const json& settings) {
    const std::optional<double> bars =
        settings.is_object() ? json_read::OptionalFiniteNumber(settings, "audio.presetSwitch.tailBars") : std::nullopt;
    return bars ? RoundedWithin(*bars, 0, 4) : 2;
}

}  // namespace

bool PluginController::ApplySettingsToRuntime(SettingsApplyMode mode) {
    const bool plugInMerge = mode == SettingsApplyMode::SharedStoreMerge && !host.IsStandalone();
    metronome->ApplySettingsFromAppSettings();
    bool changed = ApplyDspLevelTargetSettingsFromAppSettings();
    changed |= ApplyPresetSwitchSettingsFromAppSettings();
    ApplyInputModeSettingsFromAppSettings();
    ApplyGlobalFxSettingsFromAppSettings();
    if (!plugInMerge) {
        changed |= ApplyNamQualitySettings();
        ApplyNamInterfaceCalibrationFromAppSettings();
        changed |= ApplyUserInputCalibrationSettingsFromAppSettings();
        ApplyUiSettingsFromAppSettings();
    } else {
        // A plug-in instance keeps its own quality and UI layout.
        RestoreInstanceOwnedSettings();
        ApplyNamInterfaceCalibrationFromAppSettings();
        changed |= ApplyUserInputCalibrationSettingsFromAppSettings();
    }
    return changed;
}

bool PluginController::ApplyDspLevelTargetSettingsFromAppSettings() {
    json& settings = SettingsObject(appSettings);
    const std::optional<double> nominalSetting =
        json_read::OptionalFiniteNumber(settings, "audio.dsp.nominalOperatingLevelDbfs");
    const std::optional<double> ceilingSetting =
        json_read::OptionalFiniteNumber(settings, "audio.dsp.outputProtectionCeilingDbfs");
    const double nominal = nominalSetting ? std::clamp(*nominalSetting, -30.0, -6.0) : -18.0;
    const double ceiling = ceilingSetting ? std::clamp(*ceilingSetting, -6.0, 0.0) : -1.0;
    SetLevelTarget(NominalOperatingLevelStorage(), nominal);
    SetLevelTarget(OutputProtectionCeilingStorage(), ceiling);

    bool changed = WriteBackNumber(settings, "audio.dsp.nominalOperatingLevelDbfs", nominal);
    changed |= WriteBackNumber(settings, "audio.dsp.outputProtectionCeilingDbfs", ceiling);

    const auto limiterSetting = settings.find("audio.dsp.outputLimiterEnabled");
    const bool limiterValid = limiterSetting != settings.end() && limiterSetting->is_boolean();
    const bool limiter = limiterValid && limiterSetting->get<bool>();
    mixer.SetOutputLimiterEnabled(limiter);
    if (!limiterValid) {
        settings["audio.dsp.outputLimiterEnabled"] = false;
        changed = true;
    }
    return changed;
}

bool PluginController::ApplyPresetSwitchSettingsFromAppSettings() {
    json& settings = SettingsObject(appSettings);
    const std::optional<double> bars = json_read::OptionalFiniteNumber(settings, "audio.presetSwitch.tailBars");
    if (!bars) {
        settings["audio.presetSwitch.tailBars"] = 2;
        return true;
    }
    // Limited first: a huge count must not overflow the conversion.
    const double rounded = std::round(std::clamp(*bars, -1.0, 5.0));
    if (rounded < 0.0) {
        settings["audio.presetSwitch.tailBars"] = 0;
        return true;
    }
    if (rounded > 4.0) {
        settings["audio.presetSwitch.tailBars"] = 4;
        return true;
    }
    return false;
}

void PluginController::UpdatePresetSwapTailBudget() {
    mixer.SetPresetSwapTailSeconds(metronome->BarSeconds() * TailBars(appSettings));
}

void PluginController::ApplyInputModeSettingsFromAppSettings() {
    if (!host.IsStandalone()) return;
    bool monoMode = true;
    std::int32_t inputChannel = 0;
    bool dualMono = false;
    if (appSettings.is_object()) {
        monoMode = json_read::BoolOr(appSettings, "inputChannel.monoMode", true);
        dualMono = json_read::BoolOr(appSettings, "inputChannel.dualMono", false);
        // Only a JSON integer names a channel.
        const auto channel = appSettings.find("inputChannel.mono");
        if (channel != appSettings.end() && channel->is_number_integer())
            inputChannel =
                channel->is_number_unsigned()
                    ? static_cast<std::int32_t>(std::min<std::uint64_t>(channel->get<std::uint64_t>(), 2))
                    : static_cast<std::int32_t>(std::clamp<std::int64_t>(channel->get<std::int64_t>(), 0, 2));
    }
    std::lock_guard lock(engineMutex);
    mixer.SetMonoMode(monoMode);
    mixer.SetInputChannel(inputChannel);
    mixer.SetDualMono(dualMono);
}

void PluginController::ApplyGlobalFxSettingsFromAppSettings() {
    if (!host.IsStandalone() || !appSettings.is_object()) return;
    const auto stored = appSettings.find("globalFx.settings");
    if (stored == appSettings.end() || !stored->is_object()) return;
    try {
        GlobalSignalChainConfig config;
        from_json(*stored, config);
        // The stored chain holds neither the limiter nor the input mode.
        const GlobalSignalChainConfig& current = mixer.GetGlobalChainConfig();
        config.limiterEnabled = current.limiterEnabled;
        config.monoMode = current.monoMode;
        config.inputChannel = current.inputChannel;
        config.dualMono = current.dualMono;
        // Built without any lock; only the hand-over holds the engine mutex.
        mixer.PrepareGlobalChainSwap(config);
        {
            std::lock_guard lock(engineMutex);
            mixer.CommitGlobalChainSwap();
        }
        UpdateHostLatency();
    } catch (const std::exception& e) {
        AppendSessionLog(std::string("Failed to apply global FX settings: ") + e.what());
    }
}

bool PluginController::ApplyNamQualitySettings() {
    json& settings = SettingsObject(appSettings);
    const std::optional<double> size = json_read::OptionalFiniteNumber(settings, "audio.nam.slimmableSize");
    const std::optional<double> oversampling = json_read::OptionalFiniteNumber(settings, "audio.nam.oversampling");
    const std::optional<double> phase = json_read::OptionalFiniteNumber(settings, "audio.nam.antiAliasPhase");
    NamQualityConfig quality;
    quality.slimmableSize = size ? std::clamp(*size, 0.0, 1.0) : 1.0;
    quality.oversampling = oversampling ? RoundedWithin(*oversampling, 0, 5) : 0;
    quality.antiAliasPhase = phase ? RoundedWithin(*phase, 0, 2) : 0;

    bool changed = WriteBackNumber(settings, "audio.nam.slimmableSize", quality.slimmableSize);
    changed |= WriteBackNumber(settings, "audio.nam.oversampling", quality.oversampling);
    changed |= WriteBackNumber(settings, "audio.nam.antiAliasPhase", quality.antiAliasPhase);
    {
        std::lock_guard lock(namQualityMutex);
        namQuality = quality;
    }
    PushNamQualityToDsp();
    UpdateHostLatency();
    // A plug-in instance's quality travels in its host state.
    if (!host.IsStandalone()) NotifyHostStateChanged();
    return changed;
}

PluginController::NamQualityConfig PluginController::ApplyOfflineRenderBoost(NamQualityConfig quality) {
    quality.slimmableSize = 1.0;
    if (quality.oversampling <= 0) quality.oversampling = 1;
    return quality;
}

PluginController::NamQualityConfig PluginController::EffectiveNamQuality() {
    std::lock_guard lock(namQualityMutex);
    return offlineRendering ? ApplyOfflineRenderBoost(namQuality) : namQuality;
}

void PluginController::PushNamQualityToDsp() {
    // The quality lock is held through the push, so pushes from the message
    // thread and from the host's offline switch land in the order in which
    // they read the quality: the last one always carries the latest.
    std::lock_guard qualityLock(namQualityMutex);
    const NamQualityConfig quality = offlineRendering ? ApplyOfflineRenderBoost(namQuality) : namQuality;
    const std::string size = FormatFixed(quality.slimmableSize);
    const std::string oversampling = std::to_string(quality.oversampling);
    const std::string phase = std::to_string(quality.antiAliasPhase);
    std::lock_guard engineLock(engineMutex);
    for (const char* type : kNamQualityTypes) {
        mixer.SetNodeTypeConfigDefault(type, "slimmableSize", size);
        mixer.SetNodeTypeConfigDefault(type, "oversampling", oversampling);
        mixer.SetNodeTypeConfigDefault(type, "antiAliasPhase", phase);
    }
}

void PluginController::SetOfflineRendering(bool offline) {
    // The host's thread: the flag and the quality are read under their lock.
    {
        std::lock_guard lock(namQualityMutex);
        if (offline == offlineRendering) return;
        offlineRendering = offline;
    }
    PushNamQualityToDsp();
    UpdateHostLatency();
}

void PluginController::ApplyUiSettingsFromAppSettings() {
    uiSettings = json::object();
    if (!appSettings.is_object()) return;
    const auto stored = appSettings.find("uiSettings");
    if (stored != appSettings.end() && stored->is_object()) {
        uiSettings = *stored;
        return;
    }
    if (const auto zoom = appSettings.find("uiZoom"); zoom != appSettings.end()) uiSettings["zoom"] = *zoom;
    if (const auto bounds = appSettings.find("uiBounds"); bounds != appSettings.end()) uiSettings["bounds"] = *bounds;
}

void PluginController::RestoreInstanceOwnedSettings() {
    if (host.IsStandalone()) return;
    json& settings = SettingsObject(appSettings);
    NamQualityConfig quality;
    {
        std::lock_guard lock(namQualityMutex);
        quality = namQuality;
    }
    settings["audio.nam.slimmableSize"] = quality.slimmableSize;
    settings["audio.nam.oversampling"] = quality.oversampling;
    settings["audio.nam.antiAliasPhase"] = quality.antiAliasPhase;
    PushNamQualityToDsp();
    UpdateHostLatency();
    settings["uiSettings"] = uiSettings;
}

}  // namespace raredazo
