// The standalone's timer thread policy: the thread it makes a batch thread is
// JUCE's timer thread, which still calls timers at their period.
#include "host/standalone/TimerThreadPolicy.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <juce_events/juce_events.h>

#include "tests/host/HostTestSupport.h"

namespace {

std::vector<pid_t> batchThreads() {
    std::vector<pid_t> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        const auto tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        if (sched_getscheduler(tid) == SCHED_BATCH) threads.push_back(tid);
    }
    return threads;
}

bool threadExists(pid_t tid) {
    return std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
}

TEST(TimerThreadPolicy, MakesJucesTimerThreadABatchThreadThatStillCallsTimers) {
    juce::ScopedJuceInitialiser_GUI juceRunning;
    juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    ASSERT_TRUE(batchThreads().empty());

    pid_t batch = 0;
    {
        quillmoor::standalone::TimerThreadPolicy policy;
        ASSERT_TRUE(policy.batch());
        const std::vector<pid_t> found = batchThreads();
        ASSERT_EQ(found.size(), 1u);
        batch = found.front();

        // Ten calls of a 10 ms timer, however long a loaded machine makes them take.
        int calls = 0;
        juce::TimedCallback tick([&calls] { ++calls; });
        tick.startTimer(10);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (calls < 10 && std::chrono::steady_clock::now() < until)
            if (!juce::detail::dispatchNextMessageOnSystemQueue(true))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tick.stopTimer();
        EXPECT_GE(calls, 10);
    }
    // JUCE ends its timer thread when the last timer object goes: the batch
    // thread was that one.
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (threadExists(batch) && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(threadExists(batch));
}

TEST(TimerThreadPolicy, LeavesThreadsAloneWhenATimerRanBefore) {
    juce::ScopedJuceInitialiser_GUI juceRunning;
    juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    juce::TimedCallback earlier([] {});
    earlier.startTimer(1000);

    quillmoor::standalone::TimerThreadPolicy policy;
    EXPECT_FALSE(policy.batch());
    EXPECT_TRUE(batchThreads().empty());
    earlier.stopTimer();
}

}  // namespace
