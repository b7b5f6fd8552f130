// Cost of the harmony and synthesis effects at 48 kHz in 128-frame stereo
// blocks, driven with a picked guitar phrase so that pick attacks, onset
// analyses and splice searches all happen. "core_share" is the mean time of a
// block over the block's own duration; "worst_share" is the slowest block's,
// where each block position of the looping phrase counts with its fastest
// pass, so that a pre-empted block does not pass for a costly one.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "engine/effects/pitch/AutoArpEffect.h"
#include "engine/effects/pitch/GuitarToMidiEffect.h"
#include "engine/effects/pitch/HarmonizerEffect.h"
#include "engine/effects/pitch/SynthSawEffect.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 128;

// Two seconds of picked notes with a noise click at each pick and a slide.
std::vector<float> Phrase() {
    std::vector<float> x;
    const double notes[] = {164.81, 196.0, 220.0, 246.94, 110.0, 146.83, 329.63, 82.41};
    double phase = 0.0;
    std::uint32_t seed = 7;
    for (const double f0 : notes) {
        const int n = static_cast<int>(0.25 * kRate);
        for (int i = 0; i < n; ++i) {
            const double f = i > n / 2 ? f0 * std::pow(2.0, (i - n / 2) / (n / 2.0) / 12.0) : f0;
            phase += f / kRate;
            phase -= std::floor(phase);
            double v = 0.0;
            for (int k = 1; k <= 5; ++k) v += std::sin(2.0 * std::numbers::pi * k * phase) / k;
            v *= 0.3 * std::exp(-i / (0.6 * kRate));
            if (i < 96) {
                seed = seed * 1664525u + 1013904223u;
                v += 0.2 * (static_cast<double>(seed >> 8) / 8388608.0 - 1.0);
            }
            x.push_back(static_cast<float>(v));
        }
    }
    return x;
}

template <typename Effect, typename Configure>
void RunPhrase(benchmark::State& state, Configure configure) {
    const std::vector<float> phrase = Phrase();
    const int blocks = static_cast<int>(phrase.size()) / kBlock;
    Effect effect;
    configure(effect);
    effect.Prepare(kRate, kBlock);
    std::vector<float> inL(kBlock), inR(kBlock), outL(kBlock), outR(kBlock);
    std::vector<double> fastest(static_cast<std::size_t>(blocks), 1e9);
    double total = 0.0;
    std::int64_t count = 0;
    int b = 0;
    for (auto _ : state) {
        std::copy_n(phrase.begin() + b * kBlock, kBlock, inL.begin());
        std::copy_n(phrase.begin() + b * kBlock, kBlock, inR.begin());
        float* in[2] = {inL.data(), inR.data()};
        float* out[2] = {outL.data(), outR.data()};
        const auto start = std::chrono::steady_clock::now();
        effect.Process(in, out, kBlock);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(outL.data());
        fastest[static_cast<std::size_t>(b)] = std::min(fastest[static_cast<std::size_t>(b)], seconds);
        total += seconds;
        ++count;
        if (++b == blocks) b = 0;
    }
    double worst = 0.0;
    for (const double t : fastest) {
        if (t < 1e9) worst = std::max(worst, t);
    }
    const double blockSeconds = kBlock / kRate;
    state.counters["core_share"] = total / static_cast<double>(std::max<std::int64_t>(count, 1)) / blockSeconds;
    state.counters["worst_share"] = worst / blockSeconds;
}

void BM_HarmonizerFourVoicesScale(benchmark::State& s) {
    RunPhrase<raredazo::HarmonizerEffect>(s, [](raredazo::HarmonizerEffect& h) {
        for (const char* k : {"voice2On", "voice3On", "voice4On"}) h.SetParam(k, 1);
        for (const char* k : {"voice1Delay", "voice2Delay", "voice3Delay", "voice4Delay"}) h.SetParam(k, 20);
        h.SetParam("humanize", 0.5);
        h.SetParam("highCut", 8000);
    });
}
void BM_HarmonizerFourVoicesFixed(benchmark::State& s) {
    RunPhrase<raredazo::HarmonizerEffect>(s, [](raredazo::HarmonizerEffect& h) {
        h.SetParam("mode", 1);
        for (const char* k : {"voice2On", "voice3On", "voice4On"}) h.SetParam(k, 1);
    });
}
void BM_SynthVoice(benchmark::State& s) {
    RunPhrase<raredazo::SynthSawEffect>(s, [](raredazo::SynthSawEffect& e) { e.SetParam("voice2Mix", 0.5); });
}
void BM_AutoArp(benchmark::State& s) {
    RunPhrase<raredazo::AutoArpEffect>(s, [](raredazo::AutoArpEffect& e) { e.SetParam("stepRate", 2); });
}
void BM_GuitarToMidi(benchmark::State& s) {
    RunPhrase<raredazo::GuitarToMidiEffect>(s, [](raredazo::GuitarToMidiEffect&) {});
}

BENCHMARK(BM_HarmonizerFourVoicesScale);
BENCHMARK(BM_HarmonizerFourVoicesFixed);
BENCHMARK(BM_SynthVoice);
BENCHMARK(BM_AutoArp);
BENCHMARK(BM_GuitarToMidi);

}  // namespace
