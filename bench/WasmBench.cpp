// The Custom Effect node: nanoseconds per frame at 48 kHz in 128-frame blocks
// for guests of growing cost, module inspection of small and large modules,
// how long a guest whose start function never ends takes to be refused, and
// the custom effect library: preparing a preset of WebAssembly nodes (one
// inspection per node) and loading a large library from the store.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonStore.h"
#include "engine/graph/SignalGraph.h"
#include "engine/wasm/CustomEffectLibrary.h"
#include "engine/wasm/WasmEffect.h"
#include "tests/support/WasmModules.h"

namespace {

namespace fs = std::filesystem;
using raredazo::ResourceRef;
using raredazo::WasmEffect;
using raredazo::test::GuestSpec;

// Writes small WebAssembly guests to disk and times what the engine does with them: processing
// blocks, inspecting a module, refusing one, and preparing a preset that names one module eight
// times. RunGuest is the shared path of the processing rows; the other rows set up their own
// files, controller or store before the timed loop. Module files go to one fixed temporary folder,
// except in the preset row, which makes a fresh folder and removes it. The library row needs no
// guest and times loads from a store it has just filled.
constexpr int kBlock = 128;

// The folder is the same on every run and is not deleted here, so different guests need different
// file names; create_directories accepts a folder that already exists.
fs::path BenchDir() {
    const fs::path dir = fs::temp_directory_path() / "qm-bench-wasm";
    fs::create_directories(dir);
    return dir;
}

GuestSpec ReadParamGuest() {
    GuestSpec g;
    // Each channel makes its own read_param call for parameter 0, so one evaluation costs two
    // calls on top of two multiplications.
    g.process =
        "(f32.mul (local.get 0) (call $read_param (i32.const 0))) "
        "(f32.mul (local.get 1) (call $read_param (i32.const 0)))";
    return g;
}

// A module of about `bytes` bytes: a descriptor and a padding data segment.
GuestSpec SizedGuest(std::size_t bytes) {
    GuestSpec g;
    g.descriptor = "effect.name=Sized\nparam.0.id=drive\nparam.0.max=10\nresource.0.id=ir\n";
    // Eight 64 KiB pages make 524288 bytes. The padding starts at 4096, so the largest registered
    // size, 204800, ends at 208896 and fits; above 520192 bytes the segment would overrun the
    // memory and the module could not be instantiated.
    g.memory = "(memory (export \"memory\") 8)";
    // The letter a needs no escape in WebAssembly text, so each character adds exactly one byte.
    g.extra = "(data (i32.const 4096) \"" + std::string(bytes, 'a') + "\")";
    return g;
}

void RunGuest(benchmark::State& state, const GuestSpec& guest, const char* name) {
    const fs::path path = raredazo::test::WriteGuest(BenchDir() / (std::string(name) + ".wasm"), guest);
    WasmEffect node;
    node.Prepare(48000.0, kBlock);
    // One empty reference goes with the one path. A refused guest ends the row with the node's own
    // error text before the timed loop starts.
    if (!node.LoadResources({ResourceRef{}}, {path})) {
        state.SkipWithError(node.GetConfig("lastError").c_str());
        return;
    }
    std::vector<float> inL(kBlock, 0.25f), inR(kBlock, -0.25f), outL(kBlock), outR(kBlock);
    float* in[2] = {inL.data(), inR.data()};
    float* out[2] = {outL.data(), outR.data()};
    for (auto _ : state) {
        node.Process(in, out, kBlock);
        benchmark::DoNotOptimize(outL.data());
    }
    // Seconds per frame, shown by the library with its unit prefix (n for ns).
    state.counters["per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Runs GuestSpec's defaults unchanged, as a base figure to hold the other guests against.
void BM_ProcessIdentity(benchmark::State& state) {
    RunGuest(state, GuestSpec{}, "identity");
}
void BM_ProcessBiquad(benchmark::State& state) {
    RunGuest(state, raredazo::test::BiquadGuest(), "biquad");
}
void BM_ProcessFir64(benchmark::State& state) {
    RunGuest(state, raredazo::test::FirGuest(), "fir64");
}
void BM_ProcessReadParamPerFrame(benchmark::State& state) {
    RunGuest(state, ReadParamGuest(), "readparam");
}

void BM_InspectModuleFile(benchmark::State& state) {
    // The argument is the padding length, not the file size; the descriptor and code come on top,
    // so module_bytes reports the real size.
    const std::size_t padding = static_cast<std::size_t>(state.range(0));
    const fs::path path =
        raredazo::test::WriteGuest(BenchDir() / ("sized-" + std::to_string(padding) + ".wasm"), SizedGuest(padding));
    state.counters["module_bytes"] = static_cast<double>(fs::file_size(path));
    for (auto _ : state) {
        auto d = WasmEffect::InspectModuleFile(path);
        if (!d) {
            state.SkipWithError("inspection failed");
            return;
        }
        benchmark::DoNotOptimize(d);
    }
}

// A start function that never returns, refused when its budget runs out.
void BM_RefuseEndlessStart(benchmark::State& state) {
    GuestSpec g;
    // The branch returns to the head of its own loop for ever, and as the start function $spin
    // runs during instantiation, before an export can be called.
    g.extra = "(func $spin (loop $l (br $l))) (start $spin)";
    const fs::path path = raredazo::test::WriteGuest(BenchDir() / "spin-start.wasm", g);
    for (auto _ : state) {
        // Each iteration needs a new node, so construction and Prepare are counted along with the
        // refusal.
        WasmEffect node;
        node.Prepare(48000.0, kBlock);
        benchmark::DoNotOptimize(node.LoadResources({ResourceRef{}}, {path}));
    }
}

// A host that drops everything it is sent.
class QuietHost : public raredazo::IPluginHost {
public:
    explicit QuietHost(fs::path folder) : userFolder(std::move(folder)) {}
    void SendMessageToUI(const std::string&) override {}
    void BrowseFileAsync(raredazo::BrowseFileType, const std::string&, FileCallback) override {}
    void SaveFileAsync(raredazo::BrowseFileType, const std::string&, const std::string&, FileCallback) override {}
    // The task is dropped without running, as are the file callbacks above, so work deferred to
    // the main thread does not happen in this benchmark.
    void RunOnMainThread(std::function<void()>) override {}
    fs::path GetUserDataPath() const override { return userFolder; }
    fs::path GetBundledAssetsPath() const override { return {}; }
    double GetSampleRate() const override { return 48000.0; }
    int GetBlockSize() const override { return 128; }

private:
    fs::path userFolder;
};

void BM_PreparePresetWithEightWasmNodes(benchmark::State& state) {
    std::string folder = (fs::temp_directory_path() / "qm-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so folder holds the real path afterwards. It
    // becomes HOME before the controller is built, so that lookups through HOME land in it.
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    ::setenv("HOME", folder.c_str(), 1);
    {
        // The controller is built from the host, so the host is declared first and destroyed last;
        // the inner scope ends both before the folder is removed.
        QuietHost host(fs::path(folder) / ".config" / "Quillmoor Guitar");
        raredazo::PluginController controller(host);
        controller.Initialize();
        GuestSpec guest = SizedGuest(2048);
        const fs::path module = raredazo::test::WriteGuest(fs::path(folder) / "drive.wasm", guest);
        raredazo::Preset preset;
        preset.id = "bench";
        for (int i = 0; i < 8; ++i) {
            raredazo::GraphNode node;
            node.id = "w" + std::to_string(i);
            node.type = "wasm_host";
            raredazo::ResourceRef ref;
            ref.resourceType = "wasm";
            ref.filePath = module;
            node.resources.push_back(ref);
            preset.graph.nodes.push_back(node);
        }
        const raredazo::GlobalSignalChainConfig chain;
        for (auto _ : state) {
            // A fresh copy per iteration keeps changes made to one preset from reaching the next;
            // the copying is part of the measured time.
            raredazo::Preset copy = preset;
            controller.PreparePresetForEngine(copy, "", chain);
            benchmark::DoNotOptimize(copy);
        }
    }
    std::error_code ec;
    // Given an error_code, remove_all reports a file system failure there instead of throwing, so
    // a leftover folder does not stop the run.
    fs::remove_all(folder, ec);
}

void BM_LoadCustomEffectLibrary(benchmark::State& state) {
    const fs::path folder = BenchDir() / "store";
    // The benchmark library may call this function several times while it settles on an iteration
    // count, so an earlier store is removed first.
    fs::remove_all(folder);
    raredazo::storage::JsonStore store;
    if (!store.Open(folder / "store.db")) {
        state.SkipWithError("store did not open");
        return;
    }
    raredazo::CustomEffectLibrary library;
    // Numbered ids keep one entry from replacing another: argument 1000 gives effect-0 to
    // effect-999.
    for (int i = 0; i < state.range(0); ++i) {
        raredazo::CustomEffectLibraryEntry entry;
        entry.id = "effect-" + std::to_string(i);
        entry.name = "Effect " + std::to_string(i);
        entry.category = "drive";
        entry.baseEffectType = raredazo::kWasmEffectTypeId;
        entry.moduleResourceType = "wasm";
        entry.moduleResourceId = "local:module-" + std::to_string(i);
        entry.tags = {"warm", "generated"};
        entry.defaultParams = {{"drive", 0.5}, {"tone", 0.25}};
        entry.descriptorSummary = {{"displayName", entry.name}, {"parameterCount", 2}, {"resourceCount", 0}};
        entry.createdAt = entry.updatedAt = "2026-12-18T00:00:00Z";
        library.UpsertEntry(entry);
    }
    // Filling and saving are setup; only the loads below are timed.
    if (!library.SaveToStore(store)) {
        state.SkipWithError("the store refused a write");
        return;
    }
    for (auto _ : state) {
        // Each load starts from an empty library, whose construction and destruction are timed as
        // well.
        raredazo::CustomEffectLibrary loaded;
        loaded.LoadFromStore(store);
        benchmark::DoNotOptimize(loaded.Entries().size());
    }
}

}  // namespace

BENCHMARK(BM_PreparePresetWithEightWasmNodes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCustomEffectLibrary)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessIdentity);
BENCHMARK(BM_ProcessBiquad);
BENCHMARK(BM_ProcessFir64);
BENCHMARK(BM_ProcessReadParamPerFrame);
// Paddings of 10240 and 204800 bytes show how inspection time grows with module size.
BENCHMARK(BM_InspectModuleFile)->Arg(10 * 1024)->Arg(200 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefuseEndlessStart)->Unit(benchmark::kMillisecond);
