// The controller's hosted plug-in state work, with stand-in plug-ins that
// answer a state text of a given size:
//   CaptureBeforeSave            the capture a save makes: the preset of the
//                                active slot (4 hosted nodes of 256 KB state)
//   HostStateCapture8x4          the host state with live capture: 8 slots of
//                                4 hosted nodes of 256 KB state each
//   SerializePresetForUi/1MB     the page's copy of a preset holding 1 MB of state
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "engine/controller/PluginController.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/framework/PassthroughProcessor.h"
#include "engine/hosted/HostedPluginPresets.h"
#include "engine/hosted/JuceHostedPluginEffect.h"

namespace {

using namespace raredazo;

// Four nodes of this size make 1 MiB per preset, and eight slots make 32 MiB.
constexpr std::size_t kStateBytes = 256 * 1024;

// A host that answers with fixed settings and drops messages and file requests, so the benchmarks
// need neither a user interface nor an audio device.
class QuietHost : public IPluginHost {
public:
    explicit QuietHost(std::filesystem::path folder) : userFolder(std::move(folder)) {}
    void SendMessageToUI(const std::string&) override {}
    void BrowseFileAsync(BrowseFileType, const std::string&, FileCallback) override {}
    void SaveFileAsync(BrowseFileType, const std::string&, const std::string&, FileCallback) override {}
    // The function is discarded, not run later, so work the controller hands over here does not
    // happen and is not in the measured time.
    void RunOnMainThread(std::function<void()>) override {}
    std::filesystem::path GetUserDataPath() const override { return userFolder; }
    std::filesystem::path GetBundledAssetsPath() const override { return {}; }
    double GetSampleRate() const override { return 48000.0; }
    int GetBlockSize() const override { return 128; }
    bool IsStandalone() const override { return true; }

private:
    std::filesystem::path userFolder;
};

// A loaded plug-in as the controller sees it: a state text of kStateBytes.
class StatefulPlugin : public PassthroughProcessor {
public:
    StatefulPlugin() : PassthroughProcessor("plugin_host", "utility"), state(kStateBytes, 'Q') {}
    // Returns by value, so each request for the state copies the full 256 KB, as handing over a
    // real state text would. Other keys give an empty string.
    std::string GetConfig(const std::string& key) const override {
        return key == "pluginStateBase64" ? state : std::string();
    }

private:
    std::string state;
};

Preset HostedPreset(const std::string& id, std::size_t stateBytes) {
    Preset preset;
    preset.id = id;
    preset.name = id;
    for (int n = 0; n < 4; ++n) {
        GraphNode node;
        node.id = "plugin" + std::to_string(n);
        node.type = kJuceHostedPluginTypeId;
        node.config["pluginStateBase64"] = std::string(stateBytes, 'S');
        preset.graph.nodes.push_back(node);
    }
    return preset;
}

struct Bench {
    Bench() {
        std::string folder = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
        // Stops here because the destructor deletes home with its contents, so it must be a folder
        // created for this run.
        if (::mkdtemp(folder.data()) == nullptr) std::abort();
        home = folder;
        ::setenv("HOME", folder.c_str(), 1);
        EffectRegistry::Instance().Register(kJuceHostedPluginTypeId, MakeJuceHostedPluginTypeInfo(),
                                            [] { return std::make_unique<StatefulPlugin>(); });
        host = std::make_unique<QuietHost>(home / ".config" / "Quillmoor Guitar");
        controller = std::make_unique<PluginController>(*host);
        controller->Initialize();
        controller->Prepare(48000.0, 128);
        for (int s = 0; s < 8; ++s) {
            const Preset preset = HostedPreset("slot" + std::to_string(s), kStateBytes);
            // Slot 0 becomes the working and active preset, the one CaptureBeforeSave reads. The
            // other seven are added beside it.
            if (s == 0) {
                controller->workingPreset = preset;
                controller->activePresetId = preset.id;
                controller->ApplyActivePresetInItsSlot();
            } else {
                controller->AddActivePreset(preset, preset.id, preset.name);
            }
        }
    }
    ~Bench() {
        // The controller goes first, while the host it was built on and its folder still exist.
        controller.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }

    std::filesystem::path home;
    // Declared before the controller, so it is also destroyed after it.
    std::unique_ptr<QuietHost> host;
    std::unique_ptr<PluginController> controller;
};

void CaptureBeforeSave(benchmark::State& state) {
    Bench bench;
    for (auto _ : state) {
        // A new copy in each pass keeps the capture from changing the working preset. Copying its
        // 1 MiB of state counts towards the time.
        Preset copy = *bench.controller->workingPreset;
        bench.controller->CaptureRuntimePluginStates(copy, bench.controller->activePresetId, nullptr);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(CaptureBeforeSave)->Unit(benchmark::kMillisecond);

void HostStateCapture8x4(benchmark::State& state) {
    // The costly setup lies outside the loop, so only building the host state from 32 live
    // plug-ins is timed.
    Bench bench;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            bench.controller->BuildHostState(PluginController::HostedPluginStateSource::CaptureLive));
}
BENCHMARK(HostStateCapture8x4)->Unit(benchmark::kMillisecond);

void SerializePresetForUi(benchmark::State& state) {
    // A quarter of 1 MiB for each of the four nodes gives the 1 MB in the benchmark's name. No
    // controller is needed, since the serialiser is given just the preset.
    const Preset preset = HostedPreset("ui", 1024 * 1024 / 4);
    for (auto _ : state) benchmark::DoNotOptimize(controller_detail::SerializePresetForUi(preset));
}
BENCHMARK(SerializePresetForUi)->Name("SerializePresetForUi/1MB")->Unit(benchmark::kMillisecond);

}  // namespace
