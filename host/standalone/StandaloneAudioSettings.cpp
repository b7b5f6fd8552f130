/*
 * Applies the page's JSON requests to JUCE's device manager and the MIDI ports, and reports back
 * with a complete state built from their current values. A request goes from handleRequest to
 * runAction, whose empty result means success, and then to sendState. Changes that the device
 * manager announces itself end in sendState too. Input levels take a separate path: a timer sends
 * them for a limited time after the page asks. Successful changes are stored in the holder's
 * settings, which may be absent.
 */
#include "host/standalone/StandaloneAudioSettings.h"

#include <cmath>
#include <limits>
#include <optional>

namespace {

juce::String toCompactJson(const juce::var& value) {
    return juce::JSON::toString(value, juce::JSON::FormatOptions{}.withSpacing(juce::JSON::Spacing::none));
}

// Argument readers: a value of the wrong JSON type counts as missing.
std::optional<double> numberArg(const juce::var& json, const char* key) {
    const auto& value = json[key];
    if (value.isInt() || value.isInt64() || value.isDouble()) return static_cast<double>(value);
    return std::nullopt;
}

bool boolArg(const juce::var& json, const char* key, bool fallback) {
    const auto& value = json[key];
    return value.isBool() ? static_cast<bool>(value) : fallback;
}

juce::String stringArg(const juce::var& json, const char* key) {
    const auto& value = json[key];
    return value.isString() ? value.toString() : juce::String();
}

juce::var toJson(const juce::StringArray& strings) {
    juce::Array<juce::var> array;
    for (const auto& s : strings) array.add(s);
    return array;
}

void log(const juce::String& line) {
    juce::Logger::writeToLog(line);
}

// Sits on the desktop in a modal state while a driver shows its own panel, so
// that the rest of the program takes no input meanwhile.
class ControlPanelBlocker final : public juce::Component {
public:
    // The component gets no size and paints nothing: it has to be on the desktop only to become
    // modal. Passing false leaves the keyboard focus where it is, so the driver's panel can have
    // it.
    ControlPanelBlocker() {
        setOpaque(true);
        addToDesktop(0);
        enterModalState(false);
    }
    ~ControlPanelBlocker() override { exitModalState(0); }
    void paint(juce::Graphics&) override {}
};

}  // namespace

namespace standalone_audio {

// Drops from the second name the leading words it shares with the first, ignoring case. For "Input
// 1" and "input 2" the comparison stops at index 6, just after the space, which gives "Input 1 +
// 2". "capture_1" and "capture_2" match for 8 characters but hold no space, so common falls back
// to 0 and both names stay whole.
juce::String pairedChannelName(const juce::String& first, const juce::String& second) {
    const int firstLength = first.length();
    const int secondLength = second.length();
    int common = 0;
    // Stopping one short of the first name's end keeps its own trailing space from counting as a
    // word boundary: two names "in " would otherwise leave nothing of the second, and now give "in
    // + in".
    while (common < firstLength - 1 && common < secondLength &&
           juce::CharacterFunctions::toLowerCase(first[common]) ==
               juce::CharacterFunctions::toLowerCase(second[common])) {
        ++common;
    }
    // Cut back to a word boundary, so that "capture_1" and "capture_2" keep
    // their full names while "Input 1" and "Input 2" share "Input ".
    while (common > 0 && !juce::CharacterFunctions::isWhitespace(first[common - 1])) --common;
    return first.trim() + " + " + second.substring(common).trim();
}

// groupSize must be at least 1, or the loop would not advance. Three channels in groups of two
// give a pair from start 0 and a single one from start 2, where count is cut to 1. A group counts
// as active when at least one of its channels is, so a half-used pair shows as active.
juce::var channelGroups(const juce::StringArray& channelNames, const juce::BigInteger& activeChannels, int groupSize) {
    juce::Array<juce::var> groups;
    for (int start = 0; start < channelNames.size(); start += groupSize) {
        const int count = std::min(groupSize, channelNames.size() - start);
        auto group = juce::DynamicObject::Ptr(new juce::DynamicObject());
        group->setProperty("name", count == 2 ? pairedChannelName(channelNames[start], channelNames[start + 1])
                                              : channelNames[start].trim());
        bool active = false;
        for (int c = start; c < start + count; ++c) active = active || activeChannels[c];
        group->setProperty("active", active);
        groups.add(juce::var(group.get()));
    }
    return groups;
}

juce::String withoutControlCharacters(const juce::String& text) {
    juce::String clean;
    clean.preallocateBytes(text.getNumBytesAsUTF8());
    // Walks by code point, not by byte: the letter U+00DF is c3 9f in UTF-8, and a test on bytes
    // would drop its second half. Line breaks and tabs go as well, so the text stays on one log
    // line.
    for (auto p = text.getCharPointer(); !p.isEmpty();) {
        const juce::juce_wchar c = p.getAndAdvance();
        const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f);
        if (!control) clean << juce::String::charToString(c);
    }
    return clean;
}

}  // namespace standalone_audio

