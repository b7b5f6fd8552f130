// Effect presets and layouts: the engine-mutex section of a live effect
// preset apply, and rebuilding the layout library and the layout image list.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "engine/controller/PluginController.h"
#include "engine/layouts/EffectLayoutStorage.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using raredazo::GraphNode;
using raredazo::PluginController;
using raredazo::Preset;

// Times three controller operations: switching an effect preset on a live graph, reloading the
// layout library and listing layout images. Each benchmark builds its own controller fixture,
// stores its presets, settings or files before the timed loop, and then repeats one controller
// call. The host below gives the controller fixed audio settings and the fixture's folders, and
// counts the bytes of UI messages instead of delivering them. Setup has to finish before the loop
// starts, because the loop body is what gets timed.
class QuietHost : public raredazo::IPluginHost {
public:
    QuietHost(fs::path folder, fs::path assets) : userFolder(std::move(folder)), assetsFolder(std::move(assets)) {}
    void SendMessageToUI(const std::string& text) override { sentBytes += text.size(); }
    void BrowseFileAsync(raredazo::BrowseFileType, const std::string&, FileCallback) override {}
    void SaveFileAsync(raredazo::BrowseFileType, const std::string&, const std::string&, FileCallback) override {}
    void RunOnMainThread(std::function<void()>) override {}
    fs::path GetUserDataPath() const override { return userFolder; }
    fs::path GetBundledAssetsPath() const override { return assetsFolder; }
    double GetSampleRate() const override { return 48000.0; }
    int GetBlockSize() const override { return 128; }
    std::size_t sentBytes = 0;

private:
    fs::path userFolder;
    fs::path assetsFolder;
};

// A controller in a private HOME (and assets folder) with an active preset of
// `nodes` overdrives.
struct LayoutsBench {
    explicit LayoutsBench(int nodes) {
        std::string folder = (fs::temp_directory_path() / "qm-bench-XXXXXX").string();
        // mkdtemp swaps the trailing X characters for a unique suffix in the string's own buffer,
        // so from here on the string holds the real folder name. Without a folder the run stops,
        // as HOME is about to point there.
        if (::mkdtemp(folder.data()) == nullptr) std::abort();
        home = folder;
        ::setenv("HOME", folder.c_str(), 1);
        // HOME is already set here, so a controller that looks it up finds the private folder from
        // its first moment.
        host = std::make_unique<QuietHost>(home / ".config" / "Quillmoor Guitar", home / "assets");
        controller = std::make_unique<PluginController>(*host);
        controller->Initialize();
        controller->Prepare(48000.0, 128);

        Preset preset;
        preset.id = "bench";
        preset.name = "Bench";
        GraphNode input;
        input.id = "__input__";
        input.type = "input";
        preset.graph.nodes.push_back(input);
        // Carries the id of the last node added, so each new node is wired to the one before it.
        // Two overdrives give __input__ to n0, n0 to n1 and n1 to __output__; with none, the input
        // feeds the output directly.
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
        // The apply call takes no arguments, so the preset and its id have to be in the
        // controller's fields before it runs.
        controller->workingPreset = preset;
        controller->activePresetId = "bench";
        controller->ApplyActivePresetInItsSlot();
    }
    ~LayoutsBench() {
        // The controller goes first, while its folder still exists. Removal reports through an
        // error code, since an exception leaving a destructor would end the process.
        controller.reset();
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    static void Write(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the file is complete when
        // the function returns.
        std::ofstream(path, std::ios::binary) << bytes;
    }

    fs::path home;
    // Declared before the controller, which holds on to a host passed by reference: members are
    // destroyed in reverse order, so the host goes last.
    std::unique_ptr<QuietHost> host;
    std::unique_ptr<PluginController> controller;
};

// Two overdrive presets applied in turn through the live path; the engine
// mutex section of each apply is timed one by one for its tail.
void BM_ApplyEffectPresetLiveMutexHold(benchmark::State& state) {
    LayoutsBench bench(static_cast<int>(state.range(0)));
    PluginController& c = *bench.controller;
    // The two presets differ in all three parameters, so alternating between them brings new
    // values with each apply.
    c.SaveUiStorageJson(
        "effect-presets.json",
        {{"byEffectType",
          {{"overdrive",
            {{{"id", "a"}, {"name", "A"}, {"parameters", {{"drive", 0.2}, {"tone", 0.3}, {"level", 0.5}}}},
             {{"id", "b"}, {"name", "B"}, {"parameters", {{"drive", 0.8}, {"tone", 0.7}, {"level", 0.4}}}}}}}}});
    std::vector<double> holds;
    // Room for 1,048,576 samples is taken up front, and the probe stops recording at capacity, so
    // no push_back reallocates while applies are being timed.
    holds.reserve(1 << 20);
    std::chrono::steady_clock::time_point taken;
    // The call with true stores the start time and the next call with false records the
    // microseconds since then, so the two must come in pairs.
    c.engineCommitProbe = [&](bool locked) {
        if (locked) {
            taken = std::chrono::steady_clock::now();
        } else if (holds.size() < holds.capacity()) {
            holds.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - taken).count());
        }
    };
    const std::string messages[2] = {
        R"({"type":"applyEffectPreset","nodeId":"n0","effectType":"overdrive","presetId":"a"})",
        R"({"type":"applyEffectPreset","nodeId":"n0","effectType":"overdrive","presetId":"b"})"};
    std::size_t i = 0;
    // The lowest bit of the counter picks message 0, 1, 0, 1 and so on; the counter also ends up
    // as the number of applies.
    for (auto _ : state) c.HandleUIMessage(messages[i++ & 1]);
    // The probe refers to locals that are destroyed before the fixture, so it is detached before
    // they go.
    c.engineCommitProbe = nullptr;
    std::sort(holds.begin(), holds.end());
    if (!holds.empty()) {
        // Works on the sorted list: 1000 samples give index 990, and a single sample gives index
        // 0, so the index stays inside the vector.
        state.counters["hold_p99_us"] = holds[holds.size() * 99 / 100];
        state.counters["hold_max_us"] = holds.back();
        state.counters["holds_per_apply"] = static_cast<double>(holds.size()) / static_cast<double>(i);
    }
}
BENCHMARK(BM_ApplyEffectPresetLiveMutexHold)->Arg(6)->Arg(40)->Unit(benchmark::kMicrosecond);

