#include "engine/automation/AutomationSlotTable.h"

#include <algorithm>

namespace raredazo {

namespace {

std::optional<MidiControlMap> MapFromEvent(const MidiEvent& event) {
    const int kind = event.status & 0xf0;
    MidiControlMap map;
    map.channel = event.status & 0x0f;
    map.controller = event.data1;
    switch (kind) {
    case 0xb0: map.eventType = 0; break;
    case 0xc0: map.eventType = 1; break;
    case 0x90: map.eventType = event.data2 == 0 ? 3 : 2; break;
    case 0x80: map.eventType = 3; break;
    case 0xe0: map.eventType = 4; map.controller = 0; break;
    default: return std::nullopt;
    }
    return map;
}

nlohmann::json MapToJson(const MidiControlMap& map) {
    return {{"eventType", map.eventType}, {"channel", map.channel}, {"controller", map.controller}};
}

}  // namespace

void AutomationSlotTable::InitializeRegistry(MultiPresetMixer& mixer, std::function<double()>, IntSetter, IntSetter,
                                             IntSetter, IntGetter, IntGetter, IntSetter, IntGetter, IntSetter,
                                             IntGetter) {
    // The parameter registry and its setlist and scene parameters come with automation.
    mixerPtr = &mixer;
}

void AutomationSlotTable::HandleMidi(const MidiEvent& event) {
    // Audio thread: allocation-free and lock-free.
    if (handledCount < handled.size())
        handled[handledCount] = event;
    ++handledCount;
    if (learnArmed && !learnCapture)
        learnCapture = MapFromEvent(event);
}

void AutomationSlotTable::ArmMidiLearn(const std::string& slotId) {
    learnArmed = !slotId.empty();
    learnTarget = slotId;
    learnCapture.reset();
}

std::optional<MidiControlMap> AutomationSlotTable::PollMidiLearnCapture() {
    std::optional<MidiControlMap> capture;
    capture.swap(learnCapture);
    if (capture) {
        learnArmed = false;
        learnTarget.clear();
    }
    return capture;
}

const AutomationSlot* AutomationSlotTable::FindSlot(const std::string& id) const {
    const auto it = std::find_if(slots.begin(), slots.end(), [&](const AutomationSlot& s) { return s.id == id; });
    return it == slots.end() ? nullptr : &*it;
}

AutomationSlot& AutomationSlotTable::SlotFor(const std::string& id) {
    const auto it = std::find_if(slots.begin(), slots.end(), [&](const AutomationSlot& s) { return s.id == id; });
    if (it != slots.end())
        return *it;
    slots.push_back(AutomationSlot{});
    slots.back().id = id;
    return slots.back();
}

void AutomationSlotTable::SetDefaultSlotOverrides(const std::string& id, const std::string& label,
                                                  const std::optional<MidiControlMap>& midiMap,
                                                  const nlohmann::json& keyMaps) {
    AutomationSlot& slot = SlotFor(id);
    slot.isDefault = true;
    slot.label = label;
    slot.midiMap = midiMap;
    slot.keyMaps = keyMaps;
}

void AutomationSlotTable::SetPresetSlot(const std::string& id, const std::string& presetId, const std::string& label,
                                        const std::string& address, const std::optional<MidiControlMap>& midiMap) {
    AutomationSlot& slot = SlotFor(id);
    slot.presetId = presetId;
    slot.label = label;
    slot.address = address;
    slot.midiMap = midiMap;
}

void AutomationSlotTable::SetCustomSlot(const std::string& id, const std::string& label, const std::string& address,
                                        const std::string& nodeSelector,
                                        const std::optional<MidiControlMap>& midiMap, const nlohmann::json& keyMaps) {
    AutomationSlot& slot = SlotFor(id);
    slot.label = label;
    slot.address = address;
    slot.nodeSelector = nodeSelector;
    slot.midiMap = midiMap;
    slot.keyMaps = keyMaps;
}

nlohmann::json AutomationSlotTable::GetSlotsJson() const {
    nlohmann::json list = nlohmann::json::array();
    for (const AutomationSlot& slot : slots) {
        nlohmann::json entry = {{"slotId", slot.id},
                                {"label", slot.label},
                                {"address", slot.address},
                                {"isDefault", slot.isDefault},
                                {"value", slot.value}};
        if (!slot.nodeSelector.empty())
            entry["nodeSelector"] = slot.nodeSelector;
        if (!slot.presetId.empty())
            entry["presetId"] = slot.presetId;
        if (slot.midiMap)
            entry["midiMap"] = MapToJson(*slot.midiMap);
        if (slot.keyMaps.is_array() && !slot.keyMaps.empty())
            entry["keyMap"] = slot.keyMaps;
        list.push_back(std::move(entry));
    }
    return list;
}

nlohmann::json AutomationSlotTable::SaveToJson() const { return {{"slots", GetSlotsJson()}}; }

}  // namespace raredazo
