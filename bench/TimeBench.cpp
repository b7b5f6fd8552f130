// Delays and the doubler: one 128-frame stereo block at 48 kHz per iteration,
// at the settings each type's catalogue presets use most. The share of one core
// is the time per block over 128 / 48000 s (2.667 ms); the counter
// "core_share_pct" reports it.

#include <benchmark/benchmark.h>

#include <cmath>
#include <initializer_list>
#include <utility>
#include <vector>

#include "engine/effects/time/AnalogDelayEffect.h"
#include "engine/effects/time/DelayEffect.h"
#include "engine/effects/time/DoublerEffect.h"
#include "engine/effects/time/TapeDelayEffect.h"

namespace {

// Times a delay or doubler on a repeated sine block. Each BM_ function names an effect type and a
// parameter list; RunBlocks builds and prepares the effect, applies the list, then calls Process
// once per iteration on the same buffers. One effect object lives through the whole loop, so its
// state carries over from block to block.
constexpr int kBlock = 128;
constexpr double kSampleRate = 48000.0;

template <typename Effect>
void RunBlocks(benchmark::State& state, std::initializer_list<std::pair<const char*, double>> params) {
    Effect effect;
    effect.Prepare(kSampleRate, kBlock);
    // Parameters go in after Prepare, in list order; an empty list leaves the effect as
    // construction and Prepare set it.
    for (const auto& [key, value] : params) effect.SetParam(key, value);
    std::vector<float> srcL(kBlock), srcR(kBlock), outL(kBlock), outR(kBlock);
    for (int i = 0; i < kBlock; ++i) {
        // About 535 Hz on the left and 382 Hz on the right. The block is built once and replayed,
        // so the left phase, which would reach 8.96 rad after 128 samples, jumps back to 0 at each
        // block start.
        srcL[i] = static_cast<float>(0.5 * std::sin(0.07 * i));
        srcR[i] = static_cast<float>(0.4 * std::sin(0.05 * i + 1.0));
    }
    float* in[2] = {srcL.data(), srcR.data()};
    float* out[2] = {outL.data(), outR.data()};
    for (auto _ : state) {
        effect.Process(in, out, kBlock);
        benchmark::DoNotOptimize(outL.data());
        // Makes the compiler assume that memory is read here, so stores to the escaped output
        // buffer must really be carried out.
        benchmark::ClobberMemory();
    }
    // Dividing by 100 before the inversion yields a percentage: 1000 blocks cover 2.667 s of
    // audio, stored as 0.02667, so a run time of 0.02667 s reports 1.
    state.counters["core_share_pct"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * (kBlock / kSampleRate) / 100.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DigitalDelay(benchmark::State& state) {
    RunBlocks<raredazo::DelayEffect>(
        state,
        {{"time", 450}, {"feedback", 0.45}, {"spread", 12}, {"modRate", 0.6}, {"modDepth", 1.2}, {"ducking", 0.8}});
}
BENCHMARK(BM_DigitalDelay);

void BM_DigitalDelayReverse(benchmark::State& state) {
    RunBlocks<raredazo::DelayEffect>(state, {{"time", 550}, {"feedback", 0.25}, {"direction", 1}});
}
BENCHMARK(BM_DigitalDelayReverse);

void BM_TapeDelay(benchmark::State& state) {
    RunBlocks<raredazo::TapeDelayEffect>(state, {});
}
BENCHMARK(BM_TapeDelay);

void BM_TapeDelayThreeHeads(benchmark::State& state) {
    RunBlocks<raredazo::TapeDelayEffect>(
        state, {{"headMode", 6}, {"time", 480}, {"feedback", 0.45}, {"headBump", 0.5}, {"ducking", 0.5}});
}
BENCHMARK(BM_TapeDelayThreeHeads);

void BM_AnalogDelay(benchmark::State& state) {
    RunBlocks<raredazo::AnalogDelayEffect>(state, {});
}
BENCHMARK(BM_AnalogDelay);

void BM_AnalogDelayModulated(benchmark::State& state) {
    RunBlocks<raredazo::AnalogDelayEffect>(state, {{"time", 500}, {"modRate", 0.6}, {"modDepth", 6}, {"ducking", 0.5}});
}
BENCHMARK(BM_AnalogDelayModulated);

void BM_Doubler(benchmark::State& state) {
    RunBlocks<raredazo::DoublerEffect>(state, {});
}
BENCHMARK(BM_Doubler);

}  // namespace
