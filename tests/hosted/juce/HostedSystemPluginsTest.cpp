// Plug-ins of Debian's archive, installed by the setup script: swh's "Simple
// amplifier" (swh-lv2) and calf's bundle of many plug-ins (calf-plugins).
#include <gtest/gtest.h>

#include <cmath>

#include "engine/hosted/HostedPluginState.h"
#include "tests/hosted/juce/HostedNodeTestSupport.h"

namespace raredazo {
namespace {

namespace fs = std::filesystem;
using test::StereoBlock;

// A machine without these packages skips the tests instead of failing them.
const fs::path kSwhAmp = "/usr/lib/lv2/amp-swh.lv2";
const fs::path kCalf = "/usr/lib/lv2/calf.lv2";

// The swh amplifier's gain port runs from -70 to +70 dB.
std::string SwhAmpStateAt(double decibels) {
    // State records hold normalised values, so the decibel range is mapped onto 0 to 1: 6 dB
    // becomes 76 / 140, about 0.543, and 0 dB becomes 0.5.
    hosted::HostedPluginStateSnapshot snapshot;
    snapshot.parameters = {{0, "", static_cast<float>((decibels + 70.0) / 140.0)}};
    return hosted::EncodeHostedPluginStateBase64(snapshot);
}

TEST(HostedSystemPlugins, SwhAmplifierPlaysAtTheGainItsStateSets) {
    if (!fs::exists(kSwhAmp)) GTEST_SKIP() << "swh-lv2 is not installed";
    auto node = std::make_unique<JuceHostedPluginEffect>();
    // Set before the plug-in exists, the state waits in the node and is applied by the load.
    node->SetConfig("pluginStateBase64", SwhAmpStateAt(6.0));
    node->Prepare(48000.0, 128);
    ASSERT_TRUE(node->LoadPluginFromPath(kSwhAmp / "plugin-linux.so")) << node->GetConfig("lastError");
    EXPECT_EQ(node->GetConfig("pluginName"), "Simple amplifier");
    EXPECT_EQ(node->GetConfig("pluginPath"), kSwhAmp.string());

    StereoBlock block(128);
    block.Fill(0.3f, 0.2f);
    test::RunBlocks(*node, block);
    const double gain = std::pow(10.0, 6.0 / 20.0);
    for (std::size_t i = 0; i < 128; ++i) {
        // The amplifier is mono: it gets the average of both inputs, and its output goes to both
        // sides, so left and right expect the same value.
        const double expected = (block.inL[i] + block.inR[i]) * 0.5 * gain;
        ASSERT_NEAR(block.outL[i], expected, 1e-4) << i;
        ASSERT_NEAR(block.outR[i], expected, 1e-4) << i;
    }

    // Its captured state gives a fresh node the same gain.
    const std::string captured = node->GetConfig("pluginStateBase64");
    // This node is prepared first, then given the state, and loads the bundle folder instead of
    // the binary inside it; the result must not depend on these differences.
    auto fresh = std::make_unique<JuceHostedPluginEffect>();
    fresh->Prepare(48000.0, 128);
    fresh->SetConfig("pluginStateBase64", captured);
    ASSERT_TRUE(fresh->LoadPluginFromPath(kSwhAmp));
    StereoBlock again(128);
    again.Fill(0.3f, 0.2f);
    test::RunBlocks(*fresh, again);
    for (std::size_t i = 0; i < 128; ++i) ASSERT_NEAR(again.outL[i], block.outL[i], 1e-6) << i;

    // Mix 0 is the input exactly.
    fresh->SetParam("mix", 0.0);
    again.Run(*fresh);
    EXPECT_EQ(again.outL, again.inL);
    EXPECT_EQ(again.outR, again.inR);
}

TEST(HostedSystemPlugins, CalfBundleGivesMonosynthByIdentifierAndItSounds) {
    if (!fs::exists(kCalf)) GTEST_SKIP() << "calf-plugins is not installed";
    auto first = std::make_unique<JuceHostedPluginEffect>();
    ASSERT_TRUE(first->LoadPluginFromPath(kCalf)) << first->GetConfig("lastError");
    // Taken without an identifier, this name must differ from the Monosynth's below. Otherwise the
    // identifier could have been ignored unnoticed.
    const std::string firstName = first->GetConfig("pluginName");

    auto node = std::make_unique<JuceHostedPluginEffect>();
    node->SetConfig("pluginIdentifier", "http://calf.sourceforge.net/plugins/Monosynth");
    node->Prepare(48000.0, 128);
    ASSERT_TRUE(node->LoadPluginFromPath(kCalf)) << node->GetConfig("lastError");
    EXPECT_EQ(node->GetConfig("pluginName"), "Calf Monosynth");
    EXPECT_NE(firstName, "Calf Monosynth");

    NoteBlock note;
    note.events[0].type = 0;
    note.events[0].note = 57;
    note.events[0].velocity = 110;
    note.count = 1;
    note.currentNote = 57;
    note.velocity = 110;
    // The copy has no events but keeps the current note and velocity, so the note stays held
    // without being struck again.
    NoteBlock holding = note;
    holding.count = 0;

    StereoBlock block(128);
    block.Fill(0.0f, 0.0f);
    double energy = 0.0;
    // 40 blocks of 128 frames are 5120 frames, about 107 ms at 48 kHz, which leaves time for an
    // attack to build up. The note event goes out in the first block alone.
    for (int i = 0; i < 40; ++i) {
        const NoteBlock* sources[] = {i == 0 ? &note : &holding};
        node->SetNoteInput(sources);
        block.Run(*node);
        for (std::size_t k = 0; k < 128; ++k) {
            ASSERT_TRUE(std::isfinite(block.outL[k]));
            energy += block.outL[k] * block.outL[k] + block.outR[k] * block.outR[k];
        }
    }
    // The energy is summed over both sides and all blocks. The limit tells sound from silence and
    // says nothing about the exact level.
    EXPECT_GT(energy, 1e-3);
}

}  // namespace
}  // namespace raredazo
