// Costs of the document store and the text helpers that sit on the paths of
// saving a library (ReplaceAll), listing it, and embedding resources (Base64,
// content hashes).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/foundation/Base64.h"
#include "engine/foundation/JsonStore.h"
#include "engine/foundation/ModelHasher.h"

namespace {

using raredazo::storage::JsonStore;
using raredazo::storage::StoreItem;

// Owns a temporary folder for the length of one benchmark. Declare it before the store that uses
// it: locals are destroyed in reverse order, so the store goes first and the folder is removed
// after it.
class BenchFolder {
public:
    BenchFolder() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string and must end with them.
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~BenchFolder() {
        // Taking an error code keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::vector<StoreItem> MakeItems(int count) {
    std::vector<StoreItem> items;
    const std::string json = R"({"name":"Resource","type":"nam","path":"/home/ann/models/x.nam","tags":["a","b"]})";
    // Counting from 100000 keeps the ids unique and equally long, so text order equals number
    // order: 2000 items run from nam:100000 to nam:101999.
    for (int i = 0; i < count; ++i) items.push_back({"", "nam:" + std::to_string(100000 + i), json, 0});
    return items;
}

// A whole library written as one change set.
void BM_JsonStoreReplaceAll(benchmark::State& state) {
    BenchFolder folder;
    // The session log goes below HOME; keep it in the bench folder.
    ::setenv("HOME", folder.Path().c_str(), 1);
    JsonStore store;
    if (!store.Open(folder.Path() / "bench.db")) {
        state.SkipWithError("could not open the store");
        return;
    }
    const auto items = MakeItems(static_cast<int>(state.range(0)));
    // The same set is written in each pass. Only the first pass of a run meets a new store; the
    // later ones replace what the previous pass wrote.
    for (auto _ : state) benchmark::DoNotOptimize(store.ReplaceAll("resource", items));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_JsonStoreReplaceAll)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_JsonStoreList(benchmark::State& state) {
    BenchFolder folder;
    ::setenv("HOME", folder.Path().c_str(), 1);
    JsonStore store;
    // Opening and filling happen before the loop, so only the listing is timed.
    if (!store.Open(folder.Path() / "bench.db") ||
        !store.ReplaceAll("resource", MakeItems(static_cast<int>(state.range(0))))) {
        state.SkipWithError("could not fill the store");
        return;
    }
    // The returned list is a temporary, so the time includes destroying it as well as building it.
    for (auto _ : state) benchmark::DoNotOptimize(store.List("resource"));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_JsonStoreList)->Arg(2000)->Unit(benchmark::kMillisecond);

std::vector<uint8_t> MakeBytes(size_t size) {
    std::vector<uint8_t> bytes(size);
    // The cast keeps the low eight bits: 7, 138, then 269 becomes 13. As 131 is odd, each run of
    // 256 bytes holds every byte value once.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    return bytes;
}

void BM_Base64Encode(benchmark::State& state) {
    const auto bytes = MakeBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(raredazo::util::EncodeBase64(bytes));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(1 << 20);

void BM_Base64Decode(benchmark::State& state) {
    const std::string text = raredazo::util::EncodeBase64(MakeBytes(static_cast<size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(raredazo::util::DecodeBase64(text));
    // Counts decoded bytes, not the roughly 1.4 million characters of text read for 1 MiB, so the
    // rate compares directly with the encoder's.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(1 << 20);

void BM_ModelHashBytes(benchmark::State& state) {
    const auto bytes = MakeBytes(static_cast<size_t>(state.range(0)));
    const raredazo::ModelHasher hasher;
    for (auto _ : state) benchmark::DoNotOptimize(hasher.HashBytes(bytes));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ModelHashBytes)->Arg(1 << 20);

}  // namespace
