#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/automation/MidiEvent.h"
#include "engine/automation/NodeChangeQueue.h"
#include "engine/automation/ParamRegistry.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

class EffectRegistry;
class MultiPresetMixer;

// Who set a slot value; recorded with it, not otherwise interpreted.
enum class AutomationSource : std::int32_t { Ui = 0, Host = 1, Midi = 2, Keyboard = 3 };

// The MIDI assignment of a slot. Event type: 0 control change, 1 program
// change, 2 note on, 3 note off, 4 pitch bend. Channel 0-15 or -1 for any.
// Mode: 0 absolute, 1 relative, 2 toggle, 3 pickup. Nothing checks ranges.
struct MidiControlMap {
    enum EventType : std::int32_t { ControlChange = 0, ProgramChange = 1, NoteOn = 2, NoteOff = 3, PitchBend = 4 };
    enum Mode : std::int32_t { Absolute = 0, Relative = 1, Toggle = 2, Pickup = 3 };

    std::int32_t eventType = ControlChange;
    std::int32_t channel = 0;
    std::int32_t controller = 0;
    std::int32_t mode = Absolute;
    float sensitivity = 0.1f;
    float pickupRange = 0.1f;

    bool operator==(const MidiControlMap&) const = default;
};

// One computer-keyboard assignment; the UI interprets it, the engine keeps it.
struct KeyboardMap {
    std::string key;
    std::int32_t mode = 0;
    float value = 0.0f;

    bool operator==(const KeyboardMap&) const = default;
};

// One named control of the engine that the host, MIDI, the UI and the
// keyboard can move: a normalised value and the address it drives.
struct AutomationSlot {
    std::string slotId;
    std::string label;
    std::string address;
    std::string nodeSelector;
    bool isDefault = false;
    std::string presetId;
    std::optional<MidiControlMap> midiMap;
    std::vector<KeyboardMap> keyMaps;
    std::shared_ptr<const NodeAddressBinding> binding;
    std::atomic<float> value{0.0f};
    std::atomic<AutomationSource> source{AutomationSource::Ui};
    std::atomic<float> lastAppliedValue{0.0f};
    std::atomic<bool> toggleLatch{false};
    std::atomic<bool> changed{false};
    // This slot's host value cell (owned by the table), or null.
    std::atomic<float>* dawCell = nullptr;

    AutomationSlot() = default;
    // Copies every field but the cell, which the copy starts without.
    AutomationSlot(const AutomationSlot& other);
    // Copies every field but the cell: the destination keeps its own and the
    // copied value is written into it.
    AutomationSlot& operator=(const AutomationSlot& other);

    // Audio thread safe: atomic stores only.
    void StoreValue(float newValue) QM_NONBLOCKING;
    void SetValue(float newValue, AutomationSource from) QM_NONBLOCKING;
};

// The built-in slots: identifier, address, label.
struct DefaultSlotRow {
    const char* slotId;
    const char* address;
    const char* label;
};
extern const std::array<DefaultSlotRow, 17> kDefaultSlots;

// Reading the MIDI map and key map objects of the automation document and of
// the UI's requests: integer fields accept integers, floating numbers (toward
// zero) and booleans; a present value of another type, or a key map element
// that is not an object, throws the JSON library's type error.
namespace automation_json {
MidiControlMap MidiMapFromJson(const nlohmann::json& object);
std::vector<KeyboardMap> KeyMapsFromJson(const nlohmann::json& array);
}  // namespace automation_json

// Every automation slot of one controller and what applying them needs.
//
// The slot list, the bindings, the learn state and the active preset are read
// by the audio thread while it holds the engine mutex (try-locked), and changed
// only by the message thread while it holds the same mutex; every operation
// below is called with the engine mutex held. Slot values are atomics, so the
// message thread may read them without it.
class AutomationSlotTable {
public:
    // Bindings prepared off the lock, one per slot in slot order.
    struct NodeBindings {
        std::uint64_t revision = 0;
        std::vector<std::shared_ptr<const NodeAddressBinding>> bindings;
    };

