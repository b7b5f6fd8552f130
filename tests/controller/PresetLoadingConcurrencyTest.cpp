#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/controller/ControllerFixture.h"
#include "tests/controller/PresetTestSupport.h"
#include "tests/support/AllocationCounter.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

// What the message thread did while it held the engine mutex for a preset commit.
struct CommitHolds {
    AllocationCounts start;
    std::uint64_t holds = 0;
    std::uint64_t mostAllocations = 0;
    std::uint64_t mostDeallocations = 0;
    std::uint64_t deallocations = 0;

    void Enter() { start = ThreadAllocationCounts(); }
    void Leave() {
        const AllocationCounts end = ThreadAllocationCounts();
        ++holds;
        mostAllocations = std::max(mostAllocations, end.allocations - start.allocations);
        mostDeallocations = std::max(mostDeallocations, end.deallocations - start.deallocations);
        deallocations += end.deallocations - start.deallocations;
    }
};

using PresetLoadingConcurrency = ControllerFixture;

// An offline render try-locks the engine like the audio callback while the
// message thread loads presets, adds slots, focuses them and moves the gains.
// The commits hold the mutex only to move finished values: no voice is built,
// no preset copied or serialised, no preset or document freed inside.
TEST_F(PresetLoadingConcurrency, LoadsFocusesAndSlotAddsOnlyMoveFinishedValuesUnderTheMutex) {
    PluginController& c = MakeController();
    c.Prepare(48000.0, 128);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(PresetStorage::SaveToStore(
            c.Store(), GainChainPreset("user-" + std::to_string(i), "Preset " + std::to_string(i), 6)));
    c.HandleUIMessage(json{{"type", "loadPreset"}, {"presetId", "user-0"}}.dump());

    CommitHolds holds;
    c.engineCommitProbe = [&](bool entering) { entering ? holds.Enter() : holds.Leave(); };

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> processed{0}, skipped{0};
    std::thread audio([&] {
        std::vector<float> left(128), right(128);
        while (!stop.load()) {
            std::fill(left.begin(), left.end(), 0.25f);
            std::fill(right.begin(), right.end(), 0.25f);
            float* io[2] = {left.data(), right.data()};
            (c.ProcessAudio(io, io, 128) ? processed : skipped).fetch_add(1);
        }
    });

    for (int i = 0; i < 100; ++i) {
        const std::string load = "user-" + std::to_string(i % 5);
        const std::string other = "user-" + std::to_string((i + 2) % 5);
        c.HandleUIMessage(json{{"type", "loadPreset"}, {"presetId", load}}.dump());
        c.HandleUIMessage(json{{"type", "addActivePreset"}, {"presetId", other}}.dump());
        c.HandleUIMessage(json{{"type", "focusMixerPreset"}, {"presetId", other}}.dump());
        if (i % 3 == 0)  // a running slot: its voice alone is replaced
            c.HandleUIMessage(json{{"type", "loadPreset"}, {"presetId", other}}.dump());
        if (i % 4 == 0) c.HandleUIMessage(json{{"type", "removeActivePreset"}, {"presetId", load}}.dump());
        c.HandleUIMessage(json{{"type", "setMixGain"}, {"gainDb", -(i % 12)}}.dump());
        c.HandleUIMessage(json{{"type", "setMasterGain"}, {"gain", 0.5 + (i % 3) * 0.25}}.dump());
        c.mixer.SetOutputMuted(i % 7 == 0);
        c.OnIdle();
    }
    c.mixer.SetOutputMuted(false);
    // Let the render run on the last state a little.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < until && processed.load() < 10) std::this_thread::yield();
    stop = true;
    audio.join();
    c.engineCommitProbe = nullptr;

    EXPECT_GE(holds.holds, 250u);
    // At most a voice list or the retirement list grows by one step (one
    // allocation, and the free of the smaller buffer); nothing of a preset's size.
    EXPECT_LE(holds.mostAllocations, 2u);
    EXPECT_LE(holds.mostDeallocations, 2u);
    EXPECT_GT(processed.load(), 0u);
    RecordProperty("commitHolds", static_cast<int>(holds.holds));
    RecordProperty("mostAllocationsInAHold", static_cast<int>(holds.mostAllocations));
    RecordProperty("mostDeallocationsInAHold", static_cast<int>(holds.mostDeallocations));
    std::printf(
        "holds=%llu most allocations=%llu most deallocations=%llu total deallocations=%llu processed=%llu "
        "skipped=%llu\n",
        static_cast<unsigned long long>(holds.holds), static_cast<unsigned long long>(holds.mostAllocations),
        static_cast<unsigned long long>(holds.mostDeallocations), static_cast<unsigned long long>(holds.deallocations),
        static_cast<unsigned long long>(processed.load()), static_cast<unsigned long long>(skipped.load()));
    EXPECT_FALSE(c.SnapshotActivePresetIds().empty());
}

}  // namespace
}  // namespace raredazo::test
