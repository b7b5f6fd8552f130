#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/effects/amps/DrivePedalRender.h"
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

// The drive pedals' shared frame alone: a pedal whose circuit passes its
// values through, so that the time is the input conversion, the oversampler
// up and down, level, mix and limiter (mix 0.5 adds the dry path's
// oversampler). Compiled here, as no catalogue effect has this circuit.
struct PassThroughTraits {
    static constexpr std::array<raredazo::EffectParamSpec, 2> kRows{{
        {"level", "Level", 0.0, -24.0, 24.0, "dB"},
        {"mix", "Mix", 1.0, 0.0, 1.0, "amount"},
    }};
    static constexpr const std::array<raredazo::EffectParamSpec, 2>& kParams = kRows;
    static constexpr const char* kTypeName = "pass_through";
    struct Coefficients {};
    struct ChannelState {};
    static void Design(Coefficients&, const std::array<double, 2>&, double, double) {}
    class Kernel {
    public:
        Kernel(const Coefficients&, const ChannelState&, const ChannelState&) {}
        raredazo::drive::Double2 Input(raredazo::drive::Double2 u) { return u; }
        void Circuit(raredazo::drive::Double2*, int) {}
        raredazo::drive::Double2 Output(raredazo::drive::Double2 y) { return y; }
        void Store(ChannelState&, int) const {}
    };
};

void BM_PedalFrame(benchmark::State& state) {
    raredazo::drive::DrivePedal<PassThroughTraits> pedal;
    pedal.SetParam("mix", state.range(0) == 1 ? 0.5 : 1.0);
    RunBlocks(state, pedal);
}

BENCHMARK(BM_PedalFrame)->Arg(0)->Arg(1)->ArgName("dryMix");

// The amplifier at its defaults (two stages, character 0.5) and in a heavy
// setting (four stages, character off the pure-tanh point, power drive and
// sag), each with the tone knobs centred and turned away from the centre
// ("offCentre").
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
