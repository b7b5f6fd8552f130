// What the processor adapter calls on the controller besides the core: the
// display message, host automation, the setlist
// as the host's program list, and the idle work that runs while no editor is
// open. (Offline rendering is with the settings appliers.)

#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/controller/PluginController.h"

namespace raredazo {

namespace {

// The active setlist of a setlist document: the first one without an
// "activeSetlistId", else the one with that id; null when there is none.
const nlohmann::json* FindActiveSetlist(const nlohmann::json& document) {
    if (!document.is_object())
        return nullptr;
    const auto setlists = document.find("setlists");
    if (setlists == document.end() || !setlists->is_array() || setlists->empty())
        return nullptr;
    std::string activeId;
    if (const auto id = document.find("activeSetlistId"); id != document.end() && id->is_string())
        activeId = id->get<std::string>();
    if (activeId.empty())
        return &setlists->front();
    for (const nlohmann::json& setlist : *setlists) {
        if (!setlist.is_object())
            continue;
        const auto id = setlist.find("id");
        if (id != setlist.end() && id->is_string() && id->get<std::string>() == activeId)
            return &setlist;
    }
    return nullptr;
}

const nlohmann::json* SlotsOf(const nlohmann::json* setlist) {
    if (setlist == nullptr || !setlist->is_object())
        return nullptr;
    const auto slots = setlist->find("slots");
    if (slots == setlist->end() || !slots->is_array())
        return nullptr;
    return &*slots;
}

std::string PresetIdOf(const nlohmann::json& slot) {
    if (!slot.is_object())
        return {};
    const auto id = slot.find("presetId");
    return id != slot.end() && id->is_string() ? id->get<std::string>() : std::string();
}

}  // namespace

// ---- Display message ----

std::size_t PluginController::TakeControllerDisplaySysEx(std::span<std::uint8_t> buffer) {
    // Audio thread: try-lock only, no allocation.
    return controllerDisplay->TakeSysEx(buffer);
}

void PluginController::SyncControllerDisplay() {
    bool enabled = true;
    if (appSettings.is_object()) {
        const auto it = appSettings.find("midi.controllerDisplay.presetName");
        if (it != appSettings.end() && it->is_boolean())
            enabled = it->get<bool>();
    }
    controllerDisplay->Update(workingPreset ? std::string_view(workingPreset->name) : std::string_view(), enabled);
}

// ---- Host automation ----

bool PluginController::ApplyAutomationFromDAW(std::span<const std::pair<int, float>> changes,
                                              std::span<const std::string> ids, bool blocking) {
    // Audio thread when not blocking: try-lock only, no allocation.
    std::unique_lock lock(engineMutex, std::defer_lock);
    if (blocking)
        lock.lock();
    else if (!lock.try_lock())
        return false;
    for (const auto& [index, value] : changes) {
        if (index < 0 || static_cast<std::size_t>(index) >= ids.size())
            continue;
        automation.ApplyAutomationLocked(ids[static_cast<std::size_t>(index)], value, AutomationSource::Host);
    }
    return true;
}

void PluginController::ApplyAutomationFromDAW(const std::string& slotId, float value) {
    std::lock_guard lock(engineMutex);
    automation.ApplyAutomationLocked(slotId, value, AutomationSource::Host);
}

void PluginController::BindDawParameters(const std::vector<std::string>& ids) {
    std::lock_guard lock(engineMutex);
    automation.BindDawParameters(ids);
}

// ---- The setlist as the host's program list ----

int PluginController::GetSetlistLength() const {
    const nlohmann::json document =
        const_cast<PluginController*>(this)->LoadUiStorageJson("setlists.json", nlohmann::json::object());
    const nlohmann::json* slots = SlotsOf(FindActiveSetlist(document));
    return slots != nullptr ? static_cast<int>(slots->size()) : 0;
}

std::string PluginController::GetSetlistSlotPresetId(int index) const {
    if (index < 0)
        return {};
    const nlohmann::json document =
        const_cast<PluginController*>(this)->LoadUiStorageJson("setlists.json", nlohmann::json::object());
    const nlohmann::json* slots = SlotsOf(FindActiveSetlist(document));
    if (slots == nullptr || static_cast<std::size_t>(index) >= slots->size())
        return {};
    return PresetIdOf((*slots)[static_cast<std::size_t>(index)]);
}

void PluginController::ApplySetlistPresetByIndex(int index) {
    if (host.IsMessageThread()) {
        hostStateRelay->ApplyQueued();
        ApplySetlistPresetByIndexDirect(index);
        return;
    }
    RunHostChangeOnMessageThread([this, index] { ApplySetlistPresetByIndexDirect(index); }, false, std::nullopt);
}

void PluginController::ApplySetlistPresetByIndexDirect(int index) {
    nlohmann::json document = LoadUiStorageJson("setlists.json", nlohmann::json::object());
    const nlohmann::json* setlist = FindActiveSetlist(document);
    const nlohmann::json* slots = SlotsOf(setlist);
    if (slots == nullptr || index < 0 || static_cast<std::size_t>(index) >= slots->size())
        return;
    const std::string presetId = PresetIdOf((*slots)[static_cast<std::size_t>(index)]);
    if (presetId.empty())
        return;
    setlistCursor.store(index);
    document["cursorIndex"] = index;
    SaveUiStorageJson("setlists.json", document);
    ApplyActivePresetById(presetId);
    std::string activeId;
    if (const auto id = document.find("activeSetlistId"); id != document.end() && id->is_string())
        activeId = id->get<std::string>();
    SendMessageToUI(nlohmann::json{{"type", "setlistCursorChanged"},
                                   {"activeSetlistId", activeId},
                                   {"cursorIndex", index},
                                   {"presetId", presetId}}
                        .dump());
}

// ---- Idle work without an editor ----

void PluginController::OnIdleWithoutEditor() {
    hostStateRelay->ApplyQueued();
    mixer.CollectRetiredMainThread();
    // Effects that asked for a rebuild get it with the editor closed too.
    ApplyDeferredNodeRebuilds();
    // The foot controller's display follows the preset with the editor closed too.
    SyncControllerDisplay();
    if (hostStateRelay->TakeRefreshDue(HostStateRelay::Clock::now()))
        RememberHostStateFromWorkingCopy();
}

}  // namespace raredazo
