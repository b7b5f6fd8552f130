// Watching and reopening the device: a tick tells the page when the device
// starts or stops playing, also when it stops without a word; Rescan and
// "Reset device" look for the devices again and open what was chosen; and
// while no device plays (no JACK server at the start, the server stopped, or
// a driver without any device, as ALSA without a sound card), the tick looks
// for a JACK server and opens its device when one runs.
#include "host/standalone/StandaloneAudioSettings.h"

#include <dlfcn.h>

#include <algorithm>

namespace {

constexpr const char* kJack = "JACK";

bool hasDevices(const juce::AudioIODeviceType& type) {
    return !type.getDeviceNames(true).isEmpty() || !type.getDeviceNames(false).isEmpty();
}

// libjack writes five lines to standard error at every failed connection,
// which a poll makes twice a second. JUCE's JACK device silences them once it
// has a client; this does so before one exists. Only a libjack that JUCE has
// loaded already is touched.
void silenceJackMessages() {
    static bool silenced = false;
    if (silenced) return;
    void* jack = ::dlopen("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (jack == nullptr) jack = ::dlopen("libjack.so", RTLD_LAZY | RTLD_NOLOAD);
    if (jack == nullptr) return;
    using SetMessageFunction = void (*)(void (*)(const char*));
    for (const char* setter : {"jack_set_error_function", "jack_set_info_function"})
        if (auto set = reinterpret_cast<SetMessageFunction>(::dlsym(jack, setter))) set([](const char*) {});
    ::dlclose(jack);
    silenced = true;
}

}  // namespace

namespace standalone_audio {

void DeviceActivity::audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs, int outputCount,
                                                      int samples, const juce::AudioIODeviceCallbackContext&) {
    // Audio thread: silence and one count, nothing else.
    for (int c = 0; c < outputCount; ++c)
        if (outputs[c] != nullptr) juce::FloatVectorOperations::clear(outputs[c], samples);
    events.fetch_add(1, std::memory_order_relaxed);
}

void DeviceActivity::audioDeviceAboutToStart(juce::AudioIODevice*) {
    // A device that has just started counts as playing before its first block.
    events.fetch_add(1, std::memory_order_relaxed);
}

void scanForDevices(juce::AudioIODeviceType& type) {
    if (type.getTypeName() == kJack) silenceJackMessages();
    type.scanForDevices();
    if (type.getTypeName() == kJack) silenceJackMessages();
}

juce::AudioIODeviceType* jackType(juce::AudioDeviceManager& deviceManager) {
    for (auto* type : deviceManager.getAvailableDeviceTypes())
        if (type->getTypeName() == kJack) return type;
    return nullptr;
}

}  // namespace standalone_audio

bool StandaloneAudioSettings::devicePlays() {
    const std::uint32_t now = juce::Time::getMillisecondCounter();
    if (const auto count = activity.count(); count != lastActivity) {
        lastActivity = count;
        lastActivityMs = now;
    }
    auto* device = deviceManager.getCurrentAudioDevice();
    // A JACK device whose server goes away stops at once and closes a moment
    // later, on the server's thread: stopped counts as not playing.
    if (device == nullptr || !device->isOpen() || !device->isPlaying()) return false;
    // A device that stops without a word (a server that hangs) delivers no
    // more blocks. Four buffers at least, for a device with long ones.
    const double rate = device->getCurrentSampleRate();
    const double buffers = rate > 0.0 ? 4000.0 * device->getCurrentBufferSizeSamples() / rate : 0.0;
    const auto silentMs = std::max(kSilentDeviceMs, static_cast<std::uint32_t>(std::min(buffers, 60000.0)));
    return now - lastActivityMs < silentMs;
}

bool StandaloneAudioSettings::deviceClosedOrMissing() const {
    const auto setup = deviceManager.getAudioDeviceSetup();
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr) return true;
    // A device made with every channel switched off is closed on purpose.
    if (setup.inputChannels.isZero() && setup.outputChannels.isZero() && !device->isOpen()) return false;
    return !device->isOpen() || !device->isPlaying();
}

