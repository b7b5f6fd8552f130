// Neural model engine: the cost of running models at 48 kHz in 128-frame
// blocks. "core_%" is the share of one core: time per block / (128 / 48000 s).

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/nam/activations.h"
#include "engine/nam/get_dsp.h"
#include "engine/nam/model.h"
#include "engine/nam/slimmable.h"
#include "tests/support/NamModelFiles.h"

namespace {

constexpr int kBlock = 128;
constexpr double kRate = 48000.0;

void RunModel(benchmark::State& state, nam::DSP& model) {
    model.Reset(kRate, kBlock);
    std::vector<double> input(kBlock);
    std::vector<double> output(kBlock);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> dist(-0.5, 0.5);
    for (auto& v : input) {
        v = dist(rng);
    }
    double* in = input.data();
    double* out = output.data();
    for (auto _ : state) {
        model.process(&in, &out, kBlock);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    // Seconds per block x blocks per second of audio x 100.
    state.counters["core_%"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / (100.0 * kRate),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The standard WaveNet (2 arrays x 10 layers, 16 then 8 channels, kernel 3)
// with the fast tanh the running program uses.
void BM_StandardWaveNet(benchmark::State& state) {
    nam::activations::Activation::enable_fast_tanh();
    auto model = nam::get_dsp(raredazo::test::MakeStandardWaveNetModel());
    RunModel(state, *model);
}
BENCHMARK(BM_StandardWaveNet);

void BM_StandardWaveNetExactTanh(benchmark::State& state) {
    nam::activations::Activation::disable_fast_tanh();
    auto model = nam::get_dsp(raredazo::test::MakeStandardWaveNetModel());
    RunModel(state, *model);
}
BENCHMARK(BM_StandardWaveNetExactTanh);

void BM_Lstm1x16(benchmark::State& state) {
    nam::activations::Activation::enable_fast_tanh();
    const int h = 16;
    std::vector<float> weights(static_cast<std::size_t>(4 * h * (1 + h) + 6 * h + h + 1), 0.05f);
    nlohmann::json doc = {{"version", "0.5.4"},
                          {"architecture", "LSTM"},
                          {"config", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", h}}},
                          {"weights", weights},
                          {"sample_rate", kRate}};
    auto model = nam::get_dsp(doc);
    RunModel(state, *model);
}
BENCHMARK(BM_Lstm1x16);

// A2-shaped files (23 leaky-ReLU layers, 3 or 8 channels): the fixed-shape
// model the loader picks, against the general WaveNet on the same weights.
void BM_A2Fast(benchmark::State& state) {
    auto model = nam::get_dsp(raredazo::test::MakeA2WaveNetModel(static_cast<int>(state.range(0))));
    RunModel(state, *model);
}
BENCHMARK(BM_A2Fast)->Arg(3)->Arg(8);

void BM_A2General(benchmark::State& state) {
    const auto doc = raredazo::test::MakeA2WaveNetModel(static_cast<int>(state.range(0)));
    auto config = nam::wavenet::parse_config_json(doc.at("config"), kRate);
    auto model = config.create(doc.at("weights").get<std::vector<float>>(), kRate);
    RunModel(state, *model);
}
BENCHMARK(BM_A2General)->Arg(3)->Arg(8);

// The standard WaveNet with both layer arrays slimmable, at a size in percent
// (100: every channel; 50: 9 of 16 and 5 of 8).
void BM_SlimmableWaveNet(benchmark::State& state) {
    nam::activations::Activation::enable_fast_tanh();
    auto doc = raredazo::test::MakeStandardWaveNetModel();
    for (auto& array : doc["config"]["layers"]) {
        array["slimmable"] = {{"method", "slice_channels_uniform"}};
    }
    auto model = nam::get_dsp(doc);
    model->Reset(kRate, kBlock);
    dynamic_cast<nam::SlimmableModel&>(*model).SetSlimmableSize(static_cast<double>(state.range(0)) / 100.0);
    RunModel(state, *model);
}
BENCHMARK(BM_SlimmableWaveNet)->Arg(100)->Arg(50)->Arg(0);

}  // namespace
