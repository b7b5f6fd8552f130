// The JSON forms of the automation slot table: the automation document
// ("automation.json" and the host state's "automation"), the values document
// ("automationValues") and the slot list sent to the UI.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/automation/AutomationSlotTable.h"
#include "engine/foundation/JsonRead.h"

namespace raredazo {

using nlohmann::json;

namespace {

// Widening the two floats to double keeps their exact value, so 0.1f shows up in the document as
// about 0.10000000149. The key names must stay in step with MidiMapFromJson, which falls back to
// its defaults for a key it does not find.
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

// Booleans count as 1 and 0. The clamp comes before the cast because converting a double beyond
// the float range is undefined behaviour: 1e300 and infinity both end as FLT_MAX. NaN is passed on
// as NaN, so callers must be ready for it.
float ReadFloat(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0f : 0.0f;
    const double d = value.get<double>();  // throws for what is not a number
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>(std::clamp(d, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

// The optional "midiMap" (an object) and "keyMap" (an array) of one slot object.
void ReadMaps(const json& object, AutomationSlot& slot, bool withKeyMaps) {
    // Each map found replaces the slot's former one as a whole; nothing is merged, and an absent
    // key leaves the slot as it was. For default slots that means the built-in maps survive an
    // override that only renames.
    if (const json* v = json_read::FindObject(object, "midiMap")) slot.midiMap = automation_json::MidiMapFromJson(*v);
    if (!withKeyMaps) return;
    if (const json* v = json_read::FindArray(object, "keyMap")) slot.keyMaps = automation_json::KeyMapsFromJson(*v);
}

// The first match wins. The pointer goes into the vector, so it must not be kept across a
// push_back.
AutomationSlot* FindIn(std::vector<AutomationSlot>& list, const std::string& slotId) {
    for (AutomationSlot& slot : list)
        if (slot.slotId == slotId) return &slot;
    return nullptr;
}

// Null tells SaveToJson that there is no built-in label to compare with, and the slot's own label
// is then written.
const char* BuiltInLabel(const std::string& slotId) {
    for (const DefaultSlotRow& row : kDefaultSlots)
        if (slotId == row.slotId) return row.label;
    return nullptr;
}

}  // namespace

namespace automation_json {

// These starting values are what a document gets for each key it omits. Channel falls back to 0,
// the first MIDI channel, and not to -1, which HandleMidi takes as any channel. A sensitivity or
// pickupRange that is neither number nor boolean makes ReadFloat throw.
MidiControlMap MidiMapFromJson(const json& object) {
    MidiControlMap map;
    map.eventType = 0;
    map.channel = 0;
    map.controller = 0;
    map.mode = 0;
    map.sensitivity = 0.1f;
    map.pickupRange = 0.1f;
    map.eventType = json_read::CheckedBoolCountingInt32Or(object, "eventType", map.eventType);
    map.channel = json_read::CheckedBoolCountingInt32Or(object, "channel", map.channel);
    map.controller = json_read::CheckedBoolCountingInt32Or(object, "controller", map.controller);
    map.mode = json_read::CheckedBoolCountingInt32Or(object, "mode", map.mode);
    if (const json* v = json_read::FindMember(object, "sensitivity")) map.sensitivity = ReadFloat(*v);
    if (const json* v = json_read::FindMember(object, "pickupRange")) map.pickupRange = ReadFloat(*v);
    return map;
}

std::vector<KeyboardMap> KeyMapsFromJson(const json& array) {
    std::vector<KeyboardMap> maps;
    for (const json& element : array) {
        // One bad element rejects the whole array, and through the exception the whole document
        // being loaded.
        if (!element.is_object()) throw json::type_error::create(302, "key map element is not an object", &element);
        KeyboardMap map;
        map.key = json_read::CheckedTextOr(element, "key");
        map.mode = json_read::CheckedBoolCountingInt32Or(element, "mode", map.mode);
        if (const json* v = json_read::FindMember(element, "value")) map.value = ReadFloat(*v);
        maps.push_back(std::move(map));
    }
    return maps;
}

}  // namespace automation_json

// Sorts the slots into three groups by isDefault and presetId. Default slots are stored by id as
// differences only, without an address, because BuildSlotsFromJson starts from MakeDefaultSlots
// and lays these entries over it.
json AutomationSlotTable::SaveToJson() const {
    json overrides = json::object();
    json custom = json::array();
    json preset = json::array();
    for (const AutomationSlot& slot : slots) {
        if (slot.isDefault) {
            if (!slot.midiMap && slot.keyMaps.empty() && slot.label.empty()) continue;
            json entry = json::object();
            const char* builtIn = BuiltInLabel(slot.slotId);
            // A label equal to the built-in one is left out; on loading, the slot then keeps the
            // label MakeDefaultSlots gave it.
            if (builtIn == nullptr || slot.label != builtIn) entry["label"] = slot.label;
            if (slot.midiMap) entry["midiMap"] = MidiMapToJson(*slot.midiMap);
            if (!slot.keyMaps.empty()) entry["keyMap"] = KeyMapsToJson(slot.keyMaps);
            overrides[slot.slotId] = std::move(entry);
        } else if (slot.presetId.empty()) {
            json entry = {{"slotId", slot.slotId}, {"label", slot.label}, {"address", slot.address}};
            if (!slot.nodeSelector.empty()) entry["nodeSelector"] = slot.nodeSelector;
            if (slot.midiMap) entry["midiMap"] = MidiMapToJson(*slot.midiMap);
            if (!slot.keyMaps.empty()) entry["keyMap"] = KeyMapsToJson(slot.keyMaps);
            custom.push_back(std::move(entry));
        } else {
            // Preset slots are written without key maps, which matches the loader: it calls
            // ReadMaps with withKeyMaps false for them.
            json entry = {
                {"slotId", slot.slotId}, {"presetId", slot.presetId}, {"label", slot.label}, {"address", slot.address}};
            if (slot.midiMap) entry["midiMap"] = MidiMapToJson(*slot.midiMap);
            preset.push_back(std::move(entry));
        }
    }
    json document = {
        {"schemaVersion", 1}, {"defaultSlotOverrides", std::move(overrides)}, {"customSlots", std::move(custom)}};
    // The key appears only when there is something in it, so a table without preset slots yields a
    // document with just the other three keys.
    if (!preset.empty()) document["presetSlots"] = std::move(preset);
    return document;
}

json AutomationSlotTable::GetSlotsJson(const std::vector<std::optional<double>>* targetValues) const {
    // Values are paired with slots by index alone. If the list has changed length since
    // ReadTargetValues ran, the vector is ignored and the slots' stored values are sent instead.
    const bool useTargets = targetValues != nullptr && targetValues->size() == slots.size();
    json list = json::array();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const AutomationSlot& slot = slots[i];
        // An empty optional means the target could not be read; that slot reports its own last
        // value.
        const double value = useTargets && (*targetValues)[i]
                                 ? *(*targetValues)[i]
                                 : static_cast<double>(slot.value.load(std::memory_order_relaxed));
        json entry = {{"slotId", slot.slotId},
                      {"label", slot.label},
                      {"address", slot.address},
                      {"isDefault", slot.isDefault},
                      {"value", value}};
        if (!slot.nodeSelector.empty()) entry["nodeSelector"] = slot.nodeSelector;
        if (!slot.presetId.empty()) entry["presetId"] = slot.presetId;
        if (slot.midiMap) entry["midiMap"] = MidiMapToJson(*slot.midiMap);
        if (!slot.keyMaps.empty()) entry["keyMap"] = KeyMapsToJson(slot.keyMaps);
        list.push_back(std::move(entry));
    }
    return list;
}

// Runs each registry target backwards from its real value to the slot scale. An input trim of -10
// dB in the range -40 to 20 gives (-10 + 40) / 60 = 0.5. The result is not clamped, so a target
// outside its range reports below 0 or above 1.
std::vector<std::optional<double>> AutomationSlotTable::ReadTargetValues() const {
    std::vector<std::optional<double>> values(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const ParamRegistryEntry* entry = registry.Find(slots[i].address);
        // Triggers have no lasting value to show, and a range with equal ends would divide by
        // zero. Addresses the registry does not know, or that have no getter, stay empty too.
        if (entry == nullptr || entry->isTrigger || !entry->getter || !(entry->max != entry->min)) continue;
        const double normalised = (entry->getter() - entry->min) / (entry->max - entry->min);
        if (std::isfinite(normalised)) values[i] = normalised;
    }
    return values;
}

// Values are keyed by slot id, so if two slots share an id the later one's value is written, and
// LoadValuesInto gives it to both.
json AutomationSlotTable::SaveValuesToJson() const {
    json values = json::object();
    for (const AutomationSlot& slot : slots)
        values[slot.slotId] = static_cast<double>(slot.value.load(std::memory_order_relaxed));
    return values;
}

// Works on a list of its own and leaves the table untouched, so an exception from a malformed
// document costs nothing but the load. The order is fixed: defaults first, then custom, then
// preset slots, and bindings once the list is complete.
std::vector<AutomationSlot> AutomationSlotTable::BuildSlotsFromJson(const json& document, bool* cut) const {
    std::vector<AutomationSlot> list = MakeDefaultSlots();
    if (cut != nullptr) *cut = false;
    // Documents from a host project or another instance are untrusted, and the
    // audio thread scans the list once per MIDI event: it ends at kMaxSlots.
    auto room = [&] {
        // Asking has a side effect: a refusal sets the cut flag. Callers therefore ask last, after
        // an element has passed its other checks, so that an element dropped for an empty id is
        // not reported as cut.
        if (list.size() < kMaxSlots) return true;
        if (cut != nullptr) *cut = true;
        return false;
    };
    if (document.is_object()) {
        if (const json* overrides = json_read::FindObject(document, "defaultSlotOverrides")) {
            for (const auto& [slotId, value] : overrides->items()) {
                AutomationSlot* slot = FindIn(list, slotId);
                // Overrides can only change slots that already exist: an unknown id is skipped and
                // never creates a slot.
                if (slot == nullptr || !slot->isDefault || !value.is_object()) continue;
                slot->label = json_read::TextOr(value, "label", slot->label);
                ReadMaps(value, *slot, true);
            }
        }
        if (const json* custom = json_read::FindArray(document, "customSlots")) {
            for (const json& element : *custom) {
                // A custom entry of the wrong type fails the whole load, while the preset loop
                // below merely skips such an entry.
                if (!element.is_object()) throw json::type_error::create(302, "custom slot is not an object", &element);
                AutomationSlot slot;
                slot.slotId = json_read::CheckedTextOr(element, "slotId");
                slot.label = json_read::CheckedTextOr(element, "label");
                slot.address = json_read::CheckedTextOr(element, "address");
                slot.nodeSelector = json_read::CheckedTextOr(element, "nodeSelector");
                ReadMaps(element, slot, true);
                if (!slot.slotId.empty() && room()) list.push_back(std::move(slot));
            }
        }
        if (const json* preset = json_read::FindArray(document, "presetSlots")) {
            for (const json& element : *preset) {
                if (!element.is_object()) continue;
                AutomationSlot slot;
                slot.slotId = json_read::CheckedTextOr(element, "slotId");
                slot.presetId = json_read::CheckedTextOr(element, "presetId");
                slot.label = json_read::CheckedTextOr(element, "label");
                slot.address = json_read::CheckedTextOr(element, "address");
                ReadMaps(element, slot, false);
                // An id already taken by a default, custom or earlier preset slot keeps its first
                // owner. Custom slots go through no such check.
                if (slot.slotId.empty() || slot.presetId.empty() || FindIn(list, slot.slotId) != nullptr) continue;
                if (room()) list.push_back(std::move(slot));
            }
        }
    }
    // The binding is what later tells ApplySlotLocked whether a slot drives a node or a registry
    // entry, so default slots need this pass as well. Addresses not of the node form get null.
    for (AutomationSlot& slot : list) slot.binding = BindNodeAddress(slot.address);
    return list;
}

// Committing comes only after the whole document has been read. No cut flag is passed, so slots
// beyond kMaxSlots are dropped without a report here.
void AutomationSlotTable::LoadFromJson(const json& document) {
    std::vector<AutomationSlot> list = BuildSlotsFromJson(document);
    CommitSlots(list);
}

// Slots the document does not mention are set to 0, not left alone. The last applied value is set
// to the same number and the changed flag cleared, so a restored value does not count as a fresh
// move: a trigger restored at 0.7 has no rise from below 0.5 left to fire on.
void AutomationSlotTable::LoadValuesInto(std::vector<AutomationSlot>& list, const json& values) {
    for (AutomationSlot& slot : list) {
        float value = 0.0f;
        if (values.is_object()) {
            const auto it = values.find(slot.slotId);
            // Unlike ReadFloat, this does not accept booleans: true leaves the slot at 0. Numbers
            // are limited to 0..1, so 1.5 loads as 1.
            if (it != values.end() && it->is_number()) {
                const double number = it->get<double>();
                if (std::isfinite(number)) value = static_cast<float>(std::clamp(number, 0.0, 1.0));
            }
        }
        slot.StoreValue(value);
        slot.lastAppliedValue.store(value, std::memory_order_relaxed);
        slot.changed.store(false, std::memory_order_relaxed);
    }
}

void AutomationSlotTable::LoadValuesFromJson(const json& values) {
    LoadValuesInto(slots, values);
}

}  // namespace raredazo
