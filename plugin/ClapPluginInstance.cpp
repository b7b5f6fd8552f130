/*
 * Presents one JUCE processor to a CLAP host. The C function table filled in by the constructor
 * and the extension tables at the end find the instance through plugin_data and forward to its
 * methods. Init looks up the host's extensions, Activate sizes the buffers, and Process then works
 * in them, cutting each block into slices. Changes the processor reports, on whatever thread,
 * gather in mPendingChanges and reach the host from OnMainThread. mActive separates the two
 * phases: layouts change only while it is false, audio runs only while it is true.
 */
#include "plugin/ClapPluginInstance.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "host/ClapProcessorCapabilities.h"
#include "plugin/ClapDescriptor.h"
#include "plugin/ClapEditorWindow.h"

namespace quillmoor::clap {
namespace {

// MIDI note ports: raw MIDI only, no MPE.
constexpr uint32_t kMidiDialect = CLAP_NOTE_DIALECT_MIDI;

// The main-port configurations a host may pick from; the id is the position.
struct PortConfigChoice {
    int inputs;
    int outputs;
    const char* name;
};
// The host selects by id, and the id is the index here, so reordering the rows changes what an id
// means. A row the processor does not support is left out by PortConfig but keeps its id.
constexpr std::array<PortConfigChoice, 4> kPortConfigChoices{{
    {2, 2, "Stereo In, Stereo Out"},
    {1, 2, "Mono In, Stereo Out"},
    {1, 1, "Mono In, Mono Out"},
    {2, 1, "Stereo In, Mono Out"},
}};

// Null for any count but 1 and 2, so a caller that compares the result as a string has to check
// the count first, as LayoutForRequests does.
const char* PortType(int channels) {
    if (channels == 1) return CLAP_PORT_MONO;
    if (channels == 2) return CLAP_PORT_STEREO;
    return nullptr;
}

// Text that is too long is cut to fit. The capacity test comes first because the last line would
// otherwise write in front of the buffer.
void CopyName(char* destination, size_t capacity, const juce::String& text) {
    if (capacity == 0) return;
    text.copyToUTF8(destination, capacity);
    destination[capacity - 1] = '\0';
}

// Works on its own copy: the processor's layout stays as it is until ApplyLayout. Only the main
// bus of each side changes, further buses keep their channels, and a side without buses is left
// alone.
juce::AudioProcessor::BusesLayout WithMainChannels(juce::AudioProcessor::BusesLayout layout, int inputs, int outputs) {
    if (!layout.inputBuses.isEmpty())
        layout.inputBuses.getReference(0) = juce::AudioChannelSet::canonicalChannelSet(inputs);
    if (!layout.outputBuses.isEmpty())
        layout.outputBuses.getReference(0) = juce::AudioChannelSet::canonicalChannelSet(outputs);
    return layout;
}

// Event type numbers have a meaning only within their space, so the space is tested along with the
// type.
bool IsParameterEvent(const clap_event_header_t& event) {
    return event.space_id == CLAP_CORE_EVENT_SPACE_ID && event.type == CLAP_EVENT_PARAM_VALUE;
}

bool IsEmbeddedX11(const char* api, bool floating) {
    return !floating && api != nullptr && std::strcmp(api, CLAP_WINDOW_API_X11) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and the plug-in interface

ClapPluginInstance::ClapPluginInstance(const clap_host_t* host, const ProcessorFactory& makeProcessor)
    : mHost(host), mProcessor(makeProcessor()) {
    // Throwing here ends the construction before the host has seen a pointer; CreatePlugin catches
    // it and returns null.
    if (mProcessor == nullptr) throw std::runtime_error("the plug-in entry made no processor");
    // One cast serves two purposes. mStateCheck stays set for LoadState even when the next lines
    // clear mCapabilities because the processor sends no outbound events. Both are null for a
    // processor without this interface.
    mStateCheck = dynamic_cast<clap_juce_extensions::clap_juce_audio_processor_capabilities*>(mProcessor.get());
    mCapabilities = mStateCheck;
    if (mCapabilities != nullptr && !mCapabilities->supportsOutboundEvents()) mCapabilities = nullptr;

    // The host only ever holds a pointer to mPlugin. plugin_data leads From back to this object,
    // so it has to be set before the host can make its first call.
    mPlugin.desc = &PluginDescriptor();
    mPlugin.plugin_data = this;
    mPlugin.init = [](const clap_plugin_t* p) { return From(p).Init(); };
    mPlugin.destroy = [](const clap_plugin_t* p) { From(p).Destroy(); };
    mPlugin.activate = [](const clap_plugin_t* p, double rate, uint32_t minFrames, uint32_t maxFrames) {
        return From(p).Activate(rate, minFrames, maxFrames);
    };
    mPlugin.deactivate = [](const clap_plugin_t* p) { From(p).Deactivate(); };
    // Nothing needs preparing between activation and the first block, so starting succeeds and
    // stopping does nothing.
    mPlugin.start_processing = [](const clap_plugin_t*) { return true; };
    mPlugin.stop_processing = [](const clap_plugin_t*) {};
    mPlugin.reset = [](const clap_plugin_t* p) { From(p).Reset(); };
    mPlugin.process = [](const clap_plugin_t* p, const clap_process_t* process) {
        return process != nullptr ? From(p).Process(*process) : CLAP_PROCESS_ERROR;
    };
    mPlugin.get_extension = [](const clap_plugin_t* p, const char* id) { return From(p).GetExtension(id); };
    mPlugin.on_main_thread = [](const clap_plugin_t* p) { From(p).OnMainThread(); };
}

ClapPluginInstance::~ClapPluginInstance() {
    // The editor holds a reference to the processor, so it goes first. The listener was added only
    // if Init ran, and the loop is detached while the host's timer and descriptor tables are still
    // in use by it.
    mEditor.reset();
    if (mInitialised) mProcessor->removeListener(this);
    mLoop.Detach();
    // Processor first, then (with mLoop) JUCE itself.
    mProcessor.reset();
}

ClapPluginInstance& ClapPluginInstance::From(const clap_plugin_t* plugin) {
    return *static_cast<ClapPluginInstance*>(plugin->plugin_data);
}

// Null when the host lacks the extension, so each use tests the table, and the function in it,
// before calling.
template <typename T>
const T* ClapPluginInstance::HostExtension(const char* id) const {
    if (mHost->get_extension == nullptr) return nullptr;
    return static_cast<const T*>(mHost->get_extension(mHost, id));
}

bool ClapPluginInstance::Init() {
    // A second init changes nothing; attaching again would register another timer and add the
    // listener twice.
    if (mInitialised) return true;
    // The host's extensions are looked up here rather than in the constructor, because CLAP
    // forbids asking the host for them before init.
    mHostParams = HostExtension<clap_host_params_t>(CLAP_EXT_PARAMS);
    mHostState = HostExtension<clap_host_state_t>(CLAP_EXT_STATE);
    mHostLatency = HostExtension<clap_host_latency_t>(CLAP_EXT_LATENCY);
    mHostGui = HostExtension<clap_host_gui_t>(CLAP_EXT_GUI);
    mLoop.Attach(mHost);
    // The starting point for later comparisons: the host is told of a latency only when it differs
    // from this one. It is read before the listener is added, so the first report already has
    // something to compare with.
    mAnnouncedLatency = mProcessor->getLatencySamples();
    mProcessor->addListener(this);
    mInitialised = true;
    return true;
}

// A host that destroys an active plug-in still gets the processor's resources released first.
// Nothing may touch the instance after the delete, which matches the new in CreatePlugin.
void ClapPluginInstance::Destroy() {
    if (mActive) Deactivate();
    delete this;
}

bool ClapPluginInstance::Activate(double sampleRate, uint32_t /*minFrames*/, uint32_t maxFrames) {
    // A NaN rate would slip through both range comparisons, which are false for it, so finiteness
    // is tested on its own. A second activation without a deactivation in between is refused too.
    if (mActive || !std::isfinite(sampleRate) || sampleRate < kMinSampleRate || sampleRate > kMaxSampleRate ||
        maxFrames == 0)
        return false;
    const int inputs = mProcessor->getTotalNumInputChannels();
    const int outputs = mProcessor->getTotalNumOutputChannels();
    const int channels = std::max(inputs, outputs);
    // Process stores one pointer per channel in mChannels, so the count is limited before anything
    // is sized.
    if (channels > kMaxChannels) return false;
    try {
        // The processor is prepared for this size, not for the host's. When maxFrames is larger
        // than kMaxSliceFrames, Process feeds a block through in several slices.
        mMaxSliceFrames = std::min(maxFrames, kMaxSliceFrames);
        mInputChannels = inputs;
        mOutputChannels = outputs;
        mProcessChannels = channels;
        // One slice for each channel, laid end to end: channel c starts at c * mMaxSliceFrames.
        // Only channels without a host output use their part, but which ones those are is not
        // known until Process runs.
        mScratch.assign(static_cast<size_t>(channels) * mMaxSliceFrames, 0.0f);
        mMidi.clear();
        // Reserved now so that AddMidi never makes the buffer grow on the audio thread; it counts
        // bytes against the same limit.
        mMidi.ensureSize(kMidiBufferBytes);
        mProcessor->setProcessingPrecision(juce::AudioProcessor::singlePrecision);
        mProcessor->setPlayHead(&mPlayHead);
        // Set before prepareToPlay, so that a processor asking for its sample rate or block size
        // while preparing gets the new values.
        mProcessor->setRateAndBufferSizeDetails(sampleRate, static_cast<int>(mMaxSliceFrames));
        mProcessor->prepareToPlay(sampleRate, static_cast<int>(mMaxSliceFrames));
    } catch (const std::exception& e) {
        juce::Logger::writeToLog(juce::String("[ClapWrapper] activation failed: ") + e.what());
        // mActive is still false here, so Process answers with an error and the host may try to
        // activate again.
        return false;
    }
    mActive = true;
    // A latency that preparing changed is announced now, while the host still
    // may take it; one that did not change is not announced at all.
    if (const int latency = mProcessor->getLatencySamples(); latency != mAnnouncedLatency) {
        mAnnouncedLatency = latency;
        if (mHostLatency != nullptr && mHostLatency->changed != nullptr) mHostLatency->changed(mHost);
    }
    return true;
}

void ClapPluginInstance::Deactivate() {
    if (!mActive) return;
    mActive = false;
    mProcessor->releaseResources();
}

void ClapPluginInstance::Reset() {
    mProcessor->reset();
}

const void* ClapPluginInstance::GetExtension(const char* id) const {
    // The id is compared by content, not by address, since the host passes its own copy of the
    // string. Names not listed here give null, which tells the host that the extension is not
    // supported.
    if (id == nullptr) return nullptr;
    const std::string_view name(id);
    if (name == CLAP_EXT_AUDIO_PORTS) return &kAudioPorts;
    if (name == CLAP_EXT_AUDIO_PORTS_CONFIG) return &kAudioPortsConfig;
    // The final name and the draft name lead to the same table, so a host that knows only one of
    // them is served as well.
    if (name == "clap.configurable-audio-ports/1" || name == "clap.configurable-audio-ports.draft1")
        return &kConfigurableAudioPorts;
    if (name == CLAP_EXT_NOTE_PORTS) return &kNotePorts;
    if (name == CLAP_EXT_PARAMS) return &kParams;
    if (name == CLAP_EXT_STATE) return &kState;
    if (name == CLAP_EXT_LATENCY) return &kLatency;
    if (name == CLAP_EXT_TIMER_SUPPORT) return &kTimerSupport;
    if (name == CLAP_EXT_POSIX_FD_SUPPORT) return &kPosixFdSupport;
    // The GUI is offered only when the processor has an editor; for others the host sees a plug-in
    // without one.
    if (name == CLAP_EXT_GUI && mProcessor->hasEditor()) return &kGui;
    return nullptr;
}

void ClapPluginInstance::OnMainThread() {
    // The loop goes first: callbacks it dispatches may make the processor report changes, and the
    // next line then passes those on in the same visit.
    mLoop.OnMainThread();
    HandleProcessorChanges();
}

// ---------------------------------------------------------------------------
// Processing

uint32_t ClapPluginInstance::SliceEnd(const clap_input_events_t* in, uint32_t eventCount, uint32_t next,
                                      uint32_t position, uint32_t frames) const {
    // A slice ends at the block's end, at the prepared size or at a parameter change, whichever
    // comes first. Were kParameterGranularity 32, then from position 0 a change at frame 40 would
    // end the slice at 40, while one at frame 10 would not cut it and would take effect from frame
    // 0. This keeps dense automation from chopping the block into tiny pieces. MIDI does not cut,
    // as it carries its own offset.
    const uint32_t limit = std::min(frames, position + mMaxSliceFrames);
    for (uint32_t i = next; i < eventCount; ++i) {
        const clap_event_header_t* event = in->get(in, i);
        if (event == nullptr) continue;
        // Events come sorted by time, so nothing after this one can fall inside the slice.
        if (event->time >= limit) break;
        if (IsParameterEvent(*event) && event->time >= position + kParameterGranularity) return event->time;
    }
    return limit;
}

void ClapPluginInstance::AddMidi(const clap_event_header_t& event, int samplePosition) {
    if (event.space_id != CLAP_CORE_EVENT_SPACE_ID) return;
    const void* bytes = nullptr;
    int size = 0;
    if (event.type == CLAP_EVENT_MIDI) {
        const auto& midi = reinterpret_cast<const clap_event_midi_t&>(event);
        if (midi.port_index != 0) return;
        bytes = midi.data;
        // The event holds three bytes whatever the message, and the status byte tells how many
        // count: 3 for a note-on (0x90), 2 for a program change (0xC0). The clamp keeps the read
        // inside those three bytes.
        size = std::clamp(juce::MidiMessage::getMessageLengthFromFirstByte(midi.data[0]), 1, 3);
    } else if (event.type == CLAP_EVENT_MIDI_SYSEX) {
        const auto& sysex = reinterpret_cast<const clap_event_midi_sysex_t&>(event);
        // The MIDI buffer keeps an event's length in 16 bits, so a longer message cannot be stored
        // and is dropped whole.
        if (sysex.port_index != 0 || sysex.buffer == nullptr || sysex.size == 0 || sysex.size > 0xffff) return;
        bytes = sysex.buffer;
        size = static_cast<int>(sysex.size);
    } else {
        return;
    }
    // JUCE stores a time stamp and a length before each event's bytes.
    const size_t cost = sizeof(int32_t) + sizeof(uint16_t) + static_cast<size_t>(size);
    // An event that no longer fits is dropped rather than letting the buffer allocate. A
    // three-byte note costs 4 + 2 + 3 = 9 bytes. A smaller event later in the slice may still fit.
    if (mMidiBytes + cost > kMidiBufferBytes) return;
    if (mMidi.addEvent(bytes, size, samplePosition)) mMidiBytes += cost;
}

clap_process_status ClapPluginInstance::Process(const clap_process_t& process) {
    // Audio thread: no allocation, no waiting. Buffers were sized by Activate;
    // the processor's callback lock is only tried.
    if (!mActive) return CLAP_PROCESS_ERROR;
    // Done before the first slice, so that the processor sees this block's transport when it asks
    // from within processBlock.
    mPlayHead.Update(process.transport);
    const uint32_t frames = process.frames_count;
    const clap_input_events_t* in = process.in_events;
    const uint32_t eventCount = (in != nullptr && in->size != nullptr) ? in->size(in) : 0;

    const clap_audio_buffer_t* input = process.audio_inputs_count > 0 ? &process.audio_inputs[0] : nullptr;
    clap_audio_buffer_t* output = process.audio_outputs_count > 0 ? &process.audio_outputs[0] : nullptr;
    // Null stands for a missing port, a port without 32-bit data or a channel the host does not
    // have. The caller then falls back to scratch for an output and to silence for an input.
    const auto hostChannel = [](const clap_audio_buffer_t* buffer, int channel) -> float* {
        if (buffer == nullptr || buffer->data32 == nullptr || channel >= static_cast<int>(buffer->channel_count))
            return nullptr;
        return buffer->data32[channel];
    };

    // Held until Process returns. When another thread has the lock, or the processor is suspended,
    // the block is filled with silence instead of waiting; parameter changes are still applied,
    // MIDI is not delivered.
    const juce::ScopedTryLock callbackLock(mProcessor->getCallbackLock());
    const bool canProcess = callbackLock.isLocked() && !mProcessor->isSuspended();

    // Runs on across the slices, so each event is handled once, in the slice it falls into.
    uint32_t next = 0;
    for (uint32_t position = 0; position < frames;) {
        const uint32_t end = SliceEnd(in, eventCount, next, position, frames);
        const uint32_t length = end - position;

        // Events due before the slice's end: parameters now, MIDI at its offset.
        mMidi.clear();
        // Counts anew for each slice, in step with the buffer just cleared, so the byte limit
        // holds per slice and not per block.
        mMidiBytes = 0;
        for (; next < eventCount; ++next) {
            const clap_event_header_t* event = in->get(in, next);
            if (event == nullptr) continue;
            // The last slice, where end equals frames, takes everything left, so an event stamped
            // at or past the block's end is not lost. AddMidi then gets it at the slice's last
            // frame. For a slice from 64 to 128, time 70 gives offset 6, time 200 gives 127 - 64 =
            // 63, and a late time of 50 gives 50 - 50 = 0.
            if (event->time >= end && end < frames) break;
            if (IsParameterEvent(*event))
                ApplyParameterEvent(*event);
            else
                AddMidi(*event, static_cast<int>(std::min(event->time, end - 1) - std::min(event->time, position)));
        }

        // The processor works in place on one set of channels: the host's
        // outputs, then scratch for channels the host has no output for.
        for (int channel = 0; channel < mProcessChannels; ++channel) {
            // With two inputs and one output, channel 0 is the host's output and channel 1 lands
            // in scratch, where the processor can read the second input.
            float* target = channel < mOutputChannels ? hostChannel(output, channel) : nullptr;
            // Host memory is advanced by position, scratch is not: each slice uses scratch from
            // its start again, which is why one slice's length is enough.
            mChannels[static_cast<size_t>(channel)] =
                target != nullptr ? target + position
                                  : mScratch.data() + static_cast<size_t>(channel) * mMaxSliceFrames;
            float* destination = mChannels[static_cast<size_t>(channel)];
            const float* source = channel < mInputChannels ? hostChannel(input, channel) : nullptr;
            // With one input and two outputs, channel 1 has no source and starts silent; it is up
            // to the processor to fill it. When the host already passes the same memory for input
            // and output nothing is copied, and memmove allows for buffers that partly overlap.
            if (source == nullptr)
                std::fill_n(destination, length, 0.0f);
            else if (source + position != destination)
                std::memmove(destination, source + position, length * sizeof(float));
        }

        if (canProcess) {
            // Wraps the channel pointers without copying, so the processor's result lands directly
            // in the host's outputs.
            juce::AudioBuffer<float> buffer(mChannels.data(), mProcessChannels, static_cast<int>(length));
            mProcessor->processBlock(buffer, mMidi);
            // After processBlock mMidi holds what the processor left in it, timed from the slice's
            // start. Passing position shifts those times to the host's block.
            if (mCapabilities != nullptr && process.out_events != nullptr)
                mCapabilities->addOutboundEventsToQueue(process.out_events, mMidi, static_cast<int>(position));
        } else {
            // Overwrites the input copied above, which would otherwise pass through unprocessed.
            for (int channel = 0; channel < mProcessChannels; ++channel)
                std::fill_n(mChannels[static_cast<size_t>(channel)], length, 0.0f);
        }
        position = end;
    }

    // Host output channels beyond the negotiated layout stay silent.
    if (output != nullptr && output->data32 != nullptr)
        for (uint32_t channel = static_cast<uint32_t>(mOutputChannels); channel < output->channel_count; ++channel)
            if (output->data32[channel] != nullptr) std::fill_n(output->data32[channel], frames, 0.0f);
    // Only the first output port carries the processor's sound; further ones are cleared so that
    // the host does not play what was in them before.
    for (size_t i = 1; i < process.audio_outputs_count; ++i) {
        const clap_audio_buffer_t& extra = process.audio_outputs[i];
        if (extra.data32 == nullptr) continue;
        for (uint32_t channel = 0; channel < extra.channel_count; ++channel)
            if (extra.data32[channel] != nullptr) std::fill_n(extra.data32[channel], frames, 0.0f);
    }
    return CLAP_PROCESS_CONTINUE;
}

// ---------------------------------------------------------------------------
// Audio ports, port configurations, note ports

uint32_t ClapPluginInstance::AudioPortCount(bool isInput) const {
    const auto* bus = mProcessor->getBus(isInput, 0);
    // At most one port per side: only the main bus is shown to the host, and a disabled bus or one
    // without channels counts as no port.
    return bus != nullptr && bus->isEnabled() && bus->getNumberOfChannels() > 0 ? 1 : 0;
}

bool ClapPluginInstance::AudioPortInfo(uint32_t index, bool isInput, clap_audio_port_info_t& info) const {
    // Also guards the next lines: an index below the count means that the bus exists and is
    // enabled.
    if (index >= AudioPortCount(isInput)) return false;
    const auto* bus = mProcessor->getBus(isInput, 0);
    const int channels = bus->getNumberOfChannels();
    info.id = 0;
    CopyName(info.name, sizeof(info.name), bus->getName());
    info.flags = CLAP_AUDIO_PORT_IS_MAIN;
    info.channel_count = static_cast<uint32_t>(channels);
    info.port_type = PortType(channels);
    // In place only where the other side has as many channels.
    const auto* other = mProcessor->getBus(!isInput, 0);
    // 0 is the id of the port on the other side, since every port here has id 0. A stereo input
    // beside a mono output gets CLAP_INVALID_ID instead.
    info.in_place_pair =
        other != nullptr && other->isEnabled() && other->getNumberOfChannels() == channels ? 0 : CLAP_INVALID_ID;
    return true;
}

uint32_t ClapPluginInstance::PortConfigCount() const {
    // Counts by asking PortConfig for one index after another until it refuses, so the count and
    // the list cannot disagree.
    uint32_t count = 0;
    clap_audio_ports_config_t unused;
    while (PortConfig(count, unused)) ++count;
    return count;
}

bool ClapPluginInstance::PortConfig(uint32_t index, clap_audio_ports_config_t& config) const {
    const auto current = mProcessor->getBusesLayout();
    // Each configuration describes a main input and a main output, so a processor lacking either
    // side offers none.
    if (current.inputBuses.isEmpty() || current.outputBuses.isEmpty()) return false;
    uint32_t seen = 0;
    for (size_t id = 0; id < kPortConfigChoices.size(); ++id) {
        const auto& choice = kPortConfigChoices[id];
        if (!mProcessor->checkBusesLayoutSupported(WithMainChannels(current, choice.inputs, choice.outputs))) continue;
        // The index counts supported rows only, the id counts all of them. If the processor
        // refuses mono to stereo, index 1 is the third row, with id 2.
        if (seen++ != index) continue;
        config = {};
        config.id = static_cast<clap_id>(id);
        CopyName(config.name, sizeof(config.name), choice.name);
        config.input_port_count = 1;
        config.output_port_count = 1;
        config.has_main_input = true;
        config.main_input_channel_count = static_cast<uint32_t>(choice.inputs);
        config.main_input_port_type = PortType(choice.inputs);
        config.has_main_output = true;
        config.main_output_channel_count = static_cast<uint32_t>(choice.outputs);
        config.main_output_port_type = PortType(choice.outputs);
        return true;
    }
    return false;
}

bool ClapPluginInstance::SelectPortConfig(clap_id id) {
    // Only the range is checked here. A valid id whose layout the processor does not support is
    // refused by ApplyLayout.
    if (id >= kPortConfigChoices.size()) return false;
    const auto& choice = kPortConfigChoices[id];
    return ApplyLayout(WithMainChannels(mProcessor->getBusesLayout(), choice.inputs, choice.outputs));
}

bool ClapPluginInstance::LayoutForRequests(const clap_audio_port_configuration_request_t* requests, uint32_t count,
                                           juce::AudioProcessor::BusesLayout& layout) const {
    // Starts from the current layout, so a side that no request names keeps its channels: with
    // stereo on both sides, a single request for a mono input gives mono in, stereo out. If two
    // requests name the same port, the later one counts.
    layout = mProcessor->getBusesLayout();
    if (count > 0 && requests == nullptr) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const auto& request = requests[i];
        auto& buses = request.is_input ? layout.inputBuses : layout.outputBuses;
        if (request.port_index != 0 || buses.isEmpty()) return false;
        const int channels = static_cast<int>(request.channel_count);
        // Has to come before the comparison below, because PortType gives null for other counts
        // and strcmp must not get one.
        if (channels < 1 || channels > 2) return false;
        // The port type is optional: null or empty leaves the choice to the channel count. One
        // that contradicts the count is refused.
        if (request.port_type != nullptr && request.port_type[0] != '\0' &&
            std::strcmp(request.port_type, PortType(channels)) != 0)
            return false;
        buses.getReference(0) = juce::AudioChannelSet::canonicalChannelSet(channels);
    }
    // The requests are judged together, as one layout, and the processor itself is not changed
    // here. That lets the same method serve both the query and the first half of applying.
    return mProcessor->checkBusesLayoutSupported(layout);
}

bool ClapPluginInstance::ApplyLayout(const juce::AudioProcessor::BusesLayout& layout) {
    // Activate took its channel counts and scratch size from the layout, so the layout must not
    // change under an active instance.
    if (mActive || !mProcessor->checkBusesLayoutSupported(layout)) return false;
    return mProcessor->setBusesLayout(layout);
}

uint32_t ClapPluginInstance::NotePortCount(bool isInput) const {
    return (isInput ? mProcessor->acceptsMidi() : mProcessor->producesMidi()) ? 1 : 0;
}

bool ClapPluginInstance::NotePortInfo(uint32_t index, bool isInput, clap_note_port_info_t& info) const {
    if (index >= NotePortCount(isInput)) return false;
    info.id = 0;
    info.supported_dialects = kMidiDialect;
    info.preferred_dialect = kMidiDialect;
    CopyName(info.name, sizeof(info.name), isInput ? "MIDI In" : "MIDI Out");
    return true;
}

// ---------------------------------------------------------------------------
// Parameters

juce::AudioProcessorParameter* ClapPluginInstance::Parameter(clap_id id) const {
    // A parameter's id is its index in the processor's list, so inserting or reordering parameters
    // changes which one a host's stored automation reaches. An id past the end, CLAP_INVALID_ID
    // among them, gives null.
    const auto& parameters = mProcessor->getParameters();
    return id < static_cast<clap_id>(parameters.size()) ? parameters[static_cast<int>(id)] : nullptr;
}

bool ClapPluginInstance::ParameterInfo(uint32_t index, clap_param_info_t& info) const {
    auto* parameter = Parameter(index);
    if (parameter == nullptr) return false;
    info = {};
    info.id = index;
    info.flags = parameter->isAutomatable() ? CLAP_PARAM_IS_AUTOMATABLE : 0;
    // Without a cookie the host has nothing to hand back, and events are resolved by id alone.
    info.cookie = nullptr;
    CopyName(info.name, sizeof(info.name), parameter->getName(CLAP_NAME_SIZE - 1));
    info.module[0] = '\0';
    // Every parameter is shown in JUCE's normalised range; the units a user reads come from the
    // text conversion in kParams.
    info.min_value = 0.0;
    info.max_value = 1.0;
    info.default_value = parameter->getDefaultValue();
    return true;
}

void ClapPluginInstance::ApplyParameterEvent(const clap_event_header_t& event) {
    const auto& change = reinterpret_cast<const clap_event_param_value_t&>(event);
    auto* parameter = Parameter(change.param_id);
    // The clamp below would let a NaN through, so values that are not finite are ignored and the
    // parameter keeps what it had.
    if (parameter == nullptr || !std::isfinite(change.value)) return;
    // setValue and not setValueNotifyingHost: the change came from the host and must not be
    // reported back to it. A value of 1.5 is taken as 1.0.
    parameter->setValue(static_cast<float>(std::clamp(change.value, 0.0, 1.0)));
}

// For parameter changes that arrive outside Process. Event times are ignored: the changes apply at
// once, in list order, so the last one for a parameter stands. Other kinds of event are passed
// over.
void ClapPluginInstance::Flush(const clap_input_events_t* in) {
    if (in == nullptr || in->size == nullptr || in->get == nullptr) return;
    const uint32_t count = in->size(in);
    for (uint32_t i = 0; i < count; ++i)
        if (const auto* event = in->get(in, i); event != nullptr && IsParameterEvent(*event))
            ApplyParameterEvent(*event);
}

// ---------------------------------------------------------------------------
// State

bool ClapPluginInstance::SaveState(const clap_ostream_t& stream) {
    if (stream.write == nullptr) return false;
    juce::MemoryBlock state;
    mProcessor->getStateInformation(state);
    const auto* bytes = static_cast<const char*>(state.getData());
    size_t written = 0;
    while (written < state.getSize()) {
        // The host may take fewer bytes than offered. Of 100 bytes it may accept 60, and the next
        // round offers the remaining 40.
        const int64_t count = stream.write(&stream, bytes + written, state.getSize() - written);
        // Zero counts as a failure too; carrying on would loop forever on a stream that takes
        // nothing more.
        if (count <= 0) return false;
        written += static_cast<size_t>(count);
    }
    return true;
}

bool ClapPluginInstance::LoadState(const clap_istream_t& stream) {
    if (stream.read == nullptr) return false;
    juce::MemoryBlock state;
    std::array<char, 65536> chunk;
    for (;;) {
        // One read may return only part of the state, so reading goes on until a count of 0 marks
        // the end. A negative count is an error, and the processor has not been touched by then.
        const int64_t count = stream.read(&stream, chunk.data(), chunk.size());
        if (count < 0) return false;
        if (count == 0) break;
        // Tested before appending, so a stream that never ends cannot fill the memory.
        if (state.getSize() + static_cast<size_t>(count) > kMaxStateBytes) return false;
        state.append(chunk.data(), static_cast<size_t>(count));
    }
    // Bytes that are no state at all are refused, and the current state stays.
    if (state.isEmpty() || (mStateCheck != nullptr && !mStateCheck->isStateDocument(state.getData(), state.getSize())))
        return false;
    // The host's own project, not a change of it: the processor's reports of
    // the load mark nothing dirty; the host rescans the values once.
    mLoadingStateOn = std::this_thread::get_id();
    // The processor may call audioProcessorChanged from inside this call, which is why the thread
    // id is set just before it and cleared right after.
    mProcessor->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    mLoadingStateOn = std::thread::id{};
    if (mHostParams != nullptr && mHostParams->rescan != nullptr) mHostParams->rescan(mHost, CLAP_PARAM_RESCAN_VALUES);
    return true;
}

// ---------------------------------------------------------------------------
// Changes the processor reports

void ClapPluginInstance::audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) {
    // Any thread, the audio thread included: note the change and let the host
    // bring us to the main thread, where it may be told.
    uint32_t bits = 0;
    if (details.latencyChanged) bits |= kLatencyChanged;
    if (details.parameterInfoChanged) bits |= kParameterInfoChanged;
    if (details.programChanged) bits |= kProgramChanged;
    if (details.nonParameterStateChanged) bits |= kStateChanged;
    // Only reports from the loading thread lose these two bits. A change made on another thread at
    // the same moment still marks the project dirty, and latency or parameter info changes count
    // even during a load.
    if (mLoadingStateOn.load() == std::this_thread::get_id()) bits &= ~(kProgramChanged | kStateChanged);
    if (bits == 0) return;
    // Reports that arrive before the main thread gets round to them merge into one set of bits,
    // without a lock. The bits are set before the callback is requested, so the callback finds
    // them.
    mPendingChanges.fetch_or(bits);
    if (mHost->request_callback != nullptr) mHost->request_callback(mHost);
}

void ClapPluginInstance::HandleProcessorChanges() {
    // Takes the bits and clears them in one step, so a report that arrives meanwhile is kept for
    // the next callback. Called with nothing pending, the rest does nothing.
    const uint32_t bits = mPendingChanges.exchange(0);
    if ((bits & kLatencyChanged) != 0 && mProcessor->getLatencySamples() != mAnnouncedLatency) {
        // The latency may only change while inactive: ask for a restart, and
        // the next activation announces it.
        if (mActive) {
            // mAnnouncedLatency is left as it is: Activate compares against it after the restart
            // and tells the host then.
            if (mHost->request_restart != nullptr) mHost->request_restart(mHost);
        } else {
            mAnnouncedLatency = mProcessor->getLatencySamples();
            if (mHostLatency != nullptr && mHostLatency->changed != nullptr) mHostLatency->changed(mHost);
        }
    }
    if (mHostParams != nullptr && mHostParams->rescan != nullptr) {
        // Names and texts may have changed along with the info, so the host is asked to read both
        // again. A program change moves values instead, and also marks the project dirty below.
        if ((bits & kParameterInfoChanged) != 0)
            mHostParams->rescan(mHost, CLAP_PARAM_RESCAN_INFO | CLAP_PARAM_RESCAN_TEXT);
        if ((bits & kProgramChanged) != 0) mHostParams->rescan(mHost, CLAP_PARAM_RESCAN_VALUES);
    }
    if ((bits & (kProgramChanged | kStateChanged)) != 0 && mHostState != nullptr && mHostState->mark_dirty != nullptr)
        mHostState->mark_dirty(mHost);
}

// ---------------------------------------------------------------------------
// Extension tables

const clap_plugin_audio_ports_t ClapPluginInstance::kAudioPorts = {
    [](const clap_plugin_t* p, bool isInput) { return From(p).AudioPortCount(isInput); },
    [](const clap_plugin_t* p, uint32_t index, bool isInput, clap_audio_port_info_t* info) {
        return info != nullptr && From(p).AudioPortInfo(index, isInput, *info);
    },
};

const clap_plugin_audio_ports_config_t ClapPluginInstance::kAudioPortsConfig = {
    [](const clap_plugin_t* p) { return From(p).PortConfigCount(); },
    [](const clap_plugin_t* p, uint32_t index, clap_audio_ports_config_t* config) {
        return config != nullptr && From(p).PortConfig(index, *config);
    },
    [](const clap_plugin_t* p, clap_id id) { return From(p).SelectPortConfig(id); },
};

// The first function only answers whether the requests would work and changes nothing; the second
// checks them again and applies them. Neither succeeds while active: the first tests mActive
// itself, the second leaves that to ApplyLayout.
const clap_plugin_configurable_audio_ports_t ClapPluginInstance::kConfigurableAudioPorts = {
    [](const clap_plugin_t* p, const clap_audio_port_configuration_request_t* requests, uint32_t count) {
        juce::AudioProcessor::BusesLayout layout;
        return !From(p).mActive && From(p).LayoutForRequests(requests, count, layout);
    },
    [](const clap_plugin_t* p, const clap_audio_port_configuration_request_t* requests, uint32_t count) {
        juce::AudioProcessor::BusesLayout layout;
        return From(p).LayoutForRequests(requests, count, layout) && From(p).ApplyLayout(layout);
    },
};

const clap_plugin_note_ports_t ClapPluginInstance::kNotePorts = {
    [](const clap_plugin_t* p, bool isInput) { return From(p).NotePortCount(isInput); },
    [](const clap_plugin_t* p, uint32_t index, bool isInput, clap_note_port_info_t* info) {
        return info != nullptr && From(p).NotePortInfo(index, isInput, *info);
    },
};

// The order of the entries is CLAP's: count, info, value, value to text, text to value, flush. All
// values cross this table normalised to 0..1.
const clap_plugin_params_t ClapPluginInstance::kParams = {
    [](const clap_plugin_t* p) { return static_cast<uint32_t>(From(p).mProcessor->getParameters().size()); },
    [](const clap_plugin_t* p, uint32_t index, clap_param_info_t* info) {
        return info != nullptr && From(p).ParameterInfo(index, *info);
    },
    [](const clap_plugin_t* p, clap_id id, double* value) {
        auto* parameter = From(p).Parameter(id);
        if (parameter == nullptr || value == nullptr) return false;
        *value = parameter->getValue();
        return true;
    },
    [](const clap_plugin_t* p, clap_id id, double value, char* display, uint32_t size) {
        auto* parameter = From(p).Parameter(id);
        if (parameter == nullptr || display == nullptr || size == 0) return false;
        // One byte less than the buffer is asked for, which leaves room for the terminator.
        // CopyName still cuts text whose UTF-8 form is longer than its character count.
        CopyName(display, size, parameter->getText(static_cast<float>(value), static_cast<int>(size) - 1));
        return true;
    },
    [](const clap_plugin_t* p, clap_id id, const char* display, double* value) {
        auto* parameter = From(p).Parameter(id);
        if (parameter == nullptr || display == nullptr || value == nullptr) return false;
        const double parsed = parameter->getValueForText(juce::String::fromUTF8(display));
        // Tested before the clamp, which would hand a NaN on to the host.
        if (!std::isfinite(parsed)) return false;
        // Values are normalised: never hand the host one outside 0..1.
        *value = std::clamp(parsed, 0.0, 1.0);
        return true;
    },
    [](const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t*) { From(p).Flush(in); },
};

const clap_plugin_state_t ClapPluginInstance::kState = {
    [](const clap_plugin_t* p, const clap_ostream_t* stream) {
        return stream != nullptr && From(p).SaveState(*stream);
    },
    [](const clap_plugin_t* p, const clap_istream_t* stream) {
        return stream != nullptr && From(p).LoadState(*stream);
    },
};

// The host gets an unsigned number, so a negative latency is reported as 0 instead of wrapping to
// a huge one.
const clap_plugin_latency_t ClapPluginInstance::kLatency = {
    [](const clap_plugin_t* p) { return static_cast<uint32_t>(std::max(0, From(p).mProcessor->getLatencySamples())); },
};

// Only an X11 window embedded in the host's is offered, never a floating one. The editor exists
// between create and destroy; outside that, every call that needs it returns false.
const clap_plugin_gui_t ClapPluginInstance::kGui = {
    [](const clap_plugin_t*, const char* api, bool floating) { return IsEmbeddedX11(api, floating); },
    [](const clap_plugin_t*, const char** api, bool* floating) {
        if (api == nullptr || floating == nullptr) return false;
        *api = CLAP_WINDOW_API_X11;
        *floating = false;
        return true;
    },
    [](const clap_plugin_t* p, const char* api, bool floating) {
        auto& self = From(p);
        // One editor at a time: a second create fails until the host has destroyed the first.
        if (!IsEmbeddedX11(api, floating) || self.mEditor != nullptr) return false;
        self.mEditor = std::make_unique<ClapEditorWindow>(*self.mProcessor, self.mHost, self.mHostGui);
        if (self.mEditor->Create()) return true;
        // Dropped again when the processor made no editor, so that mEditor being set means there
        // is one and a later create can try anew.
        self.mEditor.reset();
        return false;
    },
    [](const clap_plugin_t* p) { From(p).mEditor.reset(); },
    [](const clap_plugin_t*, double) { return false; },
    [](const clap_plugin_t* p, uint32_t* width, uint32_t* height) {
        auto& editor = From(p).mEditor;
        return editor != nullptr && width != nullptr && height != nullptr && editor->GetSize(*width, *height);
    },
    [](const clap_plugin_t* p) { return From(p).mEditor != nullptr && From(p).mEditor->CanResize(); },
    [](const clap_plugin_t* p, clap_gui_resize_hints_t* hints) {
        return From(p).mEditor != nullptr && hints != nullptr && From(p).mEditor->GetResizeHints(*hints);
    },
    [](const clap_plugin_t* p, uint32_t* width, uint32_t* height) {
        auto& editor = From(p).mEditor;
        return editor != nullptr && width != nullptr && height != nullptr && editor->AdjustSize(*width, *height);
    },
    [](const clap_plugin_t* p, uint32_t width, uint32_t height) {
        return From(p).mEditor != nullptr && From(p).mEditor->SetSize(width, height);
    },
    [](const clap_plugin_t* p, const clap_window_t* window) {
        // The window handle is a union, and its x11 member may be read only when the api says X11.
        if (From(p).mEditor == nullptr || window == nullptr || window->api == nullptr ||
            std::strcmp(window->api, CLAP_WINDOW_API_X11) != 0)
            return false;
        return From(p).mEditor->SetParent(window->x11);
    },
    [](const clap_plugin_t*, const clap_window_t*) { return false; },
    [](const clap_plugin_t*, const char*) {},
    [](const clap_plugin_t* p) { return From(p).mEditor != nullptr && From(p).mEditor->Show(); },
    [](const clap_plugin_t* p) { return From(p).mEditor != nullptr && From(p).mEditor->Hide(); },
};

// The host's timer and descriptor calls go straight to the message loop, which ignores ids and
// descriptors it did not register.
const clap_plugin_timer_support_t ClapPluginInstance::kTimerSupport = {
    [](const clap_plugin_t* p, clap_id id) { From(p).mLoop.OnTimer(id); },
};

const clap_plugin_posix_fd_support_t ClapPluginInstance::kPosixFdSupport = {
    [](const clap_plugin_t* p, int fd, clap_posix_fd_flags_t) { From(p).mLoop.OnFd(fd); },
};

}  // namespace quillmoor::clap
