#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "engine/controller/IPluginHost.h"
#include "engine/controller/PluginController.h"
#include "host/ClapProcessorCapabilities.h"
#include "host/DialogFolders.h"
#include "host/PendingAutomationQueue.h"

namespace juce {
class FileChooser;
}

// The audio processor of both deliverables. It owns the engine's controller and
// is its host: audio, MIDI, host automation and the saved session pass through
// here between the host (JUCE's standalone holder or the CLAP wrapper) and the
// controller, and the controller reaches the page, the message thread, file
// dialogs and the transport through the IPluginHost operations below.
class PluginProcessorAdapter : public juce::AudioProcessor,
                               public raredazo::IPluginHost,
                               public clap_juce_extensions::clap_juce_audio_processor_capabilities {
public:
    class AutomationSlotParameter;

    static constexpr std::size_t kSysExArenaBytes = 512;
    static constexpr std::size_t kDisplaySysExBytes = 39;
    static constexpr int kControlSurfaceDrainMs = 33;

    PluginProcessorAdapter();
    ~PluginProcessorAdapter() override;

    // juce::AudioProcessor
    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    bool isMidiEffect() const override { return false; }
    void setNonRealtime(bool isNonRealtime) noexcept override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int /*index*/, const juce::String& /*newName*/) override {}
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // raredazo::IPluginHost
    void SendMessageToUI(const std::string& json) override;
    void BrowseFileAsync(raredazo::BrowseFileType type, const std::string& title, FileCallback callback) override;
    void SaveFileAsync(raredazo::BrowseFileType type, const std::string& title, const std::string& defaultName,
                       FileCallback callback) override;
    void RunOnMainThread(std::function<void()> task) override;
    bool IsMessageThread() const override;
    std::filesystem::path GetUserDataPath() const override;
    std::filesystem::path GetBundledAssetsPath() const override;
    double GetSampleRate() const override;
    int GetBlockSize() const override;
    bool SupportsAudioDeviceSettings() const override;
    void HandleAudioDeviceRequest(const std::string& requestJson) override;
    void AnswerQuitQuestion(bool quit) override;
    void NotifyStateChanged() override;
    void NotifyDeferredStateRestored() override;
    void NotifyLatencyChanged(int samples) override;
    double GetHostTempo() const override;
    bool IsHostPlaying() const override;
    bool IsStandalone() const override;
    std::pair<std::int32_t, std::int32_t> GetAudioChannelCounts() const override;

    // CLAP outbound events
    bool supportsOutboundEvents() override { return true; }
    void addOutboundEventsToQueue(const clap_output_events* outEvents, const juce::MidiBuffer& midiBuffer,
                                  int sampleOffset) override;
    // A JSON object, as the controller's state text always is.
    bool isStateDocument(const void* data, std::size_t size) override;

    // Editor glue (message thread).
    void handleWebMessage(const juce::String& text);
    void sendMessageToUI(const juce::String& text);
    void setUiMessageSink(std::function<void(const juce::String&)> sink);
    // While an editor's idle tick runs it drains the control-surface requests
    // too, so the adapter's own drain timer rests (message thread).
    void setEditorTicking(bool ticking);
    void setAudioDeviceRequestHandler(std::function<void(const std::string&)> handler);
    // The standalone window's: what to do with the page's answer to "quitRequested".
    void setQuitAnswerHandler(std::function<void(bool quit)> handler);

    raredazo::PluginController& getController() { return mController; }
    const raredazo::PluginController& getController() const { return mController; }

    // The automation slot identifier of each host parameter, by host index.
    const std::vector<std::string>& getAutomationParameterIds() const { return mAutomationParameterIds; }

private:
    // Shared with every call posted to the message thread: a posted call runs
    // only while the adapter it names is alive.
    struct Lifetime {
        explicit Lifetime(PluginProcessorAdapter* owner) : adapter(owner) {}
        std::recursive_mutex mutex;
        PluginProcessorAdapter* adapter;
    };
    void postToMessageThread(std::function<void(PluginProcessorAdapter&)> call);

    void registerAutomationParameters();
    void queueOrApplyAutomation(int index, const juce::String& slotId, float value);
    void applyPendingAutomationWithoutWaiting() noexcept;
    void onControlSurfaceTimer();
    bool hasUiMessageSink() const;

    void browseFileOnMessageThread(raredazo::BrowseFileType type, const std::string& title, FileCallback callback);
    void saveFileOnMessageThread(raredazo::BrowseFileType type, const std::string& title,
                                 const std::string& defaultName, FileCallback callback);

    std::shared_ptr<Lifetime> mLifetime;

    // Declared before the controller so that they still exist (emptied by the
    // destructor) while the controller shuts down and may still call its host.
    std::function<void(const juce::String&)> mUiMessageSink;
    mutable std::mutex mUiMessageSinkMutex;
    std::function<void(const std::string&)> mAudioDeviceRequestHandler;
    std::function<void(bool)> mQuitAnswerHandler;
    std::filesystem::path mResourceRoot;
    std::unique_ptr<juce::FileChooser> mFileChooser;
    quillmoor::host::DialogFolders mDialogFolders;
    quillmoor::host::PendingAutomationQueue mPendingAutomation;
    std::vector<std::string> mAutomationParameterIds;
    std::atomic<bool> mPrepared{false};
    // What the engine was last prepared for. In the standalone program a
    // release only marks the engine for a reset: the device restarting with
    // the same settings right away (as JACK does when the ports connected to
    // it change) carries on where it stopped; anything else resets first.
    struct Preparation {
        double sampleRate = 0.0;
        int blockSize = 0;
        int inputs = 0;
        int outputs = 0;
        bool operator==(const Preparation&) const = default;
    };
    Preparation mPreparation;
    bool mResetOwed = false;
    double mReleasedAtMs = 0.0;
    std::array<std::uint8_t, kSysExArenaBytes> mSysExArena{};
    std::size_t mSysExArenaUsed = 0;
    raredazo::PluginController mController;
    juce::TimedCallback mControlSurfaceDrain;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PluginProcessorAdapter)
};

// One automation slot as a host parameter: normalised 0..1 values, read back
// from the slot table's value cell, routed to the engine without making the
// audio thread wait.
class PluginProcessorAdapter::AutomationSlotParameter : public juce::AudioProcessorParameter {
public:
    AutomationSlotParameter(PluginProcessorAdapter& adapter, int index, juce::String slotId, juce::String name);

    float getValue() const override;
    void setValue(float newValue) override;
    float getDefaultValue() const override { return 0.0f; }
    juce::String getName(int maximumStringLength) const override;
    juce::String getLabel() const override { return {}; }
    int getNumSteps() const override { return 0x7fffffff; }
    bool isDiscrete() const override { return false; }
    bool isBoolean() const override { return false; }
    juce::String getText(float value, int maximumStringLength) const override;
    float getValueForText(const juce::String& text) const override;
    bool isOrientationInverted() const override { return false; }
    bool isAutomatable() const override { return true; }
    bool isMetaParameter() const override { return false; }
    Category getCategory() const override { return genericParameter; }

    const juce::String& getSlotId() const { return mSlotId; }
    int getHostIndex() const { return mIndex; }

private:
    PluginProcessorAdapter* mAdapter;
    int mIndex;
    juce::String mSlotId;
    juce::String mName;
};