StandaloneAudioSettings::StandaloneAudioSettings(juce::StandalonePluginHolder& holderToUse, UiSender sender,
                                                 std::unique_ptr<MidiDevicePorts> midiPorts)
    : holder(holderToUse),
      deviceManager(holderToUse.deviceManager),
      sendToUi(std::move(sender)),
      midi(midiPorts != nullptr ? std::move(midiPorts) : makeDeviceManagerMidiPorts(holderToUse.deviceManager)) {
    deviceManager.addChangeListener(this);
    if (auto* props = settings())
        adoptStoredMute = props->containsKey("shouldMuteInput") && !props->containsKey("quillmoorInputMute");
    // When the holder opens MIDI devices by itself, this class neither restores nor follows them,
    // so that two owners don't switch the same devices.
    rememberMidiDevices = !holder.autoOpenMidiDevices;
    if (rememberMidiDevices) {
        restoreWantedMidiDevices();
        reconcileMidiDevices();
        juce::WeakReference<StandaloneAudioSettings> weakThis(this);
        // The reconcile runs later from the message loop, when this object may already be
        // destroyed. The weak reference then reads as null and the call does nothing.
        midiDeviceListConnection = midi->watchDeviceList([weakThis] {
            juce::MessageManager::callAsync([weakThis] {
                if (auto* self = weakThis.get()) self->reconcileMidiDevices();
            });
        });
    }
    applyMonitoringPolicy();
    deviceManager.addAudioCallback(&activity);
    toldPlaying = devicePlays();
    updateReconnectPoll();
    deviceWatch.startTimer(kDeviceWatchMs);
}

// The timers and the audio callback go first, because they use members that are about to be
// destroyed; once removeAudioCallback returns, the audio thread no longer touches activity.
// Clearing masterReference turns reconcile calls that are still queued into no-ops.
StandaloneAudioSettings::~StandaloneAudioSettings() {
    stopTimer();
    deviceWatch.stopTimer();
    deviceManager.removeAudioCallback(&activity);
    inputLevelMeter = nullptr;
    deviceManager.removeChangeListener(this);
    masterReference.clear();
    midiDeviceListConnection.reset();
}

juce::PropertySet* StandaloneAudioSettings::settings() const {
    return holder.settings.get();
}

// Text that doesn't parse, or parses to something other than an object, is logged and gets no
// answer. Of the valid requests, watchLevels sends no state, while the others do even after a
// failure, so the page shows the setup that is really in place beside the error.
void StandaloneAudioSettings::handleRequest(const std::string& requestText) {
    const auto request = juce::JSON::parse(juce::String::fromUTF8(requestText.data(), (int)requestText.size()));
    if (request.getDynamicObject() == nullptr) {
        log("[audio] ignoring a malformed audioDevice request");
        return;
    }
    const auto action = stringArg(request, "action");
    if (action == "getState") {
        // Rescan also opens the chosen device when it is closed or missing and
        // is there now (a JACK server started after the program).
        sendState(boolArg(request, "rescan", false) ? rescanAndReopen() : juce::String(), false);
        return;
    }
    if (action == "watchLevels") {
        watchLevels(boolArg(request, "enabled", true));
        return;
    }
    const auto error = runAction(action, request);
    updateReconnectPoll();
    if (error.isNotEmpty()) {
        // The action and the error may carry the page's own text.
        log("[audio] " + standalone_audio::withoutControlCharacters(action) +
            " failed: " + standalone_audio::withoutControlCharacters(error));
    }
    sendState(error, false);
}

