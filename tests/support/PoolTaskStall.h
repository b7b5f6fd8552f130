#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/foundation/Realtime.h"
#include "engine/foundation/RealtimeParallel.h"

namespace raredazo::test {

// While it lives, the first task a pool worker takes stalls before it runs, as
// on a worker whose processor the system took away, until Release (or 20 s);
// the caller's first task of a batch waits (at most 1 s) until a worker holds
// one, so that a worker, not the caller, has it; and callers wait 1 ms past
// their own tasks, as the audio entry has them wait a share of the block.
class PoolTaskStall {
public:
    PoolTaskStall() {
        Flags().stalled = false;
        Flags().release = false;
        rtparallel::RealtimeTaskPool::SetTaskHookForTesting(&Hook);
        rtparallel::RealtimeTaskPool::SetPatience(std::chrono::milliseconds(1));
    }
    ~PoolTaskStall() {
        Release();
        rtparallel::RealtimeTaskPool::WaitForLateTasks();
        rtparallel::RealtimeTaskPool::SetPatience(std::chrono::nanoseconds(-1));
        rtparallel::RealtimeTaskPool::SetTaskHookForTesting(nullptr);
    }
    PoolTaskStall(const PoolTaskStall&) = delete;
    PoolTaskStall& operator=(const PoolTaskStall&) = delete;

    static bool Stalled() { return Flags().stalled.load(); }
    void Release() { Flags().release = true; }

private:
    struct State {
        std::atomic<bool> stalled{false};
        std::atomic<bool> release{false};
    };
    static State& Flags() {
        static State state;
        return state;
    }
    static void Hook(bool onWorker) {
        QM_RTSAN_ALLOW("test: a task held on its worker, and a caller waiting for that");
        if (onWorker) {
            bool expected = false;
            if (!Flags().stalled.compare_exchange_strong(expected, true)) return;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!Flags().release.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        } else {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (!Flags().stalled.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        }
    }
};

}  // namespace raredazo::test
