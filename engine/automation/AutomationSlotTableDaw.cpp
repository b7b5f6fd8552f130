// The automation slot table's side of the host parameters: the built-in
// default slots, the host value cells and applying host values.
#include <algorithm>
#include <cmath>

#include "engine/automation/AutomationSlotTable.h"

namespace raredazo {

// Builds the default slots and passes host values to the slots and to an array of atomics the host
// reads back. BindDawParameters fixes the identifiers and the array once, with entry i of each
// belonging to host parameter i. The two apply methods then refuse non-finite values, clamp the
// rest to 0..1 and write both the array entry and the slot, so neither is derived from the other
// later.
std::vector<AutomationSlot> AutomationSlotTable::BuiltInDefaultSlots() {
    struct Row {
        const char* id;
        const char* address;
        const char* label;
    };
    static constexpr Row kRows[] = {
        {"default.setlistPreset1", "setlist.preset1", "Setlist Preset 1"},
        {"default.setlistPreset2", "setlist.preset2", "Setlist Preset 2"},
        {"default.setlistPreset3", "setlist.preset3", "Setlist Preset 3"},
        {"default.setlistPreset4", "setlist.preset4", "Setlist Preset 4"},
        {"default.setlistPreset5", "setlist.preset5", "Setlist Preset 5"},
        {"default.setlistPreset6", "setlist.preset6", "Setlist Preset 6"},
        {"default.setlistPreset7", "setlist.preset7", "Setlist Preset 7"},
        {"default.setlistPreset8", "setlist.preset8", "Setlist Preset 8"},
        {"default.bankUp", "setlist.bankUp", "Bank Up"},
        {"default.bankDown", "setlist.bankDown", "Bank Down"},
        {"default.bankSelect", "setlist.bankSelect", "Select Bank"},
        {"default.inputLevel", "global.inputTrim", "Input Level"},
        {"default.outputLevel", "global.outputTrim", "Output Level"},
        {"default.scene1", "scene.select1", "Scene 1"},
        {"default.scene2", "scene.select2", "Scene 2"},
        {"default.scene3", "scene.select3", "Scene 3"},
        {"default.scene4", "scene.select4", "Scene 4"},
    };
    std::vector<AutomationSlot> defaults;
    defaults.reserve(std::size(kRows));
    for (const Row& row : kRows) {
        AutomationSlot slot;
        slot.id = row.id;
        slot.address = row.address;
        slot.label = row.label;
        slot.isDefault = true;
        defaults.push_back(std::move(slot));
    }
    return defaults;
}

// The first match in list order wins. The pointer is good only until the slot list changes.
AutomationSlot* AutomationSlotTable::FindSlotMutable(const std::string& id) {
    const auto it = std::find_if(slots.begin(), slots.end(), [&](const AutomationSlot& s) { return s.id == id; });
    return it == slots.end() ? nullptr : &*it;
}

// Preset slots are left out, so the result holds just the default and custom ones.
std::vector<std::string> AutomationSlotTable::GetSlotIds() const {
    std::vector<std::string> ids;
    for (const AutomationSlot& slot : slots)
        if (slot.presetId.empty())
            ids.push_back(slot.id);
    return ids;
}

void AutomationSlotTable::BindDawParameters(const std::vector<std::string>& ids) {
    // Later calls are ignored even with other identifiers, so an index keeps its meaning and the
    // array is not replaced under a reader.
    if (dawBound)
        return;
    dawBound = true;
    dawIds = ids;
    dawValues = std::make_unique<std::atomic<float>[]>(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
        dawValues[i].store(0.0f, std::memory_order_relaxed);
}

float AutomationSlotTable::GetDawParameterValue(int index) const {
    // The null test covers calls made before binding, which read 0 like an index out of range.
    if (!dawValues || index < 0 || static_cast<std::size_t>(index) >= dawIds.size())
        return 0.0f;
    return dawValues[static_cast<std::size_t>(index)].load(std::memory_order_relaxed);
}

void AutomationSlotTable::ApplyDawParameter(int index, const std::string& slotId, float value) {
    // Audio thread (engine mutex held): no allocation, no lock, no throw.
    if (!std::isfinite(value))
        return;
    // So 1.7 is stored as 1 and -0.2 as 0.
    value = std::clamp(value, 0.0f, 1.0f);
    if (dawValues && index >= 0 && static_cast<std::size_t>(index) < dawIds.size())
        dawValues[static_cast<std::size_t>(index)].store(value, std::memory_order_relaxed);
    // The two writes are independent: an index out of range still moves the slot, and an unknown
    // slotId still updates the array entry.
    if (AutomationSlot* slot = FindSlotMutable(slotId))
        slot->value = value;
}

void AutomationSlotTable::ApplyDawValue(const std::string& slotId, float value) {
    if (!std::isfinite(value))
        return;
    value = std::clamp(value, 0.0f, 1.0f);
    // Runs on past the first match: with identifiers a, b, a, a value of 0.4 for a goes into
    // entries 0 and 2. Before binding dawIds is empty, so the null array is not touched.
    for (std::size_t i = 0; i < dawIds.size(); ++i)
        if (dawIds[i] == slotId)
            dawValues[i].store(value, std::memory_order_relaxed);
    if (AutomationSlot* slot = FindSlotMutable(slotId))
        slot->value = value;
}

}  // namespace raredazo
