// What a composite costs over the same effects laid out flat, per 128-frame
// block at 48 kHz (the inner executor and its pool included), and reading a
// library folder of 200 definitions.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "engine/composite/CompositeEffectLibrary.h"
#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/graph/SignalGraphExecutor.h"

namespace {

namespace fs = std::filesystem;
using namespace raredazo;

const std::string kGainType = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";
constexpr int kBlock = 128;

// Eight effects of the kinds a user groups into one composite.
const std::vector<std::string> kEightTypes = {"overdrive", "eq_parametric", "compressor_vca", kGainType,
                                              "distortion", "dynamics_gate", "eq_parametric", kGainType};

SignalGraph Chain(const std::vector<std::string>& types, const std::string& prefix) {
    SignalGraph graph;
    std::string previous = "__input__";
    for (std::size_t i = 0; i < types.size(); ++i) {
        GraphNode node;
        node.id = prefix + std::to_string(i);
        node.type = types[i];
        graph.nodes.push_back(node);
        graph.edges.push_back({previous, node.id, 0, 0, 1.0});
        previous = node.id;
    }
    graph.edges.push_back({previous, "__output__", 0, 0, 1.0});
    return graph;
}

CompositeEffectDefinition Definition(const std::string& id, const std::vector<std::string>& inner) {
    CompositeEffectDefinition d;
    d.id = id;
    d.name = id;
    d.category = "drive";
    d.innerGraph = Chain(inner, "n");
    ExposedParameter level;
    level.paramId = "level";
    level.nodeId = "n0";
    level.nodeParamKey = "gainDb";
    level.minValue = -24.0;
    level.maxValue = 6.0;
    d.exposedParams.push_back(level);
    return d;
}

void RunExecutor(benchmark::State& state, const SignalGraph& graph) {
    SignalGraphExecutor executor;
    executor.SetGraph(graph);
    executor.Prepare(48000.0, kBlock);
    std::vector<float> left(kBlock), right(kBlock), outL(kBlock), outR(kBlock);
    for (int i = 0; i < kBlock; ++i)
        left[static_cast<std::size_t>(i)] = right[static_cast<std::size_t>(i)] = 0.3f * static_cast<float>((i % 37) - 18) / 18.0f;
    float* in[2] = {left.data(), right.data()};
    float* out[2] = {outL.data(), outR.data()};
    for (auto _ : state) {
        executor.Process(in, out, kBlock);
        benchmark::DoNotOptimize(outL.data());
    }
}

// The graph "__input__ -> one node -> __output__", the node plain or the composite holding it.
void BM_OneGain(benchmark::State& state) {
    RegisterAllEffects();
    static CompositeEffectLibrary library;
    library.AddDefinition(Definition("bench-one-gain", {kGainType}));
    RunExecutor(state, Chain({state.range(0) != 0 ? "composite:bench-one-gain" : kGainType}, "outer"));
    state.SetLabel(state.range(0) != 0 ? "composite" : "plain gain");
}
BENCHMARK(BM_OneGain)->Arg(0)->Arg(1);

void BM_EightNodes(benchmark::State& state) {
    RegisterAllEffects();
    static CompositeEffectLibrary library;
    library.AddDefinition(Definition("bench-eight", kEightTypes));
    RunExecutor(state, state.range(0) != 0 ? Chain({"composite:bench-eight"}, "outer") : Chain(kEightTypes, "n"));
    state.SetLabel(state.range(0) != 0 ? "composite" : "flat chain");
}
BENCHMARK(BM_EightNodes)->Arg(0)->Arg(1);

// LoadFromDirectory of 200 definition files of eight nodes each (registration included).
void BM_LoadFromDirectory200(benchmark::State& state) {
    RegisterAllEffects();
    const fs::path root = fs::temp_directory_path() / ("qm-composite-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "user");
    for (int i = 0; i < 200; ++i) {
        const CompositeEffectDefinition d = Definition("bench-load-" + std::to_string(i), kEightTypes);
        std::ofstream(root / "user" / (d.id + ".json")) << SerializeCompositeEffectDefinition(d).dump(2);
    }
    for (auto _ : state) {
        CompositeEffectLibrary library;
        library.LoadFromDirectory(root);
        benchmark::DoNotOptimize(library.GetAll().data());
        state.PauseTiming();
        for (int i = 0; i < 200; ++i)
            library.RemoveDefinition("bench-load-" + std::to_string(i));
        state.ResumeTiming();
    }
    fs::remove_all(root);
}
BENCHMARK(BM_LoadFromDirectory200)->Unit(benchmark::kMillisecond);

}  // namespace
