// Neural amp effects: the cost of one 128-frame stereo-to-mono block of the
// neural amp node at 48 kHz. "core_%" is the share of one core: time per
// block / (128 / 48000 s) (at 44.1 kHz: / (128 / 44100 s)).
//
// BM_NeuralAmpStandardWaveNet: the standard WaveNet model (2 × 10 layers,
// 16 then 8 channels) at the model's own rate and on a 44.1 kHz host, where
// the resampler runs around it. BM_NeuralAmpResamplerOnly: the same node with
// an identity model, i.e. the node's own cost with and without resampling.
//
// BM_NeuralAmpStereoVsMono: the stereo node (a model per channel) against the
// mono node with the same model, timed in turns in the same run: with the
// right channel's model on the dual-lane worker ("stereo_us", target <= 1.2 x
// the mono node with a second core free) and with the worker busy elsewhere so
// that the node runs both models itself ("stereo_inline_us", target <= 1.6 x).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "engine/effects/neural/NamModelCache.h"
#include "engine/effects/neural/OptimizedNAMAmpEffect.h"
#include "engine/foundation/RealtimeParallel.h"

#include "tests/support/NamModelFiles.h"

#include "bench/RealtimePriority.h"

namespace {

constexpr int kBlock = 128;

class IdentityModel : public nam::DSP {
public:
    IdentityModel() : nam::DSP(1, 1, 48000.0) {}
    void process(double** in, double** out, int n) QM_NONBLOCKING override {
        for (int i = 0; i < n; ++i) out[0][i] = in[0][i];
    }
};

void Run(benchmark::State& state, raredazo::OptimizedNAMAmpEffect& fx, double rate) {
    std::vector<float> in(kBlock), out(kBlock);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (auto& v : in) v = dist(rng);
    for (auto _ : state) {
        fx.ProcessMono(in.data(), out.data(), kBlock);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["core_%"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / (100.0 * rate),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["latency"] = fx.GetLatencySamples();
}

void BM_NeuralAmpResamplerOnly(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    raredazo::OptimizedNAMAmpEffect fx;
    fx.SetInputLayout(raredazo::ChannelLayout::Mono);
    fx.SetConfig("antiAliasPhase", std::to_string(state.range(1)));
    fx.InstallModels(std::make_unique<IdentityModel>(), nullptr, "identity.nam");
    fx.Prepare(rate, kBlock);
    Run(state, fx, rate);
}
BENCHMARK(BM_NeuralAmpResamplerOnly)->Args({48000, 0})->Args({44100, 0})->Args({44100, 1})->Args({96000, 0});

void BM_NeuralAmpStandardWaveNet(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const auto path = std::filesystem::temp_directory_path() / "qm-bench-standard-wavenet.nam";
    {
        std::ofstream file(path);
        file << raredazo::test::MakeStandardWaveNetModelText();
    }
    raredazo::OptimizedNAMAmpEffect fx;
    fx.SetInputLayout(raredazo::ChannelLayout::Mono);
    if (!fx.LoadResource(path)) {
        state.SkipWithError("model did not load");
        return;
    }
    fx.Prepare(rate, kBlock);
    Run(state, fx, rate);
    std::filesystem::remove(path);
}
BENCHMARK(BM_NeuralAmpStandardWaveNet)->Arg(48000)->Arg(44100);

// Holds the process-wide dual-lane executor (and its worker) busy while it
// lives, as another effect running its lanes would.
class DualLaneHolder {
public:
    DualLaneHolder()
        : thread_([this] {
              auto wait = [this] {
                  while (!release_.load()) std::this_thread::yield();
              };
              held_ = raredazo::rtparallel::DualLaneExecutor::Instance().Run(
                          this,
                          [&] {
                              inside_ = true;
                              wait();
                          },
                          wait) != raredazo::rtparallel::DualLaneExecutor::Lanes::Neither;
          }) {
        while (!inside_.load()) std::this_thread::yield();
    }
    ~DualLaneHolder() {
        release_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> inside_{false};
    std::atomic<bool> release_{false};
    bool held_ = false;
    std::thread thread_;
};

// A mono and a stereo neural amp node with the standard WaveNet, prepared at
// 48 kHz, and a block of noise per channel.
struct MonoAndStereo {
    raredazo::OptimizedNAMAmpEffect mono, stereo;
    std::vector<float> inL = std::vector<float>(kBlock), inR = std::vector<float>(kBlock);
    std::vector<float> outL = std::vector<float>(kBlock), outR = std::vector<float>(kBlock);
    float* in[2] = {inL.data(), inR.data()};
    float* out[2] = {outL.data(), outR.data()};

    // False when the model did not load.
    bool Load() {
        const auto path = std::filesystem::temp_directory_path() / "qm-bench-stereo-wavenet.nam";
        {
            std::ofstream file(path);
            file << raredazo::test::MakeStandardWaveNetModelText();
        }
        mono.SetInputLayout(raredazo::ChannelLayout::Mono);
        mono.InstallModels(raredazo::nammodelcache::GetModel(path), nullptr, path);
        stereo.InstallModels(raredazo::nammodelcache::GetModel(path), raredazo::nammodelcache::GetModel(path), path);
        std::filesystem::remove(path);
        if (!stereo.HasRightModel()) return false;
        mono.Prepare(48000.0, kBlock);
        stereo.Prepare(48000.0, kBlock);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
        for (auto& v : inL) v = dist(rng);
        for (auto& v : inR) v = dist(rng);
        return true;
    }

    void Mono() { mono.ProcessMono(inL.data(), outL.data(), kBlock); }
    void Stereo() { stereo.Process(in, out, kBlock); }
    // The left channel's block on both channels, as a mono guitar into a stereo path.
    void StereoSameInput() {
        float* same[2] = {inL.data(), inL.data()};
        stereo.Process(same, out, kBlock);
    }

    // Microseconds per block over `blocks` blocks of `block`, after `warmUp`
    // untimed ones.
    template <typename Block>
    static double TurnUs(Block&& block, int blocks, int warmUp) {
        for (int i = 0; i < warmUp; ++i) block();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < blocks; ++i) {
            block();
            benchmark::ClobberMemory();
        }
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / blocks;
    }
};

void BM_NeuralAmpStereoVsMono(benchmark::State& state) {
    MonoAndStereo nodes;
    if (!nodes.Load()) {
        state.SkipWithError("model did not load");
        return;
    }

    auto time = [](auto&& block) { return MonoAndStereo::TurnUs(block, 64, 0); };
    // The fastest turn of each: the machine's other work only ever adds.
    double monoUs = 1e30, stereoUs = 1e30, inlineUs = 1e30;
    auto& lanes = raredazo::rtparallel::DualLaneExecutor::Instance();
    const auto onWorkerBefore = lanes.LanesOnWorker();
    const auto takenBackBefore = lanes.LanesTakenBack();
    for (auto _ : state) {
        monoUs = std::min(monoUs, time([&] { nodes.Mono(); }));
        stereoUs = std::min(stereoUs, time([&] { nodes.Stereo(); }));
        DualLaneHolder busy;
        inlineUs = std::min(inlineUs, time([&] { nodes.Stereo(); }));
    }
    state.counters["mono_us"] = monoUs;
    state.counters["stereo_us"] = stereoUs;
    state.counters["stereo_inline_us"] = inlineUs;
    state.counters["stereo_ratio"] = stereoUs / monoUs;
    state.counters["inline_ratio"] = inlineUs / monoUs;
    const double onWorker = static_cast<double>(lanes.LanesOnWorker() - onWorkerBefore);
    const double takenBack = static_cast<double>(lanes.LanesTakenBack() - takenBackBefore);
    state.counters["lanes_on_worker_%"] = onWorker + takenBack > 0 ? 100.0 * onWorker / (onWorker + takenBack) : 0.0;
}
BENCHMARK(BM_NeuralAmpStereoVsMono)->Iterations(40)->Unit(benchmark::kMillisecond);

// The stereo node against the mono node in paired rounds: every iteration is
// one round that times, in turn, the mono node, the stereo node with different
// samples on its two channels (so that both models run) with the dual-lane
// worker free ("free_ratio", target <= 1.2) and with the worker held busy, so
// that the node runs both channels itself ("inline_ratio"). Each round gives
// one ratio per stereo case against that round's mono time; the counters are
// the medians over the rounds. Run it pinned to two cores (taskset -c 2,3);
// QM_BENCH_FIFO=<1..99> runs the timing thread at real-time priority, as a
// host's audio thread (the worker takes it on from there).
// "neighbour_ratio" is the mono node again while another thread runs a mono
// node of its own without pause: what the second core's work alone costs the
// first (the processor's clock under two busy cores, their shared caches),
// the least "free_ratio" can be on this machine whatever the hand-over does.
// "same_input_ratio" is a stereo node given the same samples on both
// channels, which runs one model for both.
void BM_NeuralAmpStereoRounds(benchmark::State& state) {
    const raredazo::bench::ScopedBenchPriority priority;
    MonoAndStereo nodes, neighbourNodes, sameInputNodes;
    if (!nodes.Load() || !neighbourNodes.Load() || !sameInputNodes.Load()) {
        state.SkipWithError("model did not load");
        return;
    }

    // Eight untimed blocks bring each case back into the caches after the other.
    auto time = [](auto&& block) { return MonoAndStereo::TurnUs(block, 200, 8); };
    std::vector<double> monoUs, freeRatio, inlineRatio, neighbourRatio, sameInputRatio;
    for (auto _ : state) {
        const double m = time([&] { nodes.Mono(); });
        const double f = time([&] { nodes.Stereo(); });
        double i = 0.0;
        {
            DualLaneHolder busy;
            i = time([&] { nodes.Stereo(); });
        }
        double n = 0.0;
        {
            std::atomic<bool> running{true};
            std::thread neighbour([&] {
                raredazo::rtparallel::FlushDenormalsOnThisThread();
                while (running.load(std::memory_order_relaxed)) neighbourNodes.Mono();
            });
            n = time([&] { nodes.Mono(); });
            running = false;
            neighbour.join();
        }
        const double s = time([&] { sameInputNodes.StereoSameInput(); });
        monoUs.push_back(m);
        freeRatio.push_back(f / m);
        sameInputRatio.push_back(s / m);
        inlineRatio.push_back(i / m);
        neighbourRatio.push_back(n / m);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["rounds"] = static_cast<double>(monoUs.size());
    state.counters["mono_us"] = median(monoUs);
    state.counters["free_ratio"] = median(freeRatio);
    state.counters["inline_ratio"] = median(inlineRatio);
    state.counters["neighbour_ratio"] = median(neighbourRatio);
    state.counters["same_input_ratio"] = median(sameInputRatio);
    state.counters["fifo"] = priority.Realtime() ? 1.0 : 0.0;
}
BENCHMARK(BM_NeuralAmpStereoRounds)->Iterations(12)->Unit(benchmark::kMillisecond);

}  // namespace
