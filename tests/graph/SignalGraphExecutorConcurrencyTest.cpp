// Parallel preparation, loading and level processing of the executor, the
// allocation-free audio path, and measurements read while blocks run.
#include "engine/graph/SignalGraphExecutor.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/graph/GraphTestEffects.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/PoolTaskStall.h"

namespace raredazo {
namespace {

using namespace graph_test;

// __input__ -> split -> 8 parallel branches of `type` -> mixer (ports 0..3) -> note acceptor -> __output__
SignalGraph WideGraph(const std::string& type, bool withResources) {
    // The splitter feeds the branches, while the note producer hangs directly off the input, so
    // the sink receives audio through the mixer and notes on an edge of their own.
    SignalGraph graph;
    graph.nodes.push_back(Node("split", kSplitterType));
    graph.nodes.push_back(Node("mix", kMixerType));
    graph.nodes.push_back(Node("notes", kNoteProducer));
    graph.nodes.push_back(Node("sink", kNoteAcceptor));
    graph.edges.push_back(Edge("__input__", "split"));
    graph.edges.push_back(Edge("__input__", "notes"));
    for (int i = 0; i < 8; ++i) {
        const std::string id = "branch" + std::to_string(i);
        auto node = Node(id, type);
        // With kGain the eight branches add up to the input again, 8 * 0.125 = 1. kBurner ignores
        // the gain and uses the work count, so its branches add up to 8 times the input.
        node.params = {{"gain", 0.125}, {"work", 4}};
        if (withResources) {
            ResourceRef ref;
            // The files need not exist, because TestEffect::LoadResources only records the paths.
            ref.filePath = "/missing/model-" + std::to_string(i);
            node.resources.push_back(ref);
        }
        graph.nodes.push_back(node);
        graph.edges.push_back(Edge("split", id));
        // Two branches share each of the four ports, so the ports have to sum as well.
        graph.edges.push_back(Edge(id, "mix", 1.0, i % 4));
    }
    graph.edges.push_back(Edge("mix", "sink"));
    // The zero gain leaves this edge to carry notes only; the producer also passes audio on, which
    // would otherwise be added to the output.
    graph.edges.push_back(Edge("notes", "sink", 0.0));
    graph.edges.push_back(Edge("sink", "__output__"));
    return graph;
}

TEST(SignalGraphExecutorAllocation, ProcessOfParallelLevelsAllocatesNothing) {
    RegisterTestEffects();
    SignalGraphExecutor executor;
    executor.SetGraph(WideGraph(kGain, false));
    executor.Prepare(48000.0, 128);
    // With a single hardware thread the pool may have no workers, and the test then covers the
    // serial path.
    if (std::thread::hardware_concurrency() > 1) {
        ASSERT_GT(executor.TaskPoolWorkerCount(), 0);
    }
    // Watched on purpose, so that feeding the spectrum falls under the allocation check too.
    ASSERT_TRUE(executor.WatchNodeSpectrum("mix"));

    StereoBlock in(128, 0.5f, 0.25f);
    StereoBlock out(128);
    // Whatever the first blocks set up once happens before the guard starts counting.
    for (int warmup = 0; warmup < 4; ++warmup) executor.Process(in.data(), out.data(), 128);

    test::AllocationGuard guard;
    for (int block = 0; block < 64; ++block) executor.Process(in.data(), out.data(), 128);
    EXPECT_EQ(guard.HeapOperations(), 0u);
    EXPECT_EQ(guard.ProcessAllocations(), 0u);

    // Eight branches of 0.125 on four ports, each port panned centre.
    EXPECT_NEAR(out.left[64], 0.5f * 0.70710677f, 1e-5f);
    // Of the sink's two incoming edges only the one from the note producer counts as a note input.
    EXPECT_EQ(AsTest(executor.GetNodeProcessor("sink"))->lastNoteInputs, 1);
}

TEST(SignalGraphExecutorConcurrency, ParallelPreparationLoadingAndProcessing) {
    RegisterTestEffects();
    // Each round uses a fresh executor, and the last one has dual mono on before its graph is set.
    for (int round = 0; round < 3; ++round) {
        SignalGraphExecutor executor;
        executor.SetDualMono(round == 2);
        executor.SetGraph(WideGraph(kBurner, true));
        // Read straight after SetGraph, so the parallel loads must be finished when it returns,
        // each made exactly once.
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(AsTest(executor.GetNodeProcessor("branch" + std::to_string(i)))->loadCalls, 1);
        executor.Prepare(48000.0, 128);
        ASSERT_TRUE(executor.IsPrepared());

        std::atomic<bool> done{false};
        // The message thread: measurements and spectrum watches alongside the blocks.
        std::thread reader([&] {
            std::array<float, SpectrumTap::kBands> bands{};
            for (int read = 0; !done.load(); ++read) {
                (void)executor.GetNodeSignalLevels();
                (void)executor.GetPerformanceStats();
                (void)executor.GetTotalLatencySamples();
                // The watch moves between branch3 and mix and is cleared on every seventh pass, so
                // taps are swapped while blocks are feeding them.
                executor.WatchNodeSpectrum(read % 3 == 0 ? "branch3" : "mix");
                (void)executor.ReadWatchedSpectrum(bands, SpectrumTap::Clock::now());
                if (read % 7 == 0) executor.ClearSpectrumWatch();
                std::this_thread::yield();
            }
        });

        StereoBlock in(128, 0.5f, 0.5f);
        StereoBlock out(128);
        for (int block = 0; block < 200; ++block) {
            // Blocks 0, 50, 100 and 150 run serially, so the switch is made in both directions
            // within a run and the last block is a parallel one.
            executor.SetLevelParallelism(block % 50 != 0);
            executor.Process(in.data(), out.data(), 128);
        }
        done = true;
        // The thread uses the executor and the flag by reference and must end before they do.
        // Destroying a std::thread that is still joinable would end the process, so no ASSERT may
        // return from the test before this.
        reader.join();
        // 8 * 0.5 * 0.7071 is about 2.83, as the burner branches keep their full level.
        EXPECT_NEAR(out.left[100], 8 * 0.5f * 0.70710677f, 1e-4f);
    }
}

// A branch stalled on its worker past the patience leaves the graph silent
// instead of late, for every block while the worker holds it; once it is done
// the graph sounds as before.
TEST(SignalGraphExecutorConcurrency, ABranchStalledOnItsWorkerSilencesTheGraphUntilItIsDone) {
    RegisterTestEffects();
    SignalGraphExecutor executor;
    executor.SetGraph(WideGraph(kBurner, false));
    executor.Prepare(48000.0, 128);
    // Without workers there is no worker to stall.
    if (executor.TaskPoolWorkerCount() == 0) GTEST_SKIP() << "one hardware thread: no workers";
    StereoBlock in(128, 0.5f, 0.5f);
    StereoBlock out(128);
    executor.Process(in.data(), out.data(), 128);
    // Kept as the level the graph must return to after the stall.
    const float sounding = out.left[100];
    ASSERT_NEAR(sounding, 8 * 0.5f * 0.70710677f, 1e-4f);
    {
        test::PoolTaskStall stall;
        for (int block = 0; block < 3; ++block) {
            // Filled with ones so that silence has to be written; a block that left the buffers
            // untouched would fail.
            std::fill(out.left.begin(), out.left.end(), 1.0f);
            std::fill(out.right.begin(), out.right.end(), 1.0f);
            executor.Process(in.data(), out.data(), 128);
            EXPECT_TRUE(std::all_of(out.left.begin(), out.left.end(), [](float v) { return v == 0.0f; })) << block;
            EXPECT_TRUE(std::all_of(out.right.begin(), out.right.end(), [](float v) { return v == 0.0f; })) << block;
        }
        EXPECT_TRUE(test::PoolTaskStall::Stalled());
        // Released before the wait, since the held branch cannot finish until then.
        stall.Release();
        rtparallel::RealtimeTaskPool::WaitForLateTasks();
    }
    executor.Process(in.data(), out.data(), 128);
    EXPECT_NEAR(out.left[100], sounding, 1e-4f);
}

TEST(SignalGraphExecutorConcurrency, TwinsStagedWhileBlocksRunGoLiveBetweenBlocks) {
    RegisterTestEffects();
    SignalGraphExecutor executor;
    executor.SetGraph(WideGraph(kGain, false));
    executor.Prepare(48000.0, 128);
    // Opposite channels show whether each side runs on its own: folded to mono, 0.5 and -0.5 would
    // cancel.
    StereoBlock in(128, 0.5f, -0.5f);
    StereoBlock out(128);

    std::thread stager([&] { executor.StageDualMonoTwins(); });
    for (int block = 0; block < 100; ++block) executor.Process(in.data(), out.data(), 128);
    // Staging has to be complete before SetDualMono, or branch0 might have no twin to install.
    stager.join();

    executor.SetDualMono(true);
    for (int block = 0; block < 4; ++block) executor.Process(in.data(), out.data(), 128);
    EXPECT_NE(executor.FindNodeState("branch0")->twin, nullptr);
    EXPECT_NEAR(out.left[64], 0.5f * 0.70710677f, 1e-5f);
    EXPECT_NEAR(out.right[64], -0.5f * 0.70710677f, 1e-5f);
}

TEST(SignalGraphExecutorConcurrency, MainThreadLoadsStayOnTheCallingThreadAmongParallelOnes) {
    RegisterTestEffects();
    SignalGraph graph = WideGraph(kDelay, true);
    auto host = Node("host", kMainThread);
    ResourceRef ref;
    ref.filePath = "/missing/plugin.so";
    host.resources.push_back(ref);
    // The host has no edges, and still it must be loaded and prepared, both on the thread that
    // calls the executor.
    graph.nodes.push_back(host);
    SignalGraphExecutor executor;
    executor.SetGraph(graph);
    executor.Prepare(44100.0, 256);
    const auto self = std::this_thread::get_id();
    EXPECT_EQ(AsTest(executor.GetNodeProcessor("host"))->loadThread, self);
    EXPECT_EQ(AsTest(executor.GetNodeProcessor("host"))->prepareThread, self);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(AsTest(executor.GetNodeProcessor("branch" + std::to_string(i)))->prepareCalls.load(), 1);
}

}  // namespace
}  // namespace raredazo
