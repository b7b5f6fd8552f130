// The backing-track player: how fast the render thread stretches (a multiple
// of real time, and the level it keeps, per engine, speed and pitch, with a
// fixed FFT workload timed after every round as the anchor of what the machine
// gave at that moment), how long a seek takes to become audible, and what the
// audio thread's output stage costs per sample.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/controller/IPluginHost.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/Wav.h"
#include "engine/practice/OfflineRenderSupport.h"
#include "engine/practice/PracticeToolService.h"
#include "tests/support/SignalGenerators.h"

#include <unsupported/Eigen/FFT>

namespace {

using raredazo::PracticeToolService;
using Clock = std::chrono::steady_clock;

class QuietHost : public raredazo::IPluginHost {
public:
    void SendMessageToUI(const std::string&) override {}
    void BrowseFileAsync(raredazo::BrowseFileType, const std::string&, FileCallback) override {}
    void SaveFileAsync(raredazo::BrowseFileType, const std::string&, const std::string&, FileCallback) override {}
    void RunOnMainThread(std::function<void()>) override {}
    std::filesystem::path GetUserDataPath() const override { return {}; }
    std::filesystem::path GetBundledAssetsPath() const override { return {}; }
    double GetSampleRate() const override { return 48000.0; }
    int GetBlockSize() const override { return 128; }
};

// A 48 kHz engine playing 30 s of a chord-like stereo track.
struct Player {
    explicit Player(bool finer) {
        PracticeToolService::stretchEngineFiner = finer;
        service = std::make_unique<PracticeToolService>(
            host, engineMutex, [](const std::string&, const std::string&) {}, [](const std::string&) {});
        service->Prepare(48000.0, 128);
        std::vector<float> l = raredazo::test::Sine<float>(196.0, 48000.0, 48000 * 30, 0.2);
        std::vector<float> r = raredazo::test::Sine<float>(247.0, 48000.0, 48000 * 30, 0.2);
        const std::vector<float> fifth = raredazo::test::Sine<float>(294.0, 48000.0, 48000 * 30, 0.2);
        for (std::size_t i = 0; i < l.size(); ++i) {
            l[i] += fifth[i];
            r[i] += fifth[i];
        }
        double sum = 0.0;
        for (const float v : l) sum += static_cast<double>(v) * v;
        dryLeftRms = std::sqrt(sum / static_cast<double>(l.size()));
        service->LoadFileFromBytes(raredazo::util::EncodeStereo16BitWav(l, r, 48000), "bench.wav");
    }
    ~Player() { PracticeToolService::stretchEngineFiner = true; }

    // One empty block through the output stage: it acts on a flush.
    void Consume() {
        float silence[2][1] = {};
        float* out[2] = {silence[0], silence[1]};
        service->RenderPostChain(out, 0 + 1);
    }

