#include "engine/monitoring/MetronomeService.h"

#include <algorithm>
#include <cmath>

#include "engine/controller/IPluginHost.h"

namespace raredazo {

MetronomeService::MetronomeService(IPluginHost& hostRef, nlohmann::json& settings,
                                   const std::filesystem::path& folder, SendCallback sendCallback)
    : host(hostRef), appSettings(settings), userFolder(folder), send(std::move(sendCallback)) {}

void MetronomeService::Render(float**, int) {
    // Audio thread: allocation-free and lock-free. Clicks come with the metronome.
    transportRestart.exchange(false, std::memory_order_acq_rel);
}

void MetronomeService::ResetTransport() {
    ++resetTransportCalls;
    transportRestart.store(true, std::memory_order_release);
}

void MetronomeService::RefreshClickSamples(double sampleRate) { lastClickSampleRate = sampleRate; }

void MetronomeService::OnIdle(bool pageVisible) {
    ++idleCalls;
    lastIdlePageVisible = pageVisible;
}

double MetronomeService::EffectiveTempoBpm() const {
    // Audio thread: lock-free; the settings document is the message thread's and is not read here.
    double bpm = 120.0;
    if (host.IsStandalone()) {
        bpm = ownTempoBpm.load(std::memory_order_relaxed);
    } else {
        const double hostTempo = host.GetHostTempo();
        if (hostTempo > 0.0)
            bpm = hostTempo;
    }
    if (!std::isfinite(bpm))
        bpm = 120.0;
    return std::clamp(bpm, 30.0, 300.0);
}

void MetronomeService::DeactivateGuidance(bool onlyIfTiedToPreview) {
    if (onlyIfTiedToPreview && !guidanceTiedToPreview.load())
        return;
    guidanceTiedToPreview.store(false);
    transportRestart.store(true, std::memory_order_release);
}

void MetronomeService::AppendStateTo(nlohmann::json& state) const {
    state["enabled"] = false;
    state["volumeDb"] = 0.0;
    state["pan"] = 0.0;
    state["clickType"] = "";
    state["beatPattern"] = "";
    state["timeSigNum"] = 4;
    state["timeSigDen"] = 4;
    state["grouping"] = "";
    state["subdivision"] = "1/4";
    state["clickTypes"] = nlohmann::json::array();
    state["subdivisions"] = nlohmann::json::array({{{"id", "1/4"}, {"ticksPerBeat", 1}},
                                                   {{"id", "1/8"}, {"ticksPerBeat", 2}},
                                                   {{"id", "1/8T"}, {"ticksPerBeat", 3}},
                                                   {{"id", "1/16"}, {"ticksPerBeat", 4}},
                                                   {{"id", "1/16T"}, {"ticksPerBeat", 6}},
                                                   {{"id", "1/32"}, {"ticksPerBeat", 8}}});
}

namespace {

// The number at the key, else at the older key, else the default; limited.
double NumberSetting(const nlohmann::json& settings, const char* key, const char* olderKey, double fallback,
                     double lo, double hi) {
    for (const char* name : {key, olderKey}) {
        const auto it = settings.find(name);
        if (it != settings.end() && it->is_number()) {
            const double value = it->get<double>();
            if (std::isfinite(value))
                return std::clamp(value, lo, hi);
        }
    }
    return fallback;
}

}  // namespace

bool MetronomeService::ApplySettingsFromAppSettings() {
    if (!host.IsStandalone())
        return false;
    if (!appSettings.is_object())
        appSettings = nlohmann::json::object();
    const nlohmann::json before = appSettings;
    const double bpm = NumberSetting(appSettings, "metronome.bpm", "metronomeBpm", 120.0, 30.0, 300.0);
    appSettings["metronome.bpm"] = bpm;
    ownTempoBpm.store(bpm, std::memory_order_relaxed);
    appSettings.erase("metronome.enabled");
    appSettings["metronome.volumeDb"] =
        NumberSetting(appSettings, "metronome.volumeDb", "metronomeVolumeDb", -12.0, -60.0, 12.0);
    appSettings["metronome.pan"] = NumberSetting(appSettings, "metronome.pan", "metronomePan", 0.0, -1.0, 1.0);
    std::string clickType = "kit1";
    for (const char* name : {"metronome.clickType", "metronomeClickType"}) {
        const auto it = appSettings.find(name);
        if (it != appSettings.end() && it->is_string()) {
            clickType = it->get<std::string>();
            break;
        }
    }
    if (clickType == "drum" || clickType == "click" || clickType.empty())
        clickType = "kit1";
    appSettings["metronome.clickType"] = clickType;
    return appSettings != before;
}

double MetronomeService::BarSeconds() const {
    return 60.0 / EffectiveTempoBpm() * 4.0;
}

}  // namespace raredazo
