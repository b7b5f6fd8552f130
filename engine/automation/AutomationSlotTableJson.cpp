// The JSON forms of the automation slot table: the automation document
// ("automation.json" and the host state's "automation"), the values document
// ("automationValues") and the slot list sent to the UI.
#include <cmath>

#include "engine/automation/AutomationSlotTable.h"

namespace raredazo {

using nlohmann::json;

namespace {

json MidiMapToJson(const MidiControlMap& map) {
    return json{{"eventType", map.eventType},
                {"channel", map.channel},
                {"controller", map.controller},
                {"mode", map.mode},
                {"sensitivity", static_cast<double>(map.sensitivity)},
                {"pickupRange", static_cast<double>(map.pickupRange)}};
}

json KeyMapsToJson(const std::vector<KeyboardMap>& keyMaps) {
    json list = json::array();
    for (const KeyboardMap& keyMap : keyMaps)
        list.push_back(json{{"key", keyMap.key}, {"mode", keyMap.mode}, {"value", static_cast<double>(keyMap.value)}});
    return list;
}

const char* BuiltInLabel(const std::string& slotId) {
    for (const DefaultSlotRow& row : kDefaultSlots)
        if (slotId == row.slotId)
            return row.label;
    return nullptr;
}

}  // namespace

json AutomationSlotTable::SaveToJson() const {
    json overrides = json::object();
    json custom = json::array();
    json preset = json::array();
    for (const AutomationSlot& slot : slots) {
        if (slot.isDefault) {
            if (!slot.midiMap && slot.keyMaps.empty() && slot.label.empty())
                continue;
            json entry = json::object();
            const char* builtIn = BuiltInLabel(slot.slotId);
            if (builtIn == nullptr || slot.label != builtIn)
                entry["label"] = slot.label;
            if (slot.midiMap)
                entry["midiMap"] = MidiMapToJson(*slot.midiMap);
            if (!slot.keyMaps.empty())
                entry["keyMap"] = KeyMapsToJson(slot.keyMaps);
            overrides[slot.slotId] = std::move(entry);
        } else if (slot.presetId.empty()) {
            json entry = {{"slotId", slot.slotId}, {"label", slot.label}, {"address", slot.address}};
            if (!slot.nodeSelector.empty())
                entry["nodeSelector"] = slot.nodeSelector;
            if (slot.midiMap)
                entry["midiMap"] = MidiMapToJson(*slot.midiMap);
            if (!slot.keyMaps.empty())
                entry["keyMap"] = KeyMapsToJson(slot.keyMaps);
            custom.push_back(std::move(entry));
        } else {
            json entry = {
                {"slotId", slot.slotId}, {"presetId", slot.presetId}, {"label", slot.label}, {"address", slot.address}};
            if (slot.midiMap)
                entry["midiMap"] = MidiMapToJson(*slot.midiMap);
            preset.push_back(std::move(entry));
        }
    }
    json document = {{"schemaVersion", 1}, {"defaultSlotOverrides", std::move(overrides)}, {"customSlots", std::move(custom)}};
    if (!preset.empty())
        document["presetSlots"] = std::move(preset);
    return document;
}

json AutomationSlotTable::GetSlotsJson() const {
    json list = json::array();
    for (const AutomationSlot& slot : slots) {
        json entry = {{"slotId", slot.slotId},
                      {"label", slot.label},
                      {"address", slot.address},
                      {"isDefault", slot.isDefault},
                      {"value", static_cast<double>(slot.value.load(std::memory_order_relaxed))}};
        if (!slot.nodeSelector.empty())
            entry["nodeSelector"] = slot.nodeSelector;
        if (!slot.presetId.empty())
            entry["presetId"] = slot.presetId;
        if (slot.midiMap)
            entry["midiMap"] = MidiMapToJson(*slot.midiMap);
        if (!slot.keyMaps.empty())
            entry["keyMap"] = KeyMapsToJson(slot.keyMaps);
        list.push_back(std::move(entry));
    }
    return list;
}

json AutomationSlotTable::SaveValuesToJson() const {
    json values = json::object();
    for (const AutomationSlot& slot : slots)
        values[slot.slotId] = static_cast<double>(slot.value.load(std::memory_order_relaxed));
    return values;
}

}  // namespace raredazo
