// Controller overheads: the audio entry around an empty mixer, building and
// sending the state messages, and the idle tick.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include "engine/controller/PluginController.h"
#include "engine/presets/EngineCommitLock.h"

namespace {

double ThreadCpuMicros() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) * 1e-3;
}

// Times this thread lost its processor to another task without giving it up.
long ThreadPreemptions() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

// A host that drops everything it is sent.
class QuietHost : public raredazo::IPluginHost {
public:
    explicit QuietHost(std::filesystem::path folder, std::filesystem::path assets = {})
        : userFolder(std::move(folder)), assetsFolder(std::move(assets)) {}
    void SendMessageToUI(const std::string& json) override { sentBytes += json.size(); }
    void BrowseFileAsync(raredazo::BrowseFileType, const std::string&, FileCallback) override {}
    void SaveFileAsync(raredazo::BrowseFileType, const std::string&, const std::string&, FileCallback) override {}
    void RunOnMainThread(std::function<void()>) override {}
    std::filesystem::path GetUserDataPath() const override { return userFolder; }
    std::filesystem::path GetBundledAssetsPath() const override { return assetsFolder; }
    double GetSampleRate() const override { return 48000.0; }
    int GetBlockSize() const override { return 128; }

    std::size_t sentBytes = 0;

private:
    std::filesystem::path userFolder;
    std::filesystem::path assetsFolder;
};

// A controller in a private HOME, prepared, with the page loaded; given the
// factory content, a fresh profile that opens on the default preset.
struct BenchController {
    explicit BenchController(std::filesystem::path assets = {}) {
        std::string folder = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) std::abort();
        home = folder;
        ::setenv("HOME", folder.c_str(), 1);
        host = std::make_unique<QuietHost>(home / ".config" / "Quillmoor Guitar", std::move(assets));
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
        100.0 * elapsed /
        (static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)) * n / 48000.0);
}
BENCHMARK(BM_ProcessAudioOneEmptyVoice)->ArgNames({"frames", "telemetry"})->ArgsProduct({{128}, {0, 1}});

