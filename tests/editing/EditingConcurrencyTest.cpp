/*
 * Runs audio processing on a second thread while the test thread sends edits and idle ticks. The
 * threads share the controller and three atomics: one stops the audio loop, the others report on
 * it.
 */
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "tests/editing/EditingFixture.h"

namespace raredazo::test {
namespace {

using nlohmann::json;
using EditingConcurrency = EditingFixture;

// The audio entry keeps running, try-locking, while the page turns knobs,
// flips bypasses, changes global settings and rebuilds the voice.
TEST_F(EditingConcurrency, EditsWhileTheAudioEntryRuns) {
    PluginController& c = Start(Chain({"A", "B", "C"}));
    std::atomic<bool> done{false};
    std::atomic<int> processed{0};
    std::atomic<bool> finite{true};
    std::thread audio([&] {
        std::vector<float> left(128), right(128);
        float* io[2] = {left.data(), right.data()};
        for (int block = 0; !done.load(); ++block) {
            // The phase counts on from block to block, so the sine has no jump at a block border.
            for (int i = 0; i < 128; ++i)
                left[static_cast<std::size_t>(i)] = right[static_cast<std::size_t>(i)] =
                    0.3f * std::sin(0.05f * static_cast<float>(block * 128 + i));
            if (c.ProcessAudio(io, io, 128)) processed.fetch_add(1);
            for (float sample : left)
                if (!std::isfinite(sample)) finite.store(false);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 200; ++i) {
        Send(
            {{"type", "updateSignalPathNodeParam"}, {"nodeId", "B"}, {"paramKey", "tone"}, {"value", (i % 10) / 10.0}});
        if (i % 20 == 0)
            Send({{"type", "updateSignalPathNodeBypass"}, {"nodeId", "A"}, {"enabled", (i / 20) % 2 == 0}});
        // Seven remainders shifted by 3 keep the gain between -3 and 3.
        if (i % 25 == 0) Send({{"type", "setGlobalChainParam"}, {"path", "eq.lowGain"}, {"value", (i % 7) - 3}});
        if (i % 50 == 0) {
            Send({{"type", "addSignalPathNode"}, {"effectType", "fuzz"}, {"insertAfter", "A"}});
            // The node just added is the last in the list, so this removes it again and the chain
            // returns to three effects.
            Send({{"type", "deleteSignalPathNode"}, {"nodeId", Edited().nodes.back().id}});
        }
        c.OnIdle();
    }
    done = true;
    // The results are read after the join, when no block can still be running.
    audio.join();
    EXPECT_TRUE(finite.load());
    EXPECT_GT(processed.load(), 0);
    EXPECT_TRUE(Errors().empty());
    // The last round is i = 199, and 199 % 10 = 9 gives 0.9.
    EXPECT_EQ(LiveParam("p-edit", "B", "tone"), 0.9);
}

}  // namespace
}  // namespace raredazo::test
