#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/foundation/Realtime.h"
#include "engine/foundation/RealtimeParallel.h"

namespace raredazo::test {

// While it lives, the dual-lane worker stalls at the start of every lane it
// takes, as a worker whose processor the system took away would, until
// Release (or 20 s), and callers wait 100 us past their own lane for it, as
// the audio entry has them do. An effect's first lane can wait for Stalled()
// to make sure the worker, not the caller, holds the second.
class DualLaneStall {
public:
    DualLaneStall() {
        Flags().stalled = false;
        Flags().release = false;
        rtparallel::DualLaneExecutor::SetWorkerLaneHookForTesting(&Hook);
        rtparallel::DualLaneExecutor::Instance().SetPatience(std::chrono::microseconds(100));
    }
    ~DualLaneStall() {
        Release();
        rtparallel::DualLaneExecutor::Instance().SetPatience(mPatience);
        rtparallel::DualLaneExecutor::SetWorkerLaneHookForTesting(nullptr);
    }
    DualLaneStall(const DualLaneStall&) = delete;
    DualLaneStall& operator=(const DualLaneStall&) = delete;

    static bool Stalled() { return Flags().stalled.load(); }
    void Release() { Flags().release = true; }

    // For a test model's process on the caller: waits (at most 200 ms) until the worker stalls.
    static void AwaitStall() {
        QM_RTSAN_ALLOW("test: the caller's lane waits for the worker to stall");
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (!Stalled() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }

private:
    const std::chrono::nanoseconds mPatience = rtparallel::DualLaneExecutor::Instance().Patience();
    struct State {
        std::atomic<bool> stalled{false};
        std::atomic<bool> release{false};
    };
    static State& Flags() {
        static State state;
        return state;
    }
    static void Hook() {
        Flags().stalled = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!Flags().release.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
};

}  // namespace raredazo::test