// 500 user layouts over 50 keys and 50 factory layouts over the same keys.
void BM_LoadLayoutLibrary(benchmark::State& state) {
    LayoutsBench bench(1);
    PluginController& c = *bench.controller;
    json settings = {{"version", 1}, {"associations", json::object()}};
    const json layout = {{"rows", json::array({json::array({"knob", "knob", "switch"}), json::array({"meter"})})},
                         {"theme", "dark"},
                         {"widgets", json::array({{{"param", "drive"}, {"x", 10}, {"y", 20}},
                                                  {{"param", "tone"}, {"x", 60}, {"y", 20}}})}};
    for (int i = 0; i < 500; ++i) {
        // Ten layouts share each key: type-0 gets layout-0, layout-50 and so on up to layout-450.
        const std::string key = "type-" + std::to_string(i % 50);
        const std::string id = "layout-" + std::to_string(i);
        if (!c.Store().Put("layout", id, layout)) {
            state.SkipWithError("the store refused a write");
            return;
        }
        // Indexing a missing key creates a null value, which push_back turns into an array. The
        // default id is overwritten on each pass, so the last layout of a key wins, layout-450 for
        // type-0.
        settings["associations"][key]["layoutIds"].push_back(id);
        settings["associations"][key]["defaultLayoutId"] = id;
    }
    raredazo::controller_detail::SaveEffectLayoutsSettings(c.fileSystem, settings);
    for (int i = 0; i < 50; ++i) {
        json factoryLayout = layout;
        factoryLayout["effectType"] = "type-" + std::to_string(i);
        LayoutsBench::Write(
            bench.home / "assets" / "ui" / "assets" / "layouts" / ("f" + std::to_string(i)) / "layout.json",
            json{{"layout", factoryLayout}}.dump());
    }
    for (auto _ : state) c.LoadLayoutLibrary();
    state.counters["message_kB"] =
        static_cast<double>(bench.host->sentBytes) / 1024.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LoadLayoutLibrary)->Unit(benchmark::kMillisecond);

// 200 images of 16 KiB in 20 user layouts.
void BM_BuildLayoutImages(benchmark::State& state) {
    LayoutsBench bench(1);
    PluginController& c = *bench.controller;
    json settings = {{"version", 1}, {"associations", json::object()}};
    // One repeated byte stands in for image data: the files have the size and name of a PNG but
    // not its content.
    const std::string bytes(16 * 1024, '\x5a');
    for (int layout = 0; layout < 20; ++layout) {
        const std::string id = "layout-" + std::to_string(layout);
        settings["associations"]["type-" + std::to_string(layout)] = {{"layoutIds", {id}}, {"defaultLayoutId", id}};
        // Both numbers go into the file name, so no two of the 200 images share one, even across
        // layouts.
        for (int image = 0; image < 10; ++image)
            LayoutsBench::Write(raredazo::controller_detail::ResolveLayoutDir(c.fileSystem, id) / "images" /
                                    ("img-" + std::to_string(layout) + "-" + std::to_string(image) + ".png"),
                                bytes);
    }
    raredazo::controller_detail::SaveEffectLayoutsSettings(c.fileSystem, settings);
    std::size_t count = 0;
    for (auto _ : state) count = c.BuildLayoutImages().size();
    state.counters["images"] = static_cast<double>(count);
}
BENCHMARK(BM_BuildLayoutImages)->Unit(benchmark::kMillisecond);

}  // namespace
