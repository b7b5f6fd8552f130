/*
 * Times two stereo effects on single 128-frame blocks at 48 kHz, each prepared once before its
 * timed loop. The mixer run clears a pair of accumulators, adds five connections to them, flushes
 * the ports and then processes those same buffers into the outputs, in that order. The analyser
 * run has no such stages and feeds the test signal straight to processing. Both report frames as
 * items, so items per second divided by 48000 gives the multiple of real time.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/effects/framework/InputAnalyzerEffect.h"
#include "engine/effects/framework/MixerEffect.h"

namespace {

constexpr int kBlock = 128;
constexpr double kSampleRate = 48000.0;

struct StereoBlock {
    // The two channels differ in frequency, level and phase, so the effects do not get a mono
    // signal. The values depend only on the index, which keeps runs comparable.
    StereoBlock() : left(kBlock), right(kBlock) {
        for (int i = 0; i < kBlock; ++i) {
            left[i] = static_cast<float>(0.5 * std::sin(0.07 * i));
            right[i] = static_cast<float>(0.4 * std::sin(0.05 * i + 1.0));
        }
    }
    std::vector<float> left;
    std::vector<float> right;
};

// One block of a mixer closing five branches: two connections into a delayed
// port, three single ports (one delayed), then the master stage.
void BM_MixerBlock(benchmark::State& state) {
    raredazo::MixerEffect mixer;
    mixer.Prepare(kSampleRate, kBlock);
    mixer.SetParam("delay_0", 12.0);
    mixer.SetParam("pan_1", -0.5);
    mixer.SetParam("delay_2", 3.0);
    mixer.SetParam("level_3", -6.0);
    const StereoBlock source;
    std::vector<float> accL(kBlock), accR(kBlock), outL(kBlock), outR(kBlock);
    // Process reads the accumulators themselves, so whatever the port calls and the flush leave
    // there is its input.
    float* in[2] = {accL.data(), accR.data()};
    float* out[2] = {outL.data(), outR.data()};
    for (auto _ : state) {
        std::fill(accL.begin(), accL.end(), 0.0f);
        std::fill(accR.begin(), accR.end(), 0.0f);
        mixer.AccumulatePort(0, source.left.data(), source.right.data(), 1.0f, accL.data(), accR.data(), kBlock);
        // The second connection into port 0 swaps the channels and passes 0.5, so it does not
        // repeat the first.
        mixer.AccumulatePort(0, source.right.data(), source.left.data(), 0.5f, accL.data(), accR.data(), kBlock);
        mixer.AccumulatePort(1, source.left.data(), source.right.data(), 1.0f, accL.data(), accR.data(), kBlock);
        mixer.AccumulatePort(2, source.left.data(), source.right.data(), 1.0f, accL.data(), accR.data(), kBlock);
        mixer.AccumulatePort(3, source.left.data(), source.right.data(), 1.0f, accL.data(), accR.data(), kBlock);
        mixer.FlushPorts(accL.data(), accR.data(), kBlock);
        mixer.Process(in, out, kBlock);
        benchmark::DoNotOptimize(outL.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_MixerBlock);

// One 128-sample stereo block through the signal analyser (meters, K-weighted
// loudness windows, 64 Goertzel bands, critical bands).
void BM_AnalyzerBlock(benchmark::State& state) {
    raredazo::InputAnalyzerEffect analyzer;
    analyzer.Prepare(kSampleRate, kBlock);
    // Not const, unlike the mixer's source, because the input array holds plain float pointers.
    StereoBlock source;
    std::vector<float> outL(kBlock), outR(kBlock);
    float* in[2] = {source.left.data(), source.right.data()};
    float* out[2] = {outL.data(), outR.data()};
    for (auto _ : state) {
        analyzer.Process(in, out, kBlock);
        benchmark::DoNotOptimize(outL.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_AnalyzerBlock);

}  // namespace
