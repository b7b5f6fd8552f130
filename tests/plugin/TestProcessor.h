#pragma once

// A small JUCE processor behind the CLAP wrapper linked into the tests (the
// test program's createPluginFilter makes it): a gain parameter applied to the
// input, a record of what each processed slice saw, MIDI echoed back out, and
// a state blob of its gain and a free payload.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "host/ClapProcessorCapabilities.h"

namespace quillmoor::clap::test {

class TestProcessor final : public juce::AudioProcessor,
                            public clap_juce_extensions::clap_juce_audio_processor_capabilities {
public:
    struct Slice {
        int64_t start;  // samples processed before this slice
        int length;
        float gain;  // gain parameter during the slice
        int inputs;
        int outputs;
        std::optional<double> bpm;  // from the play head
        bool playing;
    };
    struct Midi {
        int64_t time;  // absolute sample position
        std::vector<uint8_t> bytes;
    };

    TestProcessor();
    ~TestProcessor() override;

    // Made by createPluginFilter, deleted by the wrapper.
    static std::atomic<int> sCreated;
    static std::atomic<int> sAlive;
    static std::atomic<bool> sThrowOnCreate;
    static TestProcessor* sLast;
    // Whether new processors offer an editor (a plain 300 x 200 component).
    static std::atomic<bool> sWithEditor;

    juce::AudioProcessorParameter& Gain() { return *mGain; }
    void SetLatency(int samples) { setLatencySamples(samples); }
    void ChangeState() { updateHostDisplay(ChangeDetails{}.withNonParameterStateChanged(true)); }

    std::vector<Slice> slices;
    std::vector<Midi> midiIn;
    std::string payload;
    double preparedRate = 0.0;
    int preparedBlock = 0;
    int releases = 0;

    // juce::AudioProcessor
    const juce::String getName() const override { return "Test"; }
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override { ++releases; }
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    bool isBusesLayoutSupported(const BusesLayout& layout) const override;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return mWithEditor; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& block) override;
    void setStateInformation(const void* data, int size) override;

    // Outbound MIDI: each event back out as CLAP MIDI or SysEx.
    bool supportsOutboundEvents() override { return true; }
    void addOutboundEventsToQueue(const clap_output_events* out, const juce::MidiBuffer& midi, int offset) override;

private:
    juce::AudioParameterFloat* mGain;
    const bool mWithEditor = sWithEditor;
    int64_t mProcessed = 0;
    std::vector<std::vector<uint8_t>> mSysExKeep;
};

}  // namespace quillmoor::clap::test
