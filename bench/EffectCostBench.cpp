// What each effect type costs, and what two full rigs cost, as a share of one
// core at 48 kHz with 128-frame stereo blocks (share = time per block /
// (128 / 48000 s)). The types are read from the registry, so each effect class
// is measured the moment its factory replaces the stand-in.
//
//   EffectCost/<type>                one block of full-scale noise, default parameters;
//                                    a type that needs a resource plays one made here
//                                    (the standard WaveNet, two of them in a blend, a
//                                    0.5 s cabinet impulse, a 2 s reverb impulse, an
//                                    identity guest module)
//   DenormalRatio/<type>/executor    cost of a block after an impulse and 10 s of silence
//                                    over a block of steady noise, with denormals flushed
//                                    as the executor's block runs them (expected <= 1.5)
//   DenormalRatio/<type>/bare        the same without flushing, for comparison
//   Rig/builtin_amp, Rig/neural_amp  gate -> overdrive -> amp -> IR cabinet (0.5 s impulse)
//                                    -> digital delay -> room reverb through the executor;
//                                    the amp is the built-in amp or the neural amp node
//                                    with a standard-size WaveNet model
//   RigPaced/memcpy, RigPaced/ir_cabinet, RigPaced/builtin_amp, RigPaced/neural_amp,
//   RigPaced/neural_amp_stereo       the same rigs, and the IR cabinet alone, paced at real
//                                    time (one block every 2.667 ms), each block timed:
//                                    median, p99 and largest block as shares of the deadline,
//                                    beside a plain copy; and the CPU time of the whole
//                                    process beside the audio thread's own over the paced
//                                    blocks (what the dual-lane worker adds). QM_BENCH_FIFO=<1..99>
//                                    runs them at real-time priority (SCHED_FIFO).
//                                    neural_amp_stereo is the neural rig with other noise
//                                    on the right, so that the amp runs both its models.
//
// With --markdown the results are printed as two Markdown tables instead of
// the usual console report (scripts/effect-costs.sh).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/controller/PluginController.h"
#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/Realtime.h"
#include "engine/foundation/RealtimeParallel.h"
#include "engine/foundation/Wav.h"
#include "engine/graph/SignalGraphExecutor.h"
#include "engine/hosted/JuceHostedPluginEffect.h"
#include "tests/support/WasmModules.h"

#include "tests/support/NamModelFiles.h"

#include "bench/RealtimePriority.h"

