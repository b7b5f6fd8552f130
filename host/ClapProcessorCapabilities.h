#pragma once

// The processor side of our CLAP wrapper: what an audio processor offers the
// wrapper beyond JUCE's AudioProcessor. For now that is outbound MIDI, which
// JUCE's processor interface cannot express for a CLAP host.
//
// The event structures are CLAP's own. When the CLAP headers are on the include
// path they are used; otherwise the few structures used here are declared with
// CLAP's names and layout (they are part of CLAP's stable C ABI), so the host
// shell builds and is tested without them.

#if __has_include(<clap/events.h>)
#include <clap/events.h>
#else
#include <cstdint>

extern "C" {

typedef struct clap_event_header {
    uint32_t size;
    uint32_t time;
    uint16_t space_id;
    uint16_t type;
    uint32_t flags;
} clap_event_header_t;

static const uint16_t CLAP_CORE_EVENT_SPACE_ID = 0;

enum {
    CLAP_EVENT_MIDI = 10,
    CLAP_EVENT_MIDI_SYSEX = 11,
};

typedef struct clap_event_midi {
    clap_event_header_t header;
    uint16_t port_index;
    uint8_t data[3];
} clap_event_midi_t;

typedef struct clap_event_midi_sysex {
    clap_event_header_t header;
    uint16_t port_index;
    const uint8_t* buffer;
    uint32_t size;
} clap_event_midi_sysex_t;

typedef struct clap_output_events {
    void* ctx;
    bool (*try_push)(const struct clap_output_events* list, const clap_event_header_t* event);
} clap_output_events_t;

}  // extern "C"
#endif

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
};

}  // namespace clap_juce_extensions
