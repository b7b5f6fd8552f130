/*
 * Measures the tick rate by spinning on the steady clock for at least 2 ms between two counter
 * readings.
 */
#include "engine/graph/TickClock.h"

#include <chrono>
#include <mutex>

namespace raredazo::tick_clock {

void Calibrate() {
    static std::once_flag once;
    std::call_once(once, [] {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        const std::uint64_t firstTick = Now();
        auto end = start;
        while (end - start < std::chrono::milliseconds(2)) end = Clock::now();
        const std::uint64_t lastTick = Now();
        const double elapsedUs = std::chrono::duration<double, std::micro>(end - start).count();
        // A counter that did not advance leaves the rate at 0, so MicrosecondsBetween keeps
        // returning 0 and nothing is divided by zero.
        if (lastTick > firstTick)
            microsecondsPerTick.store(elapsedUs / static_cast<double>(lastTick - firstTick), std::memory_order_relaxed);
    });
}

}  // namespace raredazo::tick_clock
