// Cost of the dynamics and equaliser effects and of the pitch tracker at
// 48 kHz in 128-frame stereo blocks. "core_share" is the time of one block
// over the block's own duration.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "engine/effects/dynamics/CompressorEffect.h"
#include "engine/effects/dynamics/GraphicEQEffect.h"
#include "engine/effects/dynamics/LimiterEffect.h"
#include "engine/effects/dynamics/NoiseGateEffect.h"
#include "engine/effects/dynamics/ParametricEQEffect.h"
#include "engine/effects/pitch/PitchTracker.h"

namespace {

// Measures what share of one core the dynamics and equaliser effects and the pitch tracker need
// for a 128-frame block. The effects go through one template that configures and prepares the
// effect, then times Process on fresh noise, while the tracker has two loops of its own that push
// a 55 Hz sine sample by sample. Both paths end in the same counter, so a timed iteration must
// cover exactly kBlock samples for the share to hold.
constexpr double kRate = 48000.0;
constexpr int kBlock = 128;

// The library multiplies the block's 2.667 ms by the iteration count, divides by the measured time
// and inverts the result: blocks that take 26.67 µs each give 0.01.
void SetShare(benchmark::State& state) {
    state.counters["core_share"] =
        benchmark::Counter(kBlock / kRate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Effect has to be named at the call, since neither nullptr nor a lambda lets the compiler deduce
// it. The lambda must capture nothing, or it would not convert to the function pointer.
template <typename Effect>
void RunEffect(benchmark::State& state, void (*configure)(Effect&)) {
    Effect effect;
    if (configure != nullptr) configure(effect);
    effect.Prepare(kRate, kBlock);
    // The fixed seed feeds the same noise sequence to each effect on each run.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> inL(kBlock), inR(kBlock), outL(kBlock), outR(kBlock);
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            inL[std::size_t(i)] = dist(rng);
            inR[std::size_t(i)] = dist(rng);
        }
        float* in[2] = {inL.data(), inR.data()};
        float* out[2] = {outL.data(), outR.data()};
        effect.Process(in, out, kBlock);
        benchmark::DoNotOptimize(outL.data());
    }
    SetShare(state);
}

void BM_Gate(benchmark::State& s) {
    RunEffect<raredazo::NoiseGateEffect>(s, nullptr);
}
void BM_GateSwell(benchmark::State& s) {
    RunEffect<raredazo::NoiseGateEffect>(s, [](raredazo::NoiseGateEffect& g) { g.SetParam("mode", 1); });
}
void BM_CompressorVca(benchmark::State& s) {
    RunEffect<raredazo::CompressorEffect>(s, nullptr);
}
void BM_CompressorOpto(benchmark::State& s) {
    RunEffect<raredazo::OptoCompressorEffect>(s, nullptr);
}
void BM_Limiter(benchmark::State& s) {
    RunEffect<raredazo::LimiterEffect>(s, nullptr);
}
void BM_ParametricEq(benchmark::State& s) {
    RunEffect<raredazo::ParametricEQEffect>(s, [](raredazo::ParametricEQEffect& e) {
        for (const char* k : {"lowGain", "lowMidGain", "highMidGain", "highGain"}) e.SetParam(k, 3.0);
    });
}
void BM_GraphicEq10(benchmark::State& s) {
    RunEffect<raredazo::GraphicEQEffect>(s, [](raredazo::GraphicEQEffect& e) {
        e.SetParam("bandCount", 10);
        for (int b = 1; b <= 10; ++b) e.SetParam("band" + std::to_string(b) + "Gain", 3.0);
    });
}

// The tracker's worst block: 128 samples that end a hop, lowest note 45 Hz,
// a voiced note so every stage of the detection runs.
void BM_PitchTrackerWorstBlock(benchmark::State& state) {
    raredazo::PitchTracker tracker;
    tracker.Prepare(kRate);
    tracker.SetLowestFrequency(45.0);
    // Kept across calls of feed, so the sine has no jump between untimed and timed samples.
    double phase = 0.0;
    auto feed = [&](int n) {
        for (int i = 0; i < n; ++i) {
            tracker.Push(static_cast<float>(0.5 * std::sin(phase)));
            phase += 2 * std::numbers::pi * 55.0 / kRate;
        }
    };
    // 48000 is 200 times 240, and an iteration pushes 112 + 128 = 240 samples, so the timed part
    // ends on a multiple of 240 counted from the first push.
    feed(48000);
    for (auto _ : state) {
        state.PauseTiming();
        feed(240 - kBlock);  // stop just before a detection falls due
        state.ResumeTiming();
        feed(kBlock);
    }
    SetShare(state);
}

void BM_PitchTrackerAverage(benchmark::State& state) {
    raredazo::PitchTracker tracker;
    tracker.Prepare(kRate);
    double phase = 0.0;
    // Nothing is left untimed here: 240 samples are 1.875 blocks, so the cost of a detection is
    // averaged over blocks with and without one.
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            tracker.Push(static_cast<float>(0.5 * std::sin(phase)));
            phase += 2 * std::numbers::pi * 55.0 / kRate;
        }
    }
    SetShare(state);
}

BENCHMARK(BM_Gate);
BENCHMARK(BM_GateSwell);
BENCHMARK(BM_CompressorVca);
BENCHMARK(BM_CompressorOpto);
BENCHMARK(BM_Limiter);
BENCHMARK(BM_ParametricEq);
BENCHMARK(BM_GraphicEq10);
BENCHMARK(BM_PitchTrackerWorstBlock);
BENCHMARK(BM_PitchTrackerAverage);

}  // namespace
