#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace raredazo::test {

// While it lives, the threads that have added themselves are interrupted
// again and again, every 20 to 80 microseconds, at moments that have nothing
// to do with what they are doing: a signal whose handler does nothing, as a
// loaded machine's interrupts and preemptions stop a thread for a few
// microseconds. A thread stopped between two steps of a hand-over lets the
// other side's steps fall between them; on an idle machine that happens only
// now and then. Threads are named by their kernel ids and signalled within
// this process only: one that has ended is not found, and SIGURG, ignored by
// default, does nothing to a thread that the same id may name later, nor
// after the handler is gone.
class Interruptions {
public:
    Interruptions() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGURG, &action, &previous_);
        thread_ = std::thread([this] { Loop(); });
    }
    ~Interruptions() {
        stop_ = true;
        thread_.join();
        sigaction(SIGURG, &previous_, nullptr);
    }
    Interruptions(const Interruptions&) = delete;
    Interruptions& operator=(const Interruptions&) = delete;

    void AddThisThread() {
        std::lock_guard<std::mutex> lock(mutex_);
        targets_.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
    }
    std::uint64_t Sent() const { return sent_.load(); }

private:
    void Loop() {
        // Short sleeps, not rounded up to the default 50 us of timer slack.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        std::minstd_rand random(7);
        std::uniform_int_distribution<int> pause(20, 80);
        while (!stop_.load()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const pid_t target : targets_)
                    if (syscall(SYS_tgkill, process_, target, SIGURG) == 0) sent_.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        }
    }

    struct sigaction previous_ {};
    std::mutex mutex_;
    const pid_t process_ = getpid();
    std::vector<pid_t> targets_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

}  // namespace raredazo::test
