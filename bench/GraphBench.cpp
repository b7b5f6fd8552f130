// Executor overhead per 128-sample block for graphs of gain nodes, and the
// cost of one pass-through node against a memcpy of the same data.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/graph/SignalGraphExecutor.h"

namespace {

using raredazo::GraphEdge;
using raredazo::GraphNode;
using raredazo::SignalGraph;
using raredazo::SignalGraphExecutor;

// These ids must match the ones RegisterAllEffects registers. An unknown type is what
// PassThroughChain uses on purpose, so a wrong id here could change what is measured without
// stopping the benchmark.
const std::string kGainType = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";
const std::string kSplitterType = "f5f2541b-fcea-4cfd-9e62-eeddf583ef4e";
const std::string kMixerType = "d7d1e40f-9c79-4582-9a82-d5fa5bbbfb97";
constexpr int kBlock = 128;

GraphNode Node(const std::string& id, const std::string& type) {
    GraphNode node;
    node.id = id;
    node.type = type;
    return node;
}

GraphEdge Edge(const std::string& from, const std::string& to, int toPort = 0) {
    GraphEdge edge;
    edge.from = from;
    edge.to = to;
    edge.toPort = toPort;
    return edge;
}

// Builds a chain with one more edge than it has nodes: Serial(2) gives __input__ to gain0 to gain1
// to __output__. With a count of zero the input is wired straight to the output.
SignalGraph Serial(int count) {
    SignalGraph graph;
    std::string previous = "__input__";
    for (int i = 0; i < count; ++i) {
        const std::string id = "gain" + std::to_string(i);
        graph.nodes.push_back(Node(id, kGainType));
        graph.edges.push_back(Edge(previous, id));
        previous = id;
    }
    graph.edges.push_back(Edge(previous, "__output__"));
    return graph;
}

// A splitter opening 8 gain branches that a mixer closes (two per port).
SignalGraph Parallel(int branches) {
    SignalGraph graph;
    graph.nodes.push_back(Node("split", kSplitterType));
    graph.nodes.push_back(Node("mix", kMixerType));
    graph.edges.push_back(Edge("__input__", "split"));
    for (int i = 0; i < branches; ++i) {
        const std::string id = "gain" + std::to_string(i);
        graph.nodes.push_back(Node(id, kGainType));
        graph.edges.push_back(Edge("split", id));
        // With 8 branches, i % 4 sends gain0 and gain4 to port 0, gain1 and gain5 to port 1, and
        // so on. That makes 10 nodes and 18 edges in total.
        graph.edges.push_back(Edge(id, "mix", i % 4));
    }
    graph.edges.push_back(Edge("mix", "__output__"));
    return graph;
}

// Registers the effects before the graph names their types, and prepares the executor after the
// graph is set. The benchmark's argument switches telemetry. gainNodes must equal the number of
// gain nodes in the graph, since it is the divisor of per_node: the counter flags turn it into
// time / (iterations x gainNodes), so 1000 ns per block over 10 nodes shows as 100 ns.
void RunGraph(benchmark::State& state, const SignalGraph& graph, int gainNodes) {
    raredazo::RegisterAllEffects();
    SignalGraphExecutor executor;
    executor.SetTelemetryEnabled(state.range(0) != 0);
    executor.SetGraph(graph);
    executor.Prepare(48000.0, kBlock);
    std::vector<float> left(kBlock, 0.25f), right(kBlock, 0.25f), outL(kBlock), outR(kBlock);
    float* in[2] = {left.data(), right.data()};
    float* out[2] = {outL.data(), outR.data()};
    for (auto _ : state) {
        executor.Process(in, out, kBlock);
        benchmark::DoNotOptimize(outL.data());
    }
    // Time per gain node per block (the boundary, splitter and mixer nodes ride along).
    state.counters["per_node"] = benchmark::Counter(
        static_cast<double>(gainNodes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A chain of pass-through nodes (a type the registry does not know).
SignalGraph PassThroughChain(int count) {
    SignalGraph graph;
    std::string previous = "__input__";
    // A count of zero skips the loop and leaves a single edge from input to output, which is the
    // baseline BM_PassThroughNodeVsMemcpy subtracts.
    for (int i = 0; i < count; ++i) {
        const std::string id = "through" + std::to_string(i);
        graph.nodes.push_back(Node(id, "qm-bench-pass-through"));
        graph.edges.push_back(Edge(previous, id));
        previous = id;
    }
    graph.edges.push_back(Edge(previous, "__output__"));
    return graph;
}

// Nanoseconds per call of `work`, over enough calls to be steady.
template <typename Work>
double NanosecondsPerCall(Work&& work) {
    constexpr int kCalls = 200000;
    // These untimed calls warm the caches and branch predictors before the clock starts.
    for (int i = 0; i < 1000; ++i) work();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) work();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Dividing the total as a double keeps fractions of a nanosecond: 10 ms over 200000 calls
    // gives 50 ns.
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / kCalls;
}

// One pass-through node per block: (chain of 16 - chain of 0) / 16, against a
// memcpy of the same stereo block. Target: per_node_ns <= 2 x memcpy_ns.
void BM_PassThroughNodeVsMemcpy(benchmark::State& state) {
    raredazo::RegisterAllEffects();
    constexpr int kNodes = 16;
    SignalGraphExecutor longChain;
    SignalGraphExecutor emptyChain;
    // Both executors get the same telemetry setting and block size and differ only in node count,
    // so the fixed cost of a block cancels out in the subtraction below.
    for (auto* executor : {&longChain, &emptyChain}) {
        executor->SetTelemetryEnabled(state.range(0) != 0);
        executor->SetGraph(PassThroughChain(executor == &longChain ? kNodes : 0));
        executor->Prepare(48000.0, kBlock);
    }
    std::vector<float> left(kBlock, 0.25f), right(kBlock, -0.25f), outL(kBlock), outR(kBlock);
    float* in[2] = {left.data(), right.data()};
    float* out[2] = {outL.data(), outR.data()};
    // This loop supplies the framework's own time for the long chain. The counters come from the
    // separate loops after it, which the framework does not time.
    for (auto _ : state) {
        longChain.Process(in, out, kBlock);
        benchmark::DoNotOptimize(outL.data());
        benchmark::ClobberMemory();
    }
    const double chainNs = NanosecondsPerCall([&] {
        longChain.Process(in, out, kBlock);
        benchmark::ClobberMemory();
    });
    const double emptyNs = NanosecondsPerCall([&] {
        emptyChain.Process(in, out, kBlock);
        benchmark::ClobberMemory();
    });
    // Two copies of 512 bytes, one per channel, move as much audio as one stereo block.
    const double memcpyNs = NanosecondsPerCall([&] {
        std::memcpy(outL.data(), left.data(), kBlock * sizeof(float));
        std::memcpy(outR.data(), right.data(), kBlock * sizeof(float));
        benchmark::DoNotOptimize(outL.data());
        benchmark::ClobberMemory();
    });
    // With 900 ns for the long chain and 100 ns for the empty one, a node costs 800 / 16 = 50 ns.
    // Against a 25 ns memcpy the ratio is 2, just within the target. Being a difference of two
    // measurements, a small result is sensitive to noise.
    const double perNode = (chainNs - emptyNs) / kNodes;
    state.counters["per_node_ns"] = perNode;
    state.counters["memcpy_ns"] = memcpyNs;
    state.counters["node_vs_memcpy"] = memcpyNs > 0.0 ? perNode / memcpyNs : 0.0;
}
// Runs once with telemetry off and once with it on, so the two rows show what telemetry adds.
BENCHMARK(BM_PassThroughNodeVsMemcpy)->ArgName("telemetry")->Arg(0)->Arg(1);

void BM_SerialGainChain10(benchmark::State& state) {
    RunGraph(state, Serial(10), 10);
}
BENCHMARK(BM_SerialGainChain10)->ArgName("telemetry")->Arg(0)->Arg(1);

void BM_ParallelGainBranches8(benchmark::State& state) {
    RunGraph(state, Parallel(8), 8);
}
BENCHMARK(BM_ParallelGainBranches8)->ArgName("telemetry")->Arg(0)->Arg(1);

}  // namespace
