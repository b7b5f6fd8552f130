// The controller's automation members: the automation family of UI messages,
// host values and binding, the idle upkeep of the slot table, replacing the
// slot list from a document and forgetting a deleted preset's slots.
//
// What the audio thread reads in the slot table changes only under the engine
// mutex, and the mutex is held only around each table call: requests are read,
// lists built, documents written and messages sent outside it, and replaced
// lists and bindings are destroyed after it is released.

#include <algorithm>
#include <cfloat>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/RealtimeParallel.h"

namespace raredazo {

using nlohmann::json;

void PluginController::HandleGetAutomationRequest() {
    json registry = json::array();
    for (const ParamRegistryInfo& info : automation.GetRegistryInfo())
        registry.push_back(json{{"address", info.address},
                                {"label", info.label},
                                {"unit", info.unit},
                                {"min", info.min},
                                {"max", info.max},
                                {"isStepped", info.isStepped},
                                {"isTrigger", info.isTrigger}});
    std::vector<std::optional<double>> targetValues;
    {
        std::lock_guard lock(engineMutex);
        targetValues = automation.ReadTargetValues();
    }
    SendMessageToUI(json{
        {"type", "automation"},
        {"slots", automation.GetSlotsJson(&targetValues)},
        {"registry", std::move(registry)},
        {"maxCustomSlots", 16},
        {"maxPresetSlots",
         16}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

void PluginController::SaveAutomationDocumentAndAnnounce() {
    SaveUiStorageJson("automation.json", automation.SaveToJson());
    HandleGetAutomationRequest();
}

void PluginController::HandleSetAutomationSlotRequest(const json& request) {
    const std::string slotId = json_read::TextOr(request, "slotId");
    if (slotId.empty()) return;
    // Everything is read (and a malformed map refused) before anything is locked.
    const std::optional<std::string> label = json_read::OptionalText(request, "label");
    const std::optional<std::string> address = json_read::OptionalText(request, "address");
    const std::optional<std::string> nodeSelector = json_read::OptionalText(request, "nodeSelector");
    std::optional<MidiControlMap> midiMap;
    if (const auto it = request.find("midiMap"); it != request.end() && it->is_object())
        midiMap = automation_json::MidiMapFromJson(*it);
    std::optional<std::vector<KeyboardMap>> keyMaps;
    if (const auto it = request.find("keyMap"); it != request.end() && it->is_array())
        keyMaps = automation_json::KeyMapsFromJson(*it);
    const bool removeMidiMap = json_read::IsNullMember(request, "midiMap");
    const bool removeKeyMaps = json_read::IsNullMember(request, "keyMap");
    const std::string requestedPreset = json_read::TextOr(request, "presetId");
    {
        std::lock_guard lock(engineMutex);
        const AutomationSlot* existing = automation.FindSlot(slotId);
        if (existing != nullptr && existing->isDefault) {
            automation.SetDefaultSlotOverrides(slotId, label, midiMap, keyMaps);
        } else if (existing != nullptr ? !existing->presetId.empty() : !requestedPreset.empty()) {
            const std::string presetId = existing != nullptr ? existing->presetId : requestedPreset;
            automation.SetPresetSlot(slotId, presetId, label, address, midiMap);
        } else {
            automation.SetCustomSlot(slotId, label, address, nodeSelector, midiMap, keyMaps);
        }
        if (removeMidiMap) automation.ClearMidiMap(slotId);
        if (removeKeyMaps) automation.ClearKeyMaps(slotId);
    }
    SaveAutomationDocumentAndAnnounce();
}

void PluginController::HandleRemoveAutomationSlotRequest(const json& request) {
    const std::string slotId = json_read::TextOr(request, "slotId");
    {
        std::lock_guard lock(engineMutex);
        automation.RemoveCustomSlot(slotId);
    }
    SaveAutomationDocumentAndAnnounce();
}

void PluginController::HandleSetAutomationValueRequest(const json& request) {
    const std::string slotId = json_read::TextOr(request, "slotId");
    // A number beyond float range is limited to it rather than converted with an undefined result.
    const double number = json_read::CheckedNumberOr(request, "value", 0.0);
    const auto value =
        static_cast<float>(std::clamp(number, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
    AutomationSource source = AutomationSource::Ui;
    if (json_read::CheckedTextOr(request, "source") == "keyboard") source = AutomationSource::Keyboard;
    std::lock_guard lock(engineMutex);
    automation.ApplyAutomationLocked(slotId, value, source);
}

void PluginController::HandleArmMidiLearnRequest(const json& request) {
    const std::string slotId = json_read::TextOr(request, "slotId");
    std::lock_guard lock(engineMutex);
    automation.ArmMidiLearn(slotId);
}

void PluginController::HandleCancelMidiLearnRequest() {
    std::lock_guard lock(engineMutex);
    automation.CancelMidiLearn();
}

void PluginController::SetMidiLogEnabled(bool enabled) {
    controlSurfaceQueue->SetMidiLogEnabled(enabled);
}

// ---- Host values ----

bool PluginController::ApplyAutomationFromDAW(std::span<const std::pair<int, float>> changes,
                                              std::span<const std::string> ids, bool blocking) {
    // Audio thread when not blocking: try-lock only, no allocation.
    std::unique_lock lock(engineMutex, std::defer_lock);
    if (blocking) {
        lock.lock();
    } else {
        QM_RTSAN_ALLOW("engine mutex: try-locked; a busy engine leaves the values with the adapter");
        if (!lock.try_lock()) return false;
        // A pool worker running a task late may hold what the values change.
        if (rtparallel::RealtimeTaskPool::AnyLateTasks()) {
            lock.unlock();
            return false;
        }
    }
    mixer.WakeFromRest();
    for (const auto& [index, value] : changes) {
        if (index < 0 || static_cast<std::size_t>(index) >= ids.size()) continue;
        automation.ApplyAutomationLocked(ids[static_cast<std::size_t>(index)], value, AutomationSource::Host);
    }
    QM_RTSAN_ALLOW("engine mutex: releasing the lock taken above");
    lock.unlock();
    return true;
}

void PluginController::ApplyAutomationFromDAW(const std::string& slotId, float value) {
    std::lock_guard lock(engineMutex);
    mixer.WakeFromRest();
    automation.ApplyAutomationLocked(slotId, value, AutomationSource::Host);
}

void PluginController::BindDawParameters(const std::vector<std::string>& ids) {
    std::lock_guard lock(engineMutex);
    automation.BindDawParameters(ids);
}

// ---- Idle upkeep ----

void PluginController::RefreshAutomationBindings() {
    if (!automation.NodeBindingsStale()) return;
    AutomationSlotTable::NodeBindings prepared = automation.ResolveNodeBindings();
    {
        std::lock_guard lock(engineMutex);
        automation.CommitNodeBindings(prepared);
    }
    // `prepared` now holds the replaced bindings; they are released here, unlocked.
}

void PluginController::SyncAutomationActivePreset() {
    static const std::string kNone;
    const std::string& wanted = workingPreset ? activePresetId : kNone;
    if (wanted == automation.ActivePresetId()) return;
    std::lock_guard lock(engineMutex);
    automation.SetActivePresetId(wanted);
}

// ---- Replacing and forgetting slots ----

bool PluginController::TryReplaceAutomationSlots(const json& document, const std::optional<json>& values,
                                                 std::string& error) {
    std::vector<AutomationSlot> slots;
    bool cut = false;
    try {
        slots = automation.BuildSlotsFromJson(document, &cut);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    if (cut) AppendSessionLog("[Automation] slot list cut to 4096 slots");
    if (values) AutomationSlotTable::LoadValuesInto(slots, *values);
    {
        std::lock_guard lock(engineMutex);
        automation.CommitSlots(slots);
    }
    // `slots` holds the previous list: destroyed here, after unlocking.
    return true;
}

void PluginController::ReplaceAutomationSlots(const json& document, const std::optional<json>& values) {
    std::string error;
    if (!TryReplaceAutomationSlots(document, values, error))
        AppendSessionLog("[Automation] automation document unreadable, the slots stay as they were: " + error);
}

void PluginController::LoadAutomationValues(const json& values) {
    // Atomic stores only: the slot list itself is not changed.
    automation.LoadValuesFromJson(values);
}

json PluginController::SaveAutomationValuesJson() {
    return automation.SaveValuesToJson();
}

void PluginController::ForgetPresetAutomation(const std::string& presetId) {
    int removed = 0;
    {
        std::lock_guard lock(engineMutex);
        removed = automation.RemovePresetSlots(presetId);
    }
    if (removed > 0) SaveAutomationDocumentAndAnnounce();
}

}  // namespace raredazo
