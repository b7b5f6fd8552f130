// The audio thread keeps running blocks through the node while the message
// thread loads, restores, captures and releases plug-ins: blocks pass through
// while an operation holds the instance, the output stays finite, and (under
// ThreadSanitizer, scripts/test.d) nothing races.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/hosted/HostedPluginState.h"
#include "tests/hosted/juce/HostedNodeTestSupport.h"

namespace raredazo {
namespace {

using test::FixtureBundle;

TEST(HostedNodeConcurrency, AudioRunsThroughLoadsRestoresAndReleases) {
    auto node = std::make_unique<JuceHostedPluginEffect>();
    node->Prepare(48000.0, 64);
    ASSERT_TRUE(node->LoadPluginFromPath(FixtureBundle("qm-stereo")));

    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    std::atomic<bool> finite{true};
    std::thread audio([&] {
        test::StereoBlock block(64);
        block.Fill(0.5f, 0.5f);
        NoteBlock notes;
        notes.currentNote = 60;
        notes.velocity = 90;
        const NoteBlock* sources[] = {&notes};
        while (!stop.load()) {
            node->SetNoteInput(sources);
            block.Run(*node);
            for (std::size_t i = 0; i < 64; ++i)
                if (!std::isfinite(block.outL[i]) || !std::isfinite(block.outR[i])) finite = false;
            ++blocks;
        }
    });

    hosted::HostedPluginStateSnapshot snapshot;
    const char* bundles[] = {"qm-stereo", "qm-gain", "qm-synth", "qm-stereo"};
    for (int round = 0; round < 8; ++round) {
        snapshot.parameters = {{0, "", static_cast<float>(round % 4) / 4.0f}};
        node->SetConfig("pluginStateBase64", hosted::EncodeHostedPluginStateBase64(snapshot));
        EXPECT_FALSE(node->GetConfig("pluginStateBase64").empty());
        node->SetParam("mix", 0.5 + 0.05 * round);
        node->Reset();
        EXPECT_TRUE(node->LoadPluginFromPath(FixtureBundle(bundles[round % 4])));
        if (round % 3 == 2) node->ReleaseHostedPlugin();
        quillmoor::test::PumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    node->LoadPluginFromPath(FixtureBundle("qm-stereo"));
    const long before = blocks.load();
    // The audio thread goes on processing after the last load.
    for (int wait = 0; wait < 10000 && blocks.load() <= before; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    audio.join();
    EXPECT_GT(blocks.load(), before);
    EXPECT_TRUE(finite.load());
}

}  // namespace
}  // namespace raredazo
