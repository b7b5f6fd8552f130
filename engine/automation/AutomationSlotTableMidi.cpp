// The moving half of the automation slot table: applying slot values to their
// targets and turning MIDI events into slot values. Everything here runs with
// the engine mutex held, on the audio thread among others: no allocation, no
// lock of its own, no throw (the targets' own brief locks aside).
#include <algorithm>
#include <cmath>

#include "engine/automation/AutomationSlotTable.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/framework/EffectTypeInfo.h"
#include "engine/graph/SignalGraphExecutor.h"
#include "engine/mixer/MultiPresetMixer.h"

namespace raredazo {

namespace {

// Scale factors from 7-bit data and 14-bit pitch bend to the slot range 0..1.
constexpr float kInv127 = 1.0f / 127.0f;
constexpr float kInv16383 = 1.0f / 16383.0f;
constexpr float kRelativeStep = 0.015625f;  // 1/64

// Compares in place without building a temporary string, as HandleSlotMidi runs on the audio
// thread. A text shorter than the prefix simply does not match.
bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

// The value is stored before it is applied, so false can also mean that the slot has moved but its
// target did not take it. Only an unknown id leaves everything as it was.
bool AutomationSlotTable::ApplyAutomationLocked(const std::string& slotId, float value, AutomationSource source) {
    AutomationSlot* slot = FindSlot(slotId);
    if (slot == nullptr) return false;
    slot->SetValue(value, source);
    return ApplySlotLocked(*slot);
}

bool AutomationSlotTable::ApplySlotLocked(AutomationSlot& slot) {
    if (slot.address.empty()) return false;
    // A binding takes precedence: bound slots never reach the registry lookup below.
    if (slot.binding) return ApplyNodeSlotLocked(slot);
    const ParamRegistryEntry* entry = registry.Find(slot.address);
    if (entry == nullptr) return false;
    // A registry target sees the value limited to 0..1 (the slot keeps what was
    // sent): a stray 100 must not set the output trim thousands of dB high.
    const float raw = slot.value.load(std::memory_order_relaxed);
    // The finite test is needed besides the clamp, which would let NaN through. Infinity also
    // becomes 0, not the upper end.
    const float v = std::isfinite(raw) ? std::clamp(raw, 0.0f, 1.0f) : 0.0f;
    // Linear from min to max: 0.5 on the input trim, -40 to 20 dB, gives -10 dB. A stepped target
    // is rounded afterwards, so 0.5 on a range of 0 to 127 gives 63.5 and then 64.
    double mapped = entry->min + (entry->max - entry->min) * static_cast<double>(v);
    if (entry->isStepped) mapped = std::round(mapped);
    if (entry->isTrigger) {
        // A trigger fires only on the rise through 0.5. Taking the old value and storing the new
        // one in one exchange means a value held high does not fire twice; without a rise the
        // setter is not called and the result is false.
        const float previous = slot.lastAppliedValue.exchange(v, std::memory_order_relaxed);
        if (!(previous < 0.5f && v >= 0.5f)) return false;
        // Fired: the slot (and its host cell) falls back, so the next press fires again.
        slot.StoreValue(0.0f);
        slot.lastAppliedValue.store(0.0f, std::memory_order_relaxed);
    } else {
        slot.lastAppliedValue.store(v, std::memory_order_relaxed);
    }
    if (!entry->setter) return false;
    entry->setter(mapped, true);
    return true;
}

// Drives a graph node through the mixer: either an on/off switch for a node type, or a parameter
// whose slot value is mapped through the binding's range. A change that went through is then
// posted to nodeChanges; a failed lookup returns before any report.
bool AutomationSlotTable::ApplyNodeSlotLocked(AutomationSlot& slot) {
    if (mixer == nullptr || !slot.binding) return false;
    const NodeAddressBinding& b = *slot.binding;
    const float v = slot.value.load(std::memory_order_relaxed);
    if (b.isEnableSwitch) {
        // Exactly 0.5 counts as high. For a bypass address 0.8 switches the nodes off, for an
        // enable address it switches them on. NaN fails both comparisons and switches off either
        // way.
        const bool on = b.enableWhenHigh ? v >= 0.5f : v < 0.5f;
        if (!mixer->SetAutomatedNodesEnabled(b.nodeType, on)) return false;
        // The switch works on a node type, not on one node, so the report carries no node
        // reference.
        PostNodeChange(slot.binding, nullptr, on ? 1.0 : 0.0);
        return true;
    }
    const SignalGraphExecutor::AutomationTarget target = mixer->FindAutomationTarget(b.nodeType);
    if (target.nodeId == nullptr) return false;
    // Without a range the slot value goes to the parameter as it is, with no mapping, rounding or
    // limit.
    double u = v;
    if (b.hasRange) {
        ParamRange range{b.min, b.max, b.step};
        // The bound limits are only the starting point: a live processor is handed the range to
        // adjust, so mapping, snapping and clamping below must use range and not the binding's own
        // min and max.
        if (b.useProcessorRange && target.processor != nullptr) target.processor->GetAutomationRange(b.paramId, range);
        const double lo = range.min;
        const double hi = range.max;
        // The logarithmic curve needs a lower end above zero, otherwise the ratio hi / lo is of no
        // use, and the mapping falls back to linear. From 20 to 20000, a value of 0.5 gives 20 *
        // sqrt(1000), about 632. The value 1 is taken as hi directly, which avoids a rounding
        // error from pow.
        const bool logarithmic = b.taper == 1 && lo > 0.0 && hi > lo;
        if (!std::isfinite(v) || v < 0.0f)
            u = lo;
        else if (v > 1.0f)
            u = hi;
        else if (logarithmic)
            u = v == 1.0f ? hi : lo * std::pow(hi / lo, static_cast<double>(v));
        else
            u = lo + (hi - lo) * static_cast<double>(v);
        // A step outranks plain rounding. The clamp has to follow both, since rounding can leave
        // the range: with an upper end of 2.6, the value 2.6 rounds to 3 and is brought back. Its
        // min and max also allow for a range whose ends are reversed.
        if (range.step > 0.0)
            u = SnapToStep(u, lo, range.step);
        else if (b.isDiscrete)
            u = std::round(u);
        u = std::clamp(u, std::min(lo, hi), std::max(lo, hi));
    }
    SignalGraphExecutor::SetAutomationTargetParam(target, b.paramId, u);
    // Reports the value after mapping and limiting, as the node received it, not the slot's 0..1
    // value.
    PostNodeChange(slot.binding, target.nodeRef, u);
    return true;
}

void AutomationSlotTable::PostNodeChange(const std::shared_ptr<const NodeAddressBinding>& binding,
                                         const std::shared_ptr<const std::string>& nodeRef, double value) {
    // A full queue loses the report, never the change (it is counted).
    nodeChanges.Push(binding, nodeRef, value);
}

// Tests the binding first, in the same order as ApplySlotLocked, so both agree on which slots
// fire.
bool AutomationSlotTable::IsTriggerSlot(const AutomationSlot& slot) const {
    if (slot.binding || slot.address.empty()) return false;
    const ParamRegistryEntry* entry = registry.Find(slot.address);
    return entry != nullptr && entry->isTrigger;
}

// HandleMidi asks this to decide whether controllers 0 and 32 may be learned. It is true only
// while the armed slot has the bank select address.
bool AutomationSlotTable::IsLearningSelectBank() const {
    if (!learnTarget) return false;
    const AutomationSlot* slot = FindSlot(*learnTarget);
    return slot != nullptr && slot->address == "setlist.bankSelect";
}

// Hands a capture out once and ends the learn session with it. Until this is called the target
// stays armed, but HandleMidi already treats further events normally because a capture is waiting.
std::optional<MidiControlMap> AutomationSlotTable::PollMidiLearnCapture() {
    if (!learnCapture) return std::nullopt;
    std::optional<MidiControlMap> capture = learnCapture;
    learnCapture.reset();
    learnTarget.reset();
    return capture;
}

// An empty id disarms. The old capture is dropped in both cases, otherwise the next poll could
// return a map that was played for a different slot.
void AutomationSlotTable::ArmMidiLearn(const std::string& slotId) {
    if (slotId.empty())
        learnTarget.reset();
    else
        learnTarget = slotId;
    learnCapture.reset();
}

void AutomationSlotTable::CancelMidiLearn() {
    learnTarget.reset();
    learnCapture.reset();
}

// Reduces an event to type, channel, number and amount, then either captures it for learning or
// offers it to the slots. Bank select halves are remembered per channel between calls, so events
// have to arrive in the order they were played.
void AutomationSlotTable::HandleMidi(const MidiEvent& event) {
    // Audio thread, engine mutex held: allocation-free and lock-free.
    ++handledMidiCount;
    // Bytes from the host are untrusted: a data byte where a status belongs
    // (running status passed raw) moves nothing, and data bytes keep 7 bits.
    const int status = event.status;
    const int data1 = event.data1 & 0x7f;
    const int data2 = event.data2 & 0x7f;
    const int channel = status & 0x0f;
    int type = 0;
    int number = 0;
    int amount = 0;
    bool hasBank = false;
    int bank = 0;
    switch (status >> 4) {
        case 0x8:
            type = MidiControlMap::NoteOff;
            number = data1;
            amount = data2;
            break;
        case 0x9:
            // A note-on with velocity 0 is by MIDI convention a release.
            type = data2 > 0 ? MidiControlMap::NoteOn : MidiControlMap::NoteOff;
            number = data1;
            amount = data2;
            break;
        case 0xB:
            type = MidiControlMap::ControlChange;
            number = data1;
            amount = data2;
            // Controllers 0 and 32 are noted as bank halves and still go on as ordinary
            // controllers, so a slot can be mapped to them.
            if (number == 0)
                bankSelect[static_cast<std::size_t>(channel)].first = amount;
            else if (number == 32)
                bankSelect[static_cast<std::size_t>(channel)].second = amount;
            break;
        case 0xC: {
            type = MidiControlMap::ProgramChange;
            number = data1;
            auto& [msb, lsb] = bankSelect[static_cast<std::size_t>(channel)];
            if (msb >= 0 || lsb >= 0) {
                hasBank = true;
                // A negative half has not been received. With one half present or one of them
                // zero, the other is the bank: 0 and 5 give 5, 3 and 0 give 3. Only two non-zero
                // halves combine, so 1 and 2 give 130.
                if (msb < 0)
                    bank = lsb;
                else if (lsb < 0)
                    bank = msb;
                else
                    bank = (msb == 0 || lsb == 0) ? msb + lsb : msb * 128 + lsb;
            }
            // Used up by this program change: the next one on the channel has no bank unless new
            // halves arrive. The names are references into bankSelect, so this clears the stored
            // pair.
            msb = -1;
            lsb = -1;
            break;
        }
        case 0xE:
            type = MidiControlMap::PitchBend;
            // The second data byte holds the high seven bits, so the centre position 64, 0 gives
            // 8192. The number stays 0, and a pitch bend map must have controller 0 to match.
            amount = data2 * 128 + data1;
            break;
        default:
            return;  // data bytes, pressure, system messages
    }

    // While a slot waits to be learned, events return from here and move no slot. Releases are
    // passed over, and so are bank select controllers, which usually just precede a program
    // change, unless the slot being learned selects banks.
    if (learnTarget && !learnCapture) {
        if (type == MidiControlMap::NoteOff) return;
        if (type == MidiControlMap::ControlChange && (number == 0 || number == 32) && !IsLearningSelectBank()) return;
        learnCapture = MidiControlMap{type, channel, number, MidiControlMap::Absolute, 0.1f, 0.1f};
        return;
    }

    // A note-on map also matches the note-off, so that a release is routed to the same slots as
    // its press and can clear their toggle latch.
    auto matches = [&](const AutomationSlot& slot) {
        if (!slot.midiMap) return false;
        const MidiControlMap& m = *slot.midiMap;
        const bool sameType =
            m.eventType == type || (m.eventType == MidiControlMap::NoteOn && type == MidiControlMap::NoteOff);
        return sameType && m.controller == number && (m.channel == -1 || m.channel == channel);
    };
    // If a slot of the active preset is mapped to this event, the preset has it to itself. With
    // the same controller on a default slot and on an active preset slot, only the latter moves;
    // with no preset match, the slots without a preset get it too. Other presets' slots stay
    // still.
    const bool presetOverride = !activePresetId.empty() && std::any_of(slots.begin(), slots.end(), [&](const auto& s) {
        return s.presetId == activePresetId && matches(s);
    });
    for (AutomationSlot& slot : slots) {
        if (presetOverride ? slot.presetId != activePresetId
                           : (!slot.presetId.empty() && slot.presetId != activePresetId))
            continue;
        HandleSlotMidi(slot, type, channel, number, amount, hasBank, bank);
    }
}

void AutomationSlotTable::HandleSlotMidi(AutomationSlot& slot, int type, int channel, int number, int amount,
                                         bool hasBank, int bank) {
    if (!slot.midiMap) return;
    const MidiControlMap& m = *slot.midiMap;
    if ((m.channel != -1 && m.channel != channel) || m.controller != number) return;
    // A toggle on a note takes both halves of the key: the press goes on to flip the value, the
    // release only frees the latch. Other modes need the exact event type, so a note-off does not
    // pull an absolute note slot to 0.
    if (m.mode == MidiControlMap::Toggle && m.eventType == MidiControlMap::NoteOn) {
        if (type == MidiControlMap::NoteOff) {
            slot.toggleLatch.store(false, std::memory_order_relaxed);
            return;
        }
        if (type != MidiControlMap::NoteOn) return;
    } else if (type != m.eventType) {
        return;
    }

    const bool press = type == MidiControlMap::ProgramChange || type == MidiControlMap::NoteOn;
    const float current = slot.value.load(std::memory_order_relaxed);
    const float flipped = current < 0.5f ? 1.0f : 0.0f;
    // Storing and applying belong together: the target is read from the slot's value, not from an
    // argument.
    auto take = [&](float newValue) {
        slot.SetValue(newValue, AutomationSource::Midi);
        ApplySlotLocked(slot);
    };

    // A press on a trigger bypasses the mode and sends a full 1. Scaled by velocity, a soft note
    // of 50 would give 0.39 and never reach the 0.5 that fires it. The bank request goes out ahead
    // of take, whose setter calculates the position from the bank base.
    if (press && IsTriggerSlot(slot)) {
        // A program change with a bank picks its setlist position within the bank just chosen.
        if (type == MidiControlMap::ProgramChange && hasBank && requestBankSelect &&
            StartsWith(slot.address, "setlist.preset"))
            requestBankSelect(bank);
        take(1.0f);
        return;
    }
    switch (m.mode) {
        case MidiControlMap::Toggle:
            if (press) {
                slot.toggleLatch.store(true, std::memory_order_relaxed);
                take(flipped);
            } else if (type == MidiControlMap::NoteOff) {
                slot.toggleLatch.store(false, std::memory_order_relaxed);
            } else {
                // A continuous control counts as pressed in the upper half of its travel. The
                // latch lets only the crossing flip the value: 100, 120, 10, 90 flips at 100 and
                // again at 90, as the 10 between them cleared it.
                const bool high = amount > (type == MidiControlMap::PitchBend ? 8191 : 63);
                if (!slot.toggleLatch.load(std::memory_order_relaxed) && high) {
                    slot.toggleLatch.store(true, std::memory_order_relaxed);
                    take(flipped);
                } else {
                    slot.toggleLatch.store(high, std::memory_order_relaxed);
                }
            }
            return;
        case MidiControlMap::Relative:
            // The data byte is an offset around 64, which itself means no movement. A value of 70
            // at sensitivity 0.1 adds 6 / 64 * 0.1, or 0.009375.
            take(std::clamp(current + static_cast<float>(amount - 64) * kRelativeStep * m.sensitivity, 0.0f, 1.0f));
            return;
        case MidiControlMap::Absolute:
            // On an on/off switch a press flips the state whatever its velocity; a controller or
            // pitch bend sets it by position, with the halfway point decided in
            // ApplyNodeSlotLocked.
            if (slot.binding && slot.binding->isEnableSwitch) {
                if (press)
                    take(flipped);
                else
                    take(static_cast<float>(amount) * (type == MidiControlMap::PitchBend ? kInv16383 : kInv127));
            } else if (type == MidiControlMap::PitchBend) {
                take(static_cast<float>(amount) * kInv16383);
            } else if (type == MidiControlMap::ProgramChange) {
                // A program change has no amount, so its program number supplies the value.
                take(static_cast<float>(number) * kInv127);
            } else {
                take(static_cast<float>(amount) * kInv127);
            }
            return;
        case MidiControlMap::Pickup: {
            const float target = static_cast<float>(amount) * kInv127;
            // With the slot at 0.5 and a range of 0.1, controller value 70 (0.551) is taken and 90
            // (0.709) is ignored. This prevents a jump when the control stands far from the slot.
            if (std::fabs(current - target) > m.pickupRange) return;  // the control has not caught up with the slot yet
            take(target);
            return;
        }
        // A mode outside the known four, which a loaded map may contain, sets the slot to 0 on
        // each matching event.
        default:
            take(0.0f);
            return;
    }
}

}  // namespace raredazo
