// Automation on the audio thread: a worst-case MIDI burst through a full slot
// table, posting into a node change queue with no room left, and how many
// blocks a controller move takes to reach a node parameter.

#include <algorithm>
#include <chrono>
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
    // The order matters: the effects are registered before a preset with a gain node is added, and
    // InitializeRegistry comes before the loop over GetSlotIds, which maps the default slots.
    FullTable() {
        raredazo::RegisterAllEffects();
        mixer.Prepare(48000.0, 128);
        mixer.AddActivePreset(GainPreset(), "slot", "slot");
        table.SetEffectRegistry(&raredazo::EffectRegistry::Instance());
        // The callbacks return fixed values and write nowhere, so a burst is timed without the
        // cost of real targets behind the default slots.
        table.InitializeRegistry(
            mixer, [] { return 0.0; }, [](int) {}, [](int) {}, [](int) {}, [] { return 0; }, [] { return 0; },
            [](int) {}, [] { return 0; }, [](int) {}, [] { return -1; });
        // Default and custom slots are mapped to controller 1, the preset's slots to controller 2.
        // A burst that alternates between them thus meets 17 + 16 = 33 slots on one event and 16
        // on the next.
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
    // Control changes (status 0xB0) alternating between controllers 1 and 2. Successive messages
    // to one controller carry different values: controller 1 gets 0, 2, 4 up to 126, then starts
    // again at 0.
    for (int i = 0; i < 256; ++i)
        burst.push_back({0xB0, static_cast<std::uint8_t>(1 + i % 2), static_cast<std::uint8_t>(i % 128), i});
    for (auto _ : state) {
        for (const raredazo::MidiEvent& event : burst) full.table.HandleMidi(event);
        // The message thread empties the queue between bursts.
        state.PauseTiming();
        // Drained outside the timed part; left in place, the changes would pile up and later
        // bursts would meet a fuller queue.
        std::vector<raredazo::NodeChangeQueue::Change> changes;
        full.table.nodeChanges.Drain(changes);
        state.ResumeTiming();
    }
    // Rate and invert together give seconds per event: a burst timed at 512 us shows as 2 us.
    state.counters["events"] = benchmark::Counter(256.0 * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["slots"] = static_cast<double>(full.table.Slots().size());
}
BENCHMARK(BM_WorstMidiBurst)->Unit(benchmark::kMicrosecond);

// Pushes 129 different addresses, p0 to p128, then times pushes to the last of them with a new
// value. "dropped" checks the set-up: a zero would mean that the queue still had room.
void BM_PostIntoAFullNodeChangeQueue(benchmark::State& state) {
    raredazo::NodeChangeQueue queue;
    std::vector<std::shared_ptr<const raredazo::NodeAddressBinding>> bindings;
    const auto node = std::make_shared<const std::string>("n");
    for (int i = 0; i <= 128; ++i) {
        bindings.push_back(std::make_shared<const raredazo::NodeAddressBinding>(
            raredazo::NodeAddressBinding{"type", "p" + std::to_string(i)}));
        queue.Push(bindings.back(), node, 0.0);
    }
    for (auto _ : state) benchmark::DoNotOptimize(queue.Push(bindings.back(), node, 1.0));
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
    // The function is dropped, not run, so the benchmarks call the controller directly and cannot
    // wait for work it hands to the main thread.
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
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    ::setenv("HOME", folder.c_str(), 1);
    {
        // The enclosing block destroys the controller and then the host before the folder they use
        // is deleted.
        QuietHost host(std::filesystem::path(folder) / ".config" / "Quillmoor Guitar");
        raredazo::PluginController controller(host);
        controller.Initialize();
        controller.Prepare(48000.0, 128);
        {
            // The mixer and the slot table are changed under the engine mutex, which is released
            // before the first block is processed.
            std::lock_guard lock(controller.engineMutex);
            controller.mixer.AddActivePreset(GainPreset(), "slot", "slot");
            controller.automation.SetCustomSlot("cc74", "G", "node.gain.gainDb", std::nullopt,
                                                MidiControlMap{MidiControlMap::ControlChange, -1, 74}, std::nullopt);
        }
        std::vector<float> left(128, 0.1f), right(128, 0.1f);
        // Input and output share the buffers, so each block processes the previous one's output.
        // The samples play no part in the result; only the parameter is compared.
        float* io[2] = {left.data(), right.data()};
        double blocks = 0.0;
        double moves = 0.0;
        std::uint8_t value = 0;
        for (auto _ : state) {
            // 37 has no common factor with 128, so the values 37, 74, 111, 20 and so on visit all
            // 128 before one repeats. No move sends the value already set, which would count as
            // arrived without any change.
            value = static_cast<std::uint8_t>((value + 37) % 128);
            // Maps 0..127 linearly to -24..24 dB; 37 gives about -10.016. The division is done in
            // float first, because a result worked out wholly in double could differ from a float
            // one by more than the 1e-6 tolerance used below.
            const double expected = -24.0 + 48.0 * static_cast<double>(static_cast<float>(value) * (1.0f / 127.0f));
            controller.EnqueueMidi({0xB0, 74, value, 0});
            int taken = 0;
            // At least one block runs before the parameter is looked at, so 1 is the lowest
            // result. The limit of 8 ends the wait when the value does not arrive; such a move
            // then counts as 8 blocks.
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

namespace {

// A controller in a private HOME, initialised and prepared.
struct BenchController {
    BenchController() {
        folder = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) std::abort();
        ::setenv("HOME", folder.c_str(), 1);
        host = std::make_unique<QuietHost>(std::filesystem::path(folder) / ".config" / "Quillmoor Guitar");
        controller = std::make_unique<raredazo::PluginController>(*host);
        controller->Initialize();
        controller->Prepare(48000.0, 128);
    }
    // The controller is reset explicitly because members are destroyed only after this body, when
    // the folder would already be gone. It also has to end before the host it was given.
    ~BenchController() {
        controller.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    std::string folder;
    std::unique_ptr<QuietHost> host;
    std::unique_ptr<raredazo::PluginController> controller;
};

// A host project's automation: 16 custom slots and 16 slots for each of 64
// presets, every one mapped, with values. The engine mutex is held only while
// the new list is swapped in; the longest hold is reported.
void BM_ReplaceAutomationSlots(benchmark::State& state) {
    BenchController bench;
    nlohmann::json custom = nlohmann::json::array();
    nlohmann::json preset = nlohmann::json::array();
    nlohmann::json values = nlohmann::json::object();
    const nlohmann::json map = {{"eventType", 0}, {"channel", -1}, {"controller", 7}, {"mode", 0}};
    for (int i = 0; i < 16; ++i) {
        custom.push_back({{"slotId", "c" + std::to_string(i)},
                          {"label", "C"},
                          {"address", "node.gain.gainDb"},
                          {"midiMap", map},
                          {"keyMap", {{{"key", "k"}}}}});
        values["c" + std::to_string(i)] = 0.5;
    }
    for (int p = 0; p < 64; ++p)
        for (int i = 0; i < 16; ++i)
            preset.push_back({{"slotId", "p" + std::to_string(p) + "-" + std::to_string(i)},
                              {"presetId", "preset-" + std::to_string(p)},
                              {"label", "P"},
                              {"address", "global.outputTrim"},
                              {"midiMap", map}});
    const nlohmann::json document = {{"schemaVersion", 1}, {"customSlots", custom}, {"presetSlots", preset}};
    // The host binds its parameters as the plug-in does: the commit re-attaches every slot to its cell.
    std::vector<std::string> ids = bench.controller->automation.GetSlotIds();
    // GetSlotIds runs before the first replacement, so the custom ids of the document are not in
    // it yet and are added by hand. The 1024 preset slots are left out of the binding.
    for (int i = 0; i < 16; ++i) ids.push_back("c" + std::to_string(i));
    bench.controller->BindDawParameters(ids);
    std::vector<double> holds;
    for (auto _ : state) {
        bench.controller->ReplaceAutomationSlots(document, values);
        state.PauseTiming();
        {
            // What the commit itself costs under the mutex: swap and re-attach.
            std::vector<AutomationSlot> copy = bench.controller->automation.BuildSlotsFromJson(document);
            // The hold is measured on a second commit of the same document, not on the timed call
            // above. The clock starts before the lock and stops after its release, so it covers
            // both; building `copy` and destroying it fall outside.
            const auto lockStart = std::chrono::steady_clock::now();
            {
                std::lock_guard lock(bench.controller->engineMutex);
                bench.controller->automation.CommitSlots(copy);
            }
            const double held =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - lockStart).count();
            holds.push_back(held);
        }
        state.ResumeTiming();
    }
    state.counters["slots"] = static_cast<double>(bench.controller->automation.Slots().size());
    std::sort(holds.begin(), holds.end());
    // Both indexes stay below the size for a list that is not empty. With 200 holds the p99 is
    // index 198, the second longest; with 100 or fewer it is the last, so the longest.
    state.counters["commit_hold_median_us"] = holds.empty() ? 0.0 : holds[holds.size() / 2];
    state.counters["commit_hold_p99_us"] = holds.empty() ? 0.0 : holds[holds.size() * 99 / 100];
}
BENCHMARK(BM_ReplaceAutomationSlots)->Unit(benchmark::kMillisecond);

// A bank step over a document of 100 setlists of 8 positions: read, find,
// write back and answer.
void BM_SetlistBankChange(benchmark::State& state) {
    BenchController bench;
    nlohmann::json setlists = nlohmann::json::array();
    for (int s = 0; s < 100; ++s) {
        nlohmann::json slots = nlohmann::json::array();
        // Preset ids run on through the setlists: position 2 of set-3 is preset-26, and the last
        // is preset-799.
        for (int i = 0; i < 8; ++i) slots.push_back({{"presetId", "preset-" + std::to_string(s * 8 + i)}});
        setlists.push_back({{"id", "set-" + std::to_string(s)}, {"bank", s}, {"slots", slots}});
    }
    bench.controller->SaveUiStorageJson("setlists.json", {{"setlists", setlists}, {"activeSetlistId", "set-0"}});
    int delta = 1;
    int position = 0;
    for (auto _ : state) {
        // Walks up and down between 0 and 99: at 99 the step turns to -1 and the next position is
        // 98. `position` is this loop's own count, started at 0 to match set-0, and keeps the
        // steps from running past either end of the 100 setlists.
        if (position + delta < 0 || position + delta > 99) delta = -delta;
        position += delta;
        bench.controller->SetlistBankChangeDirect(delta);
    }
}
BENCHMARK(BM_SetlistBankChange)->Unit(benchmark::kMicrosecond);

}  // namespace
