/*
 * Exercises the relay that lets any thread have work done on the host's message thread, with a
 * limit on how long the caller waits. Worker threads call ApplyOnMessageThread or
 * BuildOnMessageThread, which post a callback to the pumped host and block. The test thread plays
 * the message thread and decides by pumping, or by not pumping, whether the callback runs in time.
 * The remembered text links the two calls: a change can hand one over, and a build that gets no
 * result falls back to it.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/settings/HostStateRelay.h"
#include "tests/settings/HostStateTestSupport.h"

namespace raredazo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a caller waits for the message thread before it gives up.
constexpr auto kWait = 200ms;

// The relay refers to the host, so the host is declared first and destroyed last. The thread that
// makes the rig becomes its message thread.
struct RelayRig {
    PumpedHost host;
    HostStateRelay relay{host, std::chrono::duration_cast<std::chrono::milliseconds>(kWait), 1000ms};
};

// The results start at -1 for "not yet", so a call that has not returned is never mistaken for one
// that returned false.
TEST(HostStateRelayConcurrency, ChangeFromAWorkerRunsOnTheIdleMessageThread) {
    RelayRig rig;
    std::atomic<bool> ranOnMessageThread{false};
    std::atomic<int> completion{-1};
    std::atomic<int> result{-1};
    std::thread worker([&] {
        result = rig.relay.ApplyOnMessageThread([&] { ranOnMessageThread = rig.host.IsMessageThread(); },
                                                [&](bool waited) { completion = waited ? 1 : 0; }, std::nullopt);
    });
    ASSERT_TRUE(rig.host.PumpUntil([&] { return result.load() != -1; }));
    worker.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_TRUE(ranOnMessageThread.load());
    // Runs whatever was posted since the last check before the completion is read.
    rig.host.Pump();
    EXPECT_EQ(completion.load(), 1);
}

// A timeout ends only the wait: the caller gets false after 200 ms, but its change stays queued
// and runs at the next pump. Its completion then receives false, meaning that nobody waited for it
// any longer.
TEST(HostStateRelayConcurrency, BlockedMessageThreadTimesOutAndTheChangeRunsLaterWithCompletionFalse) {
    RelayRig rig;
    std::atomic<int> changes{0};
    std::atomic<int> completion{-1};
    bool result = true;
    const auto start = Clock::now();
    std::thread worker([&] {
        result = rig.relay.ApplyOnMessageThread([&] { ++changes; }, [&](bool waited) { completion = waited; },
                                                std::string("handed over"));
    });
    worker.join();  // the message thread never pumped: it was blocked
    const auto waited = Clock::now() - start;
    EXPECT_FALSE(result);
    EXPECT_GE(waited, kWait);
    EXPECT_LT(waited, kWait + 500ms);
    EXPECT_EQ(changes.load(), 0);
    // The text became the remembered one at once.
    EXPECT_EQ(rig.relay.Remembered(), "handed over");

    rig.host.Pump();
    EXPECT_EQ(changes.load(), 1);
    EXPECT_EQ(completion.load(), 0);
}

// Return values are ignored on purpose, as a change whose caller timed out still runs in its place
// in the queue.
TEST(HostStateRelayConcurrency, ChangesOfThreeThreadsRunInTheOrderTheyWereQueued) {
    RelayRig rig;
    std::mutex orderMutex;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        // The index is captured by value, because the loop moves on while this thread is still
        // running.
        threads.emplace_back([&, i] {
            rig.relay.ApplyOnMessageThread(
                [&, i] {
                    std::lock_guard lock(orderMutex);
                    order.push_back(i);
                },
                nullptr, std::nullopt);
        });
        // Each one is queued before the next starts.
        while (rig.host.PostedCount() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
    }
    ASSERT_TRUE(rig.host.PumpUntil([&] {
        std::lock_guard lock(orderMutex);
        return order.size() == 3;
    }));
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// Both changes are queued before a single Pump. Pump catches nothing, so an exception leaving the
// first callback would end the test before the second ran. What is thrown is an int, which a
// handler for std::exception would miss. The sum of 2 means that both callers got true, the one
// whose change threw included.
TEST(HostStateRelayConcurrency, ChangeThatThrowsStillReleasesItsWaiterAndTheNextRuns) {
    RelayRig rig;
    std::atomic<int> results{0};
    std::atomic<bool> secondRan{false};
    std::thread a([&] { results += rig.relay.ApplyOnMessageThread([] { throw 1; }, nullptr, std::nullopt); });
    while (rig.host.PostedCount() < 1) std::this_thread::yield();
    std::thread b([&] { results += rig.relay.ApplyOnMessageThread([&] { secondRan = true; }, nullptr, std::nullopt); });
    while (rig.host.PostedCount() < 2) std::this_thread::yield();
    rig.host.Pump();
    a.join();
    b.join();
    EXPECT_EQ(results.load(), 2);
    EXPECT_TRUE(secondRan.load());
}

// Three builds in turn: one that times out with nothing remembered, one whose builder throws, and
// one that succeeds.
TEST(HostStateRelayConcurrency, BuildReturnsItsTextOrTheRememberedOneWhenBlocked) {
    RelayRig rig;
    std::string text;
    std::thread blocked([&] { text = rig.relay.BuildOnMessageThread([] { return std::string("fresh"); }); });
    blocked.join();
    EXPECT_EQ(text, "");            // nothing remembered yet
    EXPECT_EQ(rig.host.Pump(), 1);  // the late callback does not build

    rig.relay.Remember("old");
    std::atomic<bool> thrown{false};
    std::thread throwing([&] {
        // The return type is spelled out because a lambda that only throws would be deduced to
        // return void.
        text = rig.relay.BuildOnMessageThread([]() -> std::string { throw 1; });
        thrown = true;
    });
    ASSERT_TRUE(rig.host.PumpUntil([&] { return thrown.load(); }));
    throwing.join();
    EXPECT_EQ(text, "old");

    text.clear();
    std::atomic<bool> done{false};
    std::thread idle([&] {
        text = rig.relay.BuildOnMessageThread([] { return std::string("fresh"); });
        done = true;
    });
    ASSERT_TRUE(rig.host.PumpUntil([&] { return done.load(); }));
    idle.join();
    EXPECT_EQ(text, "fresh");
}

// The time is passed in, so nothing has to sleep. Remember ran somewhere between the two readings:
// 999 ms after the earlier one is surely too soon, and 1000 ms after the later one is surely due.
// Taking the refresh also clears the stale mark, so the same time gives false the second time.
TEST(HostStateRelayConcurrency, RefreshIsDueOnceAfterTheIntervalAndOnlyWhenStale) {
    RelayRig rig;
    const auto before = Clock::now();
    rig.relay.Remember("text");
    const auto after = Clock::now();
    EXPECT_FALSE(rig.relay.TakeRefreshDue(after + 5000ms));  // not stale
    rig.relay.MarkStale();
    EXPECT_FALSE(rig.relay.TakeRefreshDue(before + 999ms));
    EXPECT_TRUE(rig.relay.TakeRefreshDue(after + 1000ms));
    EXPECT_FALSE(rig.relay.TakeRefreshDue(after + 1000ms));
    EXPECT_FALSE(rig.relay.IsStale());
}

TEST(HostStateRelayConcurrency, AfterShutdownNothingIsQueuedAndCallersReturnAtOnce) {
    RelayRig rig;
    // A change queued before the shut-down is dropped without running.
    std::atomic<bool> dropped{false};
    std::atomic<int> droppedCompletion{0};
    std::atomic<int> first{-1};
    std::thread early([&] {
        first =
            rig.relay.ApplyOnMessageThread([&] { dropped = true; }, [&](bool) { ++droppedCompletion; }, std::nullopt);
    });
    while (rig.host.PostedCount() < 1) std::this_thread::yield();
    // Releases the waiting caller with false. Its callback is still in the host's queue and does
    // nothing when it is pumped below, so neither the change nor its completion runs.
    rig.relay.Shutdown();
    early.join();
    EXPECT_EQ(first.load(), 0);

    bool completionCalled = false;
    const auto start = Clock::now();
    // Returns well within the 200 ms wait because nothing is posted, and the text handed over is
    // not remembered either.
    EXPECT_FALSE(rig.relay.ApplyOnMessageThread([] {}, [&](bool) { completionCalled = true; }, std::string("x")));
    EXPECT_LT(Clock::now() - start, 50ms);
    rig.relay.Shutdown();  // again: harmless
    rig.host.Pump();
    EXPECT_FALSE(dropped.load());
    EXPECT_EQ(droppedCompletion.load(), 0);
    EXPECT_FALSE(completionCalled);
    EXPECT_EQ(rig.relay.Remembered(), "");
}

TEST(HostStateRelayConcurrency, PostedCallbacksOutliveTheRelay) {
    auto host = std::make_unique<PumpedHost>();
    {
        // The short wait lets both threads time out quickly, each leaving one callback in the
        // queue of a host that outlives the relay.
        HostStateRelay relay(*host, 20ms, 1000ms);
        std::thread worker([&] { relay.ApplyOnMessageThread([] {}, nullptr, std::nullopt); });
        worker.join();
        std::thread builder([&] { relay.BuildOnMessageThread([] { return std::string("x"); }); });
        builder.join();
    }
    // The relay is gone; its callbacks still run harmlessly.
    EXPECT_EQ(host->Pump(), 2);
}

}  // namespace
}  // namespace raredazo::test
