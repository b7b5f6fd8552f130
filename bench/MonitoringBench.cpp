// Costs of the monitoring audio path: the metronome's click render, the
// tuner's per-block feed and what signal diagnostics add to a mixer block.
// Figures are per sample and per 128-frame block. Message-thread costs: the
// "sld" message for 50 nodes, and the analysis requests as the page sends them.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/controller/IPluginHost.h"
#include "engine/controller/PluginController.h"
#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/foundation/Wav.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "engine/monitoring/EffectAnalysis.h"
#include "engine/monitoring/MetronomeService.h"
#include "engine/monitoring/TelemetryPublisher.h"
#include "engine/monitoring/TunerEngine.h"
#include "engine/presets/Preset.h"

namespace {

using namespace raredazo;

// Times the metronome, the tuner, mixer telemetry and the building of its level message, and then
// offline analysis. The smaller benchmarks create one component, prepare it and feed it fixed
// buffers; the two request benchmarks go through a whole controller built by a fixture with
// impulse files on disk. Benchmarks that use effects by type name register the effects first. The
// host here serves the metronome and discards whatever it is sent, while the one used with the
// controller keeps the last message, so that a result can be checked after the loop.
class BenchHost : public IPluginHost {
public:
    void SendMessageToUI(const std::string&) override {}
    void BrowseFileAsync(BrowseFileType, const std::string&, FileCallback) override {}
    void SaveFileAsync(BrowseFileType, const std::string&, const std::string&, FileCallback) override {}
    void RunOnMainThread(std::function<void()>) override {}
    std::filesystem::path GetUserDataPath() const override { return {}; }
    std::filesystem::path GetBundledAssetsPath() const override { return {}; }
    double GetSampleRate() const override { return 48000.0; }
    int GetBlockSize() const override { return 128; }
    bool IsStandalone() const override { return true; }
};

// Synthetic clicks at 300 bpm in 1/32 notes: a click sounds most of the time.
void MetronomeRender(benchmark::State& state) {
    BenchHost host;
    nlohmann::json settings = nlohmann::json::object();
    std::filesystem::path folder;
    // The service starts from an empty settings object and an empty folder path, so nothing stored
    // on the machine affects the run.
    MetronomeService metronome(host, settings, folder, {});
    metronome.ApplySettingsFromAppSettings();
    // Comes after the settings are applied, so these values are in force when rendering starts.
    // With a quarter-note beat, 300 bpm is 200 ms per beat and a 1/32 note is 25 ms: a click every
    // 1200 samples, or about every 9.4 blocks.
    metronome.ApplyRequest({{"enabled", true}, {"bpm", 300}, {"subdivision", "1/32"}});
    std::vector<float> left(128), right(128);
    float* channels[2] = {left.data(), right.data()};
    for (auto _ : state) {
        metronome.Render(channels, 128);
        benchmark::DoNotOptimize(left.data());
    }
    state.SetItemsProcessed(state.iterations() * 128);
    // The inverted rate is time per sample, held in seconds: a block that takes 1.28 microseconds
    // gives 1e-8, which is 10 ns.
    state.counters["ns/sample"] = benchmark::Counter(static_cast<double>(state.iterations() * 128),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(MetronomeRender);

// The tuner fed a guitar-like tone, per 128-frame block; the rate is the argument.
void TunerProcess(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    TunerEngine tuner;
    tuner.Prepare(rate);
    tuner.SetEnabled(true);
    // One second of audio. Both partials, 110 and 220 Hz, complete whole cycles in that time, so
    // going back to the start does not break the waveform.
    std::vector<float> tone(static_cast<std::size_t>(rate));
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] =
            0.4f * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 110.0 * static_cast<double>(i) / rate) +
                                      0.3 * std::sin(2.0 * 3.141592653589793 * 220.0 * static_cast<double>(i) / rate));
    std::size_t at = 0;
    for (auto _ : state) {
        // Wraps before a block would run past the end. Both registered rates are multiples of 128,
        // 375 and 750 blocks, so no samples are left over at the wrap.
        if (at + 128 > tone.size()) at = 0;
        tuner.Process(tone.data() + at, 128);
        at += 128;
    }
    state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(TunerProcess)->Arg(48000)->Arg(96000);

// ---- Telemetry ----

// One voice of `nodes` gain stages between input and output: cheap nodes, so
// that what telemetry adds per node stands out.
Preset GainChain(int nodes) {
    Preset preset;
    preset.id = "chain";
    // Input and output are part of the list, so the order of ids is the order of the signal. Three
    // gains give five nodes and four edges.
    std::vector<std::string> ids = {"__input__"};
    for (int i = 0; i < nodes; ++i) ids.push_back("gain" + std::to_string(i));
    ids.push_back("__output__");
    for (const auto& id : ids) {
        GraphNode node;
        node.id = id;
        node.type = id == "__input__"    ? "input"
                    : id == "__output__" ? "output"
                                         : "0bcd895e-5d36-4247-a351-6bed1fcb37a8";
        preset.graph.nodes.push_back(node);
    }
    // Comparing i + 1 with the size stops at the last pair without subtracting from an unsigned
    // value.
    for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
        GraphEdge edge;
        edge.from = ids[i];
        edge.to = ids[i + 1];
        preset.graph.edges.push_back(edge);
    }
    return preset;
}

