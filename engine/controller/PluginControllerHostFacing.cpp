// What the processor adapter calls on the controller besides the core: host
// state, the editor size, the display message, host automation, the setlist
// as the host's program list, and the idle work that runs while no editor is
// open. (Offline rendering is with the settings appliers.)
//
// Least forms: the host state carries the members the engine has today (its
// remaining members join with the host session state); host automation stores
// values in the slots and their host cells (their targets join with
// automation); going to a setlist position moves the cursor (loading its
// preset joins with preset management).

#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/controller/PluginController.h"

namespace raredazo {

namespace {

constexpr int kMinEditorSize = 200;
constexpr int kMaxEditorSize = 16384;

bool IsEditorSize(int value) {
    return value >= kMinEditorSize && value <= kMaxEditorSize;
}

// An editor size member of stored state: a finite whole number within the
// editor limits, else nothing (huge, fractional or non-numeric values included).
std::optional<int> EditorSizeMember(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return std::nullopt;
    const double value = it->get<double>();
    if (!std::isfinite(value) || value != std::floor(value) || value < kMinEditorSize || value > kMaxEditorSize)
        return std::nullopt;
    return static_cast<int>(value);
}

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

// ---- Host state ----

std::string PluginController::SerializeState() {
    if (!host.IsMessageThread())
        return hostStateRelay->StateText();

    hostStateRelay->ApplyQueued();
    nlohmann::json state = nlohmann::json::object();
    state["version"] = 1;
    state["presetId"] = activePresetId;
    state["activeSceneId"] = activeSceneId;
    state["uiSettings"] = uiSettings;
    state["uiViewState"] = uiViewState;
    if (editorWidth > 0 && editorHeight > 0)
        state["editorWindow"] = {{"height", editorHeight}, {"width", editorWidth}};
    state["namQuality"] = {{"antiAliasPhase", namQuality.antiAliasPhase},
                           {"oversampling", namQuality.oversampling},
                           {"slimmableSize", namQuality.slimmableSize}};
    nlohmann::json values = nlohmann::json::object();
    {
        std::lock_guard lock(engineMutex);
        state["automation"] = automation.SaveToJson();
        for (const std::string& id : automation.GetSlotIds())
            if (const AutomationSlot* slot = automation.FindSlot(id))
                values[id] = slot->value;
    }
    state["automationValues"] = std::move(values);

    std::string text = state.dump();
    hostStateRelay->Remember(text);
    return text;
}

bool PluginController::DeserializeState(const std::string& text) {
    auto restore = [this](const std::string& stateText) {
        const nlohmann::json state = nlohmann::json::parse(stateText, nullptr, false);
        if (state.is_object()) {
            if (const auto it = state.find("uiSettings"); it != state.end() && it->is_object())
                uiSettings = *it;
            if (const auto it = state.find("uiViewState"); it != state.end() && it->is_object())
                uiViewState = *it;
            if (const auto it = state.find("editorWindow"); it != state.end() && it->is_object()) {
                const std::optional<int> width = EditorSizeMember(*it, "width");
                const std::optional<int> height = EditorSizeMember(*it, "height");
                if (width && height) {
                    editorWidth = *width;
                    editorHeight = *height;
                    editorSizePending = false;
                }
            }
            if (const auto it = state.find("automationValues"); it != state.end() && it->is_object()) {
                std::lock_guard lock(engineMutex);
                for (const auto& [id, value] : it->items()) {
                    if (!value.is_number())
                        continue;
                    const double number = value.get<double>();
                    if (std::isfinite(number))
                        automation.ApplyDawValue(id, static_cast<float>(std::clamp(number, 0.0, 1.0)));
                }
            }
        }
        fullStateBroadcastPending = true;
        hostStateRelay->MarkStale();
    };

    if (host.IsMessageThread()) {
        hostStateRelay->ApplyQueued();
        restore(text);
        return true;
    }
    // Off the message thread the restore runs there later; the host hears of it then.
    if (!host.IsStandalone() && nlohmann::json::parse(text, nullptr, false).is_object())
        hostStateRelay->Remember(text);
    host.RunOnMainThread([this, restore, text] {
        restore(text);
        host.NotifyDeferredStateRestored();
    });
    return false;
}

void PluginController::SetEditorWindowSize(int width, int height) {
    if (!IsEditorSize(width) || !IsEditorSize(height))
        return;
    if (width == editorWidth && height == editorHeight) {
        editorSizePending = false;
        return;
    }
    if (editorSizePending && width == pendingEditorWidth && height == pendingEditorHeight)
        return;
    pendingEditorWidth = width;
    pendingEditorHeight = height;
    editorSizePending = true;
    editorSizeChangedThisTick = true;
    hostStateRelay->MarkStale();
}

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
        automation.ApplyDawParameter(index, ids[static_cast<std::size_t>(index)], value);
    }
    return true;
}

void PluginController::ApplyAutomationFromDAW(const std::string& slotId, float value) {
    std::lock_guard lock(engineMutex);
    automation.ApplyDawValue(slotId, value);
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
    host.RunOnMainThread([this, index] { ApplySetlistPresetByIndexDirect(index); });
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
    if (hostStateRelay->TakeRefreshDue(HostStateRelay::Clock::now())) {
        // Remembering the host state from the working copy joins here with the host session state.
    }
}

}  // namespace raredazo