// Starts from the current setup, so change need only touch the fields it is about. Passing true
// marks the result as the user's choice, which is what createStateXml later writes out. A setup
// that fails is not saved here; its error text goes back to the caller.
juce::String StandaloneAudioSettings::applySetup(
    const std::function<void(juce::AudioDeviceManager::AudioDeviceSetup&)>& change) {
    auto setup = deviceManager.getAudioDeviceSetup();
    change(setup);
    const auto error = deviceManager.setAudioDeviceSetup(setup, true);
    if (error.isEmpty()) saveDeviceSetup();
    return error;
}

// Follows the processor's first bus: a mono bus makes channels selectable one by one, a wider one
// in pairs, also when it has eight channels. buildState and selectChannelGroup must use the same
// size, since the page sends back an index into the groups it was shown.
int StandaloneAudioSettings::groupSize(bool input) const {
    if (holder.processor != nullptr) {
        if (auto* bus = holder.processor->getBus(input, 0)) return juce::jlimit(1, 2, bus->getNumberOfChannels());
    }
    return 2;
}

// Turns a group index into channel bits. With three channels in pairs, group 1 starts at channel 2
// and sets only that bit, while group 2 would start at 4 and is refused. A missing group or one of
// -1 leaves the set empty, which switches that direction off.
juce::String StandaloneAudioSettings::selectChannelGroup(const juce::var& request, bool input) {
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr) return "No audio device is open.";
    const auto names = input ? device->getInputChannelNames() : device->getOutputChannelNames();
    const int size = groupSize(input);
    const auto group = numberArg(request, "group");
    const double index = group ? std::trunc(*group) : -1.0;

    juce::BigInteger channels;
    if (index >= 0.0) {
        // Compared as doubles: a huge index from the page must not overflow.
        if (index * size >= names.size()) return "Those channels no longer exist.";
        const int first = static_cast<int>(index) * size;
        for (int c = first; c < std::min(first + size, names.size()); ++c) channels.setBit(c);
    }
    return applySetup([&](auto& setup) {
        if (input) {
            // With the default flag still set, the device manager would choose the channels itself
            // and ignore the bits.
            setup.useDefaultInputChannels = false;
            setup.inputChannels = channels;
        } else {
            setup.useDefaultOutputChannels = false;
            setup.outputChannels = channels;
        }
    });
}

