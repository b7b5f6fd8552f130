#include "host/standalone/TimerThreadPolicy.h"

#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// JUCE's timer thread sleeps until a timer is due, posts one message to the
// message thread and waits for it to be handled; the message thread calls the
// timers and signals back while it still holds the timer lock. As an ordinary
// thread, the timer thread preempts the message thread as soon as it is
// signalled, finds the lock held, and the two hand the processor back and
// forth: five switches a call instead of about three, at every vertical blank
// of the window, when a switch is the dearest part of an idle program. A batch
// thread is not run ahead of the thread that woke it: it runs when the message
// thread next sleeps, a moment later, and finds the lock free. The timers'
// periods are unchanged.

namespace quillmoor::standalone {

namespace {

std::vector<pid_t> threadsOfThisProcess() {
    std::vector<pid_t> threads;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            threads.push_back(static_cast<pid_t>(std::stol(name)));
    }
    std::sort(threads.begin(), threads.end());
    return threads;
}

}  // namespace

TimerThreadPolicy::TimerThreadPolicy() {
    const std::vector<pid_t> before = threadsOfThisProcess();
    holder.startTimer(60'000);
    holder.stopTimer();
    const std::vector<pid_t> after = threadsOfThisProcess();
    std::vector<pid_t> started;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(started));
    if (started.size() != 1) return;
    const sched_param param{};
    isBatch = sched_setscheduler(started.front(), SCHED_BATCH, &param) == 0;
}

}  // namespace quillmoor::standalone
