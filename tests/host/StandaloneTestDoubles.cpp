#include "tests/host/StandaloneTestDoubles.h"

namespace standalone_test {
namespace {

ProcessorShape nextShape;

juce::AudioChannelSet layoutOf(int channels) {
    return channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
}

juce::AudioProcessor::BusesProperties busesFor(ProcessorShape shape) {
    juce::AudioProcessor::BusesProperties buses;
    if (shape.inputs > 0) buses = buses.withInput("Input", layoutOf(shape.inputs), true);
    if (shape.outputs > 0) buses = buses.withOutput("Output", layoutOf(shape.outputs), true);
    return buses;
}

// A processor that passes audio through, shaped like the test asks.
class PassThroughProcessor final : public juce::AudioProcessor {
public:
    explicit PassThroughProcessor(ProcessorShape shape) : juce::AudioProcessor(busesFor(shape)) {}

    const juce::String getName() const override { return "Pass-through"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}
};

}  // namespace

void setNextProcessorShape(ProcessorShape shape) { nextShape = shape; }

}  // namespace standalone_test

// JUCE's standalone holder creates its processor through this entry; the
// program's own definition returns the real adapter.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() {
    return new standalone_test::PassThroughProcessor(standalone_test::nextShape);
}
