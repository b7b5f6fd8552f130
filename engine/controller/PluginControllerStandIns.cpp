// The least of the later subsystems' controller members that the core calls:
// host notifications, the session folder, preset lists and the mixer slot
// controls. Each subsystem's issue moves its members into its own folder and
// fills them in.

#include <fstream>
#include <sstream>

#include "engine/controller/PluginController.h"
#include "engine/foundation/FileIO.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

namespace fs = std::filesystem;

// ---- Settings, shared documents and host session state ----

void PluginController::NotifyHostStateChanged() {
    hostStateRelay->MarkStale();
    if (suppressHostStateNotifications)
        return;
    if (host.IsMessageThread() && holdingHostCalls) {
        heldStateNotification = true;
        return;
    }
    host.NotifyStateChanged();
}

void PluginController::ReleaseHeldHostCalls() {
    holdingHostCalls = false;
    if (heldLatencyUpdate) {
        heldLatencyUpdate = false;
        UpdateHostLatency();
    }
    if (heldStateNotification) {
        heldStateNotification = false;
        NotifyHostStateChanged();
    }
}

// ---- Preset archives and factory content ----

fs::path PluginController::GetEffectiveSettingsDirectory() const {
    if (presetArchiveSession)
        return presetArchiveSession->sessionDirectory;
    return fileSystem.ResolveSettingsDirectory();
}

bool PluginController::IsFactoryPresetArchiveLoadingEnabled() const {
    const auto it = appSettings.is_object() ? appSettings.find("factoryPresets.archiveLoadingEnabled")
                                            : appSettings.end();
    if (appSettings.is_object() && it != appSettings.end() && it->is_boolean())
        return it->get<bool>();
    return true;
}

// Preset management and mixer slots live in engine/presets/ (*Handlers.cpp).

// ---- Automation ----

void PluginController::SetMidiLogEnabled(bool enabled) { controlSurfaceQueue->SetMidiLogEnabled(enabled); }

// ---- Metronome and practice tools ----

double PluginController::GetEffectiveTempoBpm() const { return metronome->EffectiveTempoBpm(); }

void PluginController::DeactivateRiffGuidance(bool onlyIfTiedToPreview) {
    metronome->DeactivateGuidance(onlyIfTiedToPreview);
}

nlohmann::json PluginController::LoadDemoClipManifest() const {
    nlohmann::json clips = nlohmann::json::array();
    const fs::path assets = host.GetBundledAssetsPath();
    if (assets.empty())
        return clips;
    std::ifstream in(assets / "ui" / "demo" / "clips.json", std::ios::binary);
    if (!in)
        return clips;
    std::ostringstream text;
    text << in.rdbuf();
    const nlohmann::json manifest = nlohmann::json::parse(text.str(), nullptr, false);
    if (!manifest.is_object() || !manifest.contains("clips") || !manifest["clips"].is_array())
        return clips;
    for (const nlohmann::json& clip : manifest["clips"]) {
        if (!clip.is_object())
            continue;
        const auto id = clip.find("id");
        if (id == clip.end() || !id->is_string() || id->get<std::string>().empty())
            continue;
        const auto title = clip.find("title");
        clips.push_back({{"id", *id}, {"title", title != clip.end() && title->is_string() ? *title : ""}});
    }
    return clips;
}

}  // namespace raredazo
