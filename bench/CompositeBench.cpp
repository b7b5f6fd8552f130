// What a composite costs over the same effects laid out flat, per 128-frame
// block at 48 kHz (the inner executor and its pool included), and reading a
// library folder of 200 definitions; for model blends, filling a preset's
// blend nodes from a library of 200 blends and finding the preset that uses a
// blend among 1000 stored ones.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "engine/composite/BlendDefinitions.h"
#include "engine/composite/CompositeEffectLibrary.h"
#include "engine/controller/PluginController.h"
#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/graph/SignalGraphExecutor.h"
#include "engine/presets/PresetStorage.h"

namespace {

namespace fs = std::filesystem;
using namespace raredazo;

// The gain node's type id, used both as a plain node and as the inner node of a composite, so both
// sides of a comparison run the same effect.
const std::string kGainType = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";
constexpr int kBlock = 128;

// Eight effects of the kinds a user groups into one composite.
const std::vector<std::string> kEightTypes = {"overdrive",  "eq_parametric", "compressor_vca", kGainType,
                                              "distortion", "dynamics_gate", "eq_parametric",  kGainType};

// Builds a series graph from __input__ to __output__, one node per type, with ids made of the
// prefix and the index. For n types it makes n + 1 edges; an empty list leaves the single edge
// from input straight to output.
SignalGraph Chain(const std::vector<std::string>& types, const std::string& prefix) {
    SignalGraph graph;
    std::string previous = "__input__";
    for (std::size_t i = 0; i < types.size(); ++i) {
        GraphNode node;
        node.id = prefix + std::to_string(i);
        node.type = types[i];
        graph.nodes.push_back(node);
        graph.edges.push_back({previous, node.id, 0, 0, 1.0});
        previous = node.id;
    }
    graph.edges.push_back({previous, "__output__", 0, 0, 1.0});
    return graph;
}

// Wraps a series chain in a composite definition with one exposed parameter. That parameter points
// at node "n0", which exists only because Chain is called with the prefix "n" and a list that is
// not empty; changing the prefix means changing nodeId too.
CompositeEffectDefinition Definition(const std::string& id, const std::vector<std::string>& inner) {
    CompositeEffectDefinition d;
    d.id = id;
    d.name = id;
    d.category = "drive";
    d.innerGraph = Chain(inner, "n");
    ExposedParameter level;
    level.paramId = "level";
    level.nodeId = "n0";
    level.nodeParamKey = "gainDb";
    level.minValue = -24.0;
    level.maxValue = 6.0;
    d.exposedParams.push_back(level);
    return d;
}

// Shared loop of the executor benchmarks. The graph is set and prepared before timing starts, so
// only Process on one block is measured.
void RunExecutor(benchmark::State& state, const SignalGraph& graph) {
    SignalGraphExecutor executor;
    executor.SetGraph(graph);
    executor.Prepare(48000.0, kBlock);
    std::vector<float> left(kBlock), right(kBlock), outL(kBlock), outR(kBlock);
    // A ramp of 37 samples from -0.3 to 0.3: i = 0 gives -18/18 * 0.3 = -0.3, i = 18 gives 0, i =
    // 36 gives 0.3, and i = 37 starts again at -0.3.
    for (int i = 0; i < kBlock; ++i)
        left[static_cast<std::size_t>(i)] = right[static_cast<std::size_t>(i)] =
            0.3f * static_cast<float>((i % 37) - 18) / 18.0f;
    // Output goes to buffers of its own, so each iteration is fed the same block and not the
    // previous result.
    float* in[2] = {left.data(), right.data()};
    float* out[2] = {outL.data(), outR.data()};
    for (auto _ : state) {
        executor.Process(in, out, kBlock);
        benchmark::DoNotOptimize(outL.data());
    }
}

// The graph "__input__ -> one node -> __output__", the node plain or the composite holding it.
void BM_OneGain(benchmark::State& state) {
    RegisterAllEffects();
    // The benchmark library calls this function several times, for each argument and while it
    // settles the iteration count. The static library lives through all of them, and the same
    // definition is added again under the same id.
    static CompositeEffectLibrary library;
    library.AddDefinition(Definition("bench-one-gain", {kGainType}));
    // The executor is handed only a type name, never the library, so the definition has to be
    // added before this call. Both cases are an outer graph of one node, which leaves the
    // composite's wrapping as the difference.
    RunExecutor(state, Chain({state.range(0) != 0 ? "composite:bench-one-gain" : kGainType}, "outer"));
    state.SetLabel(state.range(0) != 0 ? "composite" : "plain gain");
}
BENCHMARK(BM_OneGain)->Arg(0)->Arg(1);

void BM_EightNodes(benchmark::State& state) {
    RegisterAllEffects();
    static CompositeEffectLibrary library;
    library.AddDefinition(Definition("bench-eight", kEightTypes));
    // Both cases come from Chain(kEightTypes, "n"): argument 0 runs those eight nodes directly,
    // argument 1 runs them inside one composite node.
    RunExecutor(state, state.range(0) != 0 ? Chain({"composite:bench-eight"}, "outer") : Chain(kEightTypes, "n"));
    state.SetLabel(state.range(0) != 0 ? "composite" : "flat chain");
}
BENCHMARK(BM_EightNodes)->Arg(0)->Arg(1);

// LoadFromDirectory of 200 definition files of eight nodes each (registration included).
void BM_LoadFromDirectory200(benchmark::State& state) {
    RegisterAllEffects();
    // The process id keeps runs going on at the same time out of each other's folder.
    const fs::path root = fs::temp_directory_path() / ("qm-composite-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "user");
    for (int i = 0; i < 200; ++i) {
        const CompositeEffectDefinition d = Definition("bench-load-" + std::to_string(i), kEightTypes);
        // The temporary stream is destroyed at the end of this statement, so each file is flushed
        // and closed before the loop reads it.
        std::ofstream(root / "user" / (d.id + ".json")) << SerializeCompositeEffectDefinition(d).dump(2);
    }
    for (auto _ : state) {
        CompositeEffectLibrary library;
        library.LoadFromDirectory(root);
        benchmark::DoNotOptimize(library.GetAll().data());
        // Taking the 200 definitions out again is left out of the measured time. The library's
        // destructor runs after timing resumes, with those definitions already removed.
        state.PauseTiming();
        for (int i = 0; i < 200; ++i) library.RemoveDefinition("bench-load-" + std::to_string(i));
        state.ResumeTiming();
    }
    fs::remove_all(root);
}
BENCHMARK(BM_LoadFromDirectory200)->Unit(benchmark::kMillisecond);

// A controller in a private HOME with a library of 200 blends of four
// mapped models each.
class QuietHost : public IPluginHost {
public:
    explicit QuietHost(fs::path folder) : userFolder(std::move(folder)) {}
    void SendMessageToUI(const std::string&) override {}
    void BrowseFileAsync(BrowseFileType, const std::string&, FileCallback) override {}
    void SaveFileAsync(BrowseFileType, const std::string&, const std::string&, FileCallback) override {}
    // The task is dropped, not queued: work the controller posts this way never runs in these
    // benchmarks.
    void RunOnMainThread(std::function<void()>) override {}
    fs::path GetUserDataPath() const override { return userFolder; }
    fs::path GetBundledAssetsPath() const override { return {}; }
    double GetSampleRate() const override { return 48000.0; }
    int GetBlockSize() const override { return 128; }

private:
    fs::path userFolder;
};

struct BlendBench {
    BlendBench() {
        std::string folder = (fs::temp_directory_path() / "qm-blend-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in the string's own buffer, so folder holds the real
        // path afterwards.
        if (::mkdtemp(folder.data()) == nullptr) std::abort();
        home = folder;
        ::setenv("HOME", folder.c_str(), 1);
        host = std::make_unique<QuietHost>(home / ".config" / "Quillmoor Guitar");
        controller = std::make_unique<PluginController>(*host);
        controller->Initialize();
        nlohmann::json blends = nlohmann::json::array();
        for (int i = 0; i < 200; ++i) {
            nlohmann::json mappings = nlohmann::json::array();
            for (int m = 0; m < 4; ++m)
                mappings.push_back({{"id", "model-" + std::to_string(i) + "-" + std::to_string(m)},
                                    {"parameterId", "gain"},
                                    {"parameterValue", m * 2.5},
                                    {"parameters", {{"gain", m * 2.5}, {"bass", m * 0.5}}}});
            blends.push_back({{"id", "blend-" + std::to_string(i)},
                              {"name", "Blend " + std::to_string(i)},
                              {"category", "amp"},
                              {"modelMappings", std::move(mappings)}});
        }
        // Set after Initialize, so it replaces whatever library the start-up left there.
        controller->blendLibrary = std::move(blends);
    }
    ~BlendBench() {
        // The controller was built on a reference to the host and its folder, so it goes first,
        // before the files are removed.
        controller.reset();
        // With an error code remove_all reports failure instead of throwing, which would end the
        // program from a destructor.
        std::error_code error;
        fs::remove_all(home, error);
    }

    fs::path home;
    std::unique_ptr<QuietHost> host;
    std::unique_ptr<PluginController> controller;
};

// 40 nodes, 8 of them blend nodes spread over the library.
Preset FortyNodePreset(int salt) {
    std::vector<std::string> types;
    // i % 5 == 2 picks nodes 2, 7, 12 up to 37, eight in all; the rest are overdrive at even and
    // gain at odd positions.
    for (int i = 0; i < 40; ++i)
        types.push_back(i % 5 == 2 ? controller_detail::kBlendNodeType : (i % 2 == 0 ? "overdrive" : kGainType));
    Preset preset;
    preset.id = "preset-" + std::to_string(salt);
    preset.name = preset.id;
    preset.graph = Chain(types, "n");
    // Advances by 23 before each use and wraps only in the name: salt 7 gives blends 30, 53, 76
    // and so on up to 191.
    int blend = salt;
    for (GraphNode& node : preset.graph.nodes)
        if (node.type == controller_detail::kBlendNodeType)
            node.config["blendId"] = "blend-" + std::to_string((blend += 23) % 200);
    return preset;
}

void BM_ApplyBlendDefinitions(benchmark::State& state) {
    BlendBench bench;
    const Preset preset = FortyNodePreset(7);
    for (auto _ : state) {
        // Each iteration needs a preset that has not been filled yet, so the copy's cost is part
        // of the measured time.
        Preset copy = preset;
        bench.controller->ApplyBlendDefinitions(copy);
        benchmark::DoNotOptimize(copy.graph.nodes.data());
    }
}
BENCHMARK(BM_ApplyBlendDefinitions)->Unit(benchmark::kMicrosecond);

// The blend only the last stored preset uses: every stored preset is read.
void BM_FindFirstPresetUsingBlend1000(benchmark::State& state) {
    BlendBench bench;
    storage::JsonStore& store = bench.controller->Store();
    for (int i = 0; i < 1000; ++i) {
        Preset preset = FortyNodePreset(i);
        // Preset 999 keeps its blends 22, 45 up to 183, none of which is the blend-0 given to all
        // others. Its id comes last both in write order and in string order.
        if (i != 999)
            for (GraphNode& node : preset.graph.nodes)
                if (node.type == controller_detail::kBlendNodeType) node.config["blendId"] = "blend-0";
        if (!store.PutRaw("preset", preset.id, PresetStorage::SerializeToJson(preset))) {
            state.SkipWithError("the store refused a write");
            return;
        }
    }
    // Repeats the first step of FortyNodePreset for salt 999: 1022 % 200 = 22, so blend-22. The
    // two must change together.
    const std::string wanted = "blend-" + std::to_string((999 + 23) % 200);
    for (auto _ : state) {
        const std::optional<std::string> user = bench.controller->FindFirstPresetUsingBlend(wanted);
        if (!user) state.SkipWithError("no preset found");
        benchmark::DoNotOptimize(user);
    }
}
BENCHMARK(BM_FindFirstPresetUsingBlend1000)->Unit(benchmark::kMillisecond);

}  // namespace
