#include "tests/host/StandaloneTestDoubles.h"

#include <atomic>
#include <chrono>
#include <thread>

// JUCE's own step of its message loop (juce_events); declared here because it
// is not in a public header.
namespace juce::detail {
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace standalone_test {
namespace {

ProcessorShape nextShape;
std::function<juce::AudioProcessor*()> processorFactory;
std::atomic<long> blocksProcessed{0};

juce::AudioChannelSet layoutOf(int channels) {
    return channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
}

// A processor that passes audio through, shaped like the test asks.
class PassThroughProcessor final : public juce::AudioProcessor {
public:
    explicit PassThroughProcessor(ProcessorShape shape) : juce::AudioProcessor(busesFor(shape)), made(shape) {}

    // Only the layout it was made with, as a processor with fixed buses: the
    // player then keeps it whatever channels the device has open.
    bool isBusesLayoutSupported(const BusesLayout& layout) const override {
        return layout.getMainInputChannels() == made.inputs && layout.getMainOutputChannels() == made.outputs;
    }

    static BusesProperties busesFor(ProcessorShape shape) {
        BusesProperties buses;
        if (shape.inputs > 0) buses = buses.withInput("Input", layoutOf(shape.inputs), true);
        if (shape.outputs > 0) buses = buses.withOutput("Output", layoutOf(shape.outputs), true);
        return buses;
    }

    const juce::String getName() const override { return "Pass-through"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {
        if (made.releaseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(made.releaseMs));
    }
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {
        blocksProcessed.fetch_add(1, std::memory_order_relaxed);
    }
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

private:
    ProcessorShape made;
};

}  // namespace

void setNextProcessorShape(ProcessorShape shape) {
    nextShape = shape;
}
void setProcessorFactory(std::function<juce::AudioProcessor*()> factory) {
    processorFactory = std::move(factory);
}

long processedBlocks() {
    return blocksProcessed.load(std::memory_order_relaxed);
}

void dispatchPendingMessages() {
    for (int i = 0; i < 1000 && juce::detail::dispatchNextMessageOnSystemQueue(true); ++i) {
    }
}

}  // namespace standalone_test

// JUCE's standalone holder creates its processor through this entry; the
// program's own definition returns the real adapter.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() {
    if (standalone_test::processorFactory) return standalone_test::processorFactory();
    return new standalone_test::PassThroughProcessor(standalone_test::nextShape);
}
