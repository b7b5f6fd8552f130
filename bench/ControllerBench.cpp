// Controller overheads: the audio entry around an empty mixer, and building and
// sending the state messages.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "engine/controller/PluginController.h"

namespace {

// A host that drops everything it is sent.
class QuietHost : public raredazo::IPluginHost {
public:
    explicit QuietHost(std::filesystem::path folder) : userFolder(std::move(folder)) {}
    void SendMessageToUI(const std::string& json) override { sentBytes += json.size(); }
    void BrowseFileAsync(raredazo::BrowseFileType, const std::string&, FileCallback) override {}
    void SaveFileAsync(raredazo::BrowseFileType, const std::string&, const std::string&, FileCallback) override {}
    void RunOnMainThread(std::function<void()>) override {}
    std::filesystem::path GetUserDataPath() const override { return userFolder; }
    std::filesystem::path GetBundledAssetsPath() const override { return {}; }
    double GetSampleRate() const override { return 48000.0; }
    int GetBlockSize() const override { return 128; }

    std::size_t sentBytes = 0;

private:
    std::filesystem::path userFolder;
};

// A controller in a private HOME, prepared, with the page loaded.
struct BenchController {
    BenchController() {
        std::string folder = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr)
            std::abort();
        home = folder;
        ::setenv("HOME", folder.c_str(), 1);
        host = std::make_unique<QuietHost>(home / ".config" / "Quillmoor Guitar");
        controller = std::make_unique<raredazo::PluginController>(*host);
        controller->Initialize();
        controller->Prepare(48000.0, 128);
        controller->HandleUIMessage(R"({"type":"uiReady"})");
        controller->OnIdle();
    }
    ~BenchController() {
        controller.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }

    std::filesystem::path home;
    std::unique_ptr<QuietHost> host;
    std::unique_ptr<raredazo::PluginController> controller;
};

void BM_ProcessAudioEmptyMixer(benchmark::State& state) {
    BenchController bench;
    const int n = static_cast<int>(state.range(0));
    std::vector<float> left(n, 0.1f), right(n, -0.1f);
    float* channels[2] = {left.data(), right.data()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench.controller->ProcessAudio(channels, channels, n));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ProcessAudioEmptyMixer)->Arg(32)->Arg(128)->Arg(512);

// One block through the whole audio entry with one voice of an empty preset
// (input straight to output) and the default global chains. Target: <= 1 us
// at 128 frames.
void BM_ProcessAudioOneEmptyVoice(benchmark::State& state) {
    BenchController bench;
    bench.controller->HandleUIMessage(
        R"({"type":"addActivePreset","presetId":"slot-1","preset":{"id":"p","name":"Empty",)"
        R"("graph":{"nodes":[],"edges":[{"from":"__input__","to":"__output__"}]}}})");
    if (bench.controller->mixer.GetPresetCount() != 1) {
        state.SkipWithError("the voice was not added");
        return;
    }
    bench.controller->mixer.SetSignalDiagnosticsEnabled(state.range(1) != 0);
    const int n = static_cast<int>(state.range(0));
    // Separate input and output, as a host hands them: a block fed its own
    // output would decay into denormals.
    std::vector<float> left(n, 0.1f), right(n, -0.1f), outL(n), outR(n);
    float* in[2] = {left.data(), right.data()};
    float* out[2] = {outL.data(), outR.data()};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench.controller->ProcessAudio(in, out, n));
        benchmark::ClobberMemory();
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Time per block over the block's duration at 48 kHz: the share of one core, in percent.
    state.counters["core_percent"] =
        100.0 * elapsed / (static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)) * n / 48000.0);
}
BENCHMARK(BM_ProcessAudioOneEmptyVoice)->ArgNames({"frames", "telemetry"})->ArgsProduct({{128}, {0, 1}});

void BM_StateBroadcast(benchmark::State& state) {
    BenchController bench;
    const auto scope = static_cast<raredazo::PluginController::StateScope>(state.range(0));
    for (auto _ : state)
        bench.controller->BroadcastState(scope);
    state.SetBytesProcessed(static_cast<std::int64_t>(bench.host->sentBytes));
    state.SetLabel(scope == raredazo::PluginController::StateScope::Full ? "full" : "preset and mixer");
}
BENCHMARK(BM_StateBroadcast)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The page's "requestState" through dispatch and the idle tick that answers it.
void BM_DispatchRequestState(benchmark::State& state) {
    BenchController bench;
    const std::string request = R"({"type":"requestState"})";
    for (auto _ : state) {
        bench.controller->HandleUIMessage(request);
        bench.controller->OnIdle();
    }
}
BENCHMARK(BM_DispatchRequestState)->Unit(benchmark::kMicrosecond);

}  // namespace