juce::String StandaloneAudioSettings::runAction(const juce::String& action, const juce::var& request) {
    if (action == "setDeviceType") {
        const auto deviceType = stringArg(request, "deviceType");
        // The type's devices as they are now: a JACK server may have started
        // since the type was last scanned.
        for (auto* type : deviceManager.getAvailableDeviceTypes())
            if (type->getTypeName() == deviceType && deviceType != deviceManager.getCurrentAudioDeviceType())
                standalone_audio::scanForDevices(*type);
        // This call returns no result, so success is judged by reading the type back. An unknown
        // name leaves the current type in place and ends in the error.
        deviceManager.setCurrentAudioDeviceType(deviceType, true);
        if (deviceManager.getCurrentAudioDeviceType() != deviceType) return "Couldn't switch to " + deviceType + ".";
        saveDeviceSetup();
        return {};
    }
    if (action == "setDevice") {
        const auto name = stringArg(request, "name");
        const auto kind = stringArg(request, "kind");
        auto* type = deviceManager.getCurrentDeviceTypeObject();
        // A driver without separate inputs and outputs uses one device for both directions, so
        // both names are set whatever kind the page sent. Each side given a new device returns to
        // default channels, because the old bits belong to the previous device's layout.
        const bool linked = kind == "linked" || (type != nullptr && !type->hasSeparateInputsAndOutputs());
        if (!linked && kind != "input" && kind != "output") return "Unknown device kind: " + kind;
        return applySetup([&](auto& setup) {
            if (linked || kind == "input") {
                setup.inputDeviceName = name;
                setup.useDefaultInputChannels = true;
            }
            if (linked || kind == "output") {
                setup.outputDeviceName = name;
                setup.useDefaultOutputChannels = true;
            }
        });
    }
    if (action == "setInputChannels") return selectChannelGroup(request, true);
    if (action == "setOutputChannels") return selectChannelGroup(request, false);
    if (action == "setSampleRate") {
        const auto rate = numberArg(request, "sampleRate");
        if (!rate || !(*rate > 0.0)) return "Invalid sample rate.";
        return applySetup([&](auto& setup) { setup.sampleRate = *rate; });
    }
    if (action == "setBufferSize") {
        const auto size = numberArg(request, "bufferSize");
        // Fractions are cut off, so 0.5 becomes 0 and is refused. Values past the int range are
        // capped before the cast, which would be undefined for them.
        const double samples = size ? std::trunc(*size) : 0.0;
        if (!(samples > 0.0)) return "Invalid buffer size.";
        const int bufferSize =
            samples >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(samples);
        return applySetup([&](auto& setup) { setup.bufferSize = bufferSize; });
    }
    if (action == "setInputMuted") {
        // A missing or mistyped flag mutes. Without a current device pair there is no key to
        // remember the mute under, but it still applies and is saved as the general one.
        const bool muted = boolArg(request, "muted", true);
        holder.getMuteInputValue() = muted;
        lastDevicePairKey = currentDevicePairKey();
        if (lastDevicePairKey.isNotEmpty()) rememberMute(lastDevicePairKey, muted);
        saveDeviceSetup();
        return {};
    }
    if (action == "playTestTone") {
        if (deviceManager.getCurrentAudioDevice() == nullptr) return "No output device is open.";
        deviceManager.playTestSound();
        return {};
    }
    if (action == "showControlPanel") {
        auto* device = deviceManager.getCurrentAudioDevice();
        if (device == nullptr || !device->hasControlPanel()) return "This driver has no control panel.";
        bool changed = false;
        {
            // The inner block ends the modal state before the device is closed and restarted.
            ControlPanelBlocker blocker;
            changed = device->showControlPanel();
        }
        if (changed) {
            // Closing deletes the device object, so the pointer from above must not be used after
            // this; the reopened device is fetched anew.
            deviceManager.closeAudioDevice();
            deviceManager.restartLastAudioDevice();
            auto* reopened = deviceManager.getCurrentAudioDevice();
            if (reopened == nullptr || !reopened->isOpen()) return "Couldn't reopen the audio device.";
        }
        return {};
    }
    if (action == "resetDevice") {
        // Closed, scanned and opened again: also a device that was missing
        // (a JACK server that started after the program), or, with none of
        // the chosen driver, the device of a JACK server that runs.
        deviceManager.closeAudioDevice();
        if (auto* type = deviceManager.getCurrentDeviceTypeObject()) standalone_audio::scanForDevices(*type);
        reopenDevice();
        openRunningJack();
        // The results of both attempts are dropped: what counts is whether a device is open now,
        // whichever of them opened it.
        auto* reopened = deviceManager.getCurrentAudioDevice();
        if (reopened == nullptr || !reopened->isOpen()) return "Couldn't reopen the audio device.";
        return {};
    }
    if (action == "requestInputPermission") {
        requestInputPermission();
        return {};
    }
    if (action == "setMidiInputEnabled") {
        const bool enabled = boolArg(request, "enabled", true);
        const auto identifier = stringArg(request, "identifier");
        if (identifier.isEmpty()) return "No MIDI input given.";
        // No result is checked here. The state sent after the action reads isInputEnabled again
        // and so shows the page what took effect.
        midi->setInputEnabled(identifier, enabled);
        if (rememberMidiDevices) updateWantedMidiInput(identifier, enabled);
        saveDeviceSetup();
        return {};
    }
    if (action == "setMidiOutput") {
        midi->setDefaultOutput(stringArg(request, "identifier"));
        if (rememberMidiDevices) updateWantedMidiOutput();
        saveDeviceSetup();
        return {};
    }
    return "Unknown audio device action: " + action;
}

