// The automation slot table's slots: the slot record, the built-in default
// slots, the three kinds of slot with their limits, and the host value cells.
#include "engine/automation/AutomationSlotTable.h"

#include <algorithm>

namespace raredazo {

namespace {

// Keeps the list of slots and, beside it, one atomic float cell per host parameter that mirrors
// the slot with the same identifier. The setters create or edit a slot within the limit of its
// kind, and both removers pass through RemoveSlotsWhere. Growing, replacing or shrinking the list
// breaks the link between slots and cells, so those paths run ReattachAll, which looks each cell
// up again and writes the slot's value into it. A pointer from FindSlot is good only until the
// list next changes.
constexpr int kMaxCustomSlots = 16;
// Counted separately for each presetId, so two presets may hold 16 slots each, while the custom
// limit covers the whole table. Both limits are tested only when a setter is about to create a
// slot.
constexpr int kMaxPresetSlots = 16;

// Custom slots carry no mark of their own: they are what is left once the defaults (isDefault) and
// the preset slots (non-empty presetId) are taken out.
bool IsCustom(const AutomationSlot& slot) {
    return !slot.isDefault && slot.presetId.empty();
}

}  // namespace

// The row order becomes the slot order. The 17 rows (8 presets, 3 bank, 2 level, 4 scene) must
// match the size here and in the header's extern declaration: a size above the row count would
// leave null pointers, which MakeDefaultSlots turns into strings.
const std::array<DefaultSlotRow, 17> kDefaultSlots = {{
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
}};

// ---- Slot record ----

AutomationSlot::AutomationSlot(const AutomationSlot& other)
    : slotId(other.slotId),
      label(other.label),
      address(other.address),
      nodeSelector(other.nodeSelector),
      isDefault(other.isDefault),
      presetId(other.presetId),
      midiMap(other.midiMap),
      keyMaps(other.keyMaps),
      binding(other.binding),
      value(other.value.load(std::memory_order_relaxed)),
      source(other.source.load(std::memory_order_relaxed)),
      lastAppliedValue(other.lastAppliedValue.load(std::memory_order_relaxed)),
      toggleLatch(other.toggleLatch.load(std::memory_order_relaxed)),
      changed(other.changed.load(std::memory_order_relaxed)) {}

AutomationSlot& AutomationSlot::operator=(const AutomationSlot& other) {
    if (this == &other) return *this;
    slotId = other.slotId;
    label = other.label;
    address = other.address;
    nodeSelector = other.nodeSelector;
    isDefault = other.isDefault;
    presetId = other.presetId;
    midiMap = other.midiMap;
    keyMaps = other.keyMaps;
    binding = other.binding;
    // The atomics are copied one by one, since std::atomic has no copy assignment; that is also
    // why both copy operations are written by hand.
    source.store(other.source.load(std::memory_order_relaxed), std::memory_order_relaxed);
    lastAppliedValue.store(other.lastAppliedValue.load(std::memory_order_relaxed), std::memory_order_relaxed);
    toggleLatch.store(other.toggleLatch.load(std::memory_order_relaxed), std::memory_order_relaxed);
    changed.store(other.changed.load(std::memory_order_relaxed), std::memory_order_relaxed);
    // Goes through StoreValue instead of a plain store so that the destination's own cell, if it
    // has one, follows the copied value.
    StoreValue(other.value.load(std::memory_order_relaxed));
    return *this;
}

// The one place that writes a slot's value after construction, so the host's cell cannot be
// forgotten. A slot whose identifier is no host parameter has no cell and changes only its own
// value.
void AutomationSlot::StoreValue(float newValue) {
    value.store(newValue, std::memory_order_relaxed);
    if (dawCell != nullptr) dawCell->store(newValue, std::memory_order_relaxed);
}

// Unlike StoreValue, also records who moved the slot and raises changed. Relaxed stores keep each
// field whole but set no order between the three for a reader without the engine mutex.
void AutomationSlot::SetValue(float newValue, AutomationSource from) {
    StoreValue(newValue);
    source.store(from, std::memory_order_relaxed);
    changed.store(true, std::memory_order_relaxed);
}

// ---- Table ----

AutomationSlotTable::AutomationSlotTable() : slots(MakeDefaultSlots()) {
    // Value-initialisation would leave zeros in the 16 pairs; both halves start at -1 instead.
    bankSelect.fill({-1, -1});
}

// Static and free of table state, so the constructor can call it while members are still being
// built. The slots start at value 0 with no binding and no cell.
std::vector<AutomationSlot> AutomationSlotTable::MakeDefaultSlots() {
    std::vector<AutomationSlot> defaults;
    // With the room reserved, emplace_back never reallocates, so no slot is copied while the list
    // is built.
    defaults.reserve(kDefaultSlots.size());
    for (const DefaultSlotRow& row : kDefaultSlots) {
        AutomationSlot& slot = defaults.emplace_back();
        slot.slotId = row.slotId;
        slot.address = row.address;
        slot.label = row.label;
        slot.isDefault = true;
    }
    return defaults;
}

// With a repeated identifier the first slot in list order wins; null means there is none.
AutomationSlot* AutomationSlotTable::FindSlot(const std::string& slotId) {
    // Audio thread too: a linear scan, no allocation.
    for (AutomationSlot& slot : slots)
        if (slot.slotId == slotId) return &slot;
    return nullptr;
}

const AutomationSlot* AutomationSlotTable::FindSlot(const std::string& slotId) const {
    for (const AutomationSlot& slot : slots)
        if (slot.slotId == slotId) return &slot;
    return nullptr;
}

std::vector<std::string> AutomationSlotTable::GetSlotIds() const {
    std::vector<std::string> ids;
    for (const AutomationSlot& slot : slots)
        if (slot.presetId.empty()) ids.push_back(slot.slotId);
    return ids;
}

int AutomationSlotTable::CountPresetSlots(const std::string& presetId) const {
    // An empty presetId marks default and custom slots, so without this test they would be counted
    // as one preset's slots.
    if (presetId.empty()) return 0;
    return static_cast<int>(
        std::count_if(slots.begin(), slots.end(), [&](const AutomationSlot& s) { return s.presetId == presetId; }));
}

int AutomationSlotTable::CountCustomSlots() const {
    return static_cast<int>(std::count_if(slots.begin(), slots.end(), IsCustom));
}

// Needed after the list's storage or order changes. If two slots share an identifier they share a
// cell, and the later one's value is what stays in it.
void AutomationSlotTable::ReattachAll() {
    for (AutomationSlot& slot : slots) AttachDawValue(slot);
}

void AutomationSlotTable::CommitSlots(std::vector<AutomationSlot>& newSlots) {
    // Runs under the engine mutex: one pass over each list, no search of one in the other.
    slots.swap(newSlots);
    // Comes before the old cells are cleared, so that the pass below can tell which cells the new
    // list uses.
    ReattachAll();
    if (dawCellCount == 0) return;
    // Indexed by cell position. With cells for A and B, an old list of A and B and a new one of A
    // alone, taken is {true, false}: A's cell keeps the new A's value and B's goes back to 0.
    std::vector<bool> taken(dawCellCount, false);
    for (const AutomationSlot& slot : slots)
        if (slot.dawCell != nullptr) taken[static_cast<std::size_t>(slot.dawCell - dawCells.get())] = true;
    // After the swap newSlots holds the previous list. Its slots must let go of their cells, or a
    // later StoreValue on one would overwrite what the host reads.
    for (AutomationSlot& old : newSlots) {
        if (old.dawCell == nullptr) continue;
        if (taken[static_cast<std::size_t>(old.dawCell - dawCells.get())])
            old.dawCell = nullptr;  // a slot of the new list shows its own value there
        else
            DetachDawValue(old);
    }
}

bool AutomationSlotTable::SetDefaultSlotOverrides(const std::string& slotId, const std::optional<std::string>& label,
                                                  const std::optional<MidiControlMap>& midiMap,
                                                  const std::optional<std::vector<KeyboardMap>>& keyMaps) {
    AutomationSlot* slot = FindSlot(slotId);
    // A default slot's address is fixed, so there is no parameter for it; a missing option leaves
    // its field as it was.
    if (slot == nullptr || !slot->isDefault) return false;
    if (label) slot->label = *label;
    if (midiMap) slot->midiMap = midiMap;
    if (keyMaps) slot->keyMaps = *keyMaps;
    return true;
}

bool AutomationSlotTable::SetCustomSlot(const std::string& slotId, const std::optional<std::string>& label,
                                        const std::optional<std::string>& address,
                                        const std::optional<std::string>& nodeSelector,
                                        const std::optional<MidiControlMap>& midiMap,
                                        const std::optional<std::vector<KeyboardMap>>& keyMaps) {
    if (AutomationSlot* slot = FindSlot(slotId)) {
        if (!IsCustom(*slot)) return false;
        if (label) slot->label = *label;
        if (address) {
            slot->address = *address;
            // The binding is derived from the address, so the two must change together.
            slot->binding = BindNodeAddress(*address);
        }
        if (nodeSelector) slot->nodeSelector = *nodeSelector;
        if (midiMap) slot->midiMap = midiMap;
        if (keyMaps) slot->keyMaps = *keyMaps;
        return true;
    }
    // Reached only for a new identifier: with 16 custom slots the 17th is refused, yet the
    // existing 16 can still be edited.
    if (CountCustomSlots() >= kMaxCustomSlots) return false;
    AutomationSlot fresh;
    fresh.slotId = slotId;
    if (label) fresh.label = *label;
    if (address) {
        fresh.address = *address;
        fresh.binding = BindNodeAddress(*address);
    }
    if (nodeSelector) fresh.nodeSelector = *nodeSelector;
    fresh.midiMap = midiMap;
    if (keyMaps) fresh.keyMaps = *keyMaps;
    slots.push_back(fresh);
    // Growing the list copied the slots, and copies start without their cells.
    ReattachAll();
    return true;
}

bool AutomationSlotTable::SetPresetSlot(const std::string& slotId, const std::string& presetId,
                                        const std::optional<std::string>& label,
                                        const std::optional<std::string>& address,
                                        const std::optional<MidiControlMap>& midiMap) {
    AutomationSlot* slot = FindSlot(slotId);
    if (slot == nullptr) {
        // The empty presetId is refused because the new slot would count as a custom one and
        // escape the per-preset limit.
        if (slotId.empty() || presetId.empty() || CountPresetSlots(presetId) >= kMaxPresetSlots) return false;
        AutomationSlot fresh;
        fresh.slotId = slotId;
        fresh.presetId = presetId;
        slots.push_back(fresh);
        ReattachAll();
        // Taken from the list after the push, since fresh is only the copy's source and growth may
        // have moved the storage.
        slot = &slots.back();
    } else if (slot->presetId.empty()) {
        return false;  // a default or custom slot
    }
    if (label) slot->label = *label;
    if (address) {
        slot->address = *address;
        slot->binding = BindNodeAddress(*address);
    }
    if (midiMap) slot->midiMap = midiMap;
    return true;
}

void AutomationSlotTable::RemoveSlotsWhere(const std::function<bool(const AutomationSlot&)>& remove) {
    // The slots that stay are shifted by assignment, which writes into the
    // destination's cell: cut every slot off its cell first (the removed ones
    // resetting theirs), then give each survivor its own cell back.
    for (AutomationSlot& slot : slots) {
        if (remove(slot))
            DetachDawValue(slot);
        else
            slot.dawCell = nullptr;
    }
    // Calls the predicate a second time, so it must give the same answer as in the pass above.
    // Removing B from A, B, C assigns C into B's place; with B's cell still attached, C's value
    // would land there.
    std::erase_if(slots, remove);
    ReattachAll();
}

bool AutomationSlotTable::RemoveCustomSlot(const std::string& slotId) {
    // Defaults are passed over, so a built-in slot can't be removed here.
    const auto it = std::find_if(slots.begin(), slots.end(),
                                 [&](const AutomationSlot& s) { return !s.isDefault && s.slotId == slotId; });
    if (it == slots.end()) return false;
    const AutomationSlot* doomed = &*it;
    // Matches by address, so just this one slot goes. It works because erase_if tests each element
    // once, at its original place, before anything is shifted into it.
    RemoveSlotsWhere([doomed](const AutomationSlot& s) { return &s == doomed; });
    return true;
}

int AutomationSlotTable::RemovePresetSlots(const std::string& presetId) {
    if (presetId.empty()) return 0;
    const int count = CountPresetSlots(presetId);
    if (count > 0) RemoveSlotsWhere([&](const AutomationSlot& s) { return s.presetId == presetId; });
    return count;
}

// The setters read a missing map as "leave alone", so removal needs its own call. It works on any
// kind of slot and returns true even when there was no map.
bool AutomationSlotTable::ClearMidiMap(const std::string& slotId) {
    AutomationSlot* slot = FindSlot(slotId);
    if (slot == nullptr) return false;
    slot->midiMap.reset();
    return true;
}

bool AutomationSlotTable::ClearKeyMaps(const std::string& slotId) {
    AutomationSlot* slot = FindSlot(slotId);
    if (slot == nullptr) return false;
    slot->keyMaps.clear();
    return true;
}

// ---- Host value cells ----

void AutomationSlotTable::BindDawParameters(const std::vector<std::string>& slotIds) {
    if (dawBound) return;
    // Set even for an empty list, so that first call also uses up the binding. The array is never
    // replaced afterwards, which keeps the cell pointers in the index and the slots valid.
    dawBound = true;
    dawCellCount = slotIds.size();
    if (dawCellCount == 0) return;
    dawCells = std::make_unique<std::atomic<float>[]>(dawCellCount);
    for (std::size_t i = 0; i < dawCellCount; ++i) {
        dawCells[i].store(0.0f, std::memory_order_relaxed);
        // For a, b, a there are three cells but the index sends a to cell 0; no slot reaches cell
        // 2, which keeps reading 0.
        dawCellIndex.try_emplace(slotIds[i], &dawCells[i]);  // a repeated identifier keeps its first cell
    }
    ReattachAll();
}

void AutomationSlotTable::AttachDawValue(AutomationSlot& slot) {
    if (dawCellIndex.empty()) {
        slot.dawCell = nullptr;
    } else {
        const auto it = dawCellIndex.find(slot.slotId);
        slot.dawCell = it == dawCellIndex.end() ? nullptr : it->second;
    }
    // The slot is the source: its current value overwrites whatever the cell held.
    slot.StoreValue(slot.value.load(std::memory_order_relaxed));
}

void AutomationSlotTable::DetachDawValue(AutomationSlot& slot) {
    if (slot.dawCell == nullptr) return;
    // A host parameter left without a slot reads 0 rather than the last value; the slot's own
    // value is untouched.
    slot.dawCell->store(0.0f, std::memory_order_relaxed);
    slot.dawCell = nullptr;
}

float AutomationSlotTable::GetDawParameterValue(int index) const {
    // Before binding, or with no identifiers, the count is 0, so this returns before the null
    // array is touched.
    if (index < 0 || static_cast<std::size_t>(index) >= dawCellCount) return 0.0f;
    return dawCells[static_cast<std::size_t>(index)].load(std::memory_order_relaxed);
}

}  // namespace raredazo
