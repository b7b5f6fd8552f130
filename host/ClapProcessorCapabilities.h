#pragma once

// The processor side of our CLAP wrapper: what an audio processor offers the
// wrapper beyond JUCE's AudioProcessor: outbound MIDI, which JUCE's processor
// interface cannot express for a CLAP host, and a check of a state blob before
// it is loaded, so a host hears when its bytes were no state at all.
//
// The event structures are CLAP's own.

#include <cstddef>

#include <clap/events.h>

namespace juce {
class MidiBuffer;
}

namespace clap_juce_extensions {

// Mixed into an AudioProcessor; the CLAP wrapper looks for it with a
// dynamic_cast. After each process call the wrapper hands the block's output
// MIDI to addOutboundEventsToQueue, possibly in several slices with growing
// sample offsets.
struct clap_juce_audio_processor_capabilities {
    virtual ~clap_juce_audio_processor_capabilities() = default;

    virtual bool supportsOutboundEvents() { return false; }
    virtual void addOutboundEventsToQueue(const clap_output_events* /*outEvents*/,
                                          const juce::MidiBuffer& /*midiBuffer*/, int /*sampleOffset*/) {}

    // Whether the bytes are a state this processor can load. The wrapper
    // refuses (and does not pass on) a blob for which this answers false.
    virtual bool isStateDocument(const void* /*data*/, std::size_t /*size*/) { return true; }
};

}  // namespace clap_juce_extensions