    AutomationSlotTable();
    AutomationSlotTable(const AutomationSlotTable&) = delete;
    AutomationSlotTable& operator=(const AutomationSlotTable&) = delete;

    static std::vector<AutomationSlot> MakeDefaultSlots();

    // ---- Slots ----
    AutomationSlot* FindSlot(const std::string& slotId) QM_NONBLOCKING;
    const AutomationSlot* FindSlot(const std::string& slotId) const QM_NONBLOCKING;
    const std::vector<AutomationSlot>& Slots() const { return slots; }
    // Identifiers of the default and custom slots, in slot order.
    std::vector<std::string> GetSlotIds() const;
    int CountPresetSlots(const std::string& presetId) const;
    // Installs a whole new list; the previous one comes back in `newSlots`,
    // for the caller to destroy after the engine mutex is released.
    void CommitSlots(std::vector<AutomationSlot>& newSlots);
    bool SetDefaultSlotOverrides(const std::string& slotId, const std::optional<std::string>& label,
                                 const std::optional<MidiControlMap>& midiMap,
                                 const std::optional<std::vector<KeyboardMap>>& keyMaps);
    bool SetCustomSlot(const std::string& slotId, const std::optional<std::string>& label,
                       const std::optional<std::string>& address, const std::optional<std::string>& nodeSelector,
                       const std::optional<MidiControlMap>& midiMap,
                       const std::optional<std::vector<KeyboardMap>>& keyMaps);
    bool SetPresetSlot(const std::string& slotId, const std::string& presetId, const std::optional<std::string>& label,
                       const std::optional<std::string>& address, const std::optional<MidiControlMap>& midiMap);
    // Removes the first non-default slot with this identifier (custom or preset).
    bool RemoveCustomSlot(const std::string& slotId);
    int RemovePresetSlots(const std::string& presetId);
    // Removes the slot's MIDI map or key maps (the "null" of a UI request).
    bool ClearMidiMap(const std::string& slotId);
    bool ClearKeyMaps(const std::string& slotId);

    // ---- Host value cells ----
    // Once per table: one cell per identifier, host parameter i reads cell i.
    void BindDawParameters(const std::vector<std::string>& slotIds);
    void AttachDawValue(AutomationSlot& slot);
    void DetachDawValue(AutomationSlot& slot);
    // Any thread, no lock: 0 outside the cells.
    float GetDawParameterValue(int index) const;
    std::size_t DawCellCount() const { return dawCellCount; }

    // ---- Targets and node bindings ----
    void InitializeRegistry(MultiPresetMixer& mixer, const std::function<double()>& getSetlistCursor,
                            const std::function<void(int)>& requestSetlistPreset,
                            const std::function<void(int)>& stepBankUp, const std::function<void(int)>& stepBankDown,
                            const std::function<int()>& getSetlistLength,
                            const std::function<int()>& getSetlistBankBase,
                            const std::function<void(int)>& requestBankSelect,
                            const std::function<int()>& getBankNumber, const std::function<void(int)>& requestScene,
                            const std::function<int()>& getActiveScene);
    const EffectRegistry* TypeRegistry() const;
    void SetEffectRegistry(const EffectRegistry* registry);
    std::shared_ptr<const NodeAddressBinding> BindNodeAddress(const std::string& address) const;
    bool NodeBindingsStale() const;
    NodeBindings ResolveNodeBindings() const;
    void CommitNodeBindings(NodeBindings& prepared);
    std::vector<ParamRegistryInfo> GetRegistryInfo() const { return registry.GetAllInfo(); }
    const ParamRegistry& Registry() const { return registry; }

