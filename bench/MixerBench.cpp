// Preset mixer overhead per block with light voices, run one after the other
// or spread over the mixer's task pool, and the fork-join latency of the pool.

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/foundation/RealtimeParallel.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "engine/presets/Preset.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using namespace raredazo;

constexpr int kBlock = 512;
const char* const kGainType = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";
const char* const kEqType = "4b4025ca-64cd-4180-be79-81873b618dba";

// Input, a gain and three equalisers, output: cost 10 per sample, enough for
// two voices to cross the mixer's parallel threshold at 512 samples.
Preset LightPreset() {
    Preset preset;
    preset.id = "light";
    const std::vector<std::pair<std::string, std::string>> nodes = {{"__input__", "input"}, {"gain", kGainType},
                                                                    {"eq1", kEqType},       {"eq2", kEqType},
                                                                    {"eq3", kEqType},       {"__output__", "output"}};
    for (const auto& [id, type] : nodes) {
        GraphNode node;
        node.id = id;
        node.type = type;
        preset.graph.nodes.push_back(node);
    }
    for (std::size_t i = 0; i + 1 < nodes.size(); ++i) {
        GraphEdge edge;
        edge.from = nodes[i].first;
        edge.to = nodes[i + 1].first;
        preset.graph.edges.push_back(edge);
    }
    return preset;
}

void BM_MixerBlock(benchmark::State& state) {
    static const bool registered = (RegisterAllEffects(), true);
    (void)registered;
    const int voices = static_cast<int>(state.range(0));
    const bool parallel = state.range(1) != 0;

    MultiPresetMixer mixer;
    mixer.SetMultiThreadedProcessingEnabled(parallel);
    mixer.SetSignalDiagnosticsEnabled(false);
    mixer.Prepare(48000.0, kBlock);
    const Preset preset = LightPreset();
    for (int v = 0; v < voices; ++v) mixer.AddActivePreset(preset, "slot-" + std::to_string(v), "light");

    std::vector<float> inL(kBlock, 0.1f), inR(kBlock, 0.1f), outL(kBlock), outR(kBlock);
    float* in[2] = {inL.data(), inR.data()};
    float* out[2] = {outL.data(), outR.data()};
    std::int64_t parallelBlocks = 0;
    for (auto _ : state) {
        mixer.Process(in, out, kBlock);
        parallelBlocks += mixer.LastBlockRanParallel() ? 1 : 0;
        benchmark::DoNotOptimize(outL.data());
    }
    state.counters["parallel_share"] =
        static_cast<double>(parallelBlocks) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["workers"] = mixer.TaskPool().WorkerCount();
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_MixerBlock)
    ->ArgNames({"voices", "parallel"})
    ->ArgsProduct({{1, 2, 4}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// One batch of one tiny task per participant: the cost of waking the workers
// and waiting for them.
void BM_TaskPoolForkJoin(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    rtparallel::RealtimeTaskPool pool;
    pool.Start(workers);
    std::atomic<int> sink{0};
    auto task = [&](int index) { sink.fetch_add(index, std::memory_order_relaxed); };
    for (auto _ : state) pool.Run(workers + 1, task);
    benchmark::DoNotOptimize(sink.load());
    pool.Stop();
}
BENCHMARK(BM_TaskPoolForkJoin)->ArgName("workers")->Arg(1)->Arg(3)->Arg(7)->Unit(benchmark::kMicrosecond);

}  // namespace
