/*
 * Provides a processor whose output can be worked out by hand, and the factory function that
 * creates it. Each processed slice is logged against a running sample count that prepareToPlay
 * restarts, and its MIDI stays in the buffer, from which addOutboundEventsToQueue can turn it into
 * CLAP events. Static counters and a pointer to the newest instance let a test observe processors
 * it did not construct itself.
 */
#include "tests/plugin/TestProcessor.h"

#include <stdexcept>

#include "plugin/PluginEntry.h"

namespace quillmoor::clap::test {

std::atomic<int> TestProcessor::sCreated{0};
std::atomic<int> TestProcessor::sAlive{0};
std::atomic<bool> TestProcessor::sThrowOnCreate{false};
TestProcessor* TestProcessor::sLast = nullptr;
std::atomic<bool> TestProcessor::sWithEditor{false};

namespace {

class TestEditor final : public juce::AudioProcessorEditor {
public:
    explicit TestEditor(juce::AudioProcessor& processor) : juce::AudioProcessorEditor(processor) {
        setResizable(true, false);
        setResizeLimits(100, 100, 2000, 2000);
        setSize(300, 200);
    }
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::darkorange); }
};

}  // namespace

TestProcessor::TestProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)) {
    addParameter(mGain = new juce::AudioParameterFloat(juce::ParameterID{"gain", 1}, "Gain", 0.0f, 1.0f, 1.0f));
    addParameter(new juce::AudioParameterFloat(juce::ParameterID{"other", 1}, "Other", 0.0f, 1.0f, 0.25f));
    // Half made, with parameters already owned by the base: all must be freed.
    if (sThrowOnCreate) throw std::runtime_error("construction failed on purpose");
    // Counted only after the possible throw: a failed construction never runs the destructor, so
    // counting earlier would leave sAlive one too high.
    ++sAlive;
    sLast = this;
}

TestProcessor::~TestProcessor() {
    --sAlive;
    // With A made before B, deleting A keeps the pointer to B, while deleting B leaves null rather
    // than going back to A.
    if (sLast == this) sLast = nullptr;
}

juce::AudioProcessorEditor* TestProcessor::createEditor() {
    // The flag was copied from sWithEditor at construction, so this and hasEditor agree even if
    // the switch changes later.
    return mWithEditor ? new TestEditor(*this) : nullptr;
}

void TestProcessor::prepareToPlay(double sampleRate, int block) {
    preparedRate = sampleRate;
    preparedBlock = block;
    // Slice starts and MIDI times therefore count from the latest prepare, while the logs
    // themselves are kept.
    mProcessed = 0;
}

bool TestProcessor::isBusesLayoutSupported(const BusesLayout& layout) const {
    const auto ok = [](const juce::AudioChannelSet& set) {
        return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo();
    };
    return ok(layout.getMainInputChannelSet()) && ok(layout.getMainOutputChannelSet());
}

void TestProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) {
    const float gain = mGain->get();
    std::optional<double> bpm;
    bool playing = false;
    if (auto* head = getPlayHead())
        if (const auto position = head->getPosition()) {
            if (const auto tempo = position->getBpm()) bpm = *tempo;
            playing = position->getIsPlaying();
        }
    // Logged before mProcessed advances, so the start is the slice's first sample; bpm stays empty
    // without a play head, position or tempo.
    slices.push_back({mProcessed, buffer.getNumSamples(), gain, getTotalNumInputChannels(), getTotalNumOutputChannels(),
                      bpm, playing});
    // Mono in and stereo out copies channel 0 to channel 1 before the gain, so both are scaled
    // exactly once.
    for (int channel = getTotalNumInputChannels(); channel < getTotalNumOutputChannels(); ++channel)
        buffer.copyFrom(channel, 0, buffer, 0, 0, buffer.getNumSamples());
    buffer.applyGain(gain);
    for (const auto event : midi)
        midiIn.push_back(
            {mProcessed + event.samplePosition, std::vector<uint8_t>(event.data, event.data + event.numBytes)});
    mProcessed += buffer.getNumSamples();
}

void TestProcessor::addOutboundEventsToQueue(const clap_output_events* out, const juce::MidiBuffer& midi, int offset) {
    for (const auto event : midi) {
        const auto time = static_cast<uint32_t>(event.samplePosition + offset);
        if (event.data[0] == 0xF0) {
            // The CLAP event carries only a pointer, so the bytes are kept in a member that
            // outlives the call. Growing the outer vector moves the inner ones without relocating
            // their bytes.
            mSysExKeep.emplace_back(event.data, event.data + event.numBytes);
            clap_event_midi_sysex_t sysex{{sizeof(clap_event_midi_sysex_t), time, 0, CLAP_EVENT_MIDI_SYSEX, 0},
                                          0,
                                          mSysExKeep.back().data(),
                                          static_cast<uint32_t>(event.numBytes)};
            out->try_push(out, &sysex.header);
        } else {
            clap_event_midi_t message{{sizeof(clap_event_midi_t), time, 0, CLAP_EVENT_MIDI, 0}, 0, {0, 0, 0}};
            // Shorter messages keep zeros in the unused bytes.
            for (int i = 0; i < std::min(event.numBytes, 3); ++i) message.data[i] = event.data[i];
            out->try_push(out, &message.header);
        }
    }
}

void TestProcessor::getStateInformation(juce::MemoryBlock& block) {
    // A gain of 0.5 with payload "abc" becomes "0.500000|abc".
    const std::string text = std::to_string(mGain->get()) + "|" + payload;
    block.replaceAll(text.data(), text.size());
}

void TestProcessor::setStateInformation(const void* data, int size) {
    const std::string text(static_cast<const char*>(data), static_cast<size_t>(size));
    // The first bar ends the gain, so a payload may contain bars itself; without one, gain and
    // payload stay as they were.
    const auto bar = text.find('|');
    if (bar == std::string::npos) return;
    *mGain = std::stof(text.substr(0, bar));
    payload = text.substr(bar + 1);
}

}  // namespace quillmoor::clap::test

// The test program's plug-in entry.
juce::AudioProcessor* createPluginFilter() {
    using quillmoor::clap::test::TestProcessor;
    // Counts attempts, including one whose constructor then throws.
    ++TestProcessor::sCreated;
    return new TestProcessor();
}
