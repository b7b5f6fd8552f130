/*
 * Tests a queue that collects parameter changes from several threads and lends them to a draining
 * callback as one span. A push is accepted only while the given flag is true. The callback answers
 * true when it has taken the changes and false to keep them queued. Drain waits for its turn,
 * while TryDrain gives up when another thread is draining. Each test calls Reset with its number
 * of parameters before the first push.
 */
#include "host/PendingAutomationQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "tests/support/AllocationCounter.h"

namespace {

using quillmoor::host::PendingAutomationQueue;
using Change = PendingAutomationQueue::Change;

std::vector<Change> Drained(PendingAutomationQueue& queue) {
    std::vector<Change> taken;
    queue.Drain([&](std::span<const Change> changes) {
        // The span is only lent for the call, so the changes are copied out.
        taken.assign(changes.begin(), changes.end());
        return true;
    });
    return taken;
}

TEST(PendingAutomationQueue, KeepsArrivalOrderAndRefusesWhileClosed) {
    PendingAutomationQueue queue;
    queue.Reset(33);
    std::atomic<bool> open{true};
    EXPECT_TRUE(queue.PushWhile(open, 3, 0.25f));
    EXPECT_TRUE(queue.PushWhile(open, 1, 0.5f));
    EXPECT_TRUE(queue.PushWhile(open, 3, 0.75f));
    open = false;
    EXPECT_FALSE(queue.PushWhile(open, 2, 1.0f));
    // Both changes of parameter 3 are still there: nothing is folded while the list has room.
    EXPECT_EQ(Drained(queue), (std::vector<Change>{{3, 0.25f}, {1, 0.5f}, {3, 0.75f}}));
    EXPECT_EQ(queue.Size(), 0u);
}

TEST(PendingAutomationQueue, FullListFoldsToTheLatestValueOfEachParameter) {
    PendingAutomationQueue queue;
    queue.Reset(4);
    std::atomic<bool> open{true};
    const std::size_t capacity = queue.Capacity();
    // Fill with parameter 0..3 round robin, value = arrival number.
    for (std::size_t i = 0; i < capacity; ++i) queue.PushWhile(open, static_cast<int>(i % 4), static_cast<float>(i));
    // One more for parameter 1 folds the list first.
    queue.PushWhile(open, 1, 1000.0f);

    EXPECT_EQ(queue.Capacity(), capacity);  // never grows
    const std::vector<Change> taken = Drained(queue);
    // The expected order relies on a capacity that is a multiple of 4. With 8, the values 4 to 7
    // survive for parameters 0 to 3, followed by the new change.
    const auto last = static_cast<float>(capacity - 1);
    // The latest of each parameter survives, in the order of those latest changes, then the new one.
    EXPECT_EQ(taken, (std::vector<Change>{{0, last - 3}, {1, last - 2}, {2, last - 1}, {3, last}, {1, 1000.0f}}));
}

TEST(PendingAutomationQueue, DrainThatFailsKeepsTheChangesAndABusyLockIsSkipped) {
    PendingAutomationQueue queue;
    queue.Reset(8);
    std::atomic<bool> open{true};
    queue.PushWhile(open, 2, 0.5f);

    queue.TryDrain([](std::span<const Change>) { return false; });  // engine busy
    EXPECT_EQ(queue.Size(), 1u);

    int calls = 0;
    std::thread holder([&] {
        // While another thread drains (and so holds the lock), TryDrain does not wait.
        queue.Drain([&](std::span<const Change>) {
            // The attempt comes from another thread and is joined inside the callback, so the lock
            // is held throughout. A TryDrain that waited would hang here.
            std::thread audio([&] {
                queue.TryDrain([&](std::span<const Change>) {
                    ++calls;
                    return true;
                });
            });
            audio.join();
            // Keeps the change queued for the last check.
            return false;
        });
    });
    holder.join();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(Drained(queue), (std::vector<Change>{{2, 0.5f}}));
}

TEST(PendingAutomationQueue, PushAndDrainDoNotAllocate) {
    PendingAutomationQueue queue;
    queue.Reset(33);
    std::atomic<bool> open{true};
    // Created after Reset, so what Reset allocates is not counted.
    raredazo::test::AllocationGuard guard;
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 1000; ++i) queue.PushWhile(open, i % 33, static_cast<float>(i) / 1000.0f);
        queue.TryDrain([](std::span<const Change>) { return true; });
    }
    EXPECT_EQ(guard.HeapOperations(), 0u);
}

TEST(PendingAutomationQueueConcurrency, LatestValueOfEveryParameterReachesTheDrainingThread) {
    PendingAutomationQueue queue;
    constexpr int kParameters = 33;
    queue.Reset(kParameters);
    std::atomic<bool> open{true};
    std::atomic<bool> writersDone{false};
    // Touched only by the audio thread until it is joined, so it needs no lock.
    std::map<int, float> applied;

    std::thread audio([&] {
        auto apply = [&](std::span<const Change> changes) {
            for (const auto& [index, value] : changes) applied[index] = value;
            return true;
        };
        while (!writersDone.load()) queue.TryDrain(apply);
        // Picks up changes pushed after the last TryDrain. The flag is set once the writers are
        // joined, so nothing can arrive later.
        queue.Drain(apply);
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 20000; ++i) {
                // 33 is divisible by 3, so index % 3 equals w and no two writers share an index.
                // Index 0, for example, is written at multiples of 11, last with 19998.
                const int index = (i * 3 + w) % kParameters;  // each writer owns its own indexes
                queue.PushWhile(open, index, static_cast<float>(i));
            }
        });
    }
    for (auto& writer : writers) writer.join();
    writersDone = true;
    audio.join();

    ASSERT_EQ(applied.size(), static_cast<std::size_t>(kParameters));
    for (int index = 0; index < kParameters; ++index) {
        // The last i that wrote this index, by the writer that owns it.
        int last = -1;
        for (int w = 0; w < 3; ++w)
            for (int i = 0; i < 20000; ++i)
                if ((i * 3 + w) % kParameters == index) last = std::max(last, i);
        EXPECT_EQ(applied[index], static_cast<float>(last)) << index;
    }
}

}  // namespace
