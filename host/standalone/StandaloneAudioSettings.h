#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include "host/standalone/MidiDevicePorts.h"

namespace standalone_audio {

// Added to the device manager, counts the device's starts and blocks: one
// relaxed atomic add on the audio thread, which also adds silence to the
// output. The message thread tells from it a device that plays from one that
// stopped without a word.
class DeviceActivity final : public juce::AudioIODeviceCallback {
public:
    void audioDeviceIOCallbackWithContext(const float* const* inputs, int inputCount, float* const* outputs,
                                          int outputCount, int samples,
                                          const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart(juce::AudioIODevice*) override;
    void audioDeviceStopped() override {}

    std::uint64_t count() const { return events.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> events{0};
};

}  // namespace standalone_audio

// The standalone program's audio and MIDI device settings. The page draws its
// settings from the "audioDeviceState" messages sent from here and changes them
// with "audioDevice" requests; the device setup, the input mute per device pair
// and the wanted MIDI devices are kept in the holder's settings file. The state
// follows whether the device really plays, and while none plays the program
// looks for a JACK server and opens its device when one runs.
//
// Everything runs on the message thread.
class StandaloneAudioSettings : public juce::ChangeListener, private juce::Timer {
public:
    using UiSender = std::function<void(const juce::String&)>;

    static constexpr int kLevelTimerMs = 66;
    static constexpr std::uint32_t kLevelWatchMs = 5000;

    // midiPorts defaults to the holder's device manager and the system's MIDI
    // devices.
    StandaloneAudioSettings(juce::StandalonePluginHolder& holder, UiSender sendToUi,
                            std::unique_ptr<MidiDevicePorts> midiPorts = nullptr);
    ~StandaloneAudioSettings() override;

    StandaloneAudioSettings(const StandaloneAudioSettings&) = delete;
    StandaloneAudioSettings& operator=(const StandaloneAudioSettings&) = delete;

    // Runs one "audioDevice" request from the page.
    void handleRequest(const std::string& requestText);

    void sendState(const juce::String& error, bool rescan);
    juce::var buildState(bool rescan);

    void watchLevels(bool enabled);
    bool isWatchingLevels() const { return inputLevelMeter != nullptr; }
    // One level tick: sends "audioDeviceLevels", or ends a watch that ran out.
    void timerCallback() override;

    void changeListenerCallback(juce::ChangeBroadcaster* source) override;

    // Every kDeviceWatchMs the device is watched: it counts as playing while
    // it is open, started and has delivered a block within the last
    // kSilentDeviceMs (or four of its buffers, when longer), and the page gets
    // a new state when that changes. While the device is closed, stopped or
    // missing and the JACK driver is there, whatever driver is chosen, the
    // same tick looks for a JACK server (one failed connection while none
    // runs) and opens its device when one does. A device that stops
    // delivering without closing is only reported: a client of a server that
    // hangs would hang in the scan too.
    static constexpr int kDeviceWatchMs = 500;
    static constexpr std::uint32_t kSilentDeviceMs = 1000;
    bool isReconnecting() const { return lookingForServer; }

    // Stores the device manager's state and the input mute in the settings and
    // writes the settings file when it changed.
    void saveDeviceSetup();

    // Input monitoring.
    bool computeFeedbackRisk() const;
    juce::String currentDevicePairKey() const;
    void applyMonitoringPolicy();
    void rememberMute(const juce::String& key, bool muted);
    void enableInput();
    void requestInputPermission();

    // MIDI device memory.
    void saveWantedMidiDevices();
    void reconcileMidiDevices();
    const juce::Array<juce::MidiDeviceInfo>& getWantedMidiInputs() const { return wantedMidiInputs; }
    const juce::MidiDeviceInfo& getWantedMidiOutput() const { return wantedMidiOutput; }

private:
    juce::String runAction(const juce::String& action, const juce::var& request);
    juce::String applySetup(const std::function<void(juce::AudioDeviceManager::AudioDeviceSetup&)>& change);
    juce::String selectChannelGroup(const juce::var& request, bool input);
    int groupSize(bool input) const;
    juce::PropertySet* settings() const;
    void storeDeviceSetup();
    void restoreWantedMidiDevices();
    void updateWantedMidiInput(const juce::String& identifier, bool enabled);
    void updateWantedMidiOutput();

    // Device watching and reopening (StandaloneAudioSettingsReconnect.cpp).
    // Open, started and delivering blocks: the "deviceOpen" of the state.
    bool devicePlays();
    bool deviceClosedOrMissing() const;
    juce::String reopenDevice();
    juce::String openJackInstead();
    // With no device playing and a JACK server running while another driver
    // is chosen: opens JACK's device and answers the error (empty on
    // success); nothing when no server runs.
    std::optional<juce::String> openRunningJack();
    juce::String rescanAndReopen();
    void updateReconnectPoll();
    void pollForServer();
    void watchDevice();

    juce::StandalonePluginHolder& holder;
    juce::AudioDeviceManager& deviceManager;
    UiSender sendToUi;
    std::unique_ptr<MidiDevicePorts> midi;
    juce::AudioDeviceManager::LevelMeter::Ptr inputLevelMeter;
    std::uint32_t levelWatchUntilMs = 0;
    juce::String lastDevicePairKey;
    // Settings written before the mute was remembered per device pair: the
    // first pair keeps the mute it has. Decided once, at construction, so that
    // the "shouldMuteInput" this class saves itself never counts as old.
    bool adoptStoredMute = false;
    bool rememberMidiDevices = false;
    juce::Array<juce::MidiDeviceInfo> wantedMidiInputs;
    juce::MidiDeviceInfo wantedMidiOutput;
    juce::MidiDeviceListConnection midiDeviceListConnection;
    standalone_audio::DeviceActivity activity;
    std::uint64_t lastActivity = 0;
    std::uint32_t lastActivityMs = 0;
    // What the page was last told of the device (open and playing), or what
    // it finds when it first asks.
    bool toldPlaying = false;
    bool lookingForServer = false;
    juce::TimedCallback deviceWatch{[this] { watchDevice(); }};

    JUCE_DECLARE_WEAK_REFERENCEABLE(StandaloneAudioSettings)
};

namespace standalone_audio {

// Names and active flags of a device's channels taken in groups of groupSize
// (1 or 2): [{"name": "in 1 + 2", "active": true}, {"name": "in 3", ...}].
juce::var channelGroups(const juce::StringArray& channelNames, const juce::BigInteger& activeChannels, int groupSize);

// "in 1" and "in 2" give "in 1 + 2"; names without a common word give both.
juce::String pairedChannelName(const juce::String& first, const juce::String& second);

// Whether a device name reads as a microphone or as loudspeakers.
bool isMicrophoneName(const juce::String& deviceName);
bool isSpeakerName(const juce::String& deviceName);

// Page text made safe for a log line: control characters are dropped.
juce::String withoutControlCharacters(const juce::String& text);

// The type's scanForDevices, with libjack's complaints that no JACK server is
// running kept off standard error.
void scanForDevices(juce::AudioIODeviceType& type);

// The device manager's JACK driver, or null when it offers none.
juce::AudioIODeviceType* jackType(juce::AudioDeviceManager& deviceManager);

}  // namespace standalone_audio