namespace {

using namespace raredazo;

constexpr int kBlock = 128;
constexpr double kRate = 48000.0;
constexpr double kBlockSeconds = kBlock / kRate;

// A share of one core from the benchmark's time: the counter is the block's
// audio duration per iteration, inverted into time per block / block duration.
benchmark::Counter CoreShare() {
    return benchmark::Counter(kBlockSeconds,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One second of stereo full-scale noise, played in a loop.
struct NoiseLoop {
    NoiseLoop() : left(static_cast<std::size_t>(kRate)), right(left.size()) {
        std::mt19937 random(7);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        for (std::size_t i = 0; i < left.size(); ++i) {
            left[i] = noise(random);
            right[i] = noise(random);
        }
    }
    // The next block's input pointers.
    float** Next() {
        if (position + kBlock > left.size()) position = 0;
        pointers[0] = left.data() + position;
        pointers[1] = right.data() + position;
        position += kBlock;
        return pointers;
    }
    std::vector<float> left, right;
    std::size_t position = 0;
    float* pointers[2] = {nullptr, nullptr};
};

struct StereoOut {
    StereoOut() : left(kBlock), right(kBlock), pointers{left.data(), right.data()} {}
    std::vector<float> left, right;
    float* pointers[2];
};

// Loads the resource a type needs (see RigFiles below); false when none is made for it.
bool LoadMadeResource(EffectProcessor& fx, const EffectTypeInfo& info);

// A new node of the type with every parameter at its default and, when it
// needs one, its resource, prepared.
std::unique_ptr<EffectProcessor> CreatePrepared(const EffectTypeInfo& info) {
    auto fx = EffectRegistry::Instance().Create(info.id);
    for (const auto& param : info.parameters) fx->SetParam(param.key, param.defaultValue);
    if (info.requiresResource) LoadMadeResource(*fx, info);
    fx->Prepare(kRate, kBlock);
    if (auto rebuild = fx->TakeDeferredRebuild()) {
        rebuild->Build();
        fx->CommitDeferredRebuild(*rebuild);
    }
    return fx;
}

void EffectCost(benchmark::State& state, const EffectTypeInfo& info) {
    auto fx = CreatePrepared(info);
    NoiseLoop noise;
    StereoOut out;
    const ScopedFlushDenormals flush;  // as in the executor's block
    for (auto _ : state) {
        fx->Process(noise.Next(), out.pointers, kBlock);
        benchmark::DoNotOptimize(out.left.data());
        benchmark::ClobberMemory();
    }
    state.counters["share"] = CoreShare();
}

// Seconds for `blocks` blocks of the given input.
template <typename Input>
double TimeBlocks(EffectProcessor& fx, Input&& input, StereoOut& out, int blocks) {
    const auto start = std::chrono::steady_clock::now();
    for (int b = 0; b < blocks; ++b) {
        fx.Process(input(), out.pointers, kBlock);
        benchmark::DoNotOptimize(out.left.data());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void DenormalRatio(benchmark::State& state, const EffectTypeInfo& info, bool flushed) {
    constexpr int kSecondBlocks = static_cast<int>(kRate / kBlock);  // 375
    constexpr int kRounds = 5;
    std::unique_ptr<ScopedFlushDenormals> flush;
    if (flushed) flush = std::make_unique<ScopedFlushDenormals>();

    auto steady = CreatePrepared(info);
    auto quiet = CreatePrepared(info);
    NoiseLoop noise;
    StereoOut out;
    std::vector<float> silentL(kBlock, 0.0f), silentR(kBlock, 0.0f), impulseL(kBlock, 0.0f), impulseR(kBlock, 0.0f);
    impulseL[0] = impulseR[0] = 1.0f;
    float* silent[2] = {silentL.data(), silentR.data()};
    float* impulse[2] = {impulseL.data(), impulseR.data()};
    auto nextNoise = [&] { return noise.Next(); };
    auto nextSilence = [&] { return silent; };

    double bestSteady = 1e9;
    double bestQuiet = 1e9;
    for (auto _ : state) {
        TimeBlocks(*steady, nextNoise, out, kSecondBlocks);  // settle
        quiet->Process(impulse, out.pointers, kBlock);
        TimeBlocks(*quiet, nextSilence, out, 10 * kSecondBlocks);  // the tail decays for 10 s
        for (int round = 0; round < kRounds; ++round) {
            bestSteady = std::min(bestSteady, TimeBlocks(*steady, nextNoise, out, kSecondBlocks));
            bestQuiet = std::min(bestQuiet, TimeBlocks(*quiet, nextSilence, out, kSecondBlocks));
        }
        state.SetIterationTime(bestQuiet / kSecondBlocks);
    }
    state.counters["steady_share"] = bestSteady / kSecondBlocks / kBlockSeconds;
    state.counters["quiet_share"] = bestQuiet / kSecondBlocks / kBlockSeconds;
    state.counters["ratio"] = bestQuiet / bestSteady;
}

// The files the rigs load, made in code in a folder of their own.
class RigFiles {
public:
    RigFiles()
        : folder_(std::filesystem::temp_directory_path() / ("quillmoor-effect-costs-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(folder_);
        impulse_ = WriteImpulse("cabinet.wav", 0.5, 0.04);
        reverbImpulse_ = WriteImpulse("hall.wav", 2.0, 0.5);
        WriteWaveNet();
        module_ = test::WriteGuest(folder_ / "identity.wasm", test::GuestSpec{});
    }
    ~RigFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    const std::filesystem::path& Impulse() const { return impulse_; }
    const std::filesystem::path& ReverbImpulse() const { return reverbImpulse_; }
    const std::filesystem::path& Model() const { return model_; }
    const std::filesystem::path& Module() const { return module_; }

private:
    // Exponentially decaying noise behind a direct tap (0.5 s with a 40 ms
    // decay: a cabinet-sized impulse).
    std::filesystem::path WriteImpulse(const char* name, double seconds, double decaySeconds) {
        const auto frames = static_cast<std::size_t>(kRate * seconds);
        std::vector<float> ir(frames);
        std::mt19937 random(11);
        std::normal_distribution<float> noise(0.0f, 0.3f);
        for (std::size_t i = 0; i < frames; ++i)
            ir[i] = static_cast<float>(std::exp(-static_cast<double>(i) / (decaySeconds * kRate))) * noise(random);
        ir[0] = 0.9f;
        const auto path = folder_ / name;
        util::WriteStereo16BitWav(path, ir, ir, static_cast<int>(kRate));
        return path;
    }

    // The standard WaveNet of neural amp captures (two layer arrays of ten
    // layers, 16 then 8 channels), random weights, as the tests make it.
    void WriteWaveNet() {
        model_ = folder_ / "standard.nam";
        std::ofstream(model_) << test::MakeStandardWaveNetModelText(13);
    }

    std::filesystem::path folder_;
    std::filesystem::path impulse_;
    std::filesystem::path reverbImpulse_;
    std::filesystem::path model_;
    std::filesystem::path module_;
};

const RigFiles& Files() {
    static const RigFiles files;
    return files;
}

bool LoadMadeResource(EffectProcessor& fx, const EffectTypeInfo& info) {
    const RigFiles& files = Files();
    std::vector<std::filesystem::path> paths;
    if (info.resourceType == "nam")
        paths = {files.Model(), files.Model()};  // a blend plays both, the others the first
    else if (info.resourceType == "ir")
        paths = {info.category == "cab" ? files.Impulse() : files.ReverbImpulse()};
    else if (info.resourceType == "wasm")
        paths = {files.Module()};
    if (paths.empty()) return false;
    return fx.LoadResources(std::vector<ResourceRef>(paths.size()), paths);
}

GraphNode RigNode(const std::string& id, const std::string& alias) {
    GraphNode node;
    node.id = id;
    node.type = EffectRegistry::Instance().Resolve(alias);
    if (const auto info = EffectRegistry::Instance().GetTypeInfo(alias))
        for (const auto& param : info->parameters) node.params[param.key] = param.defaultValue;
    return node;
}

ResourceRef FileRef(const std::string& type, const std::filesystem::path& path) {
    ResourceRef ref;
    ref.resourceType = type;
    ref.filePath = path;
    return ref;
}

// One rig's executor, prepared and with its deferred builds done, and its input.
struct RigSetup {
    SignalGraphExecutor executor;
    std::vector<float> left, right;
    std::size_t position = 0;
    float* pointers[2] = {nullptr, nullptr};

    float** Next() {
        if (position + kBlock > left.size()) position = 0;
        pointers[0] = left.data() + position;
        pointers[1] = right.data() + position;
        position += kBlock;
        return pointers;
    }
};

// The two full rigs, and the IR cabinet alone.
enum class RigKind { BuiltinAmp, NeuralAmp, IrCabinet };

// The same guitar on both channels, or a different one on each.
enum class RigInput { SameOnBoth, DifferentOnEach };

std::unique_ptr<RigSetup> BuildRig(RigKind kind, std::string& error, RigInput input = RigInput::SameOnBoth) {
    const auto& files = Files();
    SignalGraph graph;
    GraphNode cab = RigNode("cab", "cab_ir");
    cab.resources = {FileRef("ir", files.Impulse())};
    if (kind == RigKind::IrCabinet) {
        graph.nodes = {cab};
    } else {
        GraphNode amp = RigNode("amp", kind == RigKind::NeuralAmp ? "amp_nam_optimized" : "amp_builtin");
        if (kind == RigKind::NeuralAmp) amp.resources = {FileRef("nam", files.Model())};
        graph.nodes = {RigNode("gate", "dynamics_gate"),  RigNode("drive", "overdrive"),   amp, cab,
                       RigNode("delay", "delay_digital"), RigNode("reverb", "reverb_room")};
    }
    for (const auto& node : graph.nodes)
        if (!EffectRegistry::Instance().HasType(node.type)) {
            error = "type not registered: " + node.type;
            return nullptr;
        }
    // A chain from the input through the nodes in order to the output.
    std::string from = "__input__";
    for (std::size_t i = 0; i <= graph.nodes.size(); ++i) {
        GraphEdge edge;
        edge.from = from;
        edge.to = i < graph.nodes.size() ? graph.nodes[i].id : "__output__";
        graph.edges.push_back(edge);
        from = edge.to;
    }

    auto rig = std::make_unique<RigSetup>();
    SignalGraphExecutor& executor = rig->executor;
    executor.SetGraph(graph);
    executor.Prepare(kRate, kBlock);
    // Heavy work the effects hand out (convolvers, models) is built as the idle tick would.
    for (int pass = 0; pass < 4; ++pass) {
        auto rebuild = executor.TakeDeferredRebuilds();
        if (!rebuild) break;
        rebuild->Build();
        executor.CommitDeferredRebuilds(*rebuild);
    }

    // A guitar-like input: noise bursts that decay like plucked strings, twice a
    // second, the same on both channels as a mono guitar into the stereo path,
    // or other noise under the same bursts on the right (so that a stereo
    // node runs both its channels).
    rig->left.resize(static_cast<std::size_t>(kRate));
    rig->right.resize(rig->left.size());
    std::mt19937 random(17);
    std::mt19937 otherRandom(18);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (std::size_t i = 0; i < rig->left.size(); ++i) {
        const double t = static_cast<double>(i % (rig->left.size() / 2)) / kRate;
        const auto envelope = static_cast<float>(0.5 * std::exp(-t * 6.0));
        rig->left[i] = envelope * noise(random);
        rig->right[i] = input == RigInput::SameOnBoth ? rig->left[i] : envelope * noise(otherRandom);
    }
    return rig;
}

void Rig(benchmark::State& state, bool neural) {
    std::string error;
    auto rig = BuildRig(neural ? RigKind::NeuralAmp : RigKind::BuiltinAmp, error);
    if (!rig) {
        state.SkipWithError(error.c_str());
        return;
    }
    StereoOut out;
    for (auto _ : state) {
        rig->executor.Process(rig->Next(), out.pointers, kBlock);
        benchmark::DoNotOptimize(out.left.data());
        benchmark::ClobberMemory();
    }
    state.counters["share"] = CoreShare();
}

// The rigs paced as a host paces them: one 128-frame block every 2.667 ms,
// each block timed on its own; the thread sleeps between blocks, so caches and
// the core's clock start cold as they do in a host. "memcpy" copies the input
// to the output in the same pacing: the floor of what a paced block can cost.
// Reports the median, p99 and largest block and the blocks over 25 % and
// 100 % of the deadline, as shares of the deadline. QM_PACED_BLOCKS sets how
// many blocks each case runs (3000 by default, 8 s).
//
// Over the paced blocks it also reads the CPU time of the process and of the
// audio thread itself, as shares of one core: the difference is the dual-lane
// worker's (the only other thread at work; "threads" counts them), of which
// "worker_lanes_%" is the time it spent running lanes and "worker_beyond_%"
// the rest (waking, spinning, sleeping and waking again), "worker_extra" that
// rest relative to its lanes' time.
enum class PacedCase { Memcpy, IrCabinet, BuiltinRig, NeuralRig, NeuralRigStereo };

double CpuSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Threads of this process (the entries of /proc/self/task).
int ThreadCount() {
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

void RigPaced(benchmark::State& state, PacedCase which) {
    // Before the rig is built: the dual-lane worker, started by its first
    // Prepare, then inherits the priority too.
    const raredazo::bench::ScopedBenchPriority priority;
    std::unique_ptr<RigSetup> rig;
    if (which != PacedCase::Memcpy) {
        std::string error;
        const bool neural = which == PacedCase::NeuralRig || which == PacedCase::NeuralRigStereo;
        rig = BuildRig(neural                          ? RigKind::NeuralAmp
                       : which == PacedCase::IrCabinet ? RigKind::IrCabinet
                                                       : RigKind::BuiltinAmp,
                       error, which == PacedCase::NeuralRigStereo ? RigInput::DifferentOnEach : RigInput::SameOnBoth);
        if (!rig) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    int blocks = 3000;
    if (const char* env = std::getenv("QM_PACED_BLOCKS")) blocks = std::max(100, std::atoi(env));
    NoiseLoop noise;
    StereoOut out;
    auto block = [&] {
        if (rig) {
            rig->executor.Process(rig->Next(), out.pointers, kBlock);
        } else {
            float** in = noise.Next();
            std::memcpy(out.left.data(), in[0], sizeof(float) * kBlock);
            std::memcpy(out.right.data(), in[1], sizeof(float) * kBlock);
        }
        benchmark::DoNotOptimize(out.left.data());
        benchmark::ClobberMemory();
    };
    // Warm up hot, as a host's first blocks after a load would.
    for (int i = 0; i < 200; ++i) block();

    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(kBlockSeconds * 1e9));

    std::vector<double> shares;
    shares.reserve(static_cast<std::size_t>(blocks));
    auto& lanes = rtparallel::DualLaneExecutor::Instance();
    const auto onWorkerBefore = lanes.LanesOnWorker();
    const auto takenBackBefore = lanes.LanesTakenBack();
    const auto lateBefore = lanes.LanesLate();
    const auto keptBefore = lanes.LanesKept();
    // The audio entry's patience with the dual-lane worker.
    lanes.SetPatience(
        std::chrono::duration_cast<std::chrono::nanoseconds>(PluginController::kLanePatienceShare * period));
    const int threads = ThreadCount();
    const auto laneTimeBefore = lanes.LaneTimeOnWorker();
    const double processBefore = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double threadBefore = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const auto wallBefore = Clock::now();
    for (auto _ : state) {
        auto next = Clock::now();
        for (int i = 0; i < blocks; ++i) {
            next += period;
            std::this_thread::sleep_until(next);
            const auto start = Clock::now();
            block();
            shares.push_back(std::chrono::duration<double>(Clock::now() - start).count() / kBlockSeconds);
        }
    }
    const double threadCpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - threadBefore;
    const double processCpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    const double workerLanes = std::chrono::duration<double>(lanes.LaneTimeOnWorker() - laneTimeBefore).count();
    std::sort(shares.begin(), shares.end());
    auto at = [&](double q) { return shares[static_cast<std::size_t>(q * static_cast<double>(shares.size() - 1))]; };
    state.counters["median_%"] = 100.0 * at(0.5);
    state.counters["p99_%"] = 100.0 * at(0.99);
    state.counters["max_%"] = 100.0 * shares.back();
    state.counters["over_25%"] =
        static_cast<double>(shares.end() - std::upper_bound(shares.begin(), shares.end(), 0.25));
    state.counters["over_100%"] =
        static_cast<double>(shares.end() - std::upper_bound(shares.begin(), shares.end(), 1.0));
    state.counters["blocks"] = static_cast<double>(shares.size());
    // How the second lanes of the dual-lane effects ran: on the worker, taken
    // back by the audio thread because the worker had not started them, left
    // to a worker too late to wait for, or kept by the audio thread because
    // the worker slept and the lanes were too short to wake it for.
    state.counters["lanes_on_worker"] = static_cast<double>(lanes.LanesOnWorker() - onWorkerBefore);
    state.counters["lanes_taken_back"] = static_cast<double>(lanes.LanesTakenBack() - takenBackBefore);
    state.counters["lanes_late"] = static_cast<double>(lanes.LanesLate() - lateBefore);
    state.counters["lanes_kept"] = static_cast<double>(lanes.LanesKept() - keptBefore);
    state.counters["process_cpu_%"] = 100.0 * processCpu / wall;
    state.counters["thread_cpu_%"] = 100.0 * threadCpu / wall;
    state.counters["cpu_ratio"] = threadCpu > 0.0 ? processCpu / threadCpu : 0.0;
    state.counters["worker_lanes_%"] = 100.0 * workerLanes / wall;
    state.counters["worker_beyond_%"] = 100.0 * (processCpu - threadCpu - workerLanes) / wall;
    state.counters["worker_extra"] = workerLanes > 0.0 ? (processCpu - threadCpu - workerLanes) / workerLanes : 0.0;
    state.counters["threads"] = threads;
    state.counters["wake_us"] = static_cast<double>(lanes.WakeLatency().count()) / 1000.0;
    state.counters["wake_cpu_us"] = static_cast<double>(lanes.WakeCost().count()) / 1000.0;
    state.counters["fifo"] = priority.Realtime() ? 1.0 : 0.0;
    lanes.SetPatience(std::chrono::nanoseconds(-1));
}

// Prints the two tables once every benchmark has run.
class MarkdownReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            Row row;
            row.error = run.error_occurred ? run.error_message : std::string();
            for (const auto& [key, counter] : run.counters) row.counters[key] = counter.value;
            rows_[run.run_name.function_name] = row;
        }
    }
    void Finalize() override {
        std::sort(types_.begin(), types_.end());
        std::printf("### Effect types (48 kHz, 128-frame stereo blocks, default parameters, noise)\n\n");
        std::printf(
            "| type | share of one core | after impulse + 10 s silence vs. noise (executor) | "
            "the same without flushing denormals |\n|---|---:|---:|---:|\n");
        for (const auto& type : types_) {
            std::printf("| %s | %s | %s | %s |\n", type.c_str(), Share("EffectCost/" + type).c_str(),
                        Ratio("DenormalRatio/" + type + "/executor").c_str(),
                        Ratio("DenormalRatio/" + type + "/bare").c_str());
        }
        std::printf(
            "\n### Full rig (gate, overdrive, amp, IR cabinet 0.5 s, digital delay, room reverb; "
            "stereo, through the executor)\n\n| amp | share of one core |\n|---|---:|\n");
        std::printf("| built-in amp (amp_builtin) | %s |\n", Share("Rig/builtin_amp").c_str());
        std::printf("| neural amp (amp_nam_optimized, standard WaveNet) | %s |\n", Share("Rig/neural_amp").c_str());
    }
    void AddType(const std::string& type) { types_.push_back(type); }

private:
    struct Row {
        std::string error;
        std::map<std::string, double> counters;
    };
    std::string Share(const std::string& name) const {
        const auto it = rows_.find(name);
        if (it == rows_.end()) return "not run";
        if (!it->second.error.empty()) return "error: " + it->second.error;
        char text[32];
        std::snprintf(text, sizeof text, "%.3f %%", 100.0 * it->second.counters.at("share"));
        return text;
    }
    std::string Ratio(const std::string& name) const {
        const auto it = rows_.find(name);
        if (it == rows_.end()) return "not run";
        if (!it->second.error.empty()) return "error: " + it->second.error;
        char text[32];
        const double ratio = it->second.counters.at("ratio");
        // Above 1.5 a quiet tail costs noticeably more than playing: shown in bold.
        std::snprintf(text, sizeof text, ratio > 1.5 ? "**%.2f**" : "%.2f", ratio);
        return text;
    }
    std::vector<std::string> types_;
    std::map<std::string, Row> rows_;
};

}  // namespace

int main(int argc, char** argv) {
    bool markdown = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--markdown") == 0)
            markdown = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;

    RegisterAllEffects();
    RegisterJuceHostedPluginEffect();
    MarkdownReporter reporter;
    for (const auto& info : EffectRegistry::Instance().GetAllTypes()) {
        const std::string name = info.aliases.empty() ? info.id : info.aliases.front();
        reporter.AddType(name);
        benchmark::RegisterBenchmark(("EffectCost/" + name).c_str(), EffectCost, info);
        for (bool flushed : {true, false})
            benchmark::RegisterBenchmark(("DenormalRatio/" + name + (flushed ? "/executor" : "/bare")).c_str(),
                                         DenormalRatio, info, flushed)
                ->Iterations(1)
                ->UseManualTime();
    }
    benchmark::RegisterBenchmark("Rig/builtin_amp", Rig, false);
    benchmark::RegisterBenchmark("Rig/neural_amp", Rig, true);
    benchmark::RegisterBenchmark("RigPaced/memcpy", RigPaced, PacedCase::Memcpy)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark("RigPaced/ir_cabinet", RigPaced, PacedCase::IrCabinet)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark("RigPaced/builtin_amp", RigPaced, PacedCase::BuiltinRig)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark("RigPaced/neural_amp", RigPaced, PacedCase::NeuralRig)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark("RigPaced/neural_amp_stereo", RigPaced, PacedCase::NeuralRigStereo)
        ->Iterations(1)
        ->UseRealTime();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (markdown)
        benchmark::RunSpecifiedBenchmarks(&reporter);
    else
        benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
