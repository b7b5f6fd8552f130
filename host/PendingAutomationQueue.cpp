/*
 * Collects parameter changes under one mutex, in storage sized by Reset, which must run before the
 * first push. A push into a full list folds it before appending. Folding uses a scratch table with
 * one position per parameter.
 */
#include "host/PendingAutomationQueue.h"

#include <algorithm>

namespace quillmoor::host {

namespace {

// Room for a few changes per parameter between two blocks before folding.
constexpr std::size_t kChangesPerParameter = 4;
constexpr std::size_t kMinimumCapacity = 64;

}  // namespace

void PendingAutomationQueue::Reset(std::size_t count) {
    std::lock_guard lock(mutex);
    parameterCount = count;
    changes.clear();
    // reserve never lowers a capacity, so the old storage is given up first.
    changes.shrink_to_fit();
    // 10 parameters get room for at least 64 changes, 100 for at least 400.
    changes.reserve(std::max(kMinimumCapacity, kChangesPerParameter * count));
    latestPosition.assign(count, -1);
}

bool PendingAutomationQueue::PushWhile(const std::atomic<bool>& accepting, int index, float value) {
    std::lock_guard lock(mutex);
    if (!accepting.load(std::memory_order_acquire)) return false;
    // After Reset, folding leaves at most a quarter of the capacity in use, so the new change fits
    // without reallocating.
    if (changes.size() == changes.capacity()) FoldToLatestLocked();
    if (changes.size() < changes.capacity()) changes.emplace_back(index, value);
    return true;
}

void PendingAutomationQueue::FoldToLatestLocked() {
    std::fill(latestPosition.begin(), latestPosition.end(), -1);
    // Later changes overwrite earlier positions: for indexes 2, 5, 2, slot 2 ends at 2 and slot 5
    // at 1, so the second and third changes stay.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const int index = changes[i].first;
        if (index >= 0 && static_cast<std::size_t>(index) < parameterCount)
            latestPosition[static_cast<std::size_t>(index)] = static_cast<int>(i);
    }
    // Changes of indexes outside the parameters reach no slot; they go too.
    std::size_t kept = 0;
    // kept never passes i, so compacting in place overwrites no unread change.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const int index = changes[i].first;
        if (index >= 0 && static_cast<std::size_t>(index) < parameterCount &&
            latestPosition[static_cast<std::size_t>(index)] == static_cast<int>(i))
            changes[kept++] = changes[i];
    }
    changes.resize(kept);
}

std::size_t PendingAutomationQueue::Size() const {
    std::lock_guard lock(mutex);
    return changes.size();
}

std::size_t PendingAutomationQueue::Capacity() const {
    std::lock_guard lock(mutex);
    return changes.capacity();
}

std::vector<PendingAutomationQueue::Change> PendingAutomationQueue::Snapshot() const {
    std::lock_guard lock(mutex);
    return changes;
}

}  // namespace quillmoor::host
