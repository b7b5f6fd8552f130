// Settings costs: saving one changed key among many (the cost of every
// settings change the UI makes), and a neural quality push: how long it holds
// the engine mutex with a full mixer, and whether an offline render running
// beside it loses a block.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "engine/controller/PluginController.h"
#include "tests/support/NamModelFiles.h"

namespace {

class QuietHost : public raredazo::IPluginHost {
public:
    explicit QuietHost(std::filesystem::path folder) : userFolder(std::move(folder)) {}
    void SendMessageToUI(const std::string&) override {}
    void BrowseFileAsync(raredazo::BrowseFileType, const std::string&, FileCallback) override {}
    void SaveFileAsync(raredazo::BrowseFileType, const std::string&, const std::string&, FileCallback) override {}
    void RunOnMainThread(std::function<void()>) override {}
    std::filesystem::path GetUserDataPath() const override { return userFolder; }
    std::filesystem::path GetBundledAssetsPath() const override { return {}; }
    double GetSampleRate() const override { return 48000.0; }
    int GetBlockSize() const override { return 128; }
    bool IsStandalone() const override { return true; }

private:
    std::filesystem::path userFolder;
};

// A controller in a private HOME, prepared for 48 kHz, 128-frame blocks.
struct BenchController {
    BenchController() {
        std::string folder = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) std::abort();
        home = folder;
        ::setenv("HOME", folder.c_str(), 1);
        host = std::make_unique<QuietHost>(home / ".config" / "Quillmoor Guitar");
        controller = std::make_unique<raredazo::PluginController>(*host);
        controller->Initialize();
        controller->Prepare(48000.0, 128);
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

void BM_SaveOneChangedKeyAmong300(benchmark::State& state) {
    BenchController bench;
    raredazo::PluginController& c = *bench.controller;
    for (int i = 0; i < 300; ++i)
        c.appSettings["bench.key" + std::to_string(i)] = {{"value", i}, {"label", "setting " + std::to_string(i)}};
    c.SaveAppSettings();
    int n = 0;
    for (auto _ : state) {
        c.appSettings["bench.key150"]["value"] = ++n;
        c.SaveAppSettings();
    }
}
BENCHMARK(BM_SaveOneChangedKeyAmong300)->Unit(benchmark::kMicrosecond);

// Eight slots of four neural amp nodes each, with a render thread that
// processes blocks back to back as an offline render does. Counters: the
// longest push (with its wait for the mutex, which the render thread keeps
// nearly all the time), the longest block (with its wait for a push) and the
// blocks the render lost.
void BM_QualityPushBesideOfflineRender(benchmark::State& state) {
    BenchController bench;
    raredazo::PluginController& c = *bench.controller;
    for (int s = 0; s < 8; ++s) {
        raredazo::Preset preset;
        preset.id = "slot" + std::to_string(s);
        preset.name = preset.id;
        for (int n = 0; n < 4; ++n) {
            raredazo::GraphNode node;
            node.id = "nam" + std::to_string(n);
            node.type = n % 2 == 0 ? "49ea214c-91e6-41f9-bd27-ad6eec0ae90a" : "c3263344-65e4-4b7e-b102-ea625700e12f";
            preset.graph.nodes.push_back(node);
        }
        if (!c.AddActivePreset(preset, preset.id, preset.name)) state.SkipWithError("slot not added");
    }
    c.SetOfflineRendering(true);

    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> rendered{0};
    std::atomic<std::int64_t> lost{0};
    double longestBlockUs = 0.0;
    std::vector<float> blockUs;
    blockUs.reserve(1 << 22);
    std::thread render([&] {
        std::vector<float> left(128), right(128);
        float* io[2] = {left.data(), right.data()};
        while (!stop.load(std::memory_order_relaxed)) {
            const auto start = std::chrono::steady_clock::now();
            const bool processed = c.ProcessAudio(io, io, 128);
            const double us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            longestBlockUs = std::max(longestBlockUs, us);
            if (blockUs.size() < blockUs.capacity()) blockUs.push_back(static_cast<float>(us));
            if (processed)
                rendered.fetch_add(1, std::memory_order_relaxed);
            else
                lost.fetch_add(1, std::memory_order_relaxed);
        }
    });

    double longestUs = 0.0;
    int i = 0;
    for (auto _ : state) {
        c.appSettings["audio.nam.oversampling"] = ++i % 3;
        const auto start = std::chrono::steady_clock::now();
        c.ApplyNamQualitySettings();
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        longestUs = std::max(longestUs, us);
    }
    stop = true;
    render.join();
    state.counters["longest_push_us"] = longestUs;
    // A block's time with its wait for a push that held the engine mutex.
    state.counters["longest_block_us"] = longestBlockUs;
    if (!blockUs.empty()) {
        std::sort(blockUs.begin(), blockUs.end());
        state.counters["p99_block_us"] = blockUs[blockUs.size() * 99 / 100];
        state.counters["p999_block_us"] = blockUs[blockUs.size() * 999 / 1000];
    }
    state.counters["rendered_blocks"] = static_cast<double>(rendered.load());
    state.counters["lost_blocks"] = static_cast<double>(lost.load());
}
BENCHMARK(BM_QualityPushBesideOfflineRender)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The push alone (the time it holds the engine mutex) with empty neural nodes
// and with nodes playing a model, whose new resamplers are built afterwards off
// the lock; "rebuild_ms" is that build with its two short commits, per push.
void BM_QualityPushHold(benchmark::State& state) {
    const bool withModels = state.range(0) != 0;
    BenchController bench;
    raredazo::PluginController& c = *bench.controller;
    const std::filesystem::path model = bench.home / "bench.nam";
    if (withModels) std::ofstream(model) << raredazo::test::MakeStandardWaveNetModelText(3);
    for (int s = 0; s < 8; ++s) {
        raredazo::Preset preset;
        preset.id = "slot" + std::to_string(s);
        for (int n = 0; n < 4; ++n) {
            raredazo::GraphNode node;
            node.id = "nam" + std::to_string(n);
            node.type = "49ea214c-91e6-41f9-bd27-ad6eec0ae90a";
            if (withModels) {
                raredazo::ResourceRef ref;
                ref.resourceType = "nam";
                ref.filePath = model;
                node.resources.push_back(ref);
            }
            preset.graph.nodes.push_back(node);
        }
        c.AddActivePreset(preset, preset.id, preset.id);
    }
    const raredazo::EffectProcessor* probe = c.mixer.GetNodeProcessor("slot7", "nam3");
    if (c.mixer.GetPresetCount() != 8 || probe == nullptr || (withModels && !probe->HasResource()))
        state.SkipWithError("the slots or their neural nodes are missing");
    double rebuildMs = 0.0;
    int i = 0;
    for (auto _ : state) {
        c.namQuality.oversampling = ++i % 2;
        c.PushNamQualityToDsp();
        state.PauseTiming();
        const auto start = std::chrono::steady_clock::now();
        c.ApplyDeferredNodeRebuilds();
        rebuildMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.ResumeTiming();
    }
    state.counters["rebuild_ms"] = rebuildMs / std::max<double>(1.0, static_cast<double>(state.iterations()));
}
// Fixed iterations: each push is followed by an untimed rebuild of 32 models.
BENCHMARK(BM_QualityPushHold)->ArgName("models")->Arg(0)->Arg(1)->Iterations(40)->Unit(benchmark::kMicrosecond);

// The host state text with eight mixer slots of 40-node presets: what every
// host save and every remembered refresh costs.
void BM_SerializeStateEightSlotsOf40Nodes(benchmark::State& state) {
    BenchController bench;
    raredazo::PluginController& c = *bench.controller;
    auto makePreset = [](const std::string& id) {
        raredazo::Preset preset;
        preset.id = id;
        preset.name = "Preset " + id;
        for (int i = 0; i < 40; ++i) {
            raredazo::GraphNode node;
            node.id = "n" + std::to_string(i);
            node.type = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";
            node.params["gainDb"] = -0.1 * i;
            preset.graph.nodes.push_back(node);
        }
        return preset;
    };
    c.activePresetId = "w";
    c.workingPreset = makePreset("w");
    c.ApplyPreset(*c.workingPreset);
    for (int slot = 1; slot < 8; ++slot) {
        const std::string id = "s" + std::to_string(slot);
        c.AddActivePreset(makePreset(id), id, id);
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = c.SerializeState();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SerializeStateEightSlotsOf40Nodes)->Unit(benchmark::kMicrosecond);

// The change-sharing poll: one store read when it is due (every 2 s), and
// the cost of the idle ticks in between.
void BM_SharedSyncPollDue(benchmark::State& state) {
    BenchController bench;
    raredazo::PluginController& c = *bench.controller;
    c.TouchSharedSyncState({"appSettings"});
    for (auto _ : state) {
        c.nextSharedSyncPoll = std::chrono::steady_clock::time_point{};
        c.PollSharedSyncState();
    }
}
BENCHMARK(BM_SharedSyncPollDue)->Unit(benchmark::kMicrosecond);

void BM_SharedSyncPollBetweenPolls(benchmark::State& state) {
    BenchController bench;
    raredazo::PluginController& c = *bench.controller;
    c.PollSharedSyncState();
    for (auto _ : state) c.PollSharedSyncState();
}
BENCHMARK(BM_SharedSyncPollBetweenPolls)->Unit(benchmark::kNanosecond);

}  // namespace