// Preset switches while the audio thread runs blocks: each switch builds a
// voice off the engine mutex and commits it under the mutex, as a preset load
// does, while the audio thread processes 128-frame blocks back to back (the
// worst case for meeting a commit; "paced" arg 1 sleeps out each block's
// real-time period instead). "paced" arg 2 is a player's footswitch: presets
// of 8 pass-through gain nodes, switched 16 ms apart (one idle tick) against
// paced blocks, 10,000 times (about 3 minutes). Target: no given-up block in
// 10,000 switches and no commit holding the engine mutex for 100 us or more.
// Reports the given-up blocks, the longest wait for the engine mutex and the
// median and longest commit. The commit takes the mutex as preset management
// does (`EngineCommitLock`), and the hold is timed from the commit probe: from
// just after the mutex is taken to just before it is released. The thread's
// CPU time and its preemptions are read before the commit lock is taken and
// after it is released, since reading them is a system call, and a system call
// inside the hold would lengthen it and offer the scheduler a point to preempt.
void BM_PresetSwitchDropouts(benchmark::State& state) {
    BenchController bench;
    raredazo::PluginController& c = *bench.controller;
    const bool paced = state.range(0) != 0;
    const bool footswitch = state.range(0) == 2;
    constexpr int kSwitches = 10000;
    constexpr int kFrames = 128;
    raredazo::Preset preset;
    preset.id = "p";
    preset.name = footswitch ? "Eight gains" : "Empty";
    std::string previous = "__input__";
    for (int i = 0; footswitch && i < 8; ++i) {
        raredazo::GraphNode node;
        node.id = "g" + std::to_string(i);
        node.type = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";
        node.params["gainDb"] = 0.0;
        preset.graph.nodes.push_back(node);
        preset.graph.edges.push_back({previous, node.id, 0, 0, 1.0});
        previous = node.id;
    }
    raredazo::GraphEdge edge;
    edge.from = previous;
    edge.to = "__output__";
    preset.graph.edges.push_back(edge);

    for (auto _ : state) {
        const std::uint64_t givenUpBefore = c.givenUpAudioBlocks.load();
        c.longestEngineLockWaitNs.store(0);
        std::atomic<bool> running{true};
        std::atomic<std::int64_t> blocks{0};
        std::thread audio([&] {
            std::vector<float> left(kFrames, 0.1f), right(kFrames, -0.1f), outL(kFrames), outR(kFrames);
            float* in[2] = {left.data(), right.data()};
            float* out[2] = {outL.data(), outR.data()};
            auto next = std::chrono::steady_clock::now();
            while (running.load(std::memory_order_relaxed)) {
                c.ProcessAudio(in, out, kFrames);
                blocks.fetch_add(1, std::memory_order_relaxed);
                if (paced) {
                    next += std::chrono::microseconds(kFrames * 1'000'000 / 48'000);
                    std::this_thread::sleep_until(next);
                }
            }
        });
        std::vector<double> holdsUs;
        holdsUs.reserve(kSwitches);
        // The commit thread's CPU time over each commit, beside its hold.
        std::vector<double> cpusUs;
        cpusUs.reserve(kSwitches);
        std::chrono::steady_clock::time_point holdStart, holdEnd;
        c.engineCommitProbe = [&](bool taken) {
            (taken ? holdStart : holdEnd) = std::chrono::steady_clock::now();  // no system call: read in user space
        };
        // The anchor: a copy of 32 KB, about as long as a commit after a pause,
        // timed the same way right after each commit. Its longest time is what
        // the machine itself adds to a few microseconds of work in this run.
        std::vector<char> anchorFrom(32 * 1024, 1), anchorTo(32 * 1024);
        std::vector<double> anchorsUs;
        anchorsUs.reserve(kSwitches);
        double longestUnpreemptedUs = 0.0;
        int preemptedHolds = 0;
        int holdsOver100Us = 0;
        for (int i = 0; i < kSwitches; ++i) {
            c.mixer.PreparePresetSwap(preset, "slot", "switch");
            const long preemptionsBefore = ThreadPreemptions();
            const double startCpu = ThreadCpuMicros();
            {
                raredazo::EngineCommitLock lock(c);
                c.mixer.CommitPresetSwap();
            }
            const double holdUs = std::chrono::duration<double, std::micro>(holdEnd - holdStart).count();
            // Taking the mutex, the commit and the release: an upper bound of the hold's CPU time.
            const double cpuUs = ThreadCpuMicros() - startCpu;
            const bool preempted = ThreadPreemptions() != preemptionsBefore;
            holdsUs.push_back(holdUs);
            cpusUs.push_back(cpuUs);
            {
                const auto start = std::chrono::steady_clock::now();
                std::memcpy(anchorTo.data(), anchorFrom.data(), anchorTo.size());
                benchmark::DoNotOptimize(anchorTo.data());
                benchmark::ClobberMemory();
                anchorsUs.push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            }
            preemptedHolds += preempted ? 1 : 0;
            holdsOver100Us += holdUs >= 100.0 ? 1 : 0;
            if (!preempted) longestUnpreemptedUs = std::max(longestUnpreemptedUs, holdUs);
            if (i % 64 == 0) c.mixer.CollectRetiredMainThread();
            if (paced)
                std::this_thread::sleep_for(footswitch ? std::chrono::microseconds(16000)
                                                       : std::chrono::microseconds(100));
        }
        running = false;
        audio.join();
        c.engineCommitProbe = nullptr;
        state.counters["given_up_blocks"] = static_cast<double>(c.givenUpAudioBlocks.load() - givenUpBefore);
        state.counters["longest_wait_us"] = static_cast<double>(c.longestEngineLockWaitNs.load()) / 1000.0;
        // The committing thread's CPU time over each commit beside the hold
        // (the CPU time of the longest hold, the longest CPU time, and the
        // holds of 100 us or more that took as much CPU time). A wall time far
        // above its CPU time is the thread waiting for a processor while it
        // held the mutex. The CPU clock also runs while the processor serves
        // an interrupt and, on a virtual machine that does not account stolen
        // time, while the host has stopped the virtual processor: as much CPU
        // time as wall time does not make a hold the commit's own work.
        const auto longest = std::max_element(holdsUs.begin(), holdsUs.end()) - holdsUs.begin();
        state.counters["cpu_of_longest_commit_us"] = cpusUs[static_cast<std::size_t>(longest)];
        state.counters["longest_commit_cpu_us"] = *std::max_element(cpusUs.begin(), cpusUs.end());
        int cpusOver100Us = 0;
        for (std::size_t k = 0; k < holdsUs.size(); ++k)
            cpusOver100Us += holdsUs[k] >= 100.0 && cpusUs[k] >= 100.0 ? 1 : 0;
        state.counters["commits_over_100us_in_cpu"] = cpusOver100Us;
        std::sort(holdsUs.begin(), holdsUs.end());
        state.counters["median_commit_us"] = holdsUs[holdsUs.size() / 2];
        state.counters["longest_commit_us"] = holdsUs.back();
        state.counters["commits_over_100us"] = holdsOver100Us;
        std::sort(anchorsUs.begin(), anchorsUs.end());
        state.counters["median_anchor_us"] = anchorsUs[anchorsUs.size() / 2];
        state.counters["longest_anchor_us"] = anchorsUs.back();
        state.counters["anchors_over_100us"] =
            static_cast<double>(anchorsUs.end() - std::lower_bound(anchorsUs.begin(), anchorsUs.end(), 100.0));
        // The machine is shared: the load over the run's last minute.
        double load[1] = {0.0};
        if (::getloadavg(load, 1) == 1) state.counters["load_average"] = load[0];
        // Commits during which the thread was preempted (somewhere between
        // taking the mutex and releasing it), and the longest of the others.
        state.counters["preempted_commits"] = preemptedHolds;
        state.counters["longest_unpreempted_commit_us"] = longestUnpreemptedUs;
        state.counters["blocks"] = static_cast<double>(blocks.load());
        state.counters["switches"] = kSwitches;
    }
}
BENCHMARK(BM_PresetSwitchDropouts)
    ->ArgName("paced")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_StateBroadcast(benchmark::State& state) {
    BenchController bench;
    const auto scope = static_cast<raredazo::PluginController::StateScope>(state.range(0));
    for (auto _ : state) bench.controller->BroadcastState(scope);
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

// The idle tick of a page showing the factory default preset on silence, as the
// standalone program ticks it at each vertical blank: every 16.7 ms, after 6.25
// blocks of 128 frames, with the caches as cold as the wait leaves them. The
// message thread's own work at idle, a tick's time and its share of one core at
// 60 ticks a second; beside it, as the anchor, a 32 KB copy timed after each
// tick under the same conditions.
void BM_IdleTickAtSilence(benchmark::State& state) {
    BenchController bench(QM_BENCH_FACTORY_CONTENT_DIR);
    if (bench.controller->mixer.GetPresetCount() < 1) {
        state.SkipWithError("the default preset did not open");
        return;
    }
    constexpr int kFrames = 128;
    constexpr auto kTickPeriod = std::chrono::microseconds(16'667);
    std::vector<float> left(kFrames), right(kFrames), outL(kFrames), outR(kFrames);
    float* in[2] = {left.data(), right.data()};
    float* out[2] = {outL.data(), outR.data()};
    const auto render = [&](int blocks) {
        for (int b = 0; b < blocks; ++b) bench.controller->ProcessAudio(in, out, kFrames);
    };
    // Past the ten seconds of silence after which the chains rest.
    render(4000);
    // The first tick sends the state of the preset that opened (tens of
    // milliseconds once): a tick at idle is one of those after it.
    bench.controller->OnIdle();
    const bool restedBeforeTicks = bench.controller->mixer.IsResting();
    std::vector<char> from(32 * 1024, 1), to(32 * 1024);
    auto nextTick = std::chrono::steady_clock::now();
    double totalSeconds = 0.0;
    double anchorSeconds = 0.0;
    for (auto _ : state) {
        render(6);
        nextTick += kTickPeriod;
        std::this_thread::sleep_until(nextTick);
        const auto start = std::chrono::steady_clock::now();
        bench.controller->OnIdle();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        totalSeconds += seconds;
        const auto copyStart = std::chrono::steady_clock::now();
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
        anchorSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - copyStart).count();
    }
    const double perTick =
        totalSeconds / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["tick_us"] = perTick * 1e6;
    state.counters["anchor_us"] =
        anchorSeconds / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)) * 1e6;
    state.counters["core_percent_at_60_hz"] = perTick * 60.0 * 100.0;
    // 1: the chains rested before the first tick and after the last, as at idle.
    state.counters["resting"] = restedBeforeTicks && bench.controller->mixer.IsResting() ? 1 : 0;
}
BENCHMARK(BM_IdleTickAtSilence)->Iterations(600)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
