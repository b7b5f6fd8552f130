/*
 * Checks how retired voices and graph executors get destroyed away from the thread that gives them
 * up. A background thread destroys plain voices, while those with a main-thread effect are kept
 * until CollectMainThread or Stop. The tests observe this through a global count of live test
 * effects, so each takes the count first and compares against that base. Background work is
 * awaited by polling, with a time limit.
 */
#include "engine/mixer/DspReaper.h"

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "engine/mixer/PresetInstance.h"
#include "tests/mixer/MixerTestSupport.h"
#include "tests/support/AllocationCounter.h"

namespace raredazo {
namespace {

using namespace mixer_test;

// A voice whose graph holds one test effect, so its destruction can be observed.
std::unique_ptr<PresetInstance> VoiceOf(const std::string& type) {
    // The effect types must be registered before the graph is set, since the graph names its
    // effect by type.
    RegisterMixerTestEffects();
    auto voice = std::make_unique<PresetInstance>();
    voice->executor.SetGraph(ChainPreset({{"fx", type}}).graph);
    return voice;
}

// Polls every 5 ms and gives up after about 5 seconds. The condition is tested before the
// deadline, so one that already holds succeeds at once.
bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(DspReaper, VoiceHandedOverWithoutNoticeIsDestroyedByTheNextPass) {
    DspReaper reaper;
    reaper.Start();
    const int before = LiveTestEffects().load();
    auto voice = VoiceOf(kScale);
    ASSERT_EQ(LiveTestEffects().load(), before + 1);
    // Takes the pointer by reference: success leaves it null, and a refusal leaves the voice with
    // the caller.
    ASSERT_TRUE(reaper.TryRetireRealtime(voice));
    EXPECT_EQ(voice, nullptr);
    EXPECT_TRUE(WaitFor([&] { return LiveTestEffects().load() == before; }));
}

TEST(DspReaper, IsIdleOnlyOnceWhatItTookIsDestroyed) {
    DspReaper reaper;
    reaper.Start();
    const int before = LiveTestEffects().load();
    // The voice's effect takes 100 ms to destroy, long after the thread took the voice over.
    TestEffectDestructionDelayMs() = 100;
    reaper.Retire(VoiceOf(kScale));
    // Must run within the 100 ms delay. The thread may already have emptied its queue by now, so
    // an empty queue alone must not count as idle.
    EXPECT_FALSE(reaper.IsIdle());
    reaper.CollectMainThread();
    EXPECT_TRUE(WaitFor([&] { return reaper.IsIdle(); }));
    // The delay is global, so it is reset for the tests that follow.
    TestEffectDestructionDelayMs() = 0;
    EXPECT_EQ(LiveTestEffects().load(), before);
}

TEST(DspReaper, MainThreadVoicesWaitForTheCollection) {
    DspReaper reaper;
    const int before = LiveTestEffects().load();
    reaper.Retire(VoiceOf(kMainThread));
    auto executor = std::make_unique<SignalGraphExecutor>();
    executor->SetGraph(ChainPreset({{"fx", kMainThread}}).graph);
    reaper.RetireExecutor(std::move(executor));
    // A plain voice handed over last: once the thread has destroyed it, it has
    // passed over everything handed over before.
    reaper.Retire(VoiceOf(kScale));
    ASSERT_EQ(LiveTestEffects().load(), before + 3);
    // Uses "at most", so that destroying too much also ends the wait; the exact comparison below
    // then reports it.
    ASSERT_TRUE(WaitFor([&] { return LiveTestEffects().load() <= before + 2; }));
    EXPECT_EQ(LiveTestEffects().load(), before + 2);
    EXPECT_EQ(reaper.MainThreadVoiceCount(), 1u);
    EXPECT_EQ(reaper.MainThreadExecutorCount(), 1u);
    reaper.CollectMainThread();
    EXPECT_EQ(reaper.MainThreadVoiceCount(), 0u);
    EXPECT_EQ(reaper.MainThreadExecutorCount(), 0u);
}

// The real-time path may neither wait nor allocate, so it refuses when the lock is taken or the
// reserved room is used up.
TEST(DspReaper, RealtimeHandOverNeedsTheLockAndReservedRoom) {
    DspReaper reaper;
    auto voice = std::make_unique<PresetInstance>();
    EXPECT_FALSE(reaper.TryRetireRealtime(voice)) << "no room before Start";
    ASSERT_NE(voice, nullptr);

    reaper.Start();
    {
        auto lock = reaper.LockForTesting();
        // This thread keeps the lock until after the join, so an attempt that waited for it would
        // hang the test instead of returning false.
        std::thread audio([&] { EXPECT_FALSE(reaper.TryRetireRealtime(voice)); });
        audio.join();
        EXPECT_NE(voice, nullptr);
    }

    // The thread passes every 250 ms and the real-time path never wakes it, so
    // sixteen quick hand-overs normally meet no pass; retry when one came between.
    bool checked = false;
    for (int attempt = 0; attempt < 10 && !checked; ++attempt) {
        // All voices are built before the measured loop, so that their own allocations are not
        // counted against the hand-over.
        std::vector<std::unique_ptr<PresetInstance>> voices;
        for (int i = 0; i < 16; ++i) voices.push_back(std::make_unique<PresetInstance>());
        auto extra = std::make_unique<PresetInstance>();
        int taken = 0;
        std::uint64_t heapOperations = 0;
        for (auto& v : voices) {
            test::AllocationGuard guard;
            taken += reaper.TryRetireRealtime(v) ? 1 : 0;
            heapOperations += guard.HeapOperations();
        }
        EXPECT_EQ(heapOperations, 0u);
        // Only if all sixteen are still pending is the room known to be full; then the seventeenth
        // must be refused and stay with the caller.
        if (taken == 16 && reaper.PendingVoiceCount() == 16) {
            EXPECT_FALSE(reaper.TryRetireRealtime(extra));
            EXPECT_NE(extra, nullptr);
            checked = true;
        }
        // Waits for an empty queue, so a retry starts with all of the room free.
        WaitFor([&] { return reaper.PendingVoiceCount() == 0; });
    }
    // Fails if a pass interfered in all ten attempts, so the test cannot succeed without having
    // checked the limit.
    EXPECT_TRUE(checked);
}

// Neither a null voice nor an executor starts the thread, and Stop without a running thread leaves
// the executor pending. Retiring a real voice does start it, and Stop then destroys even the
// main-thread voice, with no collection before it.
TEST(DspReaper, StopDestroysEverythingButOnlyWhenRunning) {
    {
        DspReaper never;
        never.Retire(nullptr);
        EXPECT_FALSE(never.IsRunning());
        never.RetireExecutor(std::make_unique<SignalGraphExecutor>());
        EXPECT_FALSE(never.IsRunning());
        never.Stop();
        EXPECT_EQ(never.PendingExecutorCount(), 1u);
    }
    DspReaper reaper;
    const int before = LiveTestEffects().load();
    reaper.Retire(VoiceOf(kMainThread));
    reaper.Retire(VoiceOf(kScale));
    EXPECT_TRUE(reaper.IsRunning());
    reaper.Stop();
    EXPECT_EQ(LiveTestEffects().load(), before);
    EXPECT_EQ(reaper.MainThreadVoiceCount(), 0u);
    EXPECT_EQ(reaper.PendingVoiceCount(), 0u);
}

TEST(DspReaperConcurrency, HandOversFromThreeThreadsAllEndDestroyed) {
    // Done up front so that the first registration does not happen in two threads at once.
    RegisterMixerTestEffects();
    DspReaper reaper;
    reaper.Start();
    const int before = LiveTestEffects().load();
    std::thread audio([&] {
        // Marks this thread, so that an effect destroyed on it would show up in the count checked
        // at the end.
        tOnAudioThread = true;
        for (int i = 0; i < 200; ++i) {
            auto voice = VoiceOf(kScale);
            while (!reaper.TryRetireRealtime(voice)) std::this_thread::yield();
        }
        tOnAudioThread = false;
    });
    std::thread message([&] {
        for (int i = 0; i < 200; ++i) {
            // Every tenth voice needs the main thread, 20 out of 200. The last collection runs at
            // i = 180, so the voice from i = 190 is left for Stop.
            reaper.Retire(VoiceOf(i % 10 == 0 ? kMainThread : kScale));
            auto executor = std::make_unique<SignalGraphExecutor>();
            reaper.RetireExecutor(std::move(executor));
            if (i % 20 == 0) reaper.CollectMainThread();
        }
    });
    // Both producers must be finished before Stop, or a later hand-over could leave something
    // undestroyed.
    audio.join();
    message.join();
    reaper.Stop();
    EXPECT_EQ(LiveTestEffects().load(), before);
    EXPECT_EQ(DestroyedOnAudioThread().load(), 0);
}

}  // namespace
}  // namespace raredazo
