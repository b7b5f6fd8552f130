// Cost of the algorithmic reverbs at 48 kHz, 128-frame stereo blocks of noise.
// "core_share" is the time of one block over the block's own duration. The
// room and advanced reverbs also run through their readable frame-by-frame
// form (the "Reference" rows), beside the vectorised Process.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "engine/effects/time/AmbientReverbEffect.h"
#include "engine/effects/time/ReverbEffect.h"
#include "engine/effects/time/SpringReverbEffect.h"

namespace {

// Times one reverb block per benchmark iteration. Each BM_ function builds its effect, sets what
// is special to that row and hands ownership to RunReverb, which prepares the effect, feeds it
// seeded noise and reports the cost. A row and its reference twin differ only in the template flag
// that picks the processing call, so their constructor argument and parameters must stay equal.
constexpr double kRate = 48000.0;
constexpr int kBlock = 128;

// kReference is tested with if constexpr, so an effect type needs ProcessReference only when a row
// passes true; the spring and ambient rows keep the default.
template <typename Effect, bool kReference = false>
void RunReverb(benchmark::State& state, std::unique_ptr<Effect> effect) {
    effect->SetParam("mix", 0.5);
    effect->Prepare(kRate, kBlock);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    // 64 blocks make 8192 samples, about 171 ms, drawn before the timed loop from a fixed seed so
    // that runs stay comparable.
    std::vector<float> noise(kBlock * 64);
    for (float& v : noise) v = dist(rng);
    std::vector<float> inL(kBlock), inR(kBlock), outL(kBlock), outR(kBlock);
    std::size_t offset = 0;
    for (auto _ : state) {
        std::copy_n(noise.begin() + static_cast<long>(offset), kBlock, inL.begin());
        // The right channel reads seven blocks ahead so that it differs from the left: offset 8064
        // gives 8960 % 8192 = 768. Offsets and the noise length are multiples of 128, so no copy
        // runs past the end.
        std::copy_n(noise.begin() + static_cast<long>((offset + kBlock * 7) % noise.size()), kBlock, inR.begin());
        offset = (offset + kBlock) % noise.size();
        float* in[2] = {inL.data(), inR.data()};
        float* out[2] = {outL.data(), outR.data()};
        if constexpr (kReference) {
            effect->ProcessReference(in, out, kBlock);
        } else {
            effect->Process(in, out, kBlock);
        }
        benchmark::DoNotOptimize(outL.data());
        benchmark::DoNotOptimize(outR.data());
    }
    // The flag multiplies the block's 2.667 ms by the iteration count and divides by elapsed time;
    // the inversion turns that into time over audio, so 26.67 us per block gives 0.01.
    state.counters["core_share"] =
        benchmark::Counter(static_cast<double>(kBlock) / kRate,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Room(benchmark::State& s) {
    RunReverb(s, std::make_unique<raredazo::ReverbEffect>(0));
}
void BM_RoomReference(benchmark::State& s) {
    RunReverb<raredazo::ReverbEffect, true>(s, std::make_unique<raredazo::ReverbEffect>(0));
}
void BM_Chamber(benchmark::State& s) {
    RunReverb(s, std::make_unique<raredazo::ReverbEffect>(1));
}
void BM_AdvancedSpringCharacter(benchmark::State& s) {
    auto reverb = std::make_unique<raredazo::ReverbEffect>(3);
    reverb->SetParam("character", 2);
    RunReverb(s, std::move(reverb));
}
void BM_AdvancedSpringCharacterReference(benchmark::State& s) {
    auto reverb = std::make_unique<raredazo::ReverbEffect>(3);
    reverb->SetParam("character", 2);
    RunReverb<raredazo::ReverbEffect, true>(s, std::move(reverb));
}
void BM_Spring(benchmark::State& s) {
    RunReverb(s, std::make_unique<raredazo::SpringReverbEffect>());
}
void BM_Ambient(benchmark::State& s) {
    RunReverb(s, std::make_unique<raredazo::AmbientReverbEffect>());
}
void BM_AmbientShimmer(benchmark::State& s) {
    auto ambient = std::make_unique<raredazo::AmbientReverbEffect>();
    ambient->SetParam("shimmer", 1.0);
    RunReverb(s, std::move(ambient));
}

BENCHMARK(BM_Room);
BENCHMARK(BM_RoomReference);
BENCHMARK(BM_Chamber);
BENCHMARK(BM_AdvancedSpringCharacter);
BENCHMARK(BM_AdvancedSpringCharacterReference);
BENCHMARK(BM_Spring);
BENCHMARK(BM_Ambient);
BENCHMARK(BM_AmbientShimmer);

}  // namespace
