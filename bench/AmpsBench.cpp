#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"

// One 128-frame stereo block at 48 kHz through each drive pedal (every model
// at full drive) and the built-in amplifier. The share of one core is the
// time per block over 128/48000 s = 2.667 ms, so 26.7 us per block is 1%.
//
// The effects are made by the catalogue, as the program makes them, and run
// through the processor interface: a pedal's render is a template in its
// header, and an instance compiled here (without the pedal's own inline
// helpers) would be timed instead of the engine's.

namespace {

constexpr int kBlock = 128;
constexpr double kSampleRate = 48000.0;

struct StereoSignal {
    StereoSignal() : left(kBlock), right(kBlock), outLeft(kBlock), outRight(kBlock) {}
    void Fill(int block) {
        for (int i = 0; i < kBlock; ++i) {
            const double t = static_cast<double>(block * kBlock + i) / kSampleRate;
            left[i] = static_cast<float>(0.3 * std::sin(2.0 * 3.141592653589793 * 196.0 * t));
            right[i] = static_cast<float>(0.3 * std::sin(2.0 * 3.141592653589793 * 247.0 * t));
        }
    }
    std::vector<float> left, right, outLeft, outRight;
};

std::unique_ptr<raredazo::EffectProcessor> Make(const char* type) {
    raredazo::RegisterAllEffects();
    return raredazo::EffectRegistry::Instance().Create(type);
}

void RunBlocks(benchmark::State& state, raredazo::EffectProcessor& effect) {
    effect.Prepare(kSampleRate, kBlock);
    StereoSignal signal;
    float* in[2] = {signal.left.data(), signal.right.data()};
    float* out[2] = {signal.outLeft.data(), signal.outRight.data()};
    signal.Fill(0);
    for (auto _ : state) {
        effect.Process(in, out, kBlock);
        benchmark::DoNotOptimize(signal.outLeft.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

void BM_Pedal(benchmark::State& state, const char* type) {
    const auto pedal = Make(type);
    pedal->SetParam("model", static_cast<double>(state.range(0)));
    pedal->SetParam("drive", 1.0);
    RunBlocks(state, *pedal);
}

BENCHMARK_CAPTURE(BM_Pedal, overdrive, "overdrive")->DenseRange(0, 6)->ArgName("model");
BENCHMARK_CAPTURE(BM_Pedal, distortion, "distortion")->DenseRange(0, 3)->ArgName("model");
BENCHMARK_CAPTURE(BM_Pedal, fuzz, "fuzz")->DenseRange(0, 4)->ArgName("model");

// The amplifier at its defaults (two stages, character 0.5) and in a heavy
// setting (four stages, character off the pure-tanh point, power drive and
// sag). A tone filter at exactly 0 dB is left out while it rests, so the cost
// depends on the tone knobs: "offCentre" turns them away from the centre.
void BM_BuiltinAmp(benchmark::State& state) {
    const auto amp = Make("amp_builtin");
    if (state.range(0) == 1) {
        amp->SetParam("stageCount", 4.0);
        amp->SetParam("character", 0.7);
        amp->SetParam("powerDrive", 0.5);
        amp->SetParam("sag", 0.5);
        amp->SetParam("gain", 0.85);
    }
    if (state.range(1) == 1) {
        amp->SetParam("bass", 0.7);
        amp->SetParam("middle", 0.35);
        amp->SetParam("treble", 0.65);
        amp->SetParam("presence", 0.6);
    }
    RunBlocks(state, *amp);
}
BENCHMARK(BM_BuiltinAmp)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"heavy", "offCentre"});

}  // namespace
