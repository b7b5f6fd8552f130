// Modulation effects: one 128-frame stereo block at 48 kHz per iteration. The
// share of one core is the time per block over 128 / 48000 s (2.667 ms); the
// counter "core_share_pct" reports it. The digital delay at its catalogue
// settings runs here too, as the anchor the modulated delays are compared with
// in the same run, and the chorus and flanger also through their readable
// frame-by-frame form.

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
#include "engine/effects/time/DelayEffect.h"

namespace {

// Runs one effect at a time over a fixed stereo block and reports what share of real time it uses.
// Each benchmark is a thin wrapper that picks an effect type and a parameter list and passes them
// to RunBlocks, which prepares the effect, applies the parameters and loops. The effect object
// lives through the whole loop, so its internal state carries over from block to block, while the
// input block stays the same.
constexpr int kBlock = 128;
constexpr double kSampleRate = 48000.0;

// The flag is resolved at compile time and the branch not taken is discarded, so an effect needs a
// ProcessReference method only if it is run with true.
template <typename Effect, bool kReference = false>
void RunBlocks(benchmark::State& state, std::initializer_list<std::pair<const char*, double>> params) {
    Effect effect;
    effect.Prepare(kSampleRate, kBlock);
    // Parameters go in after Prepare and before the first block; an empty list leaves the effect
    // as Prepare left it.
    for (const auto& [key, value] : params) effect.SetParam(key, value);
    std::vector<float> srcL(kBlock), srcR(kBlock), outL(kBlock), outR(kBlock);
    for (int i = 0; i < kBlock; ++i) {
        // The channels differ in level, frequency and phase, so an effect is not fed two identical
        // signals.
        srcL[i] = static_cast<float>(0.5 * std::sin(0.07 * i));
        srcR[i] = static_cast<float>(0.4 * std::sin(0.05 * i + 1.0));
    }
    float* in[2] = {srcL.data(), srcR.data()};
    float* out[2] = {outL.data(), outR.data()};
    for (auto _ : state) {
        if constexpr (kReference) {
            effect.ProcessReference(in, out, kBlock);
        } else {
            effect.Process(in, out, kBlock);
        }
        // These two keep the compiler from treating the output as unused and dropping the work
        // that fills it.
        benchmark::DoNotOptimize(outL.data());
        benchmark::ClobberMemory();
    }
    // The library divides the value by elapsed time and then inverts it, which leaves 100 times
    // the time spent over the audio time produced. A block that takes 26.67 microseconds out of
    // its 2667 comes out as 1 percent.
    state.counters["core_share_pct"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * (kBlock / kSampleRate) / 100.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DigitalDelayAnchor(benchmark::State& state) {
    RunBlocks<raredazo::DelayEffect>(
        state,
        {{"time", 450}, {"feedback", 0.45}, {"spread", 12}, {"modRate", 0.6}, {"modDepth", 1.2}, {"ducking", 0.8}});
}
// No unit is set, so the time column is in nanoseconds, the library's default.
BENCHMARK(BM_DigitalDelayAnchor);

void BM_Chorus(benchmark::State& state) {
    RunBlocks<raredazo::ChorusEffect>(state, {});
}
BENCHMARK(BM_Chorus);

// Uses the same empty parameter list as BM_Chorus, so the two differ only in the processing method
// called.
void BM_ChorusReference(benchmark::State& state) {
    RunBlocks<raredazo::ChorusEffect, true>(state, {});
}
BENCHMARK(BM_ChorusReference);

void BM_Flanger(benchmark::State& state) {
    RunBlocks<raredazo::FlangerEffect>(state, {});
}
BENCHMARK(BM_Flanger);

void BM_FlangerReference(benchmark::State& state) {
    RunBlocks<raredazo::FlangerEffect, true>(state, {});
}
BENCHMARK(BM_FlangerReference);

void BM_Phaser(benchmark::State& state) {
    RunBlocks<raredazo::PhaserEffect>(state, {});
}
BENCHMARK(BM_Phaser);

void BM_TremoloClassic(benchmark::State& state) {
    RunBlocks<raredazo::TremoloEffect>(state, {});
}
BENCHMARK(BM_TremoloClassic);

// Differs from BM_TremoloClassic only in the mode value; the classic run leaves the mode
// untouched.
void BM_TremoloHarmonic(benchmark::State& state) {
    RunBlocks<raredazo::TremoloEffect>(state, {{"mode", 1}});
}
BENCHMARK(BM_TremoloHarmonic);

void BM_TremoloPan(benchmark::State& state) {
    RunBlocks<raredazo::TremoloEffect>(state, {{"mode", 2}});
}
BENCHMARK(BM_TremoloPan);

void BM_Vibe(benchmark::State& state) {
    RunBlocks<raredazo::VibeEffect>(state, {});
}
BENCHMARK(BM_Vibe);

void BM_WahPedal(benchmark::State& state) {
    RunBlocks<raredazo::WahEffect>(state, {});
}
BENCHMARK(BM_WahPedal);

// Same effect class as BM_WahPedal, with only the control parameter changed.
void BM_AutoWah(benchmark::State& state) {
    RunBlocks<raredazo::WahEffect>(state, {{"control", 1}});
}
BENCHMARK(BM_AutoWah);

// At the default sensitivity these inputs hold the sweep at its top; with
// sensitivity 0 the envelope moves the sweep on every sample, the dearer case.
void BM_AutoWahFollowing(benchmark::State& state) {
    RunBlocks<raredazo::WahEffect>(state, {{"control", 1}, {"sensitivity", 0}});
}
BENCHMARK(BM_AutoWahFollowing);

void BM_Rotary(benchmark::State& state) {
    RunBlocks<raredazo::RotaryEffect>(state, {{"speed", 1}});
}
BENCHMARK(BM_Rotary);

void BM_RingMod(benchmark::State& state) {
    RunBlocks<raredazo::RingModEffect>(state, {});
}
BENCHMARK(BM_RingMod);

void BM_RingModSquareSpread(benchmark::State& state) {
    RunBlocks<raredazo::RingModEffect>(state, {{"waveform", 2}, {"spread", 1}, {"lfoDepth", 1}, {"lfoRate", 3}});
}
BENCHMARK(BM_RingModSquareSpread);

void BM_Spatial3D(benchmark::State& state) {
    RunBlocks<raredazo::Spatial3DEffect>(state, {});
}
BENCHMARK(BM_Spatial3D);

// Sets motion and delay modes that BM_Spatial3D leaves alone, so the gap between the two is the
// cost of these settings.
void BM_Spatial3DOrbitDoppler(benchmark::State& state) {
    RunBlocks<raredazo::Spatial3DEffect>(state, {{"motionMode", 1}, {"motionRate", 0.5}, {"delayMode", 1}});
}
BENCHMARK(BM_Spatial3DOrbitDoppler);

}  // namespace
