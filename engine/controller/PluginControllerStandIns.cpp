// The least of the later subsystems' controller members that the core calls:
// the session folder, automation values, the libraries that the change-sharing
// reload refreshes. Each subsystem's issue moves its members into its own folder and
// fills them in.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "engine/controller/PluginController.h"
#include "engine/foundation/FileIO.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

namespace fs = std::filesystem;

// ---- What the host session state and the change-sharing reload call of
// subsystems that have not landed ----

void PluginController::ReplaceAutomationSlots(const nlohmann::json&, const std::optional<nlohmann::json>& values) {
    // The slot table is rebuilt from a document when automation lands; until
    // then only the values of the existing slots are taken.
    if (values)
        LoadAutomationValues(*values);
}

void PluginController::LoadAutomationValues(const nlohmann::json& values) {
    if (!values.is_object())
        return;
    std::lock_guard lock(engineMutex);
    for (const auto& [id, value] : values.items()) {
        if (!value.is_number())
            continue;
        const double number = value.get<double>();
        if (std::isfinite(number))
            automation.ApplyDawValue(id, static_cast<float>(std::clamp(number, 0.0, 1.0)));
    }
}

nlohmann::json PluginController::SaveAutomationValuesJson() {
    nlohmann::json values = nlohmann::json::object();
    std::lock_guard lock(engineMutex);
    for (const std::string& id : automation.GetSlotIds())
        if (const AutomationSlot* slot = automation.FindSlot(id))
            values[id] = slot->value;
    return values;
}

void PluginController::RestoreStandaloneHostedPluginState(const std::string&) {
    // Hosted plug-in states join here with hosted plug-ins.
}

void PluginController::LoadBlendLibrary() {
    nlohmann::json blends = nlohmann::json::array();
    for (const storage::StoreItem& item : Store().List("blend")) {
        nlohmann::json value = nlohmann::json::parse(item.json, nullptr, false);
        if (value.is_object())
            blends.push_back(std::move(value));
    }
    blendLibrary = std::move(blends);
}

void PluginController::LoadCustomEffectLibrary() {
    // The custom effect library reads itself from the store when it lands.
}

void PluginController::LoadCompositeLibrary() {
    // Factory and user composite definitions register themselves when composites land.
}

// The riff library index is read in engine/practice/RiffLibrary.cpp.

void PluginController::RebuildSlotsForChangedBlends(const nlohmann::json&) {
    // Slots that use a changed blend are rebuilt when model blends land.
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

// The demo clip list is read in engine/practice/RiffPreviews.cpp.

}  // namespace raredazo