void StandaloneAudioSettings::sendState(const juce::String& error, bool rescan) {
    if (!sendToUi) return;
    auto message = juce::DynamicObject::Ptr(new juce::DynamicObject());
    message->setProperty("type", "audioDeviceState");
    message->setProperty("available", true);
    message->setProperty("error", error);
    const auto state = buildState(rescan);
    // Noted at the one place where states are sent, so it matches what the page last heard,
    // whatever caused the message.
    toldPlaying = static_cast<bool>(state["deviceOpen"]);
    message->setProperty("state", state);
    sendToUi(toCompactJson(juce::var(message.get())));
}

// Device names come from the setup and not from the open device, so the page can still show the
// chosen one while it is missing. Channel, rate and buffer lists need a device object and are
// empty without one.
juce::var StandaloneAudioSettings::buildState(bool rescan) {
    auto state = juce::DynamicObject::Ptr(new juce::DynamicObject());
    const auto setup = deviceManager.getAudioDeviceSetup();

    juce::StringArray typeNames;
    for (auto* type : deviceManager.getAvailableDeviceTypes()) typeNames.add(type->getTypeName());
    state->setProperty("deviceTypes", toJson(typeNames));
    // The driver in use: before anything was chosen or opened, JUCE uses its first.
    auto* type = deviceManager.getCurrentDeviceTypeObject();
    state->setProperty("deviceType", type != nullptr ? type->getTypeName() : deviceManager.getCurrentAudioDeviceType());

    state->setProperty("separateIO", type == nullptr || type->hasSeparateInputsAndOutputs());
    // The name lists below are those of the type's last scan, so a rescan has to come before them.
    if (type != nullptr && rescan) standalone_audio::scanForDevices(*type);
    state->setProperty("inputDevices", type != nullptr ? toJson(type->getDeviceNames(true)) : toJson({}));
    state->setProperty("outputDevices", type != nullptr ? toJson(type->getDeviceNames(false)) : toJson({}));
    state->setProperty("inputDevice", setup.inputDeviceName);
    state->setProperty("outputDevice", setup.outputDeviceName);

    auto* device = deviceManager.getCurrentAudioDevice();
    // Open and playing: a device that stopped counts as closed before it closes.
    const bool open = devicePlays();
    state->setProperty("deviceOpen", open);
    state->setProperty("reconnecting", isReconnecting());
    state->setProperty("inputChannels", device != nullptr
                                            ? standalone_audio::channelGroups(device->getInputChannelNames(),
                                                                              setup.inputChannels, groupSize(true))
                                            : juce::var(juce::Array<juce::var>()));
    state->setProperty("outputChannels", device != nullptr
                                             ? standalone_audio::channelGroups(device->getOutputChannelNames(),
                                                                               setup.outputChannels, groupSize(false))
                                             : juce::var(juce::Array<juce::var>()));
    juce::Array<juce::var> rates;
    juce::Array<juce::var> sizes;
    if (device != nullptr) {
        for (double rate : device->getAvailableSampleRates()) rates.add(rate);
        for (int size : device->getAvailableBufferSizes()) sizes.add(size);
    }
    state->setProperty("sampleRates", rates);
    state->setProperty("bufferSizes", sizes);
    // These four values use the device on the strength of open alone, so devicePlays may answer
    // true only while there is a current device.
    state->setProperty("sampleRate", open ? device->getCurrentSampleRate() : 0.0);
    state->setProperty("bufferSize", open ? device->getCurrentBufferSizeSamples() : 0);
    state->setProperty("inputLatency", open ? device->getInputLatencyInSamples() : 0);
    state->setProperty("outputLatency", open ? device->getOutputLatencyInSamples() : 0);
    state->setProperty("hasControlPanel", device != nullptr && device->hasControlPanel());
    state->setProperty("canMuteInput", holder.getProcessorHasPotentialFeedbackLoop());
    state->setProperty("inputMuted", static_cast<bool>(holder.getMuteInputValue().getValue()));
    state->setProperty("feedbackRisk", computeFeedbackRisk());
    state->setProperty("inputPermission", "granted");

    juce::Array<juce::var> midiInputs;
    for (const auto& info : midi->availableInputs()) {
        auto entry = juce::DynamicObject::Ptr(new juce::DynamicObject());
        entry->setProperty("identifier", info.identifier);
        entry->setProperty("name", info.name);
        entry->setProperty("enabled", midi->isInputEnabled(info.identifier));
        midiInputs.add(juce::var(entry.get()));
    }
    state->setProperty("midiInputs", midiInputs);
    juce::Array<juce::var> midiOutputs;
    for (const auto& info : midi->availableOutputs()) {
        auto entry = juce::DynamicObject::Ptr(new juce::DynamicObject());
        entry->setProperty("identifier", info.identifier);
        entry->setProperty("name", info.name);
        midiOutputs.add(juce::var(entry.get()));
    }
    state->setProperty("midiOutputs", midiOutputs);
    state->setProperty("midiOutput", midi->defaultOutputIdentifier());
    state->setProperty("showMidiOutput", holder.processor != nullptr && holder.processor->producesMidi());
    return juce::var(state.get());
}

