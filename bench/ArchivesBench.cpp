// Preset archives: reading a large archive in memory, and the start-up pass
// over factory archives that are already installed (which must write nothing).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zip.h>
#include <nlohmann/json.hpp>

#include "engine/archives/PresetArchiveReader.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/Base64.h"
#include "engine/presets/PresetStorage.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Answers with fixed values and drops everything else: a file dialog request gets no callback and
// work meant for the main thread is discarded, so the benchmarks measure only what the controller
// does inside the call itself.
class QuietHost : public raredazo::IPluginHost {
public:
    QuietHost(fs::path folder, fs::path assets) : userFolder(std::move(folder)), assetsFolder(std::move(assets)) {}
    void SendMessageToUI(const std::string&) override {}
    void BrowseFileAsync(raredazo::BrowseFileType, const std::string&, FileCallback) override {}
    void SaveFileAsync(raredazo::BrowseFileType, const std::string&, const std::string&, FileCallback) override {}
    void RunOnMainThread(std::function<void()>) override {}
    fs::path GetUserDataPath() const override { return userFolder; }
    fs::path GetBundledAssetsPath() const override { return assetsFolder; }
    double GetSampleRate() const override { return 48000.0; }
    int GetBlockSize() const override { return 128; }

private:
    fs::path userFolder;
    fs::path assetsFolder;
};

// Builds the archive in memory with libzip. The sources added here only point at the strings in
// `entries` (the 0 flag leaves ownership with the caller) and are read in zip_close, so `entries`
// must stay unchanged until then.
std::vector<std::uint8_t> MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    // zip_close gives up the archive's reference to the buffer source. This extra one keeps the
    // finished bytes readable afterwards; zip_source_free below pays it back.
    zip_source_keep(target);
    for (const auto& [name, data] : entries)
        zip_file_add(archive, name.c_str(), zip_source_buffer(archive, data.data(), data.size(), 0), 0);
    zip_close(archive);
    std::vector<std::uint8_t> bytes;
    zip_source_open(target);
    zip_source_seek(target, 0, SEEK_END);
    bytes.resize(static_cast<std::size_t>(zip_source_tell(target)));
    zip_source_seek(target, 0, SEEK_SET);
    zip_source_read(target, bytes.data(), bytes.size());
    zip_source_close(target);
    zip_source_free(target);
    zip_error_fini(&error);
    return bytes;
}

// Text that compresses about as well as a model file's weights.
std::string ModelLikeText(std::size_t bytes, std::uint32_t seed) {
    std::string text;
    text.reserve(bytes);
    while (text.size() < bytes) {
        // The step wraps modulo 2^32, so a seed gives the same text on each run. The low 8 bits,
        // which repeat after a short period, are shifted out; the 24 left fit an int as a
        // non-negative value, and each number lies in -100000..99999.
        seed = seed * 1664525u + 1013904223u;
        text += std::to_string(static_cast<int>(seed >> 8) % 200000 - 100000) + "e-6,";
    }
    text.resize(bytes);
    return text;
}

json GainPreset(const std::string& id, const std::string& resourceId) {
    return {
        {"id", id},
        {"name", id},
        {"graph",
         {{"nodes",
           json::array({{{"id", "n1"},
                         {"type", "gain"},
                         {"resources", json::array({{{"resourceType", "nam"}, {"resourceId", resourceId}}})}}})},
          {"edges", json::array({{{"from", "__input__"}, {"to", "n1"}}, {{"from", "n1"}, {"to", "__output__"}}})}}}};
}

// Presets take the models in turn through i % resources, so `resources` must be above zero when
// there are presets: with 5 models, p7 refers to m2. Ids start again at m0 and p0 in each archive;
// model i takes its text from seed + i.
std::vector<std::uint8_t> MakeArchive(int resources, std::size_t resourceBytes, int presets, std::uint32_t seed) {
    json document = {{"presets", json::array()}, {"resources", json::array()}};
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < resources; ++i) {
        const std::string id = "m" + std::to_string(i);
        document["resources"].push_back({{"id", id}, {"type", "nam"}, {"fileName", id + ".nam"}});
        entries.emplace_back("resources/" + id + ".nam", ModelLikeText(resourceBytes, seed + i));
    }
    for (int i = 0; i < presets; ++i)
        document["presets"].push_back(GainPreset("p" + std::to_string(i), "m" + std::to_string(i % resources)));
    entries.insert(entries.begin(), {"presets.json", document.dump()});
    return MakeZip(entries);
}

void BM_ParseArchive50MB(benchmark::State& state) {
    // Built once, outside the timed loop: 40 models of 1250 * 1024 bytes are 51.2 MB of content
    // before compression.
    const std::vector<std::uint8_t> bytes = MakeArchive(40, 1250 * 1024, 20, 7);
    for (auto _ : state) {
        std::string error;
        auto archive = raredazo::controller_detail::ParseFactoryPresetArchive("big.quillmoor.presets", bytes, error);
        if (!archive) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(archive);
    }
    state.counters["archiveMB"] = static_cast<double>(bytes.size()) / 1e6;
    state.counters["contentMB"] = 40 * 1250 * 1024 / 1e6;
}
BENCHMARK(BM_ParseArchive50MB)->Unit(benchmark::kMillisecond);

