// Signal path editing: a knob turn from the page to the running effect, the
// engine-mutex section inside it, and a structural edit to the new voice.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "engine/controller/PluginController.h"

namespace {

using raredazo::GraphEdge;
using raredazo::GraphNode;
using raredazo::PluginController;
using raredazo::Preset;

// Times edits to a running signal path against a real controller whose host discards messages,
// dialogs and main-thread tasks. A fixture builds the controller in a temporary home folder and
// applies a chain of overdrives as the active preset; each benchmark makes its own. From there a
// parameter change is timed as a whole UI message, as the locked mixer call alone, and as paced
// messages beside a render thread that competes for the controller. The last benchmark alternates
// adding and deleting a node and collects retired voices itself after each edit.
class QuietHost : public raredazo::IPluginHost {
public:
    explicit QuietHost(std::filesystem::path folder) : userFolder(std::move(folder)) {}
    void SendMessageToUI(const std::string&) override {}
    void BrowseFileAsync(raredazo::BrowseFileType, const std::string&, FileCallback) override {}
    void SaveFileAsync(raredazo::BrowseFileType, const std::string&, const std::string&, FileCallback) override {}
    // The task is dropped, not queued, so work that is handed over here never runs in these
    // benchmarks.
    void RunOnMainThread(std::function<void()>) override {}
    std::filesystem::path GetUserDataPath() const override { return userFolder; }
    std::filesystem::path GetBundledAssetsPath() const override { return {}; }
    // This rate and the block size below must agree with the values the fixture passes to Prepare.
    double GetSampleRate() const override { return 48000.0; }
    int GetBlockSize() const override { return 128; }

private:
    std::filesystem::path userFolder;
};

// A controller in a private HOME whose active preset is a chain of `nodes` overdrives.
struct EditingBench {
    explicit EditingBench(int nodes) {
        // mkdtemp overwrites the XXXXXX in place, so the string must be writable, and home is set
        // only after the call.
        std::string folder = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) std::abort();
        home = folder;
        ::setenv("HOME", folder.c_str(), 1);
        // HOME is already redirected when the controller is created, and the host's folder lies
        // under the same directory, so the destructor removes both together. The variable is
        // process-wide and stays set until the next fixture replaces it.
        host = std::make_unique<QuietHost>(home / ".config" / "Quillmoor Guitar");
        controller = std::make_unique<PluginController>(*host);
        controller->Initialize();
        controller->Prepare(48000.0, 128);
        controller->HandleUIMessage(R"({"type":"uiReady"})");
        controller->OnIdle();

        Preset preset;
        preset.id = "bench";
        preset.name = "Bench";
        GraphNode input;
        input.id = "__input__";
        input.type = "input";
        preset.graph.nodes.push_back(input);
        // Each new node is linked from the one before it: with nodes = 2 the edges are __input__
        // to n0, n0 to n1 and n1 to __output__. With 0 the input would lead straight to the output
        // and the n0 that the benchmarks address would not exist.
        std::string previous = "__input__";
        for (int i = 0; i < nodes; ++i) {
            GraphNode node;
            node.id = "n" + std::to_string(i);
            node.type = "overdrive";
            preset.graph.nodes.push_back(node);
            preset.graph.edges.push_back({previous, node.id, 0, 0, 1.0});
            previous = node.id;
        }
        GraphNode output;
        output.id = "__output__";
        output.type = "output";
        preset.graph.nodes.push_back(output);
        preset.graph.edges.push_back({previous, "__output__", 0, 0, 1.0});
        // The preset and its id are both in place before the apply call; the same "bench" id later
        // addresses the mixer directly.
        controller->workingPreset = preset;
        controller->activePresetId = "bench";
        controller->ApplyActivePresetInItsSlot();
    }
    // The controller goes first, while its host and folder still exist. The error_code overload
    // keeps a failed removal from throwing out of the destructor.
    ~EditingBench() {
        controller.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }

    std::filesystem::path home;
    std::unique_ptr<QuietHost> host;
    std::unique_ptr<PluginController> controller;
};

void BM_UpdateSignalPathNodeParam(benchmark::State& state) {
    EditingBench bench(static_cast<int>(state.range(0)));
    // Both texts are built before the loop, and alternating them makes each turn a real change of
    // value, 0.25 to 0.75 and back.
    const std::string messages[2] = {
        R"({"type":"updateSignalPathNodeParam","nodeId":"n0","paramKey":"tone","value":0.25})",
        R"({"type":"updateSignalPathNodeParam","nodeId":"n0","paramKey":"tone","value":0.75})"};
    std::size_t i = 0;
    for (auto _ : state) bench.controller->HandleUIMessage(messages[i++ & 1]);
}
BENCHMARK(BM_UpdateSignalPathNodeParam)->Arg(6)->Arg(40)->Unit(benchmark::kMicrosecond);