// A watch is a lease: each request moves its end to kLevelWatchMs from now, about 75 ticks of 66
// ms, and the page has to repeat it to keep levels coming. If the page goes silent, the timer and
// the measuring stop by themselves.
void StandaloneAudioSettings::watchLevels(bool enabled) {
    if (!enabled) {
        stopTimer();
        inputLevelMeter = nullptr;
        return;
    }
    levelWatchUntilMs = juce::Time::getMillisecondCounter() + kLevelWatchMs;
    // The device manager measures the input only while someone holds its meter.
    if (inputLevelMeter == nullptr) inputLevelMeter = deviceManager.getInputLevelGetter();
    // Starting a running timer again would restart its interval, so frequent requests could hold
    // back the ticks.
    if (!isTimerRunning()) startTimer(kLevelTimerMs);
}

void StandaloneAudioSettings::timerCallback() {
    // Unsigned difference: still right when the millisecond counter wraps.
    const std::uint32_t now = juce::Time::getMillisecondCounter();
    // Read as signed, the difference is negative before the deadline and positive after it, even
    // across a wrap: with the end at 256, a now of 0xfffffff0 gives -272 and the watch goes on.
    if (static_cast<std::int32_t>(now - levelWatchUntilMs) > 0) {
        watchLevels(false);
        return;
    }
    if (!sendToUi || inputLevelMeter == nullptr) return;
    const double level = inputLevelMeter->getCurrentLevel();
    // Full scale 1.0 gives 0 dB and 0.5 about -6 dB. Silence is set to the floor directly, since
    // log10(0) is minus infinity, which JSON has no number for.
    double db = level > 0.0 ? 20.0 * std::log10(level) : -100.0;
    if (db <= -100.0) db = -100.0;
    auto* device = deviceManager.getCurrentAudioDevice();
    auto message = juce::DynamicObject::Ptr(new juce::DynamicObject());
    message->setProperty("type", "audioDeviceLevels");
    message->setProperty("input", db);
    message->setProperty("xruns", device != nullptr ? device->getXRunCount() : -1);
    sendToUi(toCompactJson(juce::var(message.get())));
}

// Also runs for changes that a request made, so the page may get a second state after its answer.
// The monitoring policy comes first, so that the state shows the mute as the policy leaves it.
void StandaloneAudioSettings::changeListenerCallback(juce::ChangeBroadcaster*) {
    applyMonitoringPolicy();
    updateReconnectPoll();
    sendState({}, false);
}

// JUCE's holder reads these two keys when it starts, so their names must stay. createStateXml
// gives null while no setup was explicitly chosen; the stored one is then left alone.
void StandaloneAudioSettings::storeDeviceSetup() {
    auto* props = settings();
    if (props == nullptr) return;
    if (auto xml = deviceManager.createStateXml()) props->setValue("audioSetup", xml.get());
    props->setValue("shouldMuteInput", static_cast<bool>(holder.getMuteInputValue().getValue()));
}

void StandaloneAudioSettings::saveDeviceSetup() {
    storeDeviceSetup();
    // A plain PropertySet has no file behind it, and null fails the cast as well; in both cases
    // nothing is written to disk.
    if (auto* file = dynamic_cast<juce::PropertiesFile*>(settings())) file->saveIfNeeded();
}