    // ---- Applying values and MIDI (engine mutex held; allocation-free) ----
    bool ApplyAutomationLocked(const std::string& slotId, float value, AutomationSource source) QM_NONBLOCKING;
    bool ApplySlotLocked(AutomationSlot& slot) QM_NONBLOCKING;
    bool ApplyNodeSlotLocked(AutomationSlot& slot) QM_NONBLOCKING;
    void HandleMidi(const MidiEvent& event) QM_NONBLOCKING;
    bool IsTriggerSlot(const AutomationSlot& slot) const QM_NONBLOCKING;
    bool IsLearningSelectBank() const QM_NONBLOCKING;
    // The waiting capture, once; it also ends the learn.
    std::optional<MidiControlMap> PollMidiLearnCapture();
    // Arms MIDI learn for a slot (an empty identifier cancels); a capture not
    // collected yet is dropped either way.
    void ArmMidiLearn(const std::string& slotId);
    void CancelMidiLearn();
    bool IsMidiLearnArmed() const { return learnTarget.has_value(); }
    const std::optional<std::string>& LearnTarget() const { return learnTarget; }
    // The preset whose preset slots are in force (empty: none).
    void SetActivePresetId(const std::string& presetId) { activePresetId = presetId; }
    const std::string& ActivePresetId() const { return activePresetId; }
    // MIDI events handled so far (audio thread writes, under the engine mutex).
    std::uint64_t HandledMidiCount() const { return handledMidiCount; }

    // ---- JSON forms ----
    nlohmann::json SaveToJson() const;
    // The slot list for the UI. `targetValues`, when given, holds one entry per
    // slot (ReadTargetValues): a value there replaces the slot's stored one.
    nlohmann::json GetSlotsJson(const std::vector<std::optional<double>>* targetValues = nullptr) const;
    // One entry per slot, in slot order: for a slot on a continuous built-in
    // target (a registry address that is not a trigger), the target's current
    // value normalised into the target's range; otherwise none. The level
    // targets are moved by other controls too, so the slot's own stored value
    // may not be what is in force. Call with the engine mutex held.
    std::vector<std::optional<double>> ReadTargetValues() const;
    nlohmann::json SaveValuesToJson() const;
    // A whole new list from an automation document; throws the JSON library's
    // type error for the strict cases. At most kMaxSlots slots: `cut` tells
    // whether the document held more.
    static constexpr std::size_t kMaxSlots = 4096;
    std::vector<AutomationSlot> BuildSlotsFromJson(const nlohmann::json& document, bool* cut = nullptr) const;
    void LoadFromJson(const nlohmann::json& document);
    static void LoadValuesInto(std::vector<AutomationSlot>& list, const nlohmann::json& values);
    void LoadValuesFromJson(const nlohmann::json& values);

    // Applied node changes, for the message thread to fold into the edited preset.
    NodeChangeQueue nodeChanges;
    bool HasNodeChanges() const { return nodeChanges.HasPending(); }

private:
    int CountCustomSlots() const;
    void ReattachAll();
    void RemoveSlotsWhere(const std::function<bool(const AutomationSlot&)>& remove);
    void PostNodeChange(const std::shared_ptr<const NodeAddressBinding>& binding,
                        const std::shared_ptr<const std::string>& nodeRef, double value) QM_NONBLOCKING;
    void HandleSlotMidi(AutomationSlot& slot, int type, int channel, int number, int amount, bool hasBank,
                        int bank) QM_NONBLOCKING;

    ParamRegistry registry;
    std::vector<AutomationSlot> slots;
    std::unique_ptr<std::atomic<float>[]> dawCells;
    std::size_t dawCellCount = 0;
    bool dawBound = false;
    std::unordered_map<std::string, std::atomic<float>*> dawCellIndex;
    MultiPresetMixer* mixer = nullptr;
    const EffectRegistry* effectRegistry = nullptr;
    std::function<double()> getSetlistCursor;
    std::function<void(int)> requestSetlistPreset;
    std::function<void(int)> stepBankUp;
    std::function<void(int)> stepBankDown;
    std::function<int()> getSetlistLength;
    std::function<int()> getSetlistBankBase;
    std::function<void(int)> requestBankSelect;
    std::function<int()> getBankNumber;
    std::function<void(int)> requestScene;
    std::function<int()> getActiveScene;
    std::optional<std::string> learnTarget;
    std::optional<MidiControlMap> learnCapture;
    std::array<std::pair<std::int32_t, std::int32_t>, 16> bankSelect{};
    std::string activePresetId;
    std::uint64_t nodeBindingRevision = 0;
    std::uint64_t handledMidiCount = 0;
};

}  // namespace raredazo