// The one engine-mutex section of a knob turn, timed one by one for its tail.
void BM_NodeParamMutexHold(benchmark::State& state) {
    EditingBench bench(static_cast<int>(state.range(0)));
    PluginController& c = *bench.controller;
    std::vector<double> holds;
    // Reserving room for 1,048,576 samples keeps reallocation out of the loop. Once the capacity
    // is used up, later samples are not recorded, so the tail describes the earlier ones.
    holds.reserve(1 << 20);
    double value = 0.0;
    for (auto _ : state) {
        // The clock is read outside the locked scope, so a sample includes taking and releasing
        // the mutex as well as the parameter call.
        const auto start = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(c.engineMutex);
            c.mixer.SetNodeParam("bench", "n0", "tone", value);
        }
        const auto end = std::chrono::steady_clock::now();
        if (holds.size() < holds.capacity())
            holds.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        // Climbs in steps of 0.01 until it passes 0.5, then restarts at 0, so two calls in a row
        // never set the same value.
        value = value > 0.5 ? 0.0 : value + 0.01;
    }
    std::sort(holds.begin(), holds.end());
    if (!holds.empty()) {
        // For 1000 samples this is index 990; the index stays below the size for any non-empty
        // list.
        state.counters["p99_us"] = holds[holds.size() * 99 / 100];
        state.counters["max_us"] = holds.back();
    }
}
BENCHMARK(BM_NodeParamMutexHold)->Arg(6)->Arg(40);

// 1000 knob turns at 60 Hz while a render thread runs 128-frame blocks at the
// 48 kHz pace, try-locking like the audio entry: the blocks it could not lock.
void BM_KnobTurnsDuringRealtimeRender(benchmark::State& state) {
    EditingBench bench(6);
    PluginController& c = *bench.controller;
    using Clock = std::chrono::steady_clock;
    const auto blockPeriod =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(128.0 / 48000.0));
    const auto turnPeriod = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 60.0));
    // Plain integers are enough: only the render thread writes them, and they are read after join.
    std::int64_t skipped = 0, blocks = 0;
    std::vector<double> turns;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread render([&] {
            std::vector<float> left(128, 0.1f), right(128, 0.1f);
            float* io[2] = {left.data(), right.data()};
            auto next = Clock::now();
            while (!done.load()) {
                // The deadline advances from the previous deadline, not from the wake-up time, so
                // a late block does not shift the schedule and the thread catches up.
                next += blockPeriod;
                std::this_thread::sleep_until(next);
                skipped += c.ProcessAudio(io, io, 128) ? 0 : 1;
                ++blocks;
            }
        });
        const auto start = Clock::now();
        for (int i = 0; i < 1000; ++i) {
            // Turn times are computed from the common start, so delays do not add up; 1000 turns
            // take about 16.7 s, or some 6250 blocks.
            std::this_thread::sleep_until(start + i * turnPeriod);
            const std::string message =
                R"({"type":"updateSignalPathNodeParam","nodeId":"n0","paramKey":"tone","value":)" +
                std::to_string((i % 100) / 100.0) + "}";
            // The message is built before the clock starts, so only its handling is timed.
            const auto before = Clock::now();
            c.HandleUIMessage(message);
            turns.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
        }
        // The thread uses done and other locals by reference, so it must be joined before they go
        // out of scope.
        done = true;
        render.join();
    }
    std::sort(turns.begin(), turns.end());
    state.counters["blocks"] = static_cast<double>(blocks);
    state.counters["skipped_blocks"] = static_cast<double>(skipped);
    state.counters["turn_p99_us"] = turns[turns.size() * 99 / 100];
}
// One iteration already holds the 1000 turns, so the library must not repeat it to reach its
// minimum time.
BENCHMARK(BM_KnobTurnsDuringRealtimeRender)->Iterations(1)->Unit(benchmark::kMillisecond);

// Adding a node and deleting it again: each is one structural commit to a new voice.
void BM_StructuralEditToNewVoice(benchmark::State& state) {
    EditingBench bench(static_cast<int>(state.range(0)));
    PluginController& c = *bench.controller;
    const std::string add = R"({"type":"addSignalPathNode","effectType":"overdrive","insertAfter":"__input__"})";
    // Tracks which half of the pair comes next, so the chain stays within one node of its starting
    // length: 6, 7, 6 and so on. The reported time is the mean over adds and deletes.
    bool added = false;
    for (auto _ : state) {
        if (!added) {
            c.HandleUIMessage(add);
        } else {
            // The id is looked up because the controller chooses it; the node just added is taken
            // to be the last in the list, although it sits right after the input in the chain.
            const std::string id = c.ResolveEditTarget()->nodes.back().id;
            c.HandleUIMessage(R"({"type":"deleteSignalPathNode","nodeId":")" + id + R"("})");
        }
        added = !added;
        // Retired voices are let go on the idle tick, as in the program.
        c.mixer.CollectRetiredMainThread();
    }
}
BENCHMARK(BM_StructuralEditToNewVoice)->Arg(6)->Arg(40)->Unit(benchmark::kMillisecond);

}  // namespace
