// Resource library: resolving references in a library of 10,000 entries, the
// start-up load of 10,000 stored entries, classifying an impulse response,
// listing a folder of 5,000 files, the usage index over 1,000 stored presets
// and handing a 50 MB file to the page.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "engine/controller/PluginController.h"
#include "engine/presets/PresetStorage.h"
#include "engine/resources/LibraryCategories.h"
#include "engine/resources/ResourceFolderScanner.h"
#include "engine/resources/ResourceLibrary.h"
#include "tests/resources/ResourceTestFiles.h"

namespace {

namespace fs = std::filesystem;
using raredazo::LibraryResource;
using raredazo::ResourceLibrary;
using raredazo::ResourceRef;

// The ids looked up below, "cab-5000" and "cab-9999", must stay under this count, or the lookups
// would find no such entry.
constexpr int kEntries = 10000;

// A private folder, removed with everything in it (in memory when asked and
// /dev/shm is there).
struct TempHome {
    // Without /dev/shm an in-memory request falls back to the ordinary temporary folder. A failed
    // mkdtemp aborts, so the destructor always has a real path to remove.
    explicit TempHome(bool inMemory = false) {
        std::error_code ec;
        const fs::path base =
            inMemory && fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string folder = (base / "qm-bench-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) std::abort();
        path = folder;
    }
    ~TempHome() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// A host without a page: messages are dropped, file dialogs never call back, and tasks for the
// main thread are discarded and not run. Work the controller hands over that way does not happen
// in these benchmarks.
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
        // The scope becomes part of the id: "pack__" and 12 give "pack__cab-12". The hash is the
        // bare index, so no two entries share one.
        entry.id = scope + "cab-" + std::to_string(i);
        entry.category = "cab";
        entry.hash = std::to_string(i);
        entry.filePath = missing ? fs::path("/missing/cab-" + std::to_string(i) + ".wav") : present;
        library.AddResource(entry);
    }
}

// Builds the library outside the timed loop. The scope goes on the entries only, while the
// reference keeps the id as passed, which lets a caller make the two differ.
void Resolve(benchmark::State& state, const std::string& scope, const std::string& id, bool missing) {
    TempHome home;
    const fs::path present = home.path / "cab.wav";
    std::ofstream(present) << "x";
    ResourceLibrary library;
    Fill(library, present, scope, missing);
    ResourceRef ref;
    ref.resourceType = "ir";
    ref.resourceId = id;
    for (auto _ : state) benchmark::DoNotOptimize(library.ResolveResource(ref));
}

// The exact key, its file present: one map lookup and one status query.
void BM_ResolveExact(benchmark::State& state) {
    Resolve(state, "", "cab-5000", false);
}
BENCHMARK(BM_ResolveExact);

// An unscoped reference to scoped entries: the lookup scans the library.
void BM_ResolveScopedFallback(benchmark::State& state) {
    // No entry is called plain "cab-9999", so an exact match fails. Its scoped form is both the
    // last added and the last in string order, so a front-to-back scan in either order reaches it
    // at the end.
    Resolve(state, "pack__", "cab-9999", false);
}
BENCHMARK(BM_ResolveScopedFallback);

// The found entry's file is missing: every candidate is tried, none present.
void BM_ResolveMissingFile(benchmark::State& state) {
    Resolve(state, "", "cab-5000", true);
}
BENCHMARK(BM_ResolveMissingFile);

// The start-up load of 10,000 stored entries (paths relative to the resources
// folder, categories already in line, so the category pass changes nothing).
void BM_LoadResourceLibraries(benchmark::State& state) {
    // Declared first so that it is destroyed last, after the controller that works inside it. HOME
    // is pointed here before the controller is built, so paths taken from HOME land in this
    // folder.
    TempHome home;
    ::setenv("HOME", home.path.c_str(), 1);
    QuietHost host(home.path / ".config" / "Quillmoor Guitar");
    raredazo::PluginController controller(host);
    controller.Initialize();
    // The root is asked of the controller, since the entry paths built below must lie under the
    // same root that PutInStore receives.
    const fs::path root = controller.ResolveResourcesRoot();
    const bool stored = controller.Store().Transact([&] {
        for (int i = 0; i < kEntries; ++i) {
            LibraryResource entry;
            // Parity keeps type, category and extension in step: entry-7 is a "nam" of category
            // "amp" ending in .nam, entry-8 an "ir" of category "cab" ending in .wav. The files
            // themselves are not created here.
            entry.type = i % 2 == 0 ? "ir" : "nam";
            entry.id = "entry-" + std::to_string(i);
            entry.name = "Entry " + std::to_string(i);
            entry.category = i % 2 == 0 ? "cab" : "amp";
            entry.hash = "cbf29ce484222325";
            entry.tags = {"one", "two"};
            entry.metadata = {{"namFileVersion", "0.5.4"}, {"sampleRate", "48000"}, {"provider", "remote"}};
            entry.filePath = root / "content" / "remote" / (entry.id + (i % 2 == 0 ? ".wav" : ".nam"));
            if (!ResourceLibrary::PutInStore(controller.Store(), entry, root)) return false;
        }
        return true;
    });
    if (!stored) {
        state.SkipWithError("the store refused a write");
        return;
    }
    // One controller serves all five iterations, so each load after the first starts from the
    // state the previous one left.
    for (auto _ : state) controller.LoadResourceLibraries();
    state.counters["entries"] = static_cast<double>(controller.resourceLibrary.Size());
}
BENCHMARK(BM_LoadResourceLibraries)->Unit(benchmark::kMillisecond)->Iterations(5);

// Classifying a 3 s stereo 48 kHz impulse response (read and both passes).
void BM_ClassifyIrFileCategory(benchmark::State& state) {
    TempHome home;
    constexpr std::uint32_t rate = 48000;
    // Interleaved stereo: 3 × 48000 frames × 2 channels = 288,000 floats.
    std::vector<float> samples(static_cast<std::size_t>(3 * rate) * 2);
    std::uint32_t seed = 1;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        // A linear congruential generator that relies on unsigned wraparound. The fixed seed gives
        // the same noise in every run, so timings stay comparable.
        seed = seed * 1664525u + 1013904223u;
        // The integer division n / 2 is the frame number, so both channels of a frame get the same
        // gain. The level falls 60 dB per second: frame 48000 is scaled by 0.001.
        const double decay = std::pow(10.0, -3.0 * static_cast<double>(n / 2) / rate);
        // The shift leaves 24 bits, 0 to 2^24 - 1; dividing by 2^23 and subtracting 1 maps them to
        // -1 up to just below 1.
        samples[n] = static_cast<float>(((seed >> 8) / double(1u << 23) - 1.0) * decay);
    }
    const fs::path file = home.path / "hall.wav";
    raredazo::test::WriteFloatWav(file, samples, 2, rate);
    for (auto _ : state) benchmark::DoNotOptimize(raredazo::controller_detail::ClassifyIrFileCategory(file));
}
BENCHMARK(BM_ClassifyIrFileCategory)->Unit(benchmark::kMillisecond);

