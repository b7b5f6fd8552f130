// Modulation effects: one 128-frame stereo block at 48 kHz per iteration. The
// share of one core is the time per block over 128 / 48000 s (2.667 ms); the
// counter "core_share_pct" reports it.

#include <benchmark/benchmark.h>

#include <cmath>
#include <initializer_list>
#include <utility>
#include <vector>

#include "engine/effects/modulation/ChorusEffect.h"
#include "engine/effects/modulation/FlangerEffect.h"
#include "engine/effects/modulation/PhaserEffect.h"
#include "engine/effects/modulation/RingModEffect.h"
#include "engine/effects/modulation/RotaryEffect.h"
#include "engine/effects/modulation/Spatial3DEffect.h"
#include "engine/effects/modulation/TremoloEffect.h"
#include "engine/effects/modulation/VibeEffect.h"
#include "engine/effects/modulation/WahEffect.h"

namespace {

constexpr int kBlock = 128;
constexpr double kSampleRate = 48000.0;

template <typename Effect>
void RunBlocks(benchmark::State& state, std::initializer_list<std::pair<const char*, double>> params) {
    Effect effect;
    effect.Prepare(kSampleRate, kBlock);
    for (const auto& [key, value] : params) effect.SetParam(key, value);
    std::vector<float> srcL(kBlock), srcR(kBlock), outL(kBlock), outR(kBlock);
    for (int i = 0; i < kBlock; ++i) {
        srcL[i] = static_cast<float>(0.5 * std::sin(0.07 * i));
        srcR[i] = static_cast<float>(0.4 * std::sin(0.05 * i + 1.0));
    }
    float* in[2] = {srcL.data(), srcR.data()};
    float* out[2] = {outL.data(), outR.data()};
    for (auto _ : state) {
        effect.Process(in, out, kBlock);
        benchmark::DoNotOptimize(outL.data());
        benchmark::ClobberMemory();
    }
    state.counters["core_share_pct"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * (kBlock / kSampleRate) / 100.0,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Chorus(benchmark::State& state) { RunBlocks<raredazo::ChorusEffect>(state, {}); }
BENCHMARK(BM_Chorus);

void BM_Flanger(benchmark::State& state) { RunBlocks<raredazo::FlangerEffect>(state, {}); }
BENCHMARK(BM_Flanger);

void BM_Phaser(benchmark::State& state) { RunBlocks<raredazo::PhaserEffect>(state, {}); }
BENCHMARK(BM_Phaser);

void BM_TremoloClassic(benchmark::State& state) { RunBlocks<raredazo::TremoloEffect>(state, {}); }
BENCHMARK(BM_TremoloClassic);

void BM_TremoloHarmonic(benchmark::State& state) { RunBlocks<raredazo::TremoloEffect>(state, {{"mode", 1}}); }
BENCHMARK(BM_TremoloHarmonic);

void BM_TremoloPan(benchmark::State& state) { RunBlocks<raredazo::TremoloEffect>(state, {{"mode", 2}}); }
BENCHMARK(BM_TremoloPan);

void BM_Vibe(benchmark::State& state) { RunBlocks<raredazo::VibeEffect>(state, {}); }
BENCHMARK(BM_Vibe);

void BM_WahPedal(benchmark::State& state) { RunBlocks<raredazo::WahEffect>(state, {}); }
BENCHMARK(BM_WahPedal);

void BM_AutoWah(benchmark::State& state) { RunBlocks<raredazo::WahEffect>(state, {{"control", 1}}); }
BENCHMARK(BM_AutoWah);

// At the default sensitivity these inputs hold the sweep at its top; with
// sensitivity 0 the envelope moves the sweep on every sample, the dearer case.
void BM_AutoWahFollowing(benchmark::State& state) {
    RunBlocks<raredazo::WahEffect>(state, {{"control", 1}, {"sensitivity", 0}});
}
BENCHMARK(BM_AutoWahFollowing);

void BM_Rotary(benchmark::State& state) { RunBlocks<raredazo::RotaryEffect>(state, {{"speed", 1}}); }
BENCHMARK(BM_Rotary);

void BM_RingMod(benchmark::State& state) { RunBlocks<raredazo::RingModEffect>(state, {}); }
BENCHMARK(BM_RingMod);

void BM_RingModSquareSpread(benchmark::State& state) {
    RunBlocks<raredazo::RingModEffect>(state, {{"waveform", 2}, {"spread", 1}, {"lfoDepth", 1}, {"lfoRate", 3}});
}
BENCHMARK(BM_RingModSquareSpread);

void BM_Spatial3D(benchmark::State& state) { RunBlocks<raredazo::Spatial3DEffect>(state, {}); }
BENCHMARK(BM_Spatial3D);

void BM_Spatial3DOrbitDoppler(benchmark::State& state) {
    RunBlocks<raredazo::Spatial3DEffect>(state, {{"motionMode", 1}, {"motionRate", 0.5}, {"delayMode", 1}});
}
BENCHMARK(BM_Spatial3DOrbitDoppler);

}  // namespace
