// Real-time priority for the benchmarks that time the audio path as a host
// runs it. With QM_BENCH_FIFO set to a priority (1 to 99) the calling thread
// runs at SCHED_FIFO with that priority while a ScopedBenchPriority lives, as
// a host's audio thread does; without it, or where the system refuses, it
// stays at ordinary priority. Threads it starts meanwhile inherit the policy;
// the dual-lane worker takes it on from the thread that hands it lanes.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <pthread.h>
#include <sched.h>

namespace raredazo::bench {

class ScopedBenchPriority {
public:
    ScopedBenchPriority() {
        const char* env = std::getenv("QM_BENCH_FIFO");
        if (env == nullptr || *env == '\0') return;
        const int priority = std::atoi(env);
        if (priority < sched_get_priority_min(SCHED_FIFO) || priority > sched_get_priority_max(SCHED_FIFO)) {
            std::fprintf(stderr, "QM_BENCH_FIFO=%s is not a SCHED_FIFO priority: running at ordinary priority\n", env);
            return;
        }
        if (pthread_getschedparam(pthread_self(), &oldPolicy_, &oldParam_) != 0) return;
        sched_param param{};
        param.sched_priority = priority;
        const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        if (error != 0) {
            std::fprintf(stderr, "SCHED_FIFO %d refused (error %d): running at ordinary priority\n", priority, error);
            return;
        }
        realtime_ = true;
    }
    ~ScopedBenchPriority() {
        if (realtime_) pthread_setschedparam(pthread_self(), oldPolicy_, &oldParam_);
    }
    ScopedBenchPriority(const ScopedBenchPriority&) = delete;
    ScopedBenchPriority& operator=(const ScopedBenchPriority&) = delete;

    // Whether the thread runs at SCHED_FIFO now.
    bool Realtime() const { return realtime_; }

private:
    bool realtime_ = false;
    int oldPolicy_ = SCHED_OTHER;
    sched_param oldParam_{};
};

}  // namespace raredazo::bench
