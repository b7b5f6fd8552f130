#pragma once

#include <atomic>
#include <cstdint>

#include <x86intrin.h>

// The clock of the executor's per-node and per-block timing: the processor's
// time-stamp counter, which reads in about a third of the time of the system's
// monotonic clock (it runs at a constant rate on every x86-64 processor this
// program supports), converted to microseconds with a rate measured once
// against the monotonic clock.
namespace raredazo::tick_clock {

// Measures the counter's rate the first time it is called (it waits about
// 2 ms then); later calls return at once. Not for the audio thread: executors
// call it when they are prepared.
void Calibrate();

// Audio path: one counter reading.
inline std::uint64_t Now() {
    return __rdtsc();
}

// Microseconds per counter tick; 0 until Calibrate has run.
inline std::atomic<double> microsecondsPerTick{0.0};

// Audio path: the time from one reading to a later one; 0 before Calibrate and
// for a reading that went backwards (another core's counter).
inline double MicrosecondsBetween(std::uint64_t from, std::uint64_t to) {
    if (to <= from) return 0.0;
    return static_cast<double>(to - from) * microsecondsPerTick.load(std::memory_order_relaxed);
}

}  // namespace raredazo::tick_clock
