/*
 * Checks the parameters the adapter shows to a host, from names and text to the way a changed
 * value reaches the automation slots. A change takes effect at once while the adapter is
 * unprepared; after prepareToPlay it waits for the next processed block or for releaseResources.
 * Some parameters are placeholders with no slot behind them, and the scene parameters are triggers
 * that fall back to 0 once they fire. The last test repeats this under contention, with host,
 * audio and engine-holding threads running together.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/PluginProcessorAdapter.h"
#include "tests/host/HostTestSupport.h"

namespace {

using Parameter = PluginProcessorAdapter::AutomationSlotParameter;

class AutomationSlotParameterTest : public ::testing::Test {
protected:
    void SetUp() override {
        quillmoor::test::BecomeMessageThread();
        adapter = std::make_unique<PluginProcessorAdapter>();
    }
    void TearDown() override {
        adapter.reset();
        quillmoor::test::PumpMessages();
    }

    // The cast is needed because getSlotId and getHostIndex are not part of JUCE's base parameter
    // class. The index must lie between 0 and 32.
    Parameter& At(int index) { return *dynamic_cast<Parameter*>(adapter->getParameters()[index]); }

    // Built anew for each test, so values set in one do not reach the next.
    std::unique_ptr<PluginProcessorAdapter> adapter;
};

TEST_F(AutomationSlotParameterTest, ThirtyThreeParametersWithBuiltInNamesAndReservedPlaceholders) {
    const auto& parameters = adapter->getParameters();
    ASSERT_EQ(parameters.size(), 33);
    struct Case {
        int index;
        const char* name;
        const char* slotId;
    };
    // Samples the edges of each group. The sixteen placeholders take indices 13 to 28, which is
    // why the scenes start at 29. Hosts address parameters by index, so inserting one in the
    // middle would shift all that follow.
    const Case cases[] = {
        {0, "Setlist Preset 1", "default.setlistPreset1"},
        {7, "Setlist Preset 8", "default.setlistPreset8"},
        {10, "Select Bank", "default.bankSelect"},
        {12, "Output Level", "default.outputLevel"},
        {13, "Reserved 0", "custom._reserved_0"},
        {28, "Reserved 15", "custom._reserved_15"},
        {29, "Scene 1", "default.scene1"},
        {32, "Scene 4", "default.scene4"},
    };
    for (const Case& c : cases) {
        Parameter& parameter = At(c.index);
        EXPECT_EQ(parameter.getName(100), c.name) << c.index;
        EXPECT_EQ(parameter.getSlotId(), c.slotId) << c.index;
        EXPECT_EQ(parameter.getHostIndex(), c.index);
        EXPECT_EQ(adapter->getAutomationParameterIds()[static_cast<std::size_t>(c.index)], c.slotId);
    }
    Parameter& first = At(0);
    // The limit cuts the name: seven characters of "Setlist Preset 1" leave "Setlist".
    EXPECT_EQ(first.getName(7), "Setlist");
    EXPECT_EQ(first.getDefaultValue(), 0.0f);
    EXPECT_EQ(first.getLabel(), "");
    // The largest 32-bit int is JUCE's way of saying that a parameter is continuous, in line with
    // isDiscrete being false.
    EXPECT_EQ(first.getNumSteps(), 2147483647);
    EXPECT_FALSE(first.isDiscrete());
    EXPECT_FALSE(first.isBoolean());
    EXPECT_TRUE(first.isAutomatable());
    EXPECT_FALSE(first.isMetaParameter());
    EXPECT_FALSE(first.isOrientationInverted());
    EXPECT_EQ(first.getCategory(), juce::AudioProcessorParameter::genericParameter);
}

TEST_F(AutomationSlotParameterTest, TextConversions) {
    Parameter& parameter = At(0);
    // The length limit is not applied to values: "1.000" has five characters although 2 were
    // allowed. In the other direction the leading number is read, a unit after it is ignored, and
    // text without a number gives 0.
    EXPECT_EQ(parameter.getText(1.0f, 2), "1.000");
    EXPECT_EQ(parameter.getText(0.5f, 100), "0.500");
    EXPECT_EQ(parameter.getText(0.0f, 100), "0.000");
    EXPECT_FLOAT_EQ(parameter.getValueForText("0.25"), 0.25f);
    EXPECT_FLOAT_EQ(parameter.getValueForText("0.75 dB"), 0.75f);
    EXPECT_EQ(parameter.getValueForText("loud"), 0.0f);
}

TEST_F(AutomationSlotParameterTest, UnpreparedChangesApplyAtOncePreparedOnesAtTheNextBlockOrRelease) {
    auto& automation = adapter->getController().automation;
    At(12).setValue(0.4f);
    EXPECT_FLOAT_EQ(At(12).getValue(), 0.4f);
    EXPECT_FLOAT_EQ(static_cast<float>(automation.FindSlot("default.outputLevel")->value.load()), 0.4f);

    adapter->prepareToPlay(48000.0, 64);
    At(12).setValue(0.9f);
    At(29).setValue(1.0f);
    // getValue reports the applied value, so the pending 0.9 stays invisible until a block runs.
    EXPECT_FLOAT_EQ(At(12).getValue(), 0.4f);
    juce::AudioBuffer<float> buffer(2, 64);
    buffer.clear();
    juce::MidiBuffer midi;
    adapter->processBlock(buffer, midi);
    EXPECT_FLOAT_EQ(At(12).getValue(), 0.9f);
    // Scene 1 is a trigger: it fired (a scene request waits) and fell back to 0.
    EXPECT_FLOAT_EQ(At(29).getValue(), 0.0f);
    EXPECT_TRUE(adapter->getController().controlSurfaceQueue->HasPending());

    // No block follows this change, so releaseResources has to apply it; otherwise it would be
    // lost when playback stops.
    At(12).setValue(0.1f);
    adapter->releaseResources();  // applies what is pending, waiting for the engine if it must
    EXPECT_FLOAT_EQ(At(12).getValue(), 0.1f);
    At(12).setValue(0.2f);  // unprepared again: at once
    EXPECT_FLOAT_EQ(At(12).getValue(), 0.2f);
}

TEST_F(AutomationSlotParameterTest, PlaceholdersReachNoSlot) {
    auto& automation = adapter->getController().automation;
    EXPECT_EQ(automation.FindSlot("custom._reserved_3"), nullptr);
    // Index 16 is placeholder 3, since they begin at 13. Setting it must neither create a slot nor
    // leak into a real one, so all existing slots still read 0.
    At(16).setValue(0.5f);
    EXPECT_EQ(automation.FindSlot("custom._reserved_3"), nullptr);
    for (const std::string& id : automation.GetSlotIds()) EXPECT_EQ(automation.FindSlot(id)->value.load(), 0.0f) << id;
}

}  // namespace

namespace {

TEST(AutomationSlotParameterConcurrency, HostThreadsAudioThreadAndABusyEngineEndOnTheLastValues) {
    quillmoor::test::BecomeMessageThread();
    auto adapter = std::make_unique<PluginProcessorAdapter>();
    adapter->prepareToPlay(48000.0, 64);
    auto& controller = adapter->getController();
    const auto& parameters = adapter->getParameters();

    std::atomic<bool> stop{false};
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(2, 64);
        juce::MidiBuffer midi;
        while (!stop.load()) {
            buffer.clear();
            adapter->processBlock(buffer, midi);
        }
    });
    std::thread editor([&] {  // message-thread work holding the engine now and then
        while (!stop.load()) {
            // The lock lasts one pass of the loop, so the audio thread finds the engine sometimes
            // busy and sometimes free, and changes may have to wait for a later block.
            std::lock_guard lock(controller.engineMutex);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    constexpr int kChanges = 5000;
    std::vector<std::thread> hosts;
    // Each thread writes its own parameter, 12 or 29, so each has a single writer and a
    // well-defined last value, 5000 / 5000 = 1.
    for (int h = 0; h < 2; ++h) {
        hosts.emplace_back([&, h] {
            for (int i = 1; i <= kChanges; ++i)
                parameters[h == 0 ? 12 : 29]->setValue(static_cast<float>(i) / kChanges);
        });
    }
    // The hosts finish first, so all their changes are made while the audio and editor threads
    // still run. Those two are then joined before the release, which applies whatever a busy
    // engine left pending.
    for (auto& host : hosts) host.join();
    stop = true;
    audio.join();
    editor.join();
    adapter->releaseResources();

    EXPECT_FLOAT_EQ(parameters[12]->getValue(), 1.0f);
    // Scene 1 is a trigger: its last value, 1, fired and fell back to 0.
    EXPECT_FLOAT_EQ(parameters[29]->getValue(), 0.0f);
    adapter.reset();
    quillmoor::test::PumpMessages();
}

}  // namespace