// 20 archives of 2 presets and one 64 KiB model each, installed once; each
// iteration is a start-up pass over them unchanged.
void BM_FactoryStartupUnchanged(benchmark::State& state) {
    // mkdtemp writes the chosen name over the X's in place, hence a mutable string and not a path.
    std::string folder = (fs::temp_directory_path() / "qm-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    const fs::path home = folder;
    ::setenv("HOME", folder.c_str(), 1);
    const fs::path factory = home / "assets" / "presets" / "factory";
    fs::create_directories(factory);
    for (int i = 0; i < 20; ++i) {
        // Seeds 100 to 119 give each pack its own model text. The file stream is a temporary, so
        // it is closed at the end of its statement, before the controller looks for the packs.
        const std::vector<std::uint8_t> bytes = MakeArchive(1, 64 * 1024, 2, 100 + i);
        std::ofstream(factory / ("Pack " + std::to_string(i) + ".quillmoor.presets"), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    QuietHost host(home / ".config" / "Quillmoor Guitar", home / "assets");
    auto controller = std::make_unique<raredazo::PluginController>(host);
    controller->Initialize();

    const fs::path installed =
        fs::path(home) / ".config" / "Quillmoor Guitar" / "data" / "v1" / "resources" / "content";
    // Taken before and after the loop: a rewritten file shows by its new write time, an added or
    // deleted one by the changed list.
    auto snapshot = [&] {
        std::vector<std::pair<fs::path, fs::file_time_type>> files;
        for (const auto& entry : fs::recursive_directory_iterator(installed))
            if (entry.is_regular_file()) files.emplace_back(entry.path(), entry.last_write_time());
        return files;
    };
    const auto before = snapshot();
    const std::int64_t presetsBefore = controller->Store().MaxUpdatedAt("preset");
    const std::int64_t resourcesBefore = controller->Store().MaxUpdatedAt("resource");
    for (auto _ : state) controller->LoadFactoryPresetArchives();
    // These three are flags, not counts. They are read once after the loop, so a write in
    // whichever pass turns the flag from 0 to 1.
    state.counters["filesRewritten"] = before == snapshot() ? 0 : 1;
    state.counters["presetsSaved"] = controller->Store().MaxUpdatedAt("preset") == presetsBefore ? 0 : 1;
    state.counters["resourcesStored"] = controller->Store().MaxUpdatedAt("resource") == resourcesBefore ? 0 : 1;
    state.counters["factoryPresets"] = static_cast<double>(controller->factoryArchivePresets.size());
    controller.reset();
    fs::remove_all(home);
}
BENCHMARK(BM_FactoryStartupUnchanged)->Unit(benchmark::kMillisecond);

// A private HOME and an initialised controller; removed with the object.
struct Workspace {
    // Sets HOME for the whole process, so a second Workspace made while one is alive changes it
    // for both. The "no-assets" folder is not created, which leaves Initialize no factory archives
    // to install.
    Workspace() {
        std::string folder = (fs::temp_directory_path() / "qm-bench-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) std::abort();
        home = folder;
        ::setenv("HOME", folder.c_str(), 1);
        host = std::make_unique<QuietHost>(home / ".config" / "Quillmoor Guitar", home / "no-assets");
        controller = std::make_unique<raredazo::PluginController>(*host);
        controller->Initialize();
    }
    // Members are destroyed after this body, so the controller is reset by hand to be gone before
    // its folder. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    ~Workspace() {
        controller.reset();
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    fs::path home;
    std::unique_ptr<QuietHost> host;
    std::unique_ptr<raredazo::PluginController> controller;
};

// "installPresetArchives" with 10 archives of 20 presets and 5 MB of models
// (5 files) each, into an empty library.
void BM_InstallTenArchives(benchmark::State& state) {
    // The text is built once and handled again in each iteration. Seeds run 1000..1004, 1010..1014
    // and so on, so no two models share one.
    json request = {{"type", "installPresetArchives"}, {"entry", {{"id", "bench"}}}, {"archives", json::array()}};
    for (int i = 0; i < 10; ++i)
        request["archives"].push_back(
            {{"data", raredazo::util::EncodeBase64(MakeArchive(5, 1024 * 1024, 20, 1000 + 10 * i))}});
    const std::string text = request.dump();
    std::size_t presets = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto workspace = std::make_unique<Workspace>();
        state.ResumeTiming();
        workspace->controller->HandleUIMessage(text);
        state.PauseTiming();
        presets = workspace->controller->Store().ListIds("preset").size();
        workspace.reset();
        state.ResumeTiming();
    }
    state.counters["presetsInstalled"] = static_cast<double>(presets);
    state.counters["requestMB"] = static_cast<double>(text.size()) / 1e6;
}
// A fixed count, because the library would otherwise choose one from the timed part alone, while
// each iteration also pays for an untimed set-up and removal.
BENCHMARK(BM_InstallTenArchives)->Unit(benchmark::kMillisecond)->Iterations(3);

// A 100-preset archive (one 1 MB model) opened as a session and ended.
void BM_SessionOpenAndEnd(benchmark::State& state) {
    Workspace workspace;
    // With a single model, i % 1 is 0 and all 100 presets refer to m0. One iteration is the open
    // and end pair, in a workspace kept for the whole run.
    const std::vector<std::uint8_t> bytes = MakeArchive(1, 1024 * 1024, 100, 5);
    for (auto _ : state) {
        workspace.controller->StartPresetArchiveSession("Hundred.quillmoor.presets", bytes);
        workspace.controller->EndPresetArchiveSession(true);
    }
    state.counters["presets"] = 100;
}
BENCHMARK(BM_SessionOpenAndEnd)->Unit(benchmark::kMillisecond);

}  // namespace
