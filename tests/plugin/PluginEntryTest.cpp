// What the processor adapter answers in the plug-in build, where no standalone
// shell exists: the channel counts are the buses the host negotiated, it is not
// the standalone program, and audio device requests are always refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/PluginProcessorAdapter.h"

namespace {

// HOME and XDG_CONFIG_HOME are redirected once, before the first test constructs an adapter, so
// whatever is looked up through them lands in a temporary folder that goes away with the suite.
class PluginEntryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps two runs at the same time from sharing a folder, which the first to
        // finish would delete.
        home = std::filesystem::temp_directory_path() / ("quillmoor-plugin-entry-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }

    static juce::AudioProcessor::BusesLayout Layout(int inputs, int outputs) {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(juce::AudioChannelSet::canonicalChannelSet(inputs));
        layout.outputBuses.add(juce::AudioChannelSet::canonicalChannelSet(outputs));
        return layout;
    }

    static inline std::filesystem::path home;
    // Constructed before the test body and destroyed after it, so JUCE is up for the whole life of
    // the adapter declared there.
    juce::ScopedJuceInitialiser_GUI juce;
};

TEST_F(PluginEntryTest, ChannelCountsAreTheNegotiatedBuses) {
    PluginProcessorAdapter adapter;
    const raredazo::IPluginHost& host = adapter;
    EXPECT_EQ(host.GetAudioChannelCounts(), (std::pair<std::int32_t, std::int32_t>{2, 2}));
    // The last pair goes back from mono to stereo, so the counts must follow a layout up as well
    // as down.
    const std::pair<int, int> layouts[] = {{1, 2}, {2, 1}, {1, 1}, {2, 2}};
    for (const auto& [inputs, outputs] : layouts) {
        ASSERT_TRUE(adapter.setBusesLayout(Layout(inputs, outputs)));
        EXPECT_EQ(host.GetAudioChannelCounts(), (std::pair<std::int32_t, std::int32_t>{inputs, outputs}));
    }
}

TEST_F(PluginEntryTest, IsNotStandaloneAndRefusesAudioDeviceRequests) {
    PluginProcessorAdapter adapter;
    std::vector<std::string> received;
    adapter.setUiMessageSink([&](const juce::String& text) { received.push_back(text.toStdString()); });

    EXPECT_EQ(adapter.wrapperType, juce::AudioProcessor::wrapperType_Undefined);
    EXPECT_FALSE(adapter.IsStandalone());
    EXPECT_FALSE(adapter.SupportsAudioDeviceSettings());

    // Straight to the host service, and as the page sends it.
    adapter.HandleAudioDeviceRequest(R"({"type":"audioDevice","action":"getState"})");
    adapter.handleWebMessage(R"({"type":"audioDevice","action":"setDevice","device":"hw:0"})");
    // Nothing runs a message loop before this check, so both replies must arrive during the calls
    // themselves.
    ASSERT_EQ(received.size(), 2u);
    for (const auto& text : received) EXPECT_EQ(text, R"({"type":"audioDeviceState","available":false})");
    EXPECT_FALSE(adapter.SupportsAudioDeviceSettings());
    // The sink refers to received, which is destroyed before the adapter because it was declared
    // later; detaching it keeps a late message from reaching a dead vector.
    adapter.setUiMessageSink({});
}

}  // namespace
