#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "engine/effects/cabinets/IRCabEffect.h"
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
        kBlockSeconds * channels / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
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

// The whole IR cabinet in stereo at quality "Full" (the 24000 taps untrimmed),
// 128-frame blocks: both convolvers, filters and mix. Wall time; the two
// channels may run on the dual-lane worker in parallel.
void BM_IRCabStereo24000Taps(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "qm-bench-cab";
    std::filesystem::create_directories(dir);
    const auto path = dir / "cab.wav";
    {
        const auto h = DecayingNoise(24000);
        std::ofstream out(path, std::ios::binary);
        auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
        out.write("RIFF", 4);
        u32(static_cast<std::uint32_t>(36 + h.size() * 4));
        out.write("WAVEfmt ", 8);
        u32(16);
        u16(3);
        u16(1);
        u32(48000);
        u32(48000 * 4);
        u16(4);
        u16(32);
        out.write("data", 4);
        u32(static_cast<std::uint32_t>(h.size() * 4));
        out.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size() * 4));
    }
    raredazo::IRCabEffect cab;
    cab.SetParam("quality", 3);
    cab.SetParam("lowLatency", static_cast<double>(state.range(0)));
    cab.Prepare(kSampleRate, kBlock);
    cab.LoadResource(path);
    auto left = Guitarish(kBlock), right = Guitarish(kBlock);
    std::vector<float> outL(kBlock), outR(kBlock);
    float* in[2] = {left.data(), right.data()};
    float* out[2] = {outL.data(), outR.data()};
    for (auto _ : state) {
        cab.Process(in, out, kBlock);
        benchmark::DoNotOptimize(outL.data());
        benchmark::ClobberMemory();
    }
    ReportShare(state, 2);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IRCabStereo24000Taps)->Arg(1)->Arg(0)->UseRealTime();

}  // namespace
