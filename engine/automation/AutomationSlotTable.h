#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/automation/MidiEvent.h"
#include "engine/automation/NodeChangeQueue.h"

namespace raredazo {

class EffectRegistry;
class MultiPresetMixer;

// A MIDI mapping captured by MIDI learn: event type (0 control change,
// 1 program change, 2 note on, 3 note off, 4 pitch bend), channel, controller.
struct MidiControlMap {
    std::int32_t eventType = 0;
    std::int32_t channel = 0;
    std::int32_t controller = 0;
    bool operator==(const MidiControlMap&) const = default;
};

struct AutomationSlot {
    std::string id;
    std::string label;
    std::string address;
    std::string nodeSelector;
    std::string presetId;
    bool isDefault = false;
    double value = 0.0;
    std::optional<MidiControlMap> midiMap;
    nlohmann::json keyMaps = nlohmann::json::array();
};

// The automation slot table.
// (Least form for the controller core: slots, MIDI learn capture and the MIDI
// events it was handed; parameters, bindings and persistence come with automation.)
class AutomationSlotTable {
public:
    using IntGetter = std::function<int()>;
    using IntSetter = std::function<void(int)>;

    static constexpr std::size_t kMidiHistory = 64;

    void SetMixer(MultiPresetMixer* mixer) { mixerPtr = mixer; }
    void SetEffectRegistry(const EffectRegistry* registry) { effectRegistry = registry; }
    void InitializeRegistry(MultiPresetMixer& mixer, std::function<double()> setlistCursor, IntSetter setlistPreset,
                            IntSetter bankUp, IntSetter bankDown, IntGetter setlistLength, IntGetter bankBase,
                            IntSetter bankSelect, IntGetter bankNumber, IntSetter scene, IntGetter activeScene);

    // Audio thread, engine mutex held: allocation-free and lock-free.
    void HandleMidi(const MidiEvent& event);
    std::size_t HandledMidiCount() const { return handledCount; }
    // The i-th event handled (only the first kMidiHistory are kept).
    MidiEvent HandledMidi(std::size_t i) const { return handled[i]; }

    void ArmMidiLearn(const std::string& slotId);
    bool IsMidiLearnArmed() const { return learnArmed; }
    const std::string& MidiLearnTarget() const { return learnTarget; }
    std::optional<MidiControlMap> PollMidiLearnCapture();

    const AutomationSlot* FindSlot(const std::string& id) const;
    void SetDefaultSlotOverrides(const std::string& id, const std::string& label,
                                 const std::optional<MidiControlMap>& midiMap, const nlohmann::json& keyMaps);
    void SetPresetSlot(const std::string& id, const std::string& presetId, const std::string& label,
                       const std::string& address, const std::optional<MidiControlMap>& midiMap);
    void SetCustomSlot(const std::string& id, const std::string& label, const std::string& address,
                       const std::string& nodeSelector, const std::optional<MidiControlMap>& midiMap,
                       const nlohmann::json& keyMaps);

    // The node changes applied by automation, for the message thread to fold
    // into the edited preset. (Its producers come with automation; tests drive it.)
    NodeChangeQueue nodeChangeQueue;
    bool HasNodeChanges() const { return nodeChangeQueue.HasPending(); }

    nlohmann::json GetSlotsJson() const;
    nlohmann::json SaveToJson() const;

    // Host parameters. (Least form until automation lands: the built-in default
    // slots, the host value cells and the binding of host indexes to slots;
    // applying a value stores it in the slot and its cell.)
    // Identifiers of the default and custom slots in table order (slots bound
    // to one preset are left out).
    std::vector<std::string> GetSlotIds() const;
    // Engine mutex held; only the first call has an effect.
    void BindDawParameters(const std::vector<std::string>& ids);
    // Any thread, no lock: the value cell of a host index, 0 outside the cells.
    float GetDawParameterValue(int index) const;
    // Engine mutex held; allocation-free (the audio thread applies host changes).
    void ApplyDawParameter(int index, const std::string& slotId, float value);
    void ApplyDawValue(const std::string& slotId, float value);

private:
    static std::vector<AutomationSlot> BuiltInDefaultSlots();
    AutomationSlot& SlotFor(const std::string& id);
    AutomationSlot* FindSlotMutable(const std::string& id);

    MultiPresetMixer* mixerPtr = nullptr;
    const EffectRegistry* effectRegistry = nullptr;
    std::vector<AutomationSlot> slots = BuiltInDefaultSlots();
    bool learnArmed = false;
    std::string learnTarget;
    std::optional<MidiControlMap> learnCapture;
    std::array<MidiEvent, kMidiHistory> handled{};
    std::size_t handledCount = 0;
    std::vector<std::string> dawIds;
    std::unique_ptr<std::atomic<float>[]> dawValues;
    bool dawBound = false;
};

}  // namespace raredazo
