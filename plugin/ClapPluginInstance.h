#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include <clap/ext/gui.h>
#include <clap/ext/latency.h>
#include <clap/ext/note-ports.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/plugin.h>

#include "engine/foundation/Realtime.h"
#include "plugin/ClapExtensions.h"
#include "plugin/ClapMessageLoop.h"
#include "plugin/ClapPlayHead.h"

namespace clap_juce_extensions {
struct clap_juce_audio_processor_capabilities;
}

namespace quillmoor::clap {

class ClapEditorWindow;

// One plug-in instance as the host sees it: a JUCE audio processor behind the
// CLAP plug-in interface and its extensions (audio and note ports, port
// configurations, parameters, state, latency, the editor on X11, and the
// timer and descriptor callbacks that drive JUCE's message loop).
//
// Parameter ids are the processor's parameter indices; values are JUCE's
// normalised 0..1. Host parameter changes split a process call into slices so
// each lands where the host put it (to within kParameterGranularity samples).
class ClapPluginInstance final : private juce::AudioProcessorListener {
public:
    using ProcessorFactory = std::function<std::unique_ptr<juce::AudioProcessor>()>;

    // Largest slice handed to the processor; longer host blocks are split.
    static constexpr uint32_t kMaxSliceFrames = 8192;
    // A parameter change closer than this to the slice start is applied at it.
    static constexpr uint32_t kParameterGranularity = 16;
    static constexpr int kMaxChannels = 8;
    // Room for the MIDI of one slice; events beyond it are dropped.
    static constexpr size_t kMidiBufferBytes = 16384;
    // Largest state blob accepted from the host.
    static constexpr size_t kMaxStateBytes = size_t{256} << 20;
    // Sample rates a host may activate the plug-in at.
    static constexpr double kMinSampleRate = 8000.0;
    static constexpr double kMaxSampleRate = 768000.0;

    // Brings up JUCE's message loop, then makes the processor; whatever the
    // factory throws propagates after JUCE is released again. A factory that
    // returns nothing throws std::runtime_error.
    ClapPluginInstance(const clap_host_t* host, const ProcessorFactory& makeProcessor);
    ~ClapPluginInstance() override;

    const clap_plugin_t* Plugin() const { return &mPlugin; }
    juce::AudioProcessor& Processor() { return *mProcessor; }

private:
    static ClapPluginInstance& From(const clap_plugin_t* plugin);

    // clap_plugin
    bool Init();
    void Destroy();
    bool Activate(double sampleRate, uint32_t minFrames, uint32_t maxFrames);
    void Deactivate();
    void Reset();
    clap_process_status Process(const clap_process_t& process) QM_NONBLOCKING;
    const void* GetExtension(const char* id) const;
    void OnMainThread();

    // Audio and note ports, port configurations.
    uint32_t AudioPortCount(bool isInput) const;
    bool AudioPortInfo(uint32_t index, bool isInput, clap_audio_port_info_t& info) const;
    uint32_t PortConfigCount() const;
    bool PortConfig(uint32_t index, clap_audio_ports_config_t& config) const;
    bool SelectPortConfig(clap_id id);
    bool LayoutForRequests(const clap_audio_port_configuration_request_t* requests, uint32_t count,
                           juce::AudioProcessor::BusesLayout& layout) const;
    bool ApplyLayout(const juce::AudioProcessor::BusesLayout& layout);
    uint32_t NotePortCount(bool isInput) const;
    bool NotePortInfo(uint32_t index, bool isInput, clap_note_port_info_t& info) const;

    // Parameters.
    juce::AudioProcessorParameter* Parameter(clap_id id) const;
    bool ParameterInfo(uint32_t index, clap_param_info_t& info) const;
    void Flush(const clap_input_events_t* in);
    void ApplyParameterEvent(const clap_event_header_t& event);

    // State.
    bool SaveState(const clap_ostream_t& stream);
    bool LoadState(const clap_istream_t& stream);

    // Audio thread helpers.
    uint32_t SliceEnd(const clap_input_events_t* in, uint32_t eventCount, uint32_t next, uint32_t position,
                      uint32_t frames) const;
    void AddMidi(const clap_event_header_t& event, int samplePosition);

    // juce::AudioProcessorListener: may come from any thread.
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override;
    void HandleProcessorChanges();

    template <typename T>
    const T* HostExtension(const char* id) const;

    enum ChangeBits : uint32_t {
        kLatencyChanged = 1u << 0,
        kParameterInfoChanged = 1u << 1,
        kProgramChanged = 1u << 2,
        kStateChanged = 1u << 3,
    };

    static const clap_plugin_audio_ports_t kAudioPorts;
    static const clap_plugin_audio_ports_config_t kAudioPortsConfig;
    static const clap_plugin_configurable_audio_ports_t kConfigurableAudioPorts;
    static const clap_plugin_note_ports_t kNotePorts;
    static const clap_plugin_params_t kParams;
    static const clap_plugin_state_t kState;
    static const clap_plugin_latency_t kLatency;
    static const clap_plugin_gui_t kGui;
    static const clap_plugin_timer_support_t kTimerSupport;
    static const clap_plugin_posix_fd_support_t kPosixFdSupport;

    const clap_host_t* mHost;
    clap_plugin_t mPlugin;
    // Before the processor: JUCE must be up while it exists.
    ClapMessageLoop mLoop;
    std::unique_ptr<juce::AudioProcessor> mProcessor;
    // Outbound events, when the processor offers them.
    clap_juce_extensions::clap_juce_audio_processor_capabilities* mCapabilities = nullptr;
    // The state check, when the processor offers one.
    clap_juce_extensions::clap_juce_audio_processor_capabilities* mStateCheck = nullptr;
    std::unique_ptr<ClapEditorWindow> mEditor;

    const clap_host_params_t* mHostParams = nullptr;
    const clap_host_state_t* mHostState = nullptr;
    const clap_host_latency_t* mHostLatency = nullptr;
    const clap_host_gui_t* mHostGui = nullptr;
    bool mInitialised = false;
    bool mActive = false;
    std::atomic<uint32_t> mPendingChanges{0};
    // The latency the host was last told of (or read at start).
    int mAnnouncedLatency = 0;
    // The thread loading a state while it does: the program and state changes
    // that the load itself reports are not passed on to the host.
    std::atomic<std::thread::id> mLoadingStateOn{};

    // Audio thread state, sized by Activate.
    ClapPlayHead mPlayHead;
    uint32_t mMaxSliceFrames = 0;
    int mInputChannels = 0;
    int mOutputChannels = 0;
    int mProcessChannels = 0;
    std::vector<float> mScratch;
    std::array<float*, kMaxChannels> mChannels{};
    juce::MidiBuffer mMidi;
    size_t mMidiBytes = 0;

    friend class ClapEditorWindow;
};

}  // namespace quillmoor::clap