    void WaitUntil(const std::function<bool()>& done) const {
        while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

    // The left channel's level in the ring, from `skip` frames after its
    // read index to its write index, against the dry track's, in dB.
    double QueuedLevelDb(std::uint64_t skip) const {
        const PracticeToolService::RenderRing& ring = *service->Ring();
        const std::uint64_t write = ring.writeIndex.load();
        double sum = 0.0;
        std::uint64_t count = 0;
        for (std::uint64_t i = ring.readIndex.load() + skip; i < write; ++i, ++count)
            sum += static_cast<double>(ring.frames[i & ring.mask].left) * ring.frames[i & ring.mask].left;
        return count > 0 ? 20.0 * std::log10(std::sqrt(sum / static_cast<double>(count)) / dryLeftRms) : 0.0;
    }

    QuietHost host;
    std::mutex engineMutex;
    std::unique_ptr<PracticeToolService> service;
    double dryLeftRms = 0.0;
};

// The anchor: 2000 forward and inverse real FFTs of 2048 points, fixed work of
// the kind a stretcher does, timed in the same run. Seconds.
double FftAnchorSeconds() {
    static Eigen::FFT<float> fft;
    static std::vector<float> frame = raredazo::test::Sine<float>(441.0, 48000.0, 2048, 0.5);
    static std::vector<std::complex<float>> spectrum;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 2000; ++i) {
        fft.fwd(spectrum, frame);
        fft.inv(frame, spectrum);
        benchmark::DoNotOptimize(frame.data());
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the process less this thread's: the render thread's, in seconds.
double OtherThreadsCpuSeconds() {
    timespec process{}, self{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &process);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &self);
    return static_cast<double>(process.tv_sec - self.tv_sec) +
           1e-9 * static_cast<double>(process.tv_nsec - self.tv_nsec);
}

// Arguments: engine (1 R3, the player's; 0 R2), speed x 100, semitones.
// realtime_x: output seconds per wall-clock second from a seek to a full ring;
// cpu_realtime_x: output seconds per second of the render thread's CPU time,
// what the stretch costs whatever else the machine runs meanwhile.
void BM_StretchRealTimeFactor(benchmark::State& state) {
    Player player(state.range(0) != 0);
    PracticeToolService& tool = *player.service;
    tool.SetSpeed(static_cast<double>(state.range(1)) / 100.0);
    tool.SetPitchSemitones(static_cast<double>(state.range(2)));
    tool.Play();
    const std::uint64_t target = tool.Ring()->capacity - 2048;
    double outputSeconds = 0.0, wallSeconds = 0.0, cpuSeconds = 0.0, anchorSeconds = 0.0, levelDb = 0.0;
    for (auto _ : state) {
        // A seek flushes the ring; the render thread then fills it again.
        tool.SeekSeconds(5.0);
        const Clock::time_point start = Clock::now();
        const double cpuStart = OtherThreadsCpuSeconds();
        player.WaitUntil([&] { return tool.RenderCaughtUp(); });
        // The output stage drops what the flush discarded, as the audio thread would.
        player.Consume();
        player.WaitUntil([&] { return tool.QueuedFrames() >= target; });
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        cpuSeconds += OtherThreadsCpuSeconds() - cpuStart;
        state.SetIterationTime(wall);
        wallSeconds += wall;
        outputSeconds += static_cast<double>(tool.QueuedFrames()) / 48000.0;
        // Past the seek's fade-in and the stretcher's first windows.
        levelDb = player.QueuedLevelDb(24000);
        // With the ring full the render thread waits while the anchor runs.
        player.WaitUntil([&] { return tool.QueuedFrames() >= tool.Ring()->capacity; });
        anchorSeconds += FftAnchorSeconds();
    }
    state.counters["realtime_x"] = wallSeconds > 0.0 ? outputSeconds / wallSeconds : 0.0;
    state.counters["cpu_realtime_x"] = cpuSeconds > 0.0 ? outputSeconds / cpuSeconds : 0.0;
    state.counters["level_db"] = levelDb;
    state.counters["anchor_ms"] =
        anchorSeconds * 1000.0 / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(BM_StretchRealTimeFactor)
    ->ArgNames({"finer", "speed%", "st"})
    ->ArgsProduct({{1, 0}, {25, 50, 100, 150, 200}, {-12, -7, 0, 7, 12}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// From a seek until the first 128-frame block is ready to be heard.
void BM_SeekToAudible(benchmark::State& state) {
    Player player(state.range(0) != 0);
    PracticeToolService& tool = *player.service;
    tool.Play();
    player.WaitUntil([&] { return tool.QueuedFrames() >= 128; });
    double seconds = 7.0;
    for (auto _ : state) {
        seconds = seconds > 20.0 ? 3.0 : seconds + 1.7;
        const Clock::time_point start = Clock::now();
        tool.SeekSeconds(seconds);
        player.WaitUntil([&] { return tool.RenderCaughtUp(); });
        player.Consume();
        player.WaitUntil([&] { return tool.QueuedFrames() >= 128; });
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_SeekToAudible)
    ->ArgName("finer")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(50);

// The audio thread's share: ring to output with gain, balance and (arg) the equaliser.
void BM_RenderPostChain(benchmark::State& state) {
    Player player(true);
    PracticeToolService& tool = *player.service;
    tool.SetEqEnabled(state.range(0) != 0);
    tool.SetEqParam("lowMidGain", 4.0);
    tool.SetBalance(0.3);
    tool.SetLoopingEnabled(true);  // never runs out, however many blocks are asked for
    tool.Play();
    std::vector<float> left(128), right(128);
    float* out[2] = {left.data(), right.data()};
    for (auto _ : state) {
        if (tool.QueuedFrames() < 128) {
            state.PauseTiming();
            player.WaitUntil([&] { return tool.RenderCaughtUp(); });
            player.Consume();  // acts on a flush, so the render thread has room again
            player.WaitUntil([&] { return tool.QueuedFrames() >= 65536; });
            state.ResumeTiming();
        }
        tool.RenderPostChain(out, 128);
        benchmark::DoNotOptimize(left.data());
    }
    state.counters["ns_per_sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * 128.0,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// A fixed count: refilling the ring between timed runs costs far more than the blocks.
BENCHMARK(BM_RenderPostChain)->ArgName("eq")->Arg(0)->Arg(1)->Iterations(20000);

}  // namespace

namespace {

// A controller in a private HOME, prepared at 48 kHz.
struct CaptureController {
    explicit CaptureController(int block) {
        std::string folder = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) std::abort();
        home = folder;
        ::setenv("HOME", folder.c_str(), 1);
        host.userData = home / ".config" / "Quillmoor Guitar";
        controller = std::make_unique<raredazo::PluginController>(host);
        controller->Initialize();
        controller->Prepare(48000.0, block);
    }
    ~CaptureController() {
        controller.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    void Start() {
        controller->HandleUIMessage(R"({"type":"stopRiffCapture","canceled":true})");
        controller->HandleUIMessage(R"({"type":"startRiffCapture","tempoBpm":60,"bars":64,"countInBars":0})");
    }

    struct Host : QuietHost {
        std::filesystem::path GetUserDataPath() const override { return userData; }
        std::filesystem::path userData;
    } host;
    std::filesystem::path home;
    std::unique_ptr<raredazo::PluginController> controller;
};

// The audio thread's share of a recording, per sample.
void BM_ProcessRiffCaptureBlock(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    CaptureController c(block);
    c.Start();
    std::vector<float> left = raredazo::test::Sine<float>(220.0, 48000.0, static_cast<std::size_t>(block), 0.3);
    std::vector<float> right = left;
    float* in[2] = {left.data(), right.data()};
    for (auto _ : state) {
        if (!c.controller->riffCapture->capturing) {
            state.PauseTiming();
            c.controller->SendQueuedRiffCaptureEvents();
            c.Start();
            state.ResumeTiming();
        }
        c.controller->ProcessRiffCaptureBlock(in, block);
        if ((state.iterations() & 255) == 0) {
            state.PauseTiming();
            c.controller->SendQueuedRiffCaptureEvents();
            state.ResumeTiming();
        }
    }
    state.counters["ns_per_sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * block,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProcessRiffCaptureBlock)->ArgName("frames")->Arg(128)->Arg(512);

// A 30 s clip rendered through a one-voice chain: the render holds the engine
// mutex throughout, so its length is how long the live output is silent.
void BM_RenderDemoClip(benchmark::State& state) {
    CaptureController c(256);
    raredazo::Preset preset;
    preset.id = preset.name = "g";
    for (const char* id : {"__input__", "g", "__output__"}) {
        raredazo::GraphNode node;
        node.id = id;
        node.type = std::string(id) == "g" ? "gain" : (std::string(id) == "__input__" ? "input" : "output");
        preset.graph.nodes.push_back(node);
    }
    preset.graph.edges.push_back({"__input__", "g"});
    preset.graph.edges.push_back({"g", "__output__"});
    c.controller->AddActivePreset(preset, "g", "g");
    raredazo::controller_detail::OfflineRenderBuffer clip{
        "c",
        "C",
        48000.0,
        {raredazo::test::Sine<float>(196.0, 48000.0, 48000 * 30, 0.3),
         raredazo::test::Sine<float>(247.0, 48000.0, 48000 * 30, 0.3)}};
    std::vector<float> l, r;
    double seconds = 0.0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        raredazo::controller_detail::RenderBufferThroughMixer(c.controller->mixer, c.controller->engineMutex, clip, 256,
                                                              48000.0, 256, 120.0, l, r);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(wall);
        seconds += wall;
    }
    state.counters["realtime_x"] = seconds > 0.0 ? 30.0 * static_cast<double>(state.iterations()) / seconds : 0.0;
    state.counters["mutex_hold_ms"] = seconds / static_cast<double>(state.iterations()) * 1000.0;
}
BENCHMARK(BM_RenderDemoClip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
