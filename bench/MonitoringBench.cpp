// Costs of the monitoring audio path: the metronome's click render and the
// tuner's per-block feed. Figures are per sample and per 128-frame block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/controller/IPluginHost.h"
#include "engine/monitoring/MetronomeService.h"
#include "engine/monitoring/TunerEngine.h"

namespace {

using namespace raredazo;

class BenchHost : public IPluginHost {
public:
    void SendMessageToUI(const std::string&) override {}
    void BrowseFileAsync(BrowseFileType, const std::string&, FileCallback) override {}
    void SaveFileAsync(BrowseFileType, const std::string&, const std::string&, FileCallback) override {}
    void RunOnMainThread(std::function<void()>) override {}
    std::filesystem::path GetUserDataPath() const override { return {}; }
    std::filesystem::path GetBundledAssetsPath() const override { return {}; }
    double GetSampleRate() const override { return 48000.0; }
    int GetBlockSize() const override { return 128; }
    bool IsStandalone() const override { return true; }
};

// Synthetic clicks at 300 bpm in 1/32 notes: a click sounds most of the time.
void MetronomeRender(benchmark::State& state) {
    BenchHost host;
    nlohmann::json settings = nlohmann::json::object();
    std::filesystem::path folder;
    MetronomeService metronome(host, settings, folder, {});
    metronome.ApplySettingsFromAppSettings();
    metronome.ApplyRequest({{"enabled", true}, {"bpm", 300}, {"subdivision", "1/32"}});
    std::vector<float> left(128), right(128);
    float* channels[2] = {left.data(), right.data()};
    for (auto _ : state) {
        metronome.Render(channels, 128);
        benchmark::DoNotOptimize(left.data());
    }
    state.SetItemsProcessed(state.iterations() * 128);
    state.counters["ns/sample"] = benchmark::Counter(static_cast<double>(state.iterations() * 128),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(MetronomeRender);

// The tuner fed a guitar-like tone, per 128-frame block; the rate is the argument.
void TunerProcess(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    TunerEngine tuner;
    tuner.Prepare(rate);
    tuner.SetEnabled(true);
    std::vector<float> tone(static_cast<std::size_t>(rate));
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.4f * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 110.0 * static_cast<double>(i) / rate) +
                                            0.3 * std::sin(2.0 * 3.141592653589793 * 220.0 * static_cast<double>(i) / rate));
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + 128 > tone.size())
            at = 0;
        tuner.Process(tone.data() + at, 128);
        at += 128;
    }
    state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(TunerProcess)->Arg(48000)->Arg(96000);

}  // namespace
