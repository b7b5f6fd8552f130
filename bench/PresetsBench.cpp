// Costs of the preset document: a write and read round trip of a small and a
// large four-scene preset, and listing a store of user presets (which reads
// every document in full). Target: LoadAllFromStore of 1000 six-node presets
// under 300 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/foundation/JsonStore.h"
#include "engine/presets/PresetStorage.h"

namespace {

using raredazo::GraphEdge;
using raredazo::GraphNode;
using raredazo::Preset;
using raredazo::PresetStorage;
using raredazo::SignalGraph;

// Owns one temporary directory for the length of a benchmark. Declare it before whatever opens
// files inside, as BM_LoadAllFromStore does with its store: locals are destroyed in reverse order,
// so the store goes before its folder is removed.
class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
        // mkdtemp replaces the X's in the string's own buffer, so the pattern must be writable and
        // is copied to path_ only once the directory exists.
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~BenchFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A serial chain of typical nodes: a dozen parameters each, a config entry
// and, on every fourth node, a library resource.
SignalGraph Chain(int nodes) {
    static const char* const kTypes[] = {"gate", "overdrive", "amp_builtin", "ir_cab", "delay_digital", "reverb_room"};
    SignalGraph graph;
    std::string previous = "__input__";
    for (int i = 0; i < nodes; ++i) {
        GraphNode node;
        node.id = "node_" + std::to_string(i);
        node.type = kTypes[i % 6];
        node.category = "fx";
        node.label = "Node " + std::to_string(i);
        // Values depend on both indices, so nodes differ: param3 of node 2 is 0.3 + 2 = 2.3. With
        // "model" and "character" each node carries 14 parameters.
        for (int p = 0; p < 12; ++p) node.params["param" + std::to_string(p)] = 0.1 * p + i;
        node.params["model"] = 0.0;
        node.params["character"] = 0.5;
        node.config["mode"] = "classic";
        // Hits nodes 3, 7, 11 and so on: one reference in a six-node chain, ten in a chain of 40.
        if (i % 4 == 3) {
            raredazo::ResourceRef ref;
            ref.resourceType = "ir";
            ref.resourceId = "ir-" + std::to_string(i);
            node.resources.push_back(ref);
        }
        GraphEdge edge;
        edge.from = previous;
        edge.to = node.id;
        graph.edges.push_back(edge);
        // The id must be copied before the move on the next line, which leaves node unspecified.
        previous = node.id;
        graph.nodes.push_back(std::move(node));
    }
    // Closes the chain, giving one edge more than there are nodes; with zero nodes it joins input
    // straight to output.
    GraphEdge last;
    last.from = previous;
    last.to = "__output__";
    graph.edges.push_back(last);
    return graph;
}

Preset MakePreset(int nodes, int scenes, const std::string& id) {
    Preset preset;
    preset.id = id;
    preset.name = "Preset " + id;
    preset.author = "Bench";
    preset.tags = {"rock", "lead"};
    // Each scene gets its own equal copy of the chain, so {40, 4} puts 160 nodes in the scenes.
    for (int s = 0; s < scenes; ++s) preset.scenes.push_back({"scene-" + std::to_string(s + 1), "Scene", Chain(nodes)});
    raredazo::NormalizePresetScenes(preset);
    return preset;
}

void BM_PresetRoundTrip(benchmark::State& state) {
    raredazo::RegisterAllEffects();
    const Preset preset = MakePreset(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), "user-1");
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Both directions are timed together; the counter reports the text size, to relate time to
        // document length.
        const std::string text = PresetStorage::SerializeToJson(preset);
        auto read = PresetStorage::DeserializeFromJson(text);
        benchmark::DoNotOptimize(read);
        bytes = text.size();
    }
    state.counters["documentBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PresetRoundTrip)->Args({6, 1})->Args({40, 4})->Unit(benchmark::kMicrosecond);

void BM_LoadAllFromStore(benchmark::State& state) {
    raredazo::RegisterAllEffects();
    BenchFolder folder;
    raredazo::storage::JsonStore store;
    if (!store.Open(folder.Path() / "quillmoor.db")) {
        state.SkipWithError("store did not open");
        return;
    }
    const int count = static_cast<int>(state.range(0));
    // The lambda stops at the first refused write and returns false, so a partly filled store is
    // reported and not timed.
    const bool stored = store.Transact([&] {
        for (int i = 0; i < count; ++i)
            if (!PresetStorage::SaveToStore(store, MakePreset(6, 1, "user-" + std::to_string(i)))) return false;
        return true;
    });
    if (!stored) {
        state.SkipWithError("the store refused a write");
        return;
    }
    for (auto _ : state) {
        auto presets = PresetStorage::LoadAllFromStore(store);
        // A read that dropped presets would look faster than it is, so the count is checked on
        // each pass.
        if (static_cast<int>(presets.size()) != count) state.SkipWithError("not every preset was read");
        benchmark::DoNotOptimize(presets);
    }
}
BENCHMARK(BM_LoadAllFromStore)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
