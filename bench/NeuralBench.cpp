// Neural amp effects: the cost of one 128-frame stereo-to-mono block of the
// neural amp node at 48 kHz. "core_%" is the share of one core: time per
// block / (128 / 48000 s) (at 44.1 kHz: / (128 / 44100 s)).
//
// BM_NeuralAmpStandardWaveNet: the standard WaveNet model (2 × 10 layers,
// 16 then 8 channels) at the model's own rate and on a 44.1 kHz host, where
// the resampler runs around it. BM_NeuralAmpResamplerOnly: the same node with
// an identity model, i.e. the node's own cost with and without resampling.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "engine/effects/neural/OptimizedNAMAmpEffect.h"

#include "tests/support/NamModelFiles.h"

namespace {

constexpr int kBlock = 128;

class IdentityModel : public nam::DSP {
public:
    IdentityModel() : nam::DSP(1, 1, 48000.0) {}
    void process(double** in, double** out, int n) QM_NONBLOCKING override {
        for (int i = 0; i < n; ++i) out[0][i] = in[0][i];
    }
};

void Run(benchmark::State& state, raredazo::OptimizedNAMAmpEffect& fx, double rate) {
    std::vector<float> in(kBlock), out(kBlock);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (auto& v : in) v = dist(rng);
    for (auto _ : state) {
        fx.ProcessMono(in.data(), out.data(), kBlock);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["core_%"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / (100.0 * rate),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["latency"] = fx.GetLatencySamples();
}

void BM_NeuralAmpResamplerOnly(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    raredazo::OptimizedNAMAmpEffect fx;
    fx.SetInputLayout(raredazo::ChannelLayout::Mono);
    fx.SetConfig("antiAliasPhase", std::to_string(state.range(1)));
    fx.InstallModels(std::make_unique<IdentityModel>(), nullptr, "identity.nam");
    fx.Prepare(rate, kBlock);
    Run(state, fx, rate);
}
BENCHMARK(BM_NeuralAmpResamplerOnly)->Args({48000, 0})->Args({44100, 0})->Args({44100, 1})->Args({96000, 0});

void BM_NeuralAmpStandardWaveNet(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const auto path = std::filesystem::temp_directory_path() / "qm-bench-standard-wavenet.nam";
    {
        std::ofstream file(path);
        file << raredazo::test::MakeStandardWaveNetModelText();
    }
    raredazo::OptimizedNAMAmpEffect fx;
    fx.SetInputLayout(raredazo::ChannelLayout::Mono);
    if (!fx.LoadResource(path)) {
        state.SkipWithError("model did not load");
        return;
    }
    fx.Prepare(rate, kBlock);
    Run(state, fx, rate);
    std::filesystem::remove(path);
}
BENCHMARK(BM_NeuralAmpStandardWaveNet)->Arg(48000)->Arg(44100);

}  // namespace
