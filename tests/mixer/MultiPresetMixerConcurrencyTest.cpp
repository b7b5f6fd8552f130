/*
 * Puts a multi-threaded mixer under real contention and checks that the audio side neither waits,
 * nor touches the heap, nor destroys effects. One test stalls a pool worker and follows the voice
 * it holds through the output sum and its call counter. The other shares one mixer between three
 * threads: the audio and message threads exclude each other through engineMutex, while telemetry
 * reads without it. Presets, chains and twins are staged before the mutex is taken and committed
 * under it. Telemetry stops first and audio last, so blocks still accumulate after the edits end.
 */
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "engine/foundation/Realtime.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "tests/mixer/MixerTestSupport.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/PoolTaskStall.h"

namespace raredazo {
namespace {

using namespace mixer_test;

// ru_nvcsw counts how often this thread gave up the processor by itself, as it does when it sleeps
// on a contended lock. RUSAGE_THREAD is specific to Linux. A yield leaves the thread runnable and
// Linux counts it as involuntary, so the yields in the audio loop do not disturb an expected zero.
long VoluntarySwitchesOfThisThread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// The index picks the effects: 1 gives fx alone, 3 adds the echo with its tail, 7 adds the node
// tied to the message thread, and 0, 21 or 42 have both. fx is present for every index, so the
// switching loop can set its gain whichever preset is live.
Preset SwitchPreset(int i) {
    std::vector<std::pair<std::string, std::string>> nodes = {{"fx", kScale}};
    if (i % 3 == 0) nodes.emplace_back("echo", kEcho);
    if (i % 7 == 0) nodes.emplace_back("hosted", kMainThread);
    return ChainPreset(nodes, "preset-" + std::to_string(i));
}

// A voice whose worker stalls past the patience does not hold the block up:
// the other voices sound without it, it is neither run again nor mixed while
// its worker holds it, its stalled block runs once on the worker, and then it
// sounds again.
TEST(MultiPresetMixerConcurrency, AVoiceStalledOnItsWorkerIsLeftOutUntilItIsDone) {
    constexpr float kCentre = 0.70710678f;
    auto mixer = PreparedMixer(256, true);
    if (mixer->TaskPool().WorkerCount() == 0) GTEST_SKIP() << "one hardware thread: no workers";
    const std::string ids[] = {"a", "b", "c"};
    const double gains[] = {1.0, 10.0, 100.0};
    for (int i = 0; i < 3; ++i) {
        Preset preset = ChainPreset({{"fx", kScale}}, ids[i]);
        // Node 0 is the boundary at the front of the chain, so fx sits at index 1.
        preset.graph.nodes[1].params["gain"] = gains[i];
        ASSERT_TRUE(mixer->AddActivePreset(preset, ids[i], ids[i]));
    }
    // Gains of 1, 10 and 100 let the sum tell which voice is missing: 111 x 0.7071 = 78.49 with
    // all three, 101 x 0.7071 = 71.42 without b.
    const float all = 111.0f * kCentre;
    EXPECT_NEAR(Render(*mixer, 256, 1.0f, 1.0f).left[7], all, 1e-3);

    test::PoolTaskStall stall;
    const Stereo first = Render(*mixer, 256, 1.0f, 1.0f);
    ASSERT_TRUE(mixer->TaskPool().HasLateTasks());
    int late = -1;
    for (int i = 0; i < 3; ++i)
        if (std::fabs(all - first.left[7] - static_cast<float>(gains[i]) * kCentre) < 1e-3f) late = i;
    ASSERT_GE(late, 0) << "the block holds every voice but one: " << first.left[7];
    auto* probe = AsTest(mixer->GetNodeProcessor(ids[late], "fx"));
    ASSERT_NE(probe, nullptr);
    // Read while the worker is still held, so the stalled block is not in this count yet; it shows
    // up as the one extra call after the release.
    const int calls = probe->processCalls.load();

    const Stereo second = Render(*mixer, 256, 1.0f, 1.0f);
    EXPECT_NEAR(second.left[7], first.left[7], 1e-4);
    EXPECT_FALSE(mixer->LastBlockRanParallel());
    EXPECT_EQ(probe->processCalls.load(), calls);

    // The release must come before the wait, since the late task cannot finish while its worker is
    // held.
    stall.Release();
    rtparallel::RealtimeTaskPool::WaitForLateTasks();
    EXPECT_EQ(probe->processCalls.load(), calls + 1);
    EXPECT_NEAR(Render(*mixer, 256, 1.0f, 1.0f).left[7], all, 1e-3);
    EXPECT_TRUE(mixer->LastBlockRanParallel());
}

// An offline render on an "audio" thread that only try-locks the engine mutex
// and moves the tempo, a message thread that switches presets 100 times, edits
// and stages dual-mono twins, and a third thread reading telemetry, counts and
// latency without the mutex.
TEST(MultiPresetMixerConcurrency, OfflineRenderWhileSwitchingEditingAndReading) {
    RegisterMixerTestEffects();
    MultiPresetMixer mixer;
    mixer.SetMultiThreadedProcessingEnabled(true);
    mixer.Prepare(48000.0, 256);
    // 0.02 s at 48 kHz is 960 samples, less than four blocks, so echo tails run out and their
    // voices leave during the test.
    mixer.SetPresetSwapTailSeconds(0.02);
    mixer.SetOutputLimiterEnabled(true);
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(mixer.AddActivePreset(SwitchPreset(1), id, id));

    std::mutex engineMutex;
    std::atomic<bool> editing{true};
    std::atomic<bool> rendering{true};
    std::atomic<int> blocksProcessed{0};
    std::atomic<int> blocksSkipped{0};
    std::uint64_t audioHeapOperations = 0;
    long audioVoluntarySwitches = 0;
    // The counter belongs to the process, not to this test, so only its change from here on means
    // something.
    const int destroyedBefore = DestroyedOnAudioThread().load();

    std::thread audio([&] {
        tOnAudioThread = true;
        Stereo in(256, 0.25f, -0.25f);
        Stereo out(256);
        const long switchesBefore = VoluntarySwitchesOfThisThread();
        // The guard starts after both buffers are allocated and is read before they are destroyed,
        // which keeps their own heap use out of the count.
        test::AllocationGuard guard;
        int block = 0;
        while (rendering.load(std::memory_order_relaxed)) {
            // A failed try_lock drops the block instead of waiting for the message thread; one
            // blocking lock here could show up as a voluntary switch.
            if (engineMutex.try_lock()) {
                // The host's tempo moves while twins are staged without the mutex.
                mixer.SetTempo(100.0 + (block++ % 9));
                mixer.Process(in.data(), out.data(), 256);
                engineMutex.unlock();
                blocksProcessed.fetch_add(1, std::memory_order_relaxed);
            } else {
                blocksSkipped.fetch_add(1, std::memory_order_relaxed);
            }
            std::this_thread::yield();
        }
        audioHeapOperations = guard.HeapOperations();
        audioVoluntarySwitches = VoluntarySwitchesOfThisThread() - switchesBefore;
        tOnAudioThread = false;
    });

    std::thread telemetry([&] {
        int round = 0;
        while (editing.load(std::memory_order_relaxed)) {
            const auto snapshot = mixer.GetSignalDiagnosticsSnapshot();
            const auto stats = mixer.GetPerformanceStats();
            EXPECT_LE(mixer.GetPresetCount(), 4);
            EXPECT_LE(mixer.GetRetiringPresetCount(), 4);
            EXPECT_GE(mixer.GetTotalLatencySamples(), 0);
            EXPECT_GE(mixer.Telemetry().GetSnapshot().outputLevels.peak, 0.0);
            EXPECT_GE(stats.dspLoadPercent, 0.0);
            if (++round % 50 == 0) {
                mixer.SetSignalDiagnosticsEnabled(false);
                mixer.SetSignalDiagnosticsEnabled(true);
            }
            std::this_thread::yield();
        }
    });

    for (int i = 0; i < 100; ++i) {
        // Rounds 0, 10, ... 90 swap the whole set; the other ninety exchange a inside its slot and
        // leave b and c sounding.
        const bool fullSwap = i % 10 == 0;
        mixer.PreparePresetSwap(SwitchPreset(i), fullSwap ? "a" : "a", "switch");
        {
            std::lock_guard<std::mutex> lock(engineMutex);
            if (fullSwap) {
                ASSERT_TRUE(mixer.CommitPresetSwap());
                // The swap retires b and c together with a, so both are added again to get back to
                // three active voices.
                mixer.AddActivePreset(SwitchPreset(i + 1), "b", "b");
                mixer.AddActivePreset(SwitchPreset(i + 2), "c", "c");
            } else {
                ASSERT_TRUE(mixer.CommitPresetReplacement("a"));
            }
            mixer.SetPresetMix("b", 0.5 + (i % 5) * 0.1);
            mixer.SetPresetPan("c", (i % 3) - 1.0);
            mixer.SetNodeParam("a", "fx", "gain", 0.9);
            mixer.SetGlobalTranspose(i % 5);
            mixer.SetGlobalEQBandGain(1, -2.0);
        }
        if (i % 25 == 5) {
            auto config = mixer.GetGlobalChainConfig();
            config.inputGain = i * 0.01;
            GraphNode extra;
            // The config starts from the live one, so the id carries the round (boost5, boost30,
            // boost55, boost80) to stay unique as nodes pile up.
            extra.id = "boost" + std::to_string(i);
            extra.type = kScale;
            config.preChainGraph.nodes.push_back(extra);
            mixer.PrepareGlobalChainSwap(config);
            std::lock_guard<std::mutex> lock(engineMutex);
            mixer.CommitGlobalChainSwap();
        }
        if (i % 10 == 3) {
            // Dual mono is prepared without the mutex, then switched under it.
            mixer.StageDualMono();
            std::lock_guard<std::mutex> lock(engineMutex);
            // Switched on in rounds 3, 23, ... 83 and off in rounds 13, 33, ... 93.
            mixer.SetDualMono(i % 20 == 3);
        }
        // Runs on the thread that plays the message thread, because kMainThread effects have to be
        // unloaded there.
        mixer.CollectRetiredMainThread();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    editing = false;
    telemetry.join();
    while (blocksProcessed.load() < 200) std::this_thread::yield();
    // Cleared only after 200 processed blocks, so a slow machine that skipped many blocks still
    // renders enough for the checks below.
    rendering = false;
    audio.join();

    EXPECT_GE(blocksProcessed.load(), 200);
    EXPECT_EQ(audioHeapOperations, 0u);
    EXPECT_EQ(DestroyedOnAudioThread().load(), destroyedBefore);
#ifndef QM_UNDER_TSAN
    // A thread that never waits on a lock never gives up the processor voluntarily.
    EXPECT_EQ(audioVoluntarySwitches, 0);
#else
    (void)audioVoluntarySwitches;
#endif
    // The last full swap, in round 90, left a, b and c active, and the replacements after it keep
    // that number.
    EXPECT_EQ(mixer.GetPresetCount(), 3);
}

}  // namespace
}  // namespace raredazo
