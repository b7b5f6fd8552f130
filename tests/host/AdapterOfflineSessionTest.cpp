// The adapter driven the way a host drives it offline: prepare, ten seconds of
// blocks with MIDI and automation, then the session saved and loaded into a
// new adapter.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "host/PluginProcessorAdapter.h"
#include "tests/host/HostTestSupport.h"

namespace {

// Copies the state with its explicit size, so zero bytes inside it are kept and == compares the
// full content.
std::string StateText(PluginProcessorAdapter& adapter) {
    juce::MemoryBlock block;
    adapter.getStateInformation(block);
    return std::string(static_cast<const char*>(block.getData()), block.getSize());
}

TEST(AdapterOfflineSession, TenSecondsOfBlocksThenTheStateSurvivesANewAdapter) {
    quillmoor::test::BecomeMessageThread();
    constexpr double kRate = 48000.0;
    constexpr int kBlock = 128;
    // 480000 / 128 gives exactly 3750 blocks.
    constexpr int kBlocks = static_cast<int>(10 * kRate) / kBlock;

    auto adapter = std::make_unique<PluginProcessorAdapter>();
    adapter->setNonRealtime(true);
    adapter->prepareToPlay(kRate, kBlock);
    const auto& parameters = adapter->getParameters();

    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    // Carried across blocks so that the 110 Hz tone has no jump at block edges. The buffer is
    // processed in place, so both channels must be refilled each time.
    double phase = 0.0;
    std::size_t midiSent = 0;
    for (int block = 0; block < kBlocks; ++block) {
        for (int i = 0; i < kBlock; ++i) {
            const auto sample = static_cast<float>(0.25 * std::sin(phase));
            phase += 2.0 * juce::MathConstants<double>::pi * 110.0 / kRate;
            buffer.setSample(0, i, sample);
            buffer.setSample(1, i, sample);
        }
        // Without this, earlier events would be sent again and the handled count would exceed
        // midiSent.
        midi.clear();
        if (block % 25 == 0) {
            // The sample offset must stay inside the block, hence the modulo by kBlock. Blocks 0,
            // 25 up to 3725 give 150 events.
            midi.addEvent(juce::MidiMessage(0xB0, 11, block % 128), block % kBlock);
            ++midiSent;
        }
        if (block % 40 == 0) {
            // A ramp on the output level and a step through the scenes.
            parameters[12]->setValue(static_cast<float>(block % 1000) / 1000.0f);
            // Even steps write 1 to parameters 29 and 31, odd steps write 0 to 30 and 32.
            parameters[29 + (block / 40) % 4]->setValue(block % 80 == 0 ? 1.0f : 0.0f);
        }
        adapter->processBlock(buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_TRUE(std::isfinite(buffer.getMagnitude(ch, 0, kBlock))) << "block " << block;
    }
    adapter->releaseResources();
    EXPECT_EQ(adapter->getController().automation.HandledMidiCount(), midiSent);
    const float outputLevel = parameters[12]->getValue();
    // The last ramp step is block 3720, which sets 0.72, so a zero here would mean that automation
    // was lost.
    EXPECT_GT(outputLevel, 0.0f);

    const std::string saved = StateText(*adapter);
    ASSERT_FALSE(saved.empty());
    juce::MemoryBlock block;
    adapter->getStateInformation(block);
    adapter.reset();
    quillmoor::test::PumpMessages();

    auto restored = std::make_unique<PluginProcessorAdapter>();
    restored->setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    // Byte equality requires that saving is deterministic: the state may not contain anything that
    // differs between two instances.
    EXPECT_EQ(StateText(*restored), saved);
    EXPECT_FLOAT_EQ(restored->getParameters()[12]->getValue(), outputLevel);
    restored.reset();
    quillmoor::test::PumpMessages();
}

}  // namespace
