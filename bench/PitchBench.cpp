// Cost of the pitch engines at 48 kHz in 128-frame stereo blocks: the mean
// share of one core ("core_share") and the share of the slowest block seen
// ("worst_block_share"; the phase vocoders work in bursts, once per hop).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/effects/pitch/HybridTransposeEffect.h"
#include "engine/effects/pitch/OctaveEffect.h"
#include "engine/effects/pitch/PitchEngineEffect.h"
#include "engine/effects/pitch/StftTransposeEffect.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 128;
constexpr double kBlockSeconds = kBlock / kRate;

void Run(benchmark::State& state, std::unique_ptr<raredazo::EffectProcessor> effect,
         const std::function<void(raredazo::EffectProcessor&)>& configure) {
    configure(*effect);
    effect->Prepare(kRate, kBlock);
    std::vector<float> inL(kBlock), inR(kBlock), outL(kBlock), outR(kBlock);
    double phase = 0.0;
    double worst = 0.0;
    long blocks = 0;
    auto fill = [&] {
        for (int i = 0; i < kBlock; ++i) {
            inL[std::size_t(i)] = inR[std::size_t(i)] = static_cast<float>(0.4 * std::sin(phase));
            phase += 2 * std::numbers::pi * 196.0 / kRate;
        }
    };
    // Warm up past the engines' first fill so the worst block is a steady one.
    for (int i = 0; i < 200; ++i) {
        fill();
        float* in[2] = {inL.data(), inR.data()};
        float* out[2] = {outL.data(), outR.data()};
        effect->Process(in, out, kBlock);
    }
    for (auto _ : state) {
        fill();
        float* in[2] = {inL.data(), inR.data()};
        float* out[2] = {outL.data(), outR.data()};
        const auto start = std::chrono::steady_clock::now();
        effect->Process(in, out, kBlock);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        worst = std::max(worst, seconds);
        ++blocks;
        benchmark::DoNotOptimize(outL.data());
    }
    state.counters["core_share"] =
        benchmark::Counter(kBlockSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["worst_block_share"] = worst / kBlockSeconds;
}

void BM_TransposeLowLatency(benchmark::State& s) {
    Run(s, std::make_unique<raredazo::TransposeEffect>(), [](auto& e) {
        e.SetParam("semitones", 7);
        e.SetParam("engine", 1);
    });
}
void BM_TransposeHighQuality(benchmark::State& s) {
    Run(s, std::make_unique<raredazo::TransposeEffect>(), [](auto& e) {
        e.SetParam("semitones", 7);
        e.SetParam("engine", 0);
    });
}
void BM_Octave(benchmark::State& s) {
    Run(s, std::make_unique<raredazo::OctaveEffect>(), [](auto&) {});
}
void BM_StftMode0(benchmark::State& s) {
    Run(s, std::make_unique<raredazo::StftTransposeEffect>(), [](auto& e) { e.SetParam("semitones", 7); });
}
void BM_StftMode1(benchmark::State& s) {
    Run(s, std::make_unique<raredazo::StftTransposeEffect>(), [](auto& e) {
        e.SetParam("semitones", 7);
        e.SetParam("mode", 1);
    });
}
void BM_Hybrid(benchmark::State& s) {
    Run(s, std::make_unique<raredazo::HybridTransposeEffect>(), [](auto& e) { e.SetParam("semitones", -12); });
}

BENCHMARK(BM_TransposeLowLatency);
BENCHMARK(BM_TransposeHighQuality);
BENCHMARK(BM_Octave);
BENCHMARK(BM_StftMode0);
BENCHMARK(BM_StftMode1);
BENCHMARK(BM_Hybrid);

}  // namespace
