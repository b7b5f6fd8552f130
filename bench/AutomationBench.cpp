// Automation on the audio thread: a worst-case MIDI burst through a full slot
// table, posting into a node change queue with no room left, and how many
// blocks a controller move takes to reach a node parameter.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "engine/automation/AutomationSlotTable.h"
#include "engine/controller/PluginController.h"
#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/mixer/MultiPresetMixer.h"

namespace {

using raredazo::AutomationSlot;
using raredazo::AutomationSlotTable;
using raredazo::MidiControlMap;

raredazo::Preset GainPreset() {
    raredazo::Preset preset;
    preset.id = "p";
    preset.name = "p";
    for (const char* id : {"__input__", "g", "__output__"}) {
        raredazo::GraphNode node;
        node.id = id;
        node.type = std::string(id) == "g" ? "gain" : (std::string(id) == "__input__" ? "input" : "output");
        preset.graph.nodes.push_back(node);
    }
    preset.graph.edges.push_back({"__input__", "g"});
    preset.graph.edges.push_back({"g", "__output__"});
    return preset;
}

// A table at its limits: the 17 default slots, 16 custom slots on a node
// parameter and 16 slots of the active preset, every one mapped.
struct FullTable {
    FullTable() {
        raredazo::RegisterAllEffects();
        mixer.Prepare(48000.0, 128);
        mixer.AddActivePreset(GainPreset(), "slot", "slot");
        table.SetEffectRegistry(&raredazo::EffectRegistry::Instance());
        table.InitializeRegistry(
            mixer, [] { return 0.0; }, [](int) {}, [](int) {}, [](int) {}, [] { return 0; }, [] { return 0; },
            [](int) {}, [] { return 0; }, [](int) {}, [] { return -1; });
        for (const std::string& id : table.GetSlotIds())
            table.SetDefaultSlotOverrides(id, std::nullopt, MidiControlMap{MidiControlMap::ControlChange, -1, 1},
                                          std::nullopt);
        for (int i = 0; i < 16; ++i) {
            table.SetCustomSlot("c" + std::to_string(i), "C", "node.gain.gainDb", std::nullopt,
                                MidiControlMap{MidiControlMap::ControlChange, -1, 1}, std::nullopt);
            table.SetPresetSlot("p" + std::to_string(i), "active", "P", "node.gain.gainDb",
                                MidiControlMap{MidiControlMap::ControlChange, -1, 2});
        }
        table.SetActivePresetId("active");
    }
    raredazo::MultiPresetMixer mixer;
    AutomationSlotTable table;
};

void BM_WorstMidiBurst(benchmark::State& state) {
    FullTable full;
    std::vector<raredazo::MidiEvent> burst;
    for (int i = 0; i < 256; ++i)
        burst.push_back({0xB0, static_cast<std::uint8_t>(1 + i % 2), static_cast<std::uint8_t>(i % 128), i});
    for (auto _ : state) {
        for (const raredazo::MidiEvent& event : burst)
            full.table.HandleMidi(event);
        // The message thread empties the queue between bursts.
        state.PauseTiming();
        std::vector<raredazo::NodeChangeQueue::Change> changes;
        full.table.nodeChanges.Drain(changes);
        state.ResumeTiming();
    }
    state.counters["events"] = benchmark::Counter(256.0 * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["slots"] = static_cast<double>(full.table.Slots().size());
}
BENCHMARK(BM_WorstMidiBurst)->Unit(benchmark::kMicrosecond);

void BM_PostIntoAFullNodeChangeQueue(benchmark::State& state) {
    raredazo::NodeChangeQueue queue;
    std::vector<std::shared_ptr<const raredazo::NodeAddressBinding>> bindings;
    const auto node = std::make_shared<const std::string>("n");
    for (int i = 0; i <= 128; ++i) {
        bindings.push_back(std::make_shared<const raredazo::NodeAddressBinding>(
            raredazo::NodeAddressBinding{"type", "p" + std::to_string(i)}));
        queue.Push(bindings.back(), node, 0.0);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(queue.Push(bindings.back(), node, 1.0));
    state.counters["dropped"] = static_cast<double>(queue.TakeOverflow());
}
BENCHMARK(BM_PostIntoAFullNodeChangeQueue);

// A host that drops everything it is sent.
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

// MIDI to parameter: a control change queued before a block, counted in the
// blocks processed until the node's parameter holds the new value.
void BM_MidiToParameterLatency(benchmark::State& state) {
    std::string folder = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr)
        std::abort();
    ::setenv("HOME", folder.c_str(), 1);
    {
        QuietHost host(std::filesystem::path(folder) / ".config" / "Quillmoor Guitar");
        raredazo::PluginController controller(host);
        controller.Initialize();
        controller.Prepare(48000.0, 128);
        {
            std::lock_guard lock(controller.engineMutex);
            controller.mixer.AddActivePreset(GainPreset(), "slot", "slot");
            controller.automation.SetCustomSlot("cc74", "G", "node.gain.gainDb", std::nullopt,
                                                MidiControlMap{MidiControlMap::ControlChange, -1, 74}, std::nullopt);
        }
        std::vector<float> left(128, 0.1f), right(128, 0.1f);
        float* io[2] = {left.data(), right.data()};
        double blocks = 0.0;
        double moves = 0.0;
        std::uint8_t value = 0;
        for (auto _ : state) {
            value = static_cast<std::uint8_t>((value + 37) % 128);
            const double expected = -24.0 + 48.0 * static_cast<double>(static_cast<float>(value) * (1.0f / 127.0f));
            controller.EnqueueMidi({0xB0, 74, value, 0});
            int taken = 0;
            do {
                controller.ProcessAudio(io, io, 128);
                ++taken;
            } while (std::abs(controller.mixer.GetNodeProcessor("slot", "g")->GetParam("gainDb") - expected) > 1e-6 &&
                     taken < 8);
            blocks += taken;
            moves += 1.0;
        }
        // 1 means the block the event arrived before already used the new value.
        state.counters["blocks"] = blocks / moves;
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_MidiToParameterLatency)->Unit(benchmark::kMicrosecond);

}  // namespace
