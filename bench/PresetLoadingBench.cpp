// Preset loading and dirty tracking through the controller: "loadPreset" from
// the store to a committed voice (6 and 40 light nodes), with the time the
// engine mutex is held per commit (target: p99 under 50 us, the audio thread
// skips blocks meanwhile; wall time and the holding thread's CPU time, since a
// busy machine preempts the holder), and the dirty check of a 40-node preset carrying
// 10 MB of embedded data (target: far below the 16 ms idle tick). Also
// "savePreset" of a 40-node four-scene preset on the message thread, and
// "loadCompositePreset" of a four-slot Rigstack to the last committed voice.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "engine/controller/PluginController.h"
#include "engine/presets/CompositePresetStorage.h"
#include "engine/presets/PresetStorage.h"

namespace {

using raredazo::GraphNode;
using raredazo::Preset;
using raredazo::PresetStorage;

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

private:
    std::filesystem::path userFolder;
};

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

// A serial chain of gain nodes: light to run, so the cost is the preset road itself.
Preset LightPreset(const std::string& id, int nodes) {
    Preset preset;
    preset.id = id;
    preset.name = "Light " + id;
    std::string previous = "__input__";
    for (int i = 0; i < nodes; ++i) {
        GraphNode node;
        node.id = "n" + std::to_string(i);
        node.type = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";
        node.params["gainDb"] = -0.1 * i;
        preset.graph.nodes.push_back(node);
        preset.graph.edges.push_back({previous, node.id, 0, 0, 1.0});
        previous = node.id;
    }
    preset.graph.edges.push_back({previous, "__output__", 0, 0, 1.0});
    raredazo::NormalizePresetScenes(preset);
    return preset;
}

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[index];
}

void BM_LoadPresetToCommittedVoice(benchmark::State& state) {
    BenchController bench;
    raredazo::PluginController& c = *bench.controller;
    const int nodes = static_cast<int>(state.range(0));
    for (const char* id : {"user-a", "user-b"})
        if (!PresetStorage::SaveToStore(c.Store(), LightPreset(id, nodes))) {
            state.SkipWithError("the store refused a write");
            return;
        }
    // Wall time of each hold (what the audio thread waits out, preemption
    // included) and the holding thread's own CPU time in it.
    std::vector<double> holds, cpuHolds;
    std::chrono::steady_clock::time_point entered;
    double enteredCpu = 0.0;
    auto threadCpuMicros = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) * 1e-3;
    };
    c.engineCommitProbe = [&](bool entering) {
        const auto now = std::chrono::steady_clock::now();
        const double cpu = threadCpuMicros();
        if (entering) {
            entered = now;
            enteredCpu = cpu;
        } else {
            holds.push_back(std::chrono::duration<double, std::micro>(now - entered).count());
            cpuHolds.push_back(cpu - enteredCpu);
        }
    };
    const std::string load[2] = {R"({"type":"loadPreset","presetId":"user-a"})",
                                 R"({"type":"loadPreset","presetId":"user-b"})"};
    // Between loads the audio runs long enough for the cross-fade to finish
    // (1280 samples), as it would between two presses of a footswitch.
    std::vector<float> left(128), right(128);
    float* io[2] = {left.data(), right.data()};
    std::size_t i = 0;
    for (auto _ : state) {
        c.HandleUIMessage(load[i++ & 1]);
        state.PauseTiming();
        for (int block = 0; block < 10; ++block) c.ProcessAudio(io, io, 128);
        c.mixer.CollectRetiredMainThread();
        state.ResumeTiming();
    }
    c.engineCommitProbe = nullptr;
    state.counters["holdP50us"] = Percentile(holds, 0.50);
    state.counters["holdP99us"] = Percentile(holds, 0.99);
    state.counters["holdMaxus"] = Percentile(holds, 1.0);
    state.counters["holdCpuP50us"] = Percentile(cpuHolds, 0.50);
    state.counters["holdCpuP99us"] = Percentile(cpuHolds, 0.99);
}
BENCHMARK(BM_LoadPresetToCommittedVoice)->Arg(6)->Arg(40)->Unit(benchmark::kMillisecond);

void BM_DirtyCheckOfA40NodePresetWith10MB(benchmark::State& state) {
    BenchController bench;
    raredazo::PluginController& c = *bench.controller;
    Preset preset = LightPreset("user-heavy", 40);
    raredazo::EmbeddedResource blob;
    blob.id = "ir-1";
    blob.type = "ir";
    blob.name = "Room";
    blob.data.assign(10u << 20, 'Q');  // Base64 text as the document carries it
    preset.embeddedResources.push_back(blob);
    if (!PresetStorage::SaveToStore(c.Store(), preset)) {
        state.SkipWithError("the store refused a write");
        return;
    }
    c.HandleUIMessage(R"({"type":"loadPreset","presetId":"user-heavy"})");
    double now = 1000.0;
    c.monotonicSeconds = [&] { return now; };
    bool flip = false;
    for (auto _ : state) {
        // An edit each time, so every check compares and reports.
        flip = !flip;
        c.workingPreset->scenes[0].graph.nodes[0].params["gainDb"] = flip ? -3.0 : 0.0;
        now += 0.5;
        c.UpdateActivePresetDirty();
    }
}
BENCHMARK(BM_DirtyCheckOfA40NodePresetWith10MB)->Unit(benchmark::kMillisecond);

// Four scenes of 40 nodes each; every save writes the whole document to the store.
void BM_SavePresetFortyNodesFourScenes(benchmark::State& state) {
    BenchController bench;
    raredazo::PluginController& c = *bench.controller;
    Preset preset = LightPreset("user-rig", 40);
    for (int i = 2; i <= 4; ++i) {
        raredazo::PresetScene scene = preset.scenes.front();
        scene.id = "scene-" + std::to_string(i);
        scene.title = "Scene " + std::to_string(i);
        preset.scenes.push_back(scene);
    }
    if (!PresetStorage::SaveToStore(c.Store(), preset)) {
        state.SkipWithError("the store refused a write");
        return;
    }
    c.HandleUIMessage(R"({"type":"loadPreset","presetId":"user-rig"})");
    const std::string save = R"({"type":"savePreset","name":"Rig","presetId":"user-rig"})";
    for (auto _ : state) c.HandleUIMessage(save);
}
BENCHMARK(BM_SavePresetFortyNodesFourScenes)->Unit(benchmark::kMillisecond);

void BM_LoadRigstackOfFourSlots(benchmark::State& state) {
    BenchController bench;
    raredazo::PluginController& c = *bench.controller;
    raredazo::CompositePreset rig;
    rig.id = "rig";
    rig.name = "Rig";
    for (int i = 0; i < 4; ++i) {
        const std::string id = "user-" + std::to_string(i);
        if (!PresetStorage::SaveToStore(c.Store(), LightPreset(id, 6))) {
            state.SkipWithError("the store refused a write");
            return;
        }
        rig.slots.push_back({id, id, 0.5, 0.0, false, false});
    }
    if (!raredazo::CompositePresetStorage::SaveToStore(c.Store(), rig)) {
        state.SkipWithError("the store refused a write");
        return;
    }
    std::vector<float> left(128), right(128);
    float* io[2] = {left.data(), right.data()};
    for (auto _ : state) {
        c.HandleUIMessage(R"({"type":"loadCompositePreset","id":"rig"})");
        state.PauseTiming();
        for (int block = 0; block < 10; ++block) c.ProcessAudio(io, io, 128);
        c.mixer.CollectRetiredMainThread();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LoadRigstackOfFourSlots)->Unit(benchmark::kMillisecond);

}  // namespace