// A 128-frame mixer block of one voice with 16 nodes, diagnostics off (0) or on
// (1): the difference is what the audio thread pays for telemetry (stage
// levels, per-node timing and levels, all written into atomics).
void TelemetryAudioBlock(benchmark::State& state) {
    // The benchmark library may call this function several times while it settles on an iteration
    // count; the static makes registration run only on the first call. It comes before the mixer
    // is given a preset that names effect types.
    static const bool registered = (RegisterAllEffects(), true);
    (void)registered;
    MultiPresetMixer mixer;
    // With one thread the measured time covers all the work of the block, with no waiting for
    // workers mixed in.
    mixer.SetMultiThreadedProcessingEnabled(false);
    mixer.Prepare(48000.0, 128);
    // The 16 gains come with an input and an output node, so the graph has 18 nodes and 17 edges.
    mixer.AddActivePreset(GainChain(16), "p1", "chain");
    mixer.SetSignalDiagnosticsEnabled(state.range(0) != 0);
    std::vector<float> inL(128), inR(128), outL(128), outR(128);
    for (std::size_t i = 0; i < inL.size(); ++i)
        inL[i] = inR[i] = 0.25f * static_cast<float>(std::sin(0.13 * static_cast<double>(i)));
    float* in[2] = {inL.data(), inR.data()};
    float* out[2] = {outL.data(), outR.data()};
    for (auto _ : state) {
        mixer.Process(in, out, 128);
        benchmark::DoNotOptimize(outL.data());
    }
    state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(TelemetryAudioBlock)->ArgName("diagnostics")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The mixer's own share, paid on every block while diagnostics are on: the
// levels of its three stages, measured and stored into atomics.
void TelemetryStageRecord(benchmark::State& state) {
    MixerTelemetry telemetry;
    std::vector<float> left(128), right(128);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = 0.25f * static_cast<float>(std::sin(0.13 * static_cast<double>(i)));
        // A mirrored copy has the same peak and RMS as the left channel, though the samples
        // differ.
        right[i] = -left[i];
    }
    for (auto _ : state) {
        // The three stages get the same buffers, so an iteration is three equal calls that differ
        // only in where the levels are stored.
        telemetry.Record(MixerTelemetry::Stage::RawInput, left.data(), right.data(), 128);
        telemetry.Record(MixerTelemetry::Stage::Input, left.data(), right.data(), 128);
        telemetry.Record(MixerTelemetry::Stage::Output, left.data(), right.data(), 128);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(TelemetryStageRecord);

// Building "sld" (5n + 13 numbers) for 50 nodes.
void SignalLevelsMessage50Nodes(benchmark::State& state) {
    MixerTelemetry::Snapshot snapshot;
    snapshot.rawInputLevels = {0.5, 0.2, 0};
    snapshot.inputLevels = {0.5, 0.2, 0};
    snapshot.outputLevels = {0.9, 0.3, 0};
    for (int i = 0; i < 50; ++i) {
        MixerTelemetry::NodeSignalLevel node;
        node.stage = "preset";
        node.instanceId = "p1";
        node.nodeId = "node" + std::to_string(i);
        node.type = "4b4025ca-64cd-4180-be79-81873b618dba";
        node.outputChannels = 2;
        // Levels grow with the index, peaks from 0.01 to 0.5 and RMS from 0.003 to 0.15, so the
        // numbers to be formatted vary, and RMS stays below peak as in a real signal.
        node.peak = 0.01 * (i + 1);
        node.rms = 0.003 * (i + 1);
        snapshot.nodeLevels.push_back(node);
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The string is created and freed inside the loop, so its memory handling counts towards
        // the time. For 50 nodes the message holds 5 * 50 + 13 = 263 numbers.
        const std::string text = TelemetryPublisher::BuildLevelsMessage(snapshot, 3);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(SignalLevelsMessage50Nodes)->Unit(benchmark::kMicrosecond);

// ---- Offline analysis ----

void RenderCabinetImpulse(benchmark::State& state) {
    static const bool registered = (RegisterAllEffects(), true);
    (void)registered;
    for (auto _ : state) {
        // The result lives for one iteration, so freeing it is timed along with the render.
        auto rendered = effect_analysis::RenderImpulse("cab_simple", {}, 8192);
        benchmark::DoNotOptimize(rendered);
    }
}
BENCHMARK(RenderCabinetImpulse)->Unit(benchmark::kMillisecond);

// Gives the controller a real user folder but an empty path for bundled assets. Each message
// replaces the one before, so only the most recent can be inspected.
class QuietHost : public IPluginHost {
public:
    explicit QuietHost(std::filesystem::path folder) : userFolder(std::move(folder)) {}
    void SendMessageToUI(const std::string& text) override { last = text; }
    void BrowseFileAsync(BrowseFileType, const std::string&, FileCallback) override {}
    void SaveFileAsync(BrowseFileType, const std::string&, const std::string&, FileCallback) override {}
    void RunOnMainThread(std::function<void()>) override {}
    std::filesystem::path GetUserDataPath() const override { return userFolder; }
    std::filesystem::path GetBundledAssetsPath() const override { return {}; }
    double GetSampleRate() const override { return 48000.0; }
    int GetBlockSize() const override { return 128; }

    std::string last;

private:
    std::filesystem::path userFolder;
};

// A controller in a private HOME with two 1 s impulse files (the second 24
// samples later) and the first registered as a library IR.
struct AnalysisBench {
    AnalysisBench() {
        std::string folder = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
        // The template is edited in place, so the string names the new folder afterwards. It must
        // exist before HOME is set and the burst files are written into it.
        if (::mkdtemp(folder.data()) == nullptr) std::abort();
        home = folder;
        ::setenv("HOME", folder.c_str(), 1);
        host = std::make_unique<QuietHost>(home / ".config" / "Quillmoor Guitar");
        controller = std::make_unique<PluginController>(*host);
        controller->Initialize();
        fileA = WriteBurst("a.wav", 0);
        fileB = WriteBurst("b.wav", 24);
        // Only the first file needs a library entry: the cabinet match request looks it up by this
        // id, while the alignment request passes file paths.
        LibraryResource resource;
        resource.type = "ir";
        resource.id = "bench-ir";
        resource.name = "Bench IR";
        resource.filePath = fileA;
        controller->AppendUserLibraryResource(resource);
    }
    ~AnalysisBench() {
        // Released before the folder is deleted, so the controller is gone by the time its files
        // are.
        controller.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    // Writes a decaying 700 Hz tone that starts after the given number of silent samples. Time
    // counts from the onset, so a delay moves the same burst later and cuts its tail at the fixed
    // length: 24 samples at 48 kHz is a shift of 0.5 ms. The envelope falls to about 37 percent
    // after 2000 samples.
    std::filesystem::path WriteBurst(const char* name, std::size_t delay) const {
        std::vector<float> x(48000, 0.0f);
        for (std::size_t i = delay; i < x.size(); ++i) {
            const double t = static_cast<double>(i - delay);
            x[i] = static_cast<float>(0.3 * std::exp(-t / 2000.0) *
                                      std::sin(2.0 * 3.141592653589793 * 700.0 * t / 48000.0));
        }
        // Both entries point at one vector, so the file is stereo with identical channels; the
        // vector must outlive the encoding call.
        std::vector<const std::vector<float>*> channels = {&x, &x};
        const auto bytes = util::Encode16BitWav(channels, 48000);
        const auto path = home / name;
        // The unnamed stream is closed when the statement ends, so the data is on file before the
        // path is handed out.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    std::filesystem::path home;
    std::filesystem::path fileA;
    std::filesystem::path fileB;
    // Must stay above the controller, which is constructed from a reference to it: reverse
    // destruction then removes the controller first.
    std::unique_ptr<QuietHost> host;
    std::unique_ptr<PluginController> controller;
};

void AnalyzeIrAlignmentRequest(benchmark::State& state) {
    AnalysisBench bench;
    const nlohmann::json request = {{"type", "analyzeIrAlignment"},
                                    {"irA", {{"filePath", bench.fileA.string()}}},
                                    {"irB", {{"filePath", bench.fileB.string()}}}};
    for (auto _ : state) bench.controller->HandleAnalyzeIrAlignmentRequest(request);
    // Looks for a result field in the last message once the loop is over, so a request that
    // produced no alignment is marked as an error instead of passing as a fast time.
    if (bench.host->last.find("alignedOffsetMs") == std::string::npos) state.SkipWithError("no alignment");
}
BENCHMARK(AnalyzeIrAlignmentRequest)->Unit(benchmark::kMillisecond);

void MatchSimpleCabToIrRequest(benchmark::State& state) {
    AnalysisBench bench;
    // The id has to match the one the fixture registered, or the request has no impulse to work
    // on.
    const nlohmann::json request = {{"type", "matchSimpleCabToIr"}, {"resourceId", "bench-ir"}};
    for (auto _ : state) bench.controller->HandleMatchSimpleCabToIrRequest(request);
    // The check stays outside the loop, so searching the text adds nothing to the measured time.
    if (bench.host->last.find("rmsErrorDb") == std::string::npos) state.SkipWithError("no match");
}
BENCHMARK(MatchSimpleCabToIrRequest)->Unit(benchmark::kMillisecond);

}  // namespace
