#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/hosted/HostedNoteMidi.h"
#include "engine/hosted/JuceHostedPluginEffect.h"

namespace raredazo {

class HostedPluginEditorWindow;

// The effect node that runs one outside VST3 or LV2 plug-in inside a signal
// graph: the input, scaled by an input gain, goes to the plug-in with the
// notes of upstream producers as MIDI, and the plug-in's output, scaled by an
// output gain, is mixed with the untouched input. The node keeps the plug-in's
// identity, its state (as the "DEZAVOD1" envelope in Base64) and its last
// error as configuration values, publishes the state when the user changes
// the plug-in, and shows the plug-in's editor in a window of its own.
//
// Threads: Process runs on the audio thread and only try-locks the instance
// (a busy instance costs one dry block). Loading, state, editor, release and
// destruction happen on the message thread; callers elsewhere hop there and
// wait. Plug-in code is untrusted: its exceptions become error codes, and a
// plug-in that throws in processBlock rests until the next load.
class JuceHostedPluginEffect : public EffectProcessor,
                               public juce::AudioProcessorListener,
                               public juce::AudioProcessorParameter::Listener,
                               public juce::AsyncUpdater {
public:
    // The format manager that every live node shares.
    struct SharedPluginFormats {
        juce::CriticalSection lock;
        juce::AudioPluginFormatManager formatManager;
        bool formatsAdded = false;
    };

    JuceHostedPluginEffect();
    ~JuceHostedPluginEffect() override;

    void Prepare(double sampleRate, int blockSize) override;
    void Reset() override;
    void Process(float** in, float** out, int numSamples) QM_NONBLOCKING override;

    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string& key, const std::string& value) override;
    double GetParam(const std::string& key) const override;
    std::string GetConfig(const std::string& key) const override;
    void SetRuntimeConfigChangedCallback(RuntimeConfigChangedCallback callback) override;

    bool LoadResource(const std::filesystem::path& path) override;
    bool LoadResources(const std::vector<ResourceRef>& refs, const std::vector<std::filesystem::path>& paths) override;
    bool RequiresResource() const override { return true; }
    bool HasResource() const override { return pluginInstance != nullptr; }
    bool RequiresMainThreadLoad() const override { return true; }
    std::filesystem::path GetResourcePath() const override { return pluginPath; }
    std::int32_t GetLatencySamples() const override;

    bool AcceptsNoteInput() const override { return true; }
    void SetNoteInput(std::span<const NoteBlock* const> blocks) override { noteInput = blocks; }

    std::string GetType() const override { return "plugin_host"; }
    std::string GetCategory() const override { return "utility"; }

    void parameterValueChanged(int index, float value) override;
    void parameterGestureChanged(int index, bool starting) override;
    void audioProcessorParameterChanged(juce::AudioProcessor* processor, int index, float value) override;
    void audioProcessorChanged(juce::AudioProcessor* processor, const ChangeDetails& details) override;
    void handleAsyncUpdate() override;

    // Loading: resolves the bundle, scans it, refuses this program's own
    // plug-in, instantiates, settles a mono or stereo layout and swaps the new
    // instance in. Runs on the message thread (callers elsewhere wait); true
    // when a plug-in is loaded and prepared, else false with the error set.
    bool LoadPluginFromPath(const std::filesystem::path& path);

    // Brings the loaded instance to the node's rate and block size, then
    // applies a waiting state.
    void PrepareLoadedPlugin();
    void Passthrough(float** in, float** out, int numSamples) const QM_NONBLOCKING;
    void SetError(const std::string& message, const std::string& code);
    // Closes the editor, stops every notification and destroys the instance.
    void ReleaseHostedPlugin();
    void ClearLoadedPluginMetadata();

    // State: a fresh capture of the plug-in (the stored text without one);
    // apply a text; apply the waiting text once loaded and prepared; capture
    // and publish through the runtime config callback when it changed.
    std::string CapturePluginStateBase64() const;
    void ApplyPluginStateBase64(const std::string& text);
    void ApplyPendingPluginState();
    void CaptureAndPublishPluginState(bool force);
    void AttachHostedPluginParameterListeners();
    void DetachHostedPluginParameterListeners();

    // Editor window: opening returns at once; closing waits for the message thread.
    void OpenPluginEditor();
    void ClosePluginEditor();

    // For tests: the loaded instance (null without one), whether the editor
    // window is shown, and the MIDI of the last processed block.
    juce::AudioPluginInstance* GetLoadedInstance() const { return pluginInstance.get(); }
    bool IsEditorWindowShowing() const;
    const hosted::HostedNoteMidi& GetNoteMidi() const { return noteMidi; }
    bool IsResting() const { return processFaulted.load(std::memory_order_relaxed); }

private:
    bool LoadOnMessageThread(const std::filesystem::path& path);
    void PublishOrDefer();
    void OpenEditorStep();
    void CloseEditorStep();
    void CloseButtonStep();
    void SizeScratchBuffer(int blockSize);
    void Publish(const std::string& key, const std::string& value);
    void PublishIdentity();

    juce::SharedResourcePointer<SharedPluginFormats> sharedFormats;
    juce::AudioBuffer<float> scratchBuffer;
    juce::MidiBuffer midiBuffer;
    std::span<const NoteBlock* const> noteInput;
    hosted::HostedNoteMidi noteMidi;
    bool flushNotesPending = false;
    mutable juce::SpinLock instanceLock;
    std::unique_ptr<juce::AudioPluginInstance> pluginInstance;
    std::unique_ptr<HostedPluginEditorWindow> editorWindow;
    juce::PluginDescription pluginDescription;
    std::filesystem::path pluginPath;
    std::string pluginFormat;
    std::string pluginIdentifier;
    std::string pluginStateBase64;
    std::string appliedStateBase64;
    std::string lastError;
    std::string lastErrorCode;
    RuntimeConfigChangedCallback runtimeConfigChangedCallback;
    std::vector<juce::AudioProcessorParameter*> listenedParameters;
    std::atomic<double> mix{1.0};
    std::atomic<double> inputGainDb{0.0};
    std::atomic<double> outputGainDb{0.0};
    std::atomic<int> notificationSuppression{0};
    std::atomic<int> gestureDepth{0};
    std::atomic<bool> forcePublish{false};
    std::atomic<bool> prepared{false};
    bool processorListenerAttached = false;
    // A plug-in loaded while no callback was installed (a slot's voice loads its
    // plug-ins before the controller attaches): its identity goes to the first
    // callback installed afterwards. Message thread only.
    bool identityUnpublished = false;
    // Set when the plug-in threw in processBlock: blocks pass through until the next load.
    std::atomic<bool> processFaulted{false};

    JUCE_DECLARE_WEAK_REFERENCEABLE(JuceHostedPluginEffect)
};

}  // namespace raredazo
