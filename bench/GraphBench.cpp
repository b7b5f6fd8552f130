// Executor overhead per 128-sample block for graphs of gain nodes.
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

const std::string kGainType = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";
const std::string kSplitterType = "f5f2541b-fcea-4cfd-9e62-eeddf583ef4e";
const std::string kMixerType = "d7d1e40f-9c79-4582-9a82-d5fa5bbbfb97";
constexpr int kBlock = 128;

GraphNode Node(const std::string& id, const std::string& type)
{
    GraphNode node;
    node.id = id;
    node.type = type;
    return node;
}

GraphEdge Edge(const std::string& from, const std::string& to, int toPort = 0)
{
    GraphEdge edge;
    edge.from = from;
    edge.to = to;
    edge.toPort = toPort;
    return edge;
}

SignalGraph Serial(int count)
{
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
SignalGraph Parallel(int branches)
{
    SignalGraph graph;
    graph.nodes.push_back(Node("split", kSplitterType));
    graph.nodes.push_back(Node("mix", kMixerType));
    graph.edges.push_back(Edge("__input__", "split"));
    for (int i = 0; i < branches; ++i) {
        const std::string id = "gain" + std::to_string(i);
        graph.nodes.push_back(Node(id, kGainType));
        graph.edges.push_back(Edge("split", id));
        graph.edges.push_back(Edge(id, "mix", i % 4));
    }
    graph.edges.push_back(Edge("mix", "__output__"));
    return graph;
}

void RunGraph(benchmark::State& state, const SignalGraph& graph, int gainNodes)
{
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
    state.counters["per_node"] = benchmark::Counter(static_cast<double>(gainNodes),
                                                    benchmark::Counter::kIsIterationInvariantRate
                                                        | benchmark::Counter::kInvert);
}

void BM_SerialGainChain10(benchmark::State& state)
{
    RunGraph(state, Serial(10), 10);
}
BENCHMARK(BM_SerialGainChain10)->ArgName("telemetry")->Arg(0)->Arg(1);

void BM_ParallelGainBranches8(benchmark::State& state)
{
    RunGraph(state, Parallel(8), 8);
}
BENCHMARK(BM_ParallelGainBranches8)->ArgName("telemetry")->Arg(0)->Arg(1);

} // namespace
