#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/Realtime.h"

namespace raredazo {

// What a node address "node.<type>.<paramId>" of an automation slot drives:
// one parameter, or the on/off state, of the nodes of one effect type, with
// the range a normalised value is mapped into. Immutable once made; slot
// lists and queued node changes share it, and it is replaced whole.
struct NodeAddressBinding {
    std::string nodeType;  // after alias resolution
    std::string paramId;
    bool isEnableSwitch = false;
    bool enableWhenHigh = false;
    bool hasRange = false;
    double min = 0.0;
    double max = 1.0;
    double step = 0.0;
    bool isDiscrete = false;
    std::int32_t taper = 0;  // 1 logarithmic
    bool useProcessorRange = false;
};

// The automation changes already applied to the running engine, handed to the
// message thread so the edited preset and the editor can follow them. The
// slot table posts under the engine mutex (one writer at a time, the audio
// thread among them); the message thread drains without it.
//
// A fixed ring of slots without a lock. Producers (the threads that apply
// automation, the audio thread among them) look for a full slot of the same
// target under a shared claim: any number of producers may hold one at once
// (the state counts them), the target cannot change while they do, and a
// matching producer stores the new value into the slot's atomic value. With no
// match an empty slot is filled under an exclusive claim (0 -> 1, fill, -> 2);
// with no room the overflow count grows. The drain takes only full slots that
// no producer holds (2 -> 3), moves the change out and frees the slot (-> 0);
// a held slot is read on a later drain.
//
// Comparing under a shared claim matters: were comparisons exclusive, a
// producer could miss its own slot while another producer held it, queue a
// second slot for the same target and later leave the older value to be
// drained after the newer one.
//
// Producers never allocate or free: a slot's references are empty when it is
// filled, and the drain releases them on the message thread.
class NodeChangeQueue {
public:
    static constexpr std::size_t kSlots = 128;

    // A full slot held by n producers reads kFull + n * kShared.
    enum SlotState : std::int32_t { kEmpty = 0, kWriting = 1, kFull = 2, kReading = 3, kShared = 4 };

    struct Change {
        std::shared_ptr<const NodeAddressBinding> binding;
        // Absent for an enable change (it addresses every node of a type).
        std::shared_ptr<const std::string> nodeId;
        // The parameter value; for an enable change 1.0 (enable) or 0.0 (bypass).
        double value = 0.0;
    };

    // Producer side: lock-free and allocation-free. True when the change was
    // queued (in a slot of its own or folded into one of the same target);
    // false when it was only counted as overflow. The pending flag is set either way.
    bool Push(const std::shared_ptr<const NodeAddressBinding>& binding,
              const std::shared_ptr<const std::string>& nodeId, double value) QM_NONBLOCKING;

    // Message thread.
    bool HasPending() const { return pending_.load(std::memory_order_acquire) != 0; }
    bool TakePending() { return pending_.exchange(0, std::memory_order_acq_rel) != 0; }
    // Appends the full slots' changes in slot order and frees those slots.
    void Drain(std::vector<Change>& out);
    std::uint64_t TakeOverflow() { return overflow_.exchange(0, std::memory_order_acq_rel); }

private:
    struct Slot {
        std::atomic<std::int32_t> state{kEmpty};
        // The references only; the value lives in `value`, which producers
        // holding the slot shared may store to.
        Change change;
        std::atomic<double> value{0.0};
    };

    static bool SameTarget(const Change& held, const NodeAddressBinding& binding, const std::string* nodeId);

    std::array<Slot, kSlots> slots_{};
    std::atomic<std::uint8_t> pending_{0};
    std::atomic<std::uint64_t> overflow_{0};
};

}  // namespace raredazo
