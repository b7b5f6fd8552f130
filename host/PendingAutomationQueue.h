#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace quillmoor::host {

// Host parameter changes waiting for the engine: (host parameter index,
// normalised value) in arrival order. Host threads append while the processor
// is prepared; the audio thread hands the list to the engine when it can.
//
// All storage is made by Reset, so nothing is allocated under the lock: a host
// thread that holds it never blocks in the allocator, and the audio thread only
// ever try-locks it. When the list is full, it is folded to the latest value of
// each parameter (in the order of those latest changes) before the new change
// is added, so the newest value of every parameter survives.
class PendingAutomationQueue {
public:
    using Change = std::pair<int, float>;

    // Sizes the storage for `parameterCount` parameters and empties the list.
    // Not for the audio path.
    void Reset(std::size_t parameterCount);

    // Appends while `accepting` is set (read under the lock, so a writer that
    // clears it and then drains cannot miss a change). Returns false without
    // queuing when it is clear; the caller then applies the change itself.
    bool PushWhile(const std::atomic<bool>& accepting, int index, float value);

    // Audio thread: when the lock is free and changes are pending, calls
    // `apply(span)`; a true answer empties the list. Never waits, never allocates.
    template <typename Apply>
    void TryDrain(Apply&& apply) noexcept {
        std::unique_lock lock(mutex, std::try_to_lock);
        if (!lock.owns_lock() || changes.empty()) return;
        if (apply(std::span<const Change>(changes))) changes.clear();
    }

    // Same, waiting for the lock (not for the audio thread).
    template <typename Apply>
    void Drain(Apply&& apply) {
        std::lock_guard lock(mutex);
        if (changes.empty()) return;
        if (apply(std::span<const Change>(changes))) changes.clear();
    }

    std::size_t Size() const;
    std::size_t Capacity() const;
    std::vector<Change> Snapshot() const;

private:
    void FoldToLatestLocked();

    mutable std::mutex mutex;
    std::vector<Change> changes;      // capacity fixed by Reset
    std::vector<int> latestPosition;  // scratch for folding, one per parameter
    std::size_t parameterCount = 0;
};

}  // namespace quillmoor::host