juce::String StandaloneAudioSettings::reopenDevice() {
    auto* type = deviceManager.getCurrentDeviceTypeObject();
    if (type == nullptr) return {};
    auto setup = deviceManager.getAudioDeviceSetup();
    if (setup.inputDeviceName.isEmpty() && setup.outputDeviceName.isEmpty()) {
        // Nothing was there when the device was last opened: the choice saved
        // for this driver, when there is one.
        if (auto xml = deviceManager.createStateXml();
            xml != nullptr && xml->getStringAttribute("deviceType") == type->getTypeName()) {
            setup.inputDeviceName = xml->getStringAttribute("audioInputDeviceName");
            setup.outputDeviceName = xml->getStringAttribute("audioOutputDeviceName");
            setup.sampleRate = xml->getDoubleAttribute("audioDeviceRate", setup.sampleRate);
            setup.bufferSize = xml->getIntAttribute("audioDeviceBufferSize", setup.bufferSize);
            if (xml->hasAttribute("audioDeviceInChans")) {
                setup.inputChannels.parseString(xml->getStringAttribute("audioDeviceInChans"), 2);
                setup.useDefaultInputChannels = false;
            }
            if (xml->hasAttribute("audioDeviceOutChans")) {
                setup.outputChannels.parseString(xml->getStringAttribute("audioDeviceOutChans"), 2);
                setup.useDefaultOutputChannels = false;
            }
        }
    }
    // A chosen device that is not there gives way to the driver's default, and
    // so does no choice at all; the input only when the processor takes one.
    const bool wantsInput = holder.processor != nullptr && holder.processor->getMainBusNumInputChannels() > 0;
    const auto choose = [type](const juce::String& name, bool input) {
        const auto names = type->getDeviceNames(input);
        if (names.contains(name) || names.isEmpty()) return name;
        return names[juce::jlimit(0, names.size() - 1, type->getDefaultDeviceIndex(input))];
    };
    const bool noChoice = setup.inputDeviceName.isEmpty() && setup.outputDeviceName.isEmpty();
    if (setup.outputDeviceName.isNotEmpty() || noChoice) {
        const auto name = choose(setup.outputDeviceName, false);
        if (name != setup.outputDeviceName) setup.useDefaultOutputChannels = true;
        setup.outputDeviceName = name;
    }
    if (setup.inputDeviceName.isNotEmpty() || (noChoice && wantsInput)) {
        const auto name = choose(setup.inputDeviceName, true);
        if (name != setup.inputDeviceName) setup.useDefaultInputChannels = true;
        setup.inputDeviceName = name;
    }
    // A device whose server went away cannot be opened again: a new one is made.
    deviceManager.closeAudioDevice();
    return deviceManager.setAudioDeviceSetup(setup, false);
}

juce::String StandaloneAudioSettings::openJackInstead() {
    // Not the player's choice: the chosen driver stays the saved one, so that
    // the next start looks for it first.
    deviceManager.closeAudioDevice();  // no device: JUCE does not pause between the drivers
    deviceManager.setCurrentAudioDeviceType(kJack, false);
    if (deviceManager.getCurrentAudioDeviceType() != kJack) return "Couldn't switch to JACK.";
    if (!deviceClosedOrMissing()) return {};
    const auto error = reopenDevice();
    if (error.isNotEmpty() || !deviceClosedOrMissing()) return error;
    return "Couldn't open the JACK device.";
}

std::optional<juce::String> StandaloneAudioSettings::openRunningJack() {
    auto* jack = standalone_audio::jackType(deviceManager);
    if (jack == nullptr || jack == deviceManager.getCurrentDeviceTypeObject() || !deviceClosedOrMissing())
        return std::nullopt;
    standalone_audio::scanForDevices(*jack);
    if (!hasDevices(*jack)) return std::nullopt;
    return openJackInstead();
}

juce::String StandaloneAudioSettings::rescanAndReopen() {
    auto* type = deviceManager.getCurrentDeviceTypeObject();
    if (type == nullptr) return {};
    standalone_audio::scanForDevices(*type);
    juce::String error;
    if (deviceClosedOrMissing() && hasDevices(*type)) error = reopenDevice();
    if (const auto jackError = openRunningJack()) error = *jackError;
    updateReconnectPoll();
    return error;
}

void StandaloneAudioSettings::updateReconnectPoll() {
    const bool wanted = standalone_audio::jackType(deviceManager) != nullptr && deviceClosedOrMissing();
    if (wanted == lookingForServer) return;
    lookingForServer = wanted;
    if (!wanted) return;
    auto* type = deviceManager.getCurrentDeviceTypeObject();
    if (type != nullptr && type->getTypeName() == kJack)
        juce::Logger::writeToLog("[audio] the JACK device is closed; it reopens when the JACK server runs");
    else
        juce::Logger::writeToLog("[audio] no " + (type != nullptr ? type->getTypeName() + " " : juce::String()) +
                                 "device is open; the JACK device opens when a JACK server runs");
}

void StandaloneAudioSettings::pollForServer() {
    auto* jack = standalone_audio::jackType(deviceManager);
    if (jack == nullptr || !deviceClosedOrMissing()) {
        lookingForServer = false;
        return;
    }
    standalone_audio::scanForDevices(*jack);
    if (!hasDevices(*jack)) return;  // no server yet
    // The server runs: one attempt. When it fails, Rescan or Reconnect tries again.
    lookingForServer = false;
    const bool wasJack = jack == deviceManager.getCurrentDeviceTypeObject();
    const auto error = wasJack ? reopenDevice() : openJackInstead();
    if (error.isNotEmpty()) {
        juce::Logger::writeToLog((wasJack ? "[audio] reopening" : "[audio] opening") +
                                 juce::String(" the JACK device failed: ") + error);
        sendState(error, false);
        return;
    }
    juce::Logger::writeToLog(wasJack ? "[audio] the JACK server runs; its device is open again"
                                     : "[audio] a JACK server runs; its device is open");
    updateReconnectPoll();
}

void StandaloneAudioSettings::watchDevice() {
    if (lookingForServer) pollForServer();
    // Also a device that stopped after the change was announced, or that
    // stopped without a word.
    if (toldPlaying != devicePlays()) sendState({}, false);
}
