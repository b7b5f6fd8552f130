#include "engine/automation/NodeChangeQueue.h"

namespace raredazo {

bool NodeChangeQueue::SameTarget(const Change& held, const NodeAddressBinding& binding, const std::string* nodeId) {
    if (!held.binding) return false;
    if (nodeId == nullptr)  // an enable change: the same binding text, no node
        return !held.nodeId && held.binding->nodeType == binding.nodeType;
    return held.nodeId && *held.nodeId == *nodeId && held.binding->paramId == binding.paramId;
}

bool NodeChangeQueue::Push(const std::shared_ptr<const NodeAddressBinding>& binding,
                           const std::shared_ptr<const std::string>& nodeId, double value) {
    // Lock-free and allocation-free: runs on the thread that applies automation.
    if (!binding) return false;
    const std::string* node = nodeId.get();

    // A quickly moving control keeps one slot: reuse a full slot of the same
    // target. The shared claim keeps the drain from moving the change out
    // under the comparison without keeping other producers from comparing.
    for (Slot& slot : slots_) {
        std::int32_t state = slot.state.load(std::memory_order_relaxed);
        bool held = false;
        while ((state & 3) == kFull) {
            if (slot.state.compare_exchange_weak(state, state + kShared, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
                held = true;
                break;
            }
        }
        if (!held) continue;
        const bool same = SameTarget(slot.change, *binding, node);
        if (same) slot.value.store(value, std::memory_order_relaxed);
        slot.state.fetch_sub(kShared, std::memory_order_release);
        if (same) {
            pending_.store(1, std::memory_order_release);
            return true;
        }
    }
    for (Slot& slot : slots_) {
        std::int32_t expected = kEmpty;
        if (slot.state.load(std::memory_order_relaxed) != kEmpty ||
            !slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire))
            continue;
        // The drain left the references empty: assigning releases nothing.
        slot.change.binding = binding;
        slot.change.nodeId = nodeId;
        slot.value.store(value, std::memory_order_relaxed);
        slot.state.store(kFull, std::memory_order_release);
        pending_.store(1, std::memory_order_release);
        return true;
    }
    overflow_.fetch_add(1, std::memory_order_acq_rel);
    pending_.store(1, std::memory_order_release);
    return false;
}

void NodeChangeQueue::Drain(std::vector<Change>& out) {
    for (Slot& slot : slots_) {
        std::int32_t expected = kFull;
        if (slot.state.load(std::memory_order_relaxed) != kFull ||
            !slot.state.compare_exchange_strong(expected, kReading, std::memory_order_acquire))
            continue;
        slot.change.value = slot.value.load(std::memory_order_relaxed);
        out.push_back(std::move(slot.change));
        slot.change.binding.reset();
        slot.change.nodeId.reset();
        slot.state.store(kEmpty, std::memory_order_release);
    }
}

}  // namespace raredazo
