#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/effects/cabinets/RealtimeConvolver.h"

namespace {

constexpr int kBlock = 128;
constexpr double kSampleRate = 48000.0;
constexpr double kBlockSeconds = kBlock / kSampleRate;

std::vector<float> DecayingNoise(std::size_t taps) {
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> h(taps);
    for (std::size_t i = 0; i < taps; ++i)
        h[i] = noise(rng) * std::exp(-5.0f * static_cast<float>(i) / static_cast<float>(taps));
    return h;
}

std::vector<float> Guitarish(int n) {
    std::vector<float> x(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<std::size_t>(i)] = static_cast<float>(0.4 * std::sin(0.031 * i) + 0.1 * std::sin(0.37 * i));
    return x;
}

// Reports the share of one core the measured loop takes per channel:
// time per 128-frame block / (128 / 48000 s).
void ReportShare(benchmark::State& state, int channels) {
    state.counters["core_share_per_channel_pct"] = benchmark::Counter(
        kBlockSeconds * channels / 100.0,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * kBlock * channels);
}

// One channel of a 0.5 s impulse (24000 taps at 48 kHz), 128-frame blocks;
// argument 1 is the low-latency (non-uniform) mode the cabinet uses by default.
void BM_Convolver24000Taps(benchmark::State& state) {
    raredazo::RealtimeConvolver conv;
    conv.allowNonUniform = state.range(0) != 0;
    conv.SetImpulse(DecayingNoise(24000), kBlock);
    const auto in = Guitarish(kBlock);
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        conv.Process(in.data(), out.data(), kBlock);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    ReportShare(state, 1);
}
BENCHMARK(BM_Convolver24000Taps)->Arg(1)->Arg(0);

}  // namespace