// Listing a folder of 5,000 impulse files in memory: the time until the listing
// message (the iteration time) and until the last metadata message.
void BM_ListResourceFolder5000(benchmark::State& state) {
    TempHome home(true);
    const fs::path folder = home.path / "irs";
    // 480 samples are 10 ms at 48 kHz, so the file count outweighs the audio data.
    const std::vector<float> impulse(480, 0.25f);
    for (int i = 0; i < 5000; ++i)
        raredazo::test::WriteFloatWav(folder / ("ir-" + std::to_string(i) + ".wav"), impulse, 1, 48000);
    ResourceLibrary library;
    using Clock = std::chrono::steady_clock;
    // Atomic because the callback may run on the scanner's workers while this thread waits. The
    // plain start needs no lock: it is written only before a request, when no worker is active.
    std::atomic<std::int64_t> firstNs{0};
    std::atomic<std::int64_t> lastNs{0};
    Clock::time_point start;
    // Declared after the library, the atomics and start, so the scanner is destroyed before
    // anything its callback refers to.
    raredazo::ResourceFolderScanner scanner(
        [&](const std::string& text) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
            if (text.find("\"resourceFolderListing\"") != std::string::npos) firstNs = ns;
            // Every message overwrites this, so once the workers are done it holds the time of the
            // last one.
            lastNs = ns;
        },
        library);
    double totalMs = 0.0;
    for (auto _ : state) {
        start = Clock::now();
        // Workers may go on after this call returns. The wait below lets them finish before the
        // times are read and before the next pass resets start. Its 50 µs polling does not distort
        // the results, as the times are taken in the callback.
        scanner.HandleListResourceFolderRequest({{"path", folder.string()}});
        while (scanner.ActiveWorkers() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        // Manual time is given in seconds: 3,200,000 ns becomes 0.0032, shown as 3.2 ms. Only the
        // listing counts here; the metadata time is summed apart and averaged into the counter.
        state.SetIterationTime(static_cast<double>(firstNs.load()) * 1e-9);
        totalMs += static_cast<double>(lastNs.load()) * 1e-6;
    }
    state.counters["allMetadataMs"] = totalMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ListResourceFolder5000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Rebuilding the usage index over 1,000 stored presets of four references each.
void BM_ResourceUsageIndex1000Presets(benchmark::State& state) {
    TempHome home;
    ::setenv("HOME", home.path.c_str(), 1);
    QuietHost host(home.path / ".config" / "Quillmoor Guitar");
    raredazo::PluginController controller(host);
    controller.Initialize();
    const bool stored = controller.Store().Transact([&] {
        for (int i = 0; i < 1000; ++i) {
            raredazo::Preset preset;
            preset.id = "preset-" + std::to_string(i);
            preset.name = "Preset " + std::to_string(i);
            for (int n = 0; n < 4; ++n) {
                raredazo::GraphNode node;
                node.id = "n" + std::to_string(n);
                node.type = "94fa2577-e904-43b8-968b-9c569c511160";
                ResourceRef ref;
                ref.resourceType = n % 2 == 0 ? "ir" : "nam";
                // The 4000 references wrap over 1500 ids, so resources are shared: preset 375
                // starts again at res-0. Ids 0 to 999 occur three times, the rest twice. As 1500
                // is even, an id keeps its parity and so its type: even ids are always "ir", odd
                // ones "nam".
                ref.resourceId = "res-" + std::to_string((i * 4 + n) % 1500);
                node.resources.push_back(ref);
                preset.graph.nodes.push_back(node);
            }
            if (!raredazo::PresetStorage::SaveToStore(controller.Store(), preset)) return false;
        }
        return true;
    });
    if (!stored) {
        state.SkipWithError("the store refused a write");
        return;
    }
    for (auto _ : state) {
        // Invalidated inside the loop, so that each pass has an index to rebuild and does not
        // merely find the last one ready.
        controller.InvalidateResourceUsageIndex();
        controller.EnsureResourceUsageDiskIndex();
    }
    state.counters["keys"] = static_cast<double>(controller.resourceUsageIndex.size());
}
BENCHMARK(BM_ResourceUsageIndex1000Presets)->Unit(benchmark::kMillisecond)->Iterations(5);

// "requestResourceData" of a 50 MB library file: the whole message-thread time
// (read, Base64, the reply text).
void BM_RequestResourceData50MB(benchmark::State& state) {
    TempHome home;
    // A second folder keeps the big file in memory where possible, so disk speed weighs less on
    // the read; the controller's own data stays in the ordinary one.
    TempHome memory(true);
    ::setenv("HOME", home.path.c_str(), 1);
    QuietHost host(home.path / ".config" / "Quillmoor Guitar");
    raredazo::PluginController controller(host);
    controller.Initialize();
    const fs::path file = memory.path / "big.nam";
    {
        // The enclosing block frees this 50,000,000-byte buffer before timing starts. The stream
        // is a temporary, so the file is flushed and closed by the end of its statement.
        std::vector<char> bytes(50u * 1000 * 1000);
        // Multiplying before the shift and keeping the low byte scatters the values: i = 1 gives
        // 158, i = 2 gives 316, cut to 60.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 24);
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    LibraryResource entry;
    entry.type = "nam";
    entry.id = "big";
    entry.filePath = file;
    // Added straight to the library in memory, after Initialize. Type and id must match those in
    // the request text below.
    controller.resourceLibrary.AddResource(entry);
    const std::string request =
        R"({"type":"requestResourceData","requestId":"r","resourceType":"nam","resourceId":"big"})";
    for (auto _ : state) controller.HandleUIMessage(request);
}
BENCHMARK(BM_RequestResourceData50MB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
