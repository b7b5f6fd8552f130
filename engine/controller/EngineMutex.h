#pragma once

#include <atomic>
#include <mutex>

#include "engine/foundation/RealtimeParallel.h"

namespace raredazo {

// The engine mutex. The audio thread takes it through the std::mutex it is
// (PluginController::WaitForEngineLock): it try-locks it, spins on the
// try-lock for up to 10 us, then waits for it once with a deadline
// (pthread_mutex_clocklock), tries once more and skips the block when it is
// still held; offline renders wait in lock(). Everyone else locks it with
// lock(), which returns once no pool worker still runs a task an audio block
// went on without, so that nothing the holder changes is in a late worker's
// hands.
class EngineMutex : public std::mutex {
public:
    void lock() {
        waiting_.fetch_add(1, std::memory_order_relaxed);
        std::mutex::lock();
        waiting_.fetch_sub(1, std::memory_order_relaxed);
        rtparallel::RealtimeTaskPool::WaitForLateTasks();
    }

    // Threads inside lock() that have not taken the mutex yet (tests wait on it
    // to know that a thread is held up by the mutex).
    int Waiting() const { return waiting_.load(std::memory_order_relaxed); }

private:
    std::atomic<int> waiting_{0};
};

}  // namespace raredazo
