// Resource library: resolving references in a library of 10,000 entries, the
// start-up load of 10,000 stored entries, and classifying an impulse response.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "engine/controller/PluginController.h"
#include "engine/resources/LibraryCategories.h"
#include "engine/resources/ResourceLibrary.h"
#include "tests/resources/ResourceTestFiles.h"

namespace {

namespace fs = std::filesystem;
using raredazo::LibraryResource;
using raredazo::ResourceLibrary;
using raredazo::ResourceRef;

constexpr int kEntries = 10000;

// A private folder, removed with everything in it.
struct TempHome {
    TempHome() {
        std::string folder = (fs::temp_directory_path() / "qm-bench-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr)
            std::abort();
        path = folder;
    }
    ~TempHome() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

class QuietHost : public raredazo::IPluginHost {
public:
    explicit QuietHost(fs::path folder) : userFolder(std::move(folder)) {}
    void SendMessageToUI(const std::string&) override {}
    void BrowseFileAsync(raredazo::BrowseFileType, const std::string&, FileCallback) override {}
    void SaveFileAsync(raredazo::BrowseFileType, const std::string&, const std::string&, FileCallback) override {}
    void RunOnMainThread(std::function<void()>) override {}
    fs::path GetUserDataPath() const override { return userFolder; }
    fs::path GetBundledAssetsPath() const override { return {}; }
    double GetSampleRate() const override { return 48000.0; }
    int GetBlockSize() const override { return 128; }

private:
    fs::path userFolder;
};

// Entries "<scope>cab-<i>" of type ir, every one on the same present file
// except where `missing` says.
void Fill(ResourceLibrary& library, const fs::path& present, const std::string& scope, bool missing) {
    for (int i = 0; i < kEntries; ++i) {
        LibraryResource entry;
        entry.type = "ir";
        entry.id = scope + "cab-" + std::to_string(i);
        entry.category = "cab";
        entry.hash = std::to_string(i);
        entry.filePath = missing ? fs::path("/missing/cab-" + std::to_string(i) + ".wav") : present;
        library.AddResource(entry);
    }
}

void Resolve(benchmark::State& state, const std::string& scope, const std::string& id, bool missing) {
    TempHome home;
    const fs::path present = home.path / "cab.wav";
    std::ofstream(present) << "x";
    ResourceLibrary library;
    Fill(library, present, scope, missing);
    ResourceRef ref;
    ref.resourceType = "ir";
    ref.resourceId = id;
    for (auto _ : state)
        benchmark::DoNotOptimize(library.ResolveResource(ref));
}

// The exact key, its file present: one map lookup and one status query.
void BM_ResolveExact(benchmark::State& state) { Resolve(state, "", "cab-5000", false); }
BENCHMARK(BM_ResolveExact);

// An unscoped reference to scoped entries: the lookup scans the library.
void BM_ResolveScopedFallback(benchmark::State& state) { Resolve(state, "pack__", "cab-9999", false); }
BENCHMARK(BM_ResolveScopedFallback);

// The found entry's file is missing: every candidate is tried, none present.
void BM_ResolveMissingFile(benchmark::State& state) { Resolve(state, "", "cab-5000", true); }
BENCHMARK(BM_ResolveMissingFile);

// The start-up load of 10,000 stored entries (paths relative to the resources
// folder, categories already in line, so the category pass changes nothing).
void BM_LoadResourceLibraries(benchmark::State& state) {
    TempHome home;
    ::setenv("HOME", home.path.c_str(), 1);
    QuietHost host(home.path / ".config" / "Quillmoor Guitar");
    raredazo::PluginController controller(host);
    controller.Initialize();
    const fs::path root = controller.ResolveResourcesRoot();
    controller.Store().Transact([&] {
        for (int i = 0; i < kEntries; ++i) {
            LibraryResource entry;
            entry.type = i % 2 == 0 ? "ir" : "nam";
            entry.id = "entry-" + std::to_string(i);
            entry.name = "Entry " + std::to_string(i);
            entry.category = i % 2 == 0 ? "cab" : "amp";
            entry.hash = "cbf29ce484222325";
            entry.tags = {"one", "two"};
            entry.metadata = {{"namFileVersion", "0.5.4"}, {"sampleRate", "48000"}, {"provider", "remote"}};
            entry.filePath = root / "content" / "remote" / (entry.id + (i % 2 == 0 ? ".wav" : ".nam"));
            ResourceLibrary::PutInStore(controller.Store(), entry, root);
        }
        return true;
    });
    for (auto _ : state)
        controller.LoadResourceLibraries();
    state.counters["entries"] = static_cast<double>(controller.resourceLibrary.Size());
}
BENCHMARK(BM_LoadResourceLibraries)->Unit(benchmark::kMillisecond)->Iterations(5);

// Classifying a 3 s stereo 48 kHz impulse response (read and both passes).
void BM_ClassifyIrFileCategory(benchmark::State& state) {
    TempHome home;
    constexpr std::uint32_t rate = 48000;
    std::vector<float> samples(static_cast<std::size_t>(3 * rate) * 2);
    std::uint32_t seed = 1;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        seed = seed * 1664525u + 1013904223u;
        const double decay = std::pow(10.0, -3.0 * static_cast<double>(n / 2) / rate);
        samples[n] = static_cast<float>(((seed >> 8) / double(1u << 23) - 1.0) * decay);
    }
    const fs::path file = home.path / "hall.wav";
    raredazo::test::WriteFloatWav(file, samples, 2, rate);
    for (auto _ : state)
        benchmark::DoNotOptimize(raredazo::controller_detail::ClassifyIrFileCategory(file));
}
BENCHMARK(BM_ClassifyIrFileCategory)->Unit(benchmark::kMillisecond);

}  // namespace
