// Graph intake, preparation and resource loading of the executor.
#include "engine/graph/SignalGraphExecutor.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/resources/ResourceLibrary.h"
#include "tests/graph/GraphTestEffects.h"

namespace raredazo {
namespace {

using namespace graph_test;
using Levels = std::vector<std::vector<std::string>>;

// GoogleTest builds a new fixture for each test, so graphs and type defaults set on the executor
// do not leak into the next one. The effects must be registered before SetGraph, which creates the
// processors.
class ExecutorIntake : public ::testing::Test {
protected:
    void SetUp() override { RegisterTestEffects(); }
    SignalGraphExecutor executor;
};

// Only the amp and the cab are listed. The edges name the two boundary ids, so the executor adds
// those nodes itself, the input in front and the output at the back, both at 0 dB.
TEST_F(ExecutorIntake, AmpAndCabGainBoundaryNodesAndFourLevels) {
    SignalGraph graph;
    graph.nodes = {Node("amp", kGain), Node("cab", kGain)};
    graph.edges = {Edge("__input__", "amp"), Edge("amp", "cab"), Edge("cab", "__output__")};
    executor.SetGraph(graph);

    const auto& nodes = executor.GetGraph().nodes;
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes.front().id, "__input__");
    EXPECT_EQ(nodes.back().id, "__output__");
    EXPECT_EQ(nodes.front().params.at("gainDb"), 0.0);
    EXPECT_EQ(nodes.back().params.at("gainDb"), 0.0);
    EXPECT_TRUE(executor.LevelsValid());
    EXPECT_EQ(executor.GetLevels(), (Levels{{"__input__"}, {"amp"}, {"cab"}, {"__output__"}}));
}

TEST_F(ExecutorIntake, LevelsFollowTheGraphShape) {
    struct Case {
        const char* name;
        SignalGraph graph;
        bool valid;
        // Empty levels are the result of both an empty graph and an invalid one, so `valid` is
        // needed to tell them apart.
        Levels levels;
    };
    // Without edges nothing sets an order, so ids decide: "comp" comes before "gate" although it
    // was added later. The fork below keeps "gate" first because its edge comes first.
    SignalGraph unordered;
    unordered.nodes = {Node("gate", kGain), Node("comp", kGain)};
    SignalGraph fork;
    fork.nodes = {Node("src", kGain), Node("gate", kGain), Node("comp", kGain)};
    fork.edges = {Edge("src", "gate"), Edge("src", "comp")};
    SignalGraph duplicate;
    duplicate.nodes = {Node("a", kGain), Node("a", kDelay)};
    SignalGraph selfLoop;
    selfLoop.nodes = {Node("a", kGain)};
    selfLoop.edges = {Edge("a", "a")};
    // The node "in" takes the role of the input through its type, so no "__input__" node is added.
    // The edge then starts at an id that does not exist, and the graph is invalid.
    SignalGraph namedInput;
    namedInput.nodes = {Node("in", "input"), Node("amp", kGain)};
    namedInput.edges = {Edge("__input__", "amp")};
    // Each node waits for the other, so there is no node to start from.
    SignalGraph cycle;
    cycle.nodes = {Node("a", kGain), Node("b", kGain)};
    cycle.edges = {Edge("a", "b"), Edge("b", "a")};

    const Case cases[] = {
        {"no edges: one level in id order", unordered, true, {{"comp", "gate"}}},
        {"successors in edge order", fork, true, {{"src"}, {"gate", "comp"}}},
        {"empty graph", SignalGraph{}, true, {}},
        {"duplicate id", duplicate, false, {}},
        {"self-loop", selfLoop, false, {}},
        {"cycle", cycle, false, {}},
        {"a type-input node named otherwise is the input", namedInput, false, {}},
    };
    for (const auto& c : cases) {
        executor.SetGraph(c.graph);
        EXPECT_EQ(executor.LevelsValid(), c.valid) << c.name;
        EXPECT_EQ(executor.GetLevels(), c.levels) << c.name;
        // The flat execution order has to be empty exactly when the levels are.
        EXPECT_TRUE(executor.GetExecutionOrder().empty() == c.levels.empty()) << c.name;
    }
}

// States are kept by id, so the second "a" configures the same record and its type, kDelay, wins.
// The record exists even though a graph with duplicate ids has no valid levels.
TEST_F(ExecutorIntake, DuplicateIdsShareOneRecordConfiguredFromTheLaterNode) {
    SignalGraph graph;
    graph.nodes = {Node("a", kGain), Node("a", kDelay)};
    executor.SetGraph(graph);
    EXPECT_EQ(executor.GetNodeStates().size(), 1u);
    EXPECT_EQ(AsTest(executor.GetNodeProcessor("a"))->type, kDelay);
}

// The default gain goes by node type and not by id. The node of type "output" keeps its own -6 dB,
// and the kGain node gets no gainDb although it is called "__output__".
TEST_F(ExecutorIntake, BoundaryGainParameters) {
    SignalGraph graph;
    graph.nodes = {Node("out", "output"), Node("__output__", kGain)};
    graph.nodes[0].params["gainDb"] = -6.0;
    executor.SetGraph(graph);
    EXPECT_EQ(executor.GetGraph().nodes[0].params.at("gainDb"), -6.0);
    EXPECT_EQ(executor.GetGraph().nodes[1].params.count("gainDb"), 0u);
}

// The two nodes have no edges and share one level, so there is one cost for both. Changing nothing
// but the second type text moves it from 16 to 26, so the cost depends on the text the graph
// holds. The braces make a list with the single element 16, not sixteen zeros.
TEST_F(ExecutorIntake, LevelCostsUseTheTypeTextAsStored) {
    SignalGraph graph;
    graph.nodes = {Node("amp", "amp_nam"), Node("cab", "cab_ir")};
    executor.SetGraph(graph);
    EXPECT_EQ(executor.GetLevelCosts(), std::vector<std::int32_t>{16});
    graph.nodes[1].type = "94fa2577-e904-43b8-968b-9c569c511160";
    executor.SetGraph(graph);
    EXPECT_EQ(executor.GetLevelCosts(), std::vector<std::int32_t>{26});
}

TEST_F(ExecutorIntake, ProcessorsReceiveSettingsInOrder) {
    SignalGraph graph;
    graph.nodes = {Node("n", kDelay)};
    graph.nodes[0].enabled = false;
    graph.nodes[0].params = {{"latency", 3.0}};
    graph.nodes[0].config = {{"mode", "bright"}};
    // Type defaults are applied while the graph is set, so this call has to come before SetGraph.
    executor.SetNodeTypeConfigDefault(kDelay, "mode", "dark");
    executor.SetGraph(graph);

    auto* effect = AsTest(executor.GetNodeProcessor("n"));
    ASSERT_NE(effect, nullptr);
    EXPECT_FALSE(effect->enabled.load());
    EXPECT_EQ(effect->GetLatencySamples(), 3);
    using Config = std::vector<std::pair<std::string, std::string>>;
    // The type default arrives first and the node's own value second. The later call wins, so the
    // reverse order would let the default override the node.
    EXPECT_EQ(effect->configLog, (Config{{"mode", "dark"}, {"mode", "bright"}}));
    EXPECT_FALSE(executor.IsPrepared());
}

// "volume" and "level" both become "gain". In the first node the 0.25 of "level" beats the 0.5 of
// "volume". In the second an existing "gain" is kept and the old key dropped. Comparing whole maps
// also proves that no old key remains.
TEST_F(ExecutorIntake, LegacyParameterKeysAreCanonicalised) {
    SignalGraph graph;
    graph.nodes = {Node("a", kGain), Node("b", kGain)};
    graph.nodes[0].params = {{"volume", 0.5}, {"level", 0.25}};
    graph.nodes[1].params = {{"gain", 2.0}, {"level", 0.25}};
    executor.SetGraph(graph);
    EXPECT_EQ(executor.GetGraph().nodes[0].params, (std::map<std::string, double>{{"gain", 0.25}}));
    EXPECT_EQ(executor.GetGraph().nodes[1].params, (std::map<std::string, double>{{"gain", 2.0}}));
}

// Even an identical graph gets new processors, as the prepare count of 0 shows. The caller has to
// call Prepare again and must not keep processor pointers from before SetGraph.
TEST_F(ExecutorIntake, RepeatingSetGraphRecreatesProcessorsUnprepared) {
    const auto graph = Chain({{"a", kGain}});
    executor.SetGraph(graph);
    executor.Prepare(48000.0, 64);
    executor.SetGraph(graph);
    EXPECT_FALSE(executor.IsPrepared());
    EXPECT_EQ(AsTest(executor.GetNodeProcessor("a"))->prepareCalls.load(), 0);
}

class ExecutorResources : public ExecutorIntake {
protected:
    static ResourceRef FileRef(const std::filesystem::path& path) {
        ResourceRef ref;
        ref.filePath = path;
        return ref;
    }
    // A reference with an id but no file path, so there is nothing on disk to load.
    static ResourceRef EmbeddedRef() {
        ResourceRef ref;
        ref.embeddedId = "embedded";
        return ref;
    }
    // Setting the graph is what triggers the loading. The returned effect is valid only until the
    // next Load, which replaces it, and its counters therefore start from zero each time.
    TestEffect* Load(std::vector<ResourceRef> refs, bool hasResource = true) {
        SignalGraph graph;
        graph.nodes = {Node("n", kDelay)};
        graph.nodes[0].params["hasResource"] = hasResource ? 1.0 : 0.0;
        graph.nodes[0].resources = std::move(refs);
        executor.SetGraph(graph);
        return AsTest(executor.GetNodeProcessor("n"));
    }
};

// The embedded reference is skipped but still uses up index 0, so the two files get 1 and 2.
// Renumbering them from 0 would put them in the wrong slots.
TEST_F(ExecutorResources, EmbeddedOnlyReferencesArePassedOverWithTheirSlotIndexCounted) {
    auto* effect = Load({EmbeddedRef(), FileRef("/missing/a.wav"), FileRef("/missing/b.wav")});
    ASSERT_EQ(effect->loadedRefs.size(), 2u);
    EXPECT_EQ(effect->loadedRefs[0].metadata.at("resourceSlotIndex"), "1");
    EXPECT_EQ(effect->loadedRefs[1].metadata.at("resourceSlotIndex"), "2");
    // A missing file is the processor's concern.
    EXPECT_EQ(effect->loadedPaths[0], std::filesystem::path("/missing/a.wav"));
}

TEST_F(ExecutorResources, RelativePathsAreNeverOpenedAgainstTheWorkingDirectory) {
    const std::string name = "qm-graph-relative-" + std::to_string(::getpid());
    // The file really exists in the working directory. A path that was merely missing would prove
    // nothing, since missing absolute paths are still passed on. The process id keeps test runs in
    // parallel from sharing a name.
    std::ofstream(std::filesystem::current_path() / name) << "ir";
    auto* effect = Load({FileRef(name), FileRef("../" + name)});
    std::filesystem::remove(std::filesystem::current_path() / name);
    EXPECT_TRUE(effect->loadedPaths.empty());
}

// Three cases differ here. A skipped reference does not reach an effect without a resource, but an
// effect that reports one gets a single call with an empty list. With no references at all there
// is no call, even for that effect.
TEST_F(ExecutorResources, NothingToLoadReachesOnlyProcessorsThatReportAResource) {
    EXPECT_EQ(Load({EmbeddedRef()}, false)->loadCalls, 0);
    auto* effect = Load({EmbeddedRef()}, true);
    EXPECT_EQ(effect->loadCalls, 1);
    EXPECT_TRUE(effect->loadedPaths.empty());
    EXPECT_EQ(Load({}, true)->loadCalls, 0);
}

// Opening a FIFO for reading blocks until a writer appears, and /dev/zero never ends, so loading
// either could hang the executor.
TEST_F(ExecutorResources, FifosAndDevicesAreNeverLoaded) {
    const auto fifo = std::filesystem::temp_directory_path() / ("qm-graph-fifo-" + std::to_string(::getpid()));
    // mkfifo fails if the name already exists, so a leftover from an earlier run has to go first.
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto* effect = Load({FileRef(fifo), FileRef("/dev/zero")});
    std::filesystem::remove(fifo);
    EXPECT_TRUE(effect->loadedPaths.empty());
    // Loading into a single node directly has to refuse the device as well, not just the loading
    // done by SetGraph.
    EXPECT_FALSE(executor.LoadNodeResource("n", FileRef("/dev/zero")));
}

TEST_F(ExecutorResources, LibraryEntriesHydrateTheReference) {
    const auto file = std::filesystem::temp_directory_path() / ("qm-graph-model-" + std::to_string(::getpid()));
    std::ofstream(file) << "model";
    ResourceLibrary library;
    LibraryResource entry;
    entry.type = "nam";
    entry.id = "m1";
    entry.filePath = file;
    entry.hash = "abc";
    entry.metadata = {{"gain", "1"}};
    library.AddResource(entry);
    // The library has to be known before Load, because references are resolved while the graph is
    // set.
    executor.SetResourceLibrary(&library);

    ResourceRef ref;
    ref.resourceType = "nam";
    // The library entry is called "m1", so the lookup has to get past the "pack__" prefix to find
    // it.
    ref.resourceId = "pack__m1";
    auto* effect = Load({ref});
    ASSERT_EQ(effect->loadedPaths.size(), 1u);
    EXPECT_EQ(effect->loadedPaths[0], file);
    // The reference takes over the entry's metadata, gains its hash as "resourceHash" and is given
    // its slot index, here 0.
    EXPECT_EQ(effect->loadedRefs[0].metadata,
              (std::map<std::string, std::string>{{"gain", "1"}, {"resourceHash", "abc"}, {"resourceSlotIndex", "0"}}));

    EXPECT_TRUE(executor.LoadNodeResource("n", ref));
    // A direct load has no list of slots behind it, so no index is added. An unknown node or a
    // reference without a file makes the call return false.
    EXPECT_EQ(effect->loadedRefs[0].metadata.count("resourceSlotIndex"), 0u);
    EXPECT_FALSE(executor.LoadNodeResource("missing", ref));
    EXPECT_FALSE(executor.LoadNodeResource("n", EmbeddedRef()));
    std::filesystem::remove(file);
}

class ExecutorPrepare : public ExecutorIntake {};

// In a graph with several processors, "b" is prepared on another thread, while the main-thread
// type stays with the caller. A lone processor is prepared on the calling thread whatever its
// type, as there is nothing to run beside it.
TEST_F(ExecutorPrepare, SingleAndMainThreadProcessorsPrepareOnTheCallingThread) {
    executor.SetGraph(Chain({{"a", kMainThread}, {"b", kGain}}));
    executor.Prepare(48000.0, 64);
    const auto self = std::this_thread::get_id();
    EXPECT_EQ(AsTest(executor.GetNodeProcessor("a"))->prepareThread, self);
    EXPECT_NE(AsTest(executor.GetNodeProcessor("b"))->prepareThread, self);

    SignalGraph single;
    single.nodes = {Node("only", kGain)};
    executor.SetGraph(single);
    executor.Prepare(48000.0, 64);
    EXPECT_EQ(AsTest(executor.GetNodeProcessor("only"))->prepareThread, self);
}

TEST_F(ExecutorPrepare, MainThreadResourcesLoadOnTheCallingThread) {
    SignalGraph graph;
    graph.nodes = {Node("host", kMainThread), Node("x", kDelay), Node("y", kDelay)};
    for (auto& node : graph.nodes) {
        ResourceRef ref;
        // The file need not exist: the load call still reaches the processor, which is all that is
        // needed to record the thread.
        ref.filePath = "/missing/file";
        node.resources.push_back(ref);
    }
    executor.SetGraph(graph);
    EXPECT_EQ(AsTest(executor.GetNodeProcessor("host"))->loadThread, std::this_thread::get_id());
    EXPECT_NE(AsTest(executor.GetNodeProcessor("x"))->loadThread, std::this_thread::get_id());
    // No load is pending once SetGraph has returned, so the threads recorded above are final
    // values.
    EXPECT_EQ(executor.PendingLoadCount(), 0u);
}

TEST_F(ExecutorPrepare, TaskPoolStartsOnlyForWideHeavyLevels) {
    // hardware_concurrency may return 0 when the number is unknown. Raising it to 1 makes the
    // expected worker count 0 instead of -1.
    const int hardware = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    SignalGraph parallel;
    parallel.nodes = {Node("a", "amp_nam"), Node("b", "amp_nam")};
    struct Case {
        SignalGraph graph;
        int block;
        int workers;
    };
    // One node per level never needs a pool, and two heavy nodes do not get one at 64 samples. At
    // 128 the calling thread takes one node and one worker the other, so the count is min(hardware
    // - 1, 1): 1 on eight cores, 0 on one.
    const Case cases[] = {
        {Chain({{"a", kGain}}), 512, 0},
        {parallel, 64, 0},
        {parallel, 128, std::min(hardware - 1, 1)},
    };
    for (const auto& c : cases) {
        executor.SetGraph(c.graph);
        executor.Prepare(48000.0, c.block);
        EXPECT_EQ(executor.TaskPoolWorkerCount(), c.workers) << c.block;
        EXPECT_EQ(executor.IsTaskPoolEnabled(), c.workers > 0);
    }
}

TEST_F(ExecutorPrepare, SecondPrepareResizesBuffers) {
    executor.SetGraph(Chain({{"a", kGain}}));
    executor.Prepare(48000.0, 64);
    executor.Prepare(48000.0, 256);
    // The loop covers the boundary nodes as well, whose buffers must also follow the latest block
    // size of 256.
    for (const auto& [id, state] : executor.GetNodeStates()) {
        EXPECT_EQ(state.bufferL.size(), 256u) << id;
        EXPECT_EQ(state.scratchR.size(), 256u) << id;
    }
}

// The failure still reaches the owner, but only the effect that failed stops
// working: it passes its input on, and every other processor is prepared.
TEST_F(ExecutorPrepare, AnEffectThatFailsToPreparePassesAudioThrough) {
    executor.SetGraph(Chain({{"bad", kThrowing}, {"good", kGain}, {"after", kGain}}));
    executor.SetNodeParam("bad", "gain", 3.0);  // would show if it ran
    executor.SetNodeParam("good", "gain", 0.5);
    // The second round shows that a failed Prepare can be repeated: the working effects take on
    // the new block size, and the failing one throws again and still passes audio.
    for (const int block : {64, 256}) {
        SCOPED_TRACE(block);
        // The exception is thrown, yet the executor counts as prepared afterwards, so the owner
        // can report the failure and carry on processing.
        EXPECT_THROW(executor.Prepare(48000.0, block), std::runtime_error);
        EXPECT_TRUE(executor.IsPrepared());
        EXPECT_EQ(AsTest(executor.GetNodeProcessor("good"))->maxBlockSize, block);
        EXPECT_EQ(AsTest(executor.GetNodeProcessor("after"))->maxBlockSize, block);
        StereoBlock in(block, 0.5f, -0.5f);
        StereoBlock out(block, 9.0f, 9.0f);
        executor.Process(in.data(), out.data(), block);
        // "bad" passes 0.5 on, "good" halves it and "after" leaves it alone, which gives 0.25. Had
        // "bad" run with its gain of 3, the result would be 0.75.
        EXPECT_EQ(out.left, std::vector<float>(static_cast<std::size_t>(block), 0.25f));
        EXPECT_EQ(out.right, std::vector<float>(static_cast<std::size_t>(block), -0.25f));
    }
}

}  // namespace
}  // namespace raredazo
