// The input-monitoring and MIDI-memory half of StandaloneAudioSettings: the
// feedback-risk rule, the per-device-pair input mute, opening the audio input,
// and the wanted MIDI devices that are reopened when they come back.
#include "host/standalone/StandaloneAudioSettings.h"

#include <optional>

namespace {

// Holds one JSON object that maps each device pair's key to true (muted) or false, so a choice
// made for one pair leaves the others alone.
constexpr const char* kInputMuteKey = "quillmoorInputMute";
// Holds a JSON object with an "inputs" array and an "output" object, each device as its identifier
// and name.
constexpr const char* kMidiDevicesKey = "quillmoorMidiDevices";

bool isLetterOrDigit(juce::juce_wchar c) {
    return juce::CharacterFunctions::isLetterOrDigit(c);
}

// "mic" standing alone: "Mic-In" and "USB mic" count, "Dynamics" and "Micro" do not.
bool containsWholeWordMic(const juce::String& lowerName) {
    // A match inside a word doesn't end the search: in "dynamics mic" the hit at 4 follows an "a"
    // and fails, and the next one, at 9, stands alone.
    for (int at = lowerName.indexOf("mic"); at >= 0; at = lowerName.indexOf(at + 1, "mic")) {
        const bool startsWord = at == 0 || !isLetterOrDigit(lowerName[at - 1]);
        const bool endsWord = at + 3 >= lowerName.length() || !isLetterOrDigit(lowerName[at + 3]);
        if (startsWord && endsWord) return true;
    }
    return false;
}

// Stored text may have been damaged or edited, so anything but an object gives an empty device,
// and a field that is not a string counts as empty. Callers test the result with isEmpty.
juce::MidiDeviceInfo midiDeviceFromJson(const juce::var& json) {
    if (json.getDynamicObject() == nullptr) return {};
    const auto& name = json["name"];
    const auto& identifier = json["identifier"];
    return {name.isString() ? name.toString() : juce::String(),
            identifier.isString() ? identifier.toString() : juce::String()};
}

juce::var toJson(const juce::MidiDeviceInfo& info) {
    auto object = juce::DynamicObject::Ptr(new juce::DynamicObject());
    object->setProperty("identifier", info.identifier);
    object->setProperty("name", info.name);
    return juce::var(object.get());
}

// The identifier is tried on every device before any name, so a device that kept its identifier
// wins over another with the same name. Among equal names the first in the list is taken. An empty
// wanted name matches nothing by name.
std::optional<juce::MidiDeviceInfo> findMidiDevice(const juce::Array<juce::MidiDeviceInfo>& devices,
                                                   const juce::MidiDeviceInfo& wanted) {
    for (const auto& device : devices)
        if (device.identifier == wanted.identifier) return device;
    if (wanted.name.isNotEmpty())
        for (const auto& device : devices)
            if (device.name == wanted.name) return device;
    return std::nullopt;
}

bool isEmpty(const juce::MidiDeviceInfo& info) {
    return info.name.isEmpty() && info.identifier.isEmpty();
}

}  // namespace

namespace standalone_audio {

bool isMicrophoneName(const juce::String& deviceName) {
    const auto lower = deviceName.toLowerCase();
    return lower.contains("microphone") || lower.contains("mic array") || containsWholeWordMic(lower);
}

bool isSpeakerName(const juce::String& deviceName) {
    const auto lower = deviceName.toLowerCase();
    return lower.contains("speaker") || lower.contains("built-in output");
}

}  // namespace standalone_audio

// Names alone are not enough: the open device must have active channels both ways, since without
// an input or an output no loop can form. "USB mic" with "Speakers" is a risk, "USB mic" with
// "Headphones" is not.
bool StandaloneAudioSettings::computeFeedbackRisk() const {
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr) return false;
    if (device->getActiveInputChannels().isZero() || device->getActiveOutputChannels().isZero()) return false;
    const auto setup = deviceManager.getAudioDeviceSetup();
    return standalone_audio::isMicrophoneName(setup.inputDeviceName) &&
           standalone_audio::isSpeakerName(setup.outputDeviceName);
}

// The driver type is part of the key, as in "ALSA|USB mic|Speakers", so the same names under
// another driver are a separate choice. Empty means that no device is open.
juce::String StandaloneAudioSettings::currentDevicePairKey() const {
    if (deviceManager.getCurrentAudioDevice() == nullptr) return {};
    const auto setup = deviceManager.getAudioDeviceSetup();
    return deviceManager.getCurrentAudioDeviceType() + "|" + setup.inputDeviceName + "|" + setup.outputDeviceName;
}

// Sets the input mute once for each change of device pair. A remembered choice comes first, then
// the one-time adoption of the present state, then the feedback rule.
void StandaloneAudioSettings::applyMonitoringPolicy() {
    if (!holder.getProcessorHasPotentialFeedbackLoop()) return;
    const auto key = currentDevicePairKey();
    // An unchanged pair is left alone, so a mute the user switches later is not overridden by the
    // next call. An empty key returns before it is recorded: closing a device and opening the same
    // pair again counts as no change.
    if (key.isEmpty() || key == lastDevicePairKey) return;
    lastDevicePairKey = key;

    const bool current = holder.getMuteInputValue().getValue();
    bool wanted = false;
    if (auto* props = settings()) {
        // Missing or unparseable text, or a pair without an entry, gives a value that is not a
        // bool and falls through to the cases below.
        const auto remembered = juce::JSON::parse(props->getValue(kInputMuteKey))[juce::Identifier(key)];
        if (remembered.isBool()) {
            wanted = remembered;
        } else if (adoptStoredMute && !props->containsKey(kInputMuteKey)) {
            // Settings from before the mute was remembered per device pair: the
            // state the input has now becomes this pair's choice.
            adoptStoredMute = false;
            // The input already has this state, so it only needs recording. The record also makes
            // containsKey true from now on, and later pairs without an entry go by the feedback
            // rule.
            rememberMute(key, current);
            return;
        } else {
            wanted = computeFeedbackRisk();
        }
    } else {
        wanted = computeFeedbackRisk();
    }

    if (wanted != current) {
        juce::Logger::writeToLog("[audio] input " + juce::String(wanted ? "muted" : "unmuted") + " for " + key);
        holder.getMuteInputValue() = wanted;
    }
}

// Reads the whole object, changes one entry and writes it all back, so that the other pairs'
// choices survive. The key must not be empty, as a juce::Identifier cannot be.
void StandaloneAudioSettings::rememberMute(const juce::String& key, bool muted) {
    auto* props = settings();
    if (props == nullptr) return;
    auto choices = juce::JSON::parse(props->getValue(kInputMuteKey));
    // With nothing stored yet, or text that is not an object, a new object is started; otherwise
    // the next line would call through a null pointer.
    if (choices.getDynamicObject() == nullptr) choices = juce::var(new juce::DynamicObject());
    choices.getDynamicObject()->setProperty(juce::Identifier(key), muted);
    props->setValue(
        kInputMuteKey,
        juce::JSON::toString(choices, juce::JSON::FormatOptions{}.withSpacing(juce::JSON::Spacing::singleLine)));
}

void StandaloneAudioSettings::enableInput() {
    storeDeviceSetup();
    // JUCE's reload starts from the device state kept in the settings, which is why the current
    // setup is stored before this call.
    holder.reloadAudioDeviceState(true, {}, nullptr);

    auto setup = deviceManager.getAudioDeviceSetup();
    auto* type = deviceManager.getCurrentDeviceTypeObject();
    // The reload can leave the input unnamed. Only a driver that lists inputs apart from outputs
    // can have one added here without changing the output.
    if (setup.inputDeviceName.isEmpty() && type != nullptr && type->hasSeparateInputsAndOutputs()) {
        const auto inputs = type->getDeviceNames(true);
        if (!inputs.isEmpty()) {
            // The default index is forced into the list: with three names, -1 becomes 0 and 5
            // becomes 2.
            const int index = juce::jlimit(0, inputs.size() - 1, type->getDefaultDeviceIndex(true));
            setup.inputDeviceName = inputs[index];
            // Lets the device manager choose the channels; the setup's own input mask may still be
            // empty from the time without an input.
            setup.useDefaultInputChannels = true;
            const auto error = deviceManager.setAudioDeviceSetup(setup, true);
            if (error.isNotEmpty()) juce::Logger::writeToLog("[audio] opening the default input failed: " + error);
        }
    }
    saveDeviceSetup();
}

// Opens the input at once when access is already granted. Otherwise the answer comes later, and
// the page is told the outcome either way.
void StandaloneAudioSettings::requestInputPermission() {
    using Permissions = juce::RuntimePermissions;
    if (Permissions::isGranted(Permissions::recordAudio)) {
        enableInput();
        return;
    }
    // The answer can arrive after this object has gone, so the callbacks hold a weak reference
    // instead of this.
    juce::WeakReference<StandaloneAudioSettings> weakThis(this);
    Permissions::request(Permissions::recordAudio, [weakThis](bool granted) {
        // Moves the answer to the message thread, and the weak reference is looked up only there,
        // just before use.
        juce::MessageManager::callAsync([weakThis, granted] {
            auto* self = weakThis.get();
            if (self == nullptr) return;
            if (granted) {
                self->enableInput();
                self->sendState({}, false);
            } else {
                self->sendState(
                    "Microphone access was not granted. Allow it for Quillmoor Guitar in the system "
                    "settings, under Apps, then Permissions.",
                    false);
            }
        });
    });
}

// Fills the wanted lists from our own record when it is a JSON object, even one with no devices: a
// user who switched everything off does not get JUCE's remembered devices back.
void StandaloneAudioSettings::restoreWantedMidiDevices() {
    auto* props = settings();
    if (props != nullptr && props->containsKey(kMidiDevicesKey)) {
        const auto stored = juce::JSON::parse(props->getValue(kMidiDevicesKey));
        if (stored.getDynamicObject() != nullptr) {
            if (const auto* inputs = stored["inputs"].getArray()) {
                for (const auto& element : *inputs) {
                    const auto device = midiDeviceFromJson(element);
                    if (!isEmpty(device)) wantedMidiInputs.add(device);
                }
            }
            if (stored.getDynamicObject()->hasProperty("output"))
                wantedMidiOutput = midiDeviceFromJson(stored["output"]);
            return;
        }
    }

    // No memory of our own yet: take what JUCE kept in the device setup and
    // what it has open now.
    if (props != nullptr) {
        if (auto setup = props->getXmlValue("audioSetup")) {
            for (auto* input : setup->getChildWithTagNameIterator("MIDIINPUT")) {
                juce::MidiDeviceInfo device{input->getStringAttribute("name"), input->getStringAttribute("identifier")};
                wantedMidiInputs.addIfNotAlreadyThere(device);
            }
            wantedMidiOutput = {setup->getStringAttribute("defaultMidiOutput"),
                                setup->getStringAttribute("defaultMidiOutputDevice")};
        }
    }
    // Equality compares name and identifier together, so a device already taken from the setup is
    // not added a second time.
    for (const auto& device : midi->availableInputs())
        if (midi->isInputEnabled(device.identifier)) wantedMidiInputs.addIfNotAlreadyThere(device);
    // An output that is open now replaces the one named in the setup. The save below makes the
    // next start use our own record.
    if (auto output = midi->openDefaultOutput()) wantedMidiOutput = *output;
    saveWantedMidiDevices();
}

// Call this after the input was switched: it records what is really open, so an input that failed
// to open is not remembered as wanted.
void StandaloneAudioSettings::updateWantedMidiInput(const juce::String& identifier, bool enabled) {
    // Counts down because remove shifts the later elements. Clearing old entries first also keeps
    // the add below from making a duplicate.
    for (int i = wantedMidiInputs.size(); --i >= 0;)
        if (wantedMidiInputs.getReference(i).identifier == identifier) wantedMidiInputs.remove(i);
    if (enabled && midi->isInputEnabled(identifier)) {
        if (auto device = findMidiDevice(midi->availableInputs(), {{}, identifier})) wantedMidiInputs.add(*device);
    }
    saveWantedMidiDevices();
}

// No open output is stored as an empty device, which reconcileMidiDevices reads as none wanted.
void StandaloneAudioSettings::updateWantedMidiOutput() {
    wantedMidiOutput = midi->openDefaultOutput().value_or(juce::MidiDeviceInfo{});
    saveWantedMidiDevices();
}

void StandaloneAudioSettings::saveWantedMidiDevices() {
    auto* props = settings();
    if (props == nullptr) return;
    juce::Array<juce::var> inputs;
    for (const auto& device : wantedMidiInputs) inputs.add(toJson(device));
    auto stored = juce::DynamicObject::Ptr(new juce::DynamicObject());
    stored->setProperty("inputs", inputs);
    stored->setProperty("output", toJson(wantedMidiOutput));
    props->setValue(kMidiDevicesKey,
                    juce::JSON::toString(juce::var(stored.get()),
                                         juce::JSON::FormatOptions{}.withSpacing(juce::JSON::Spacing::none)));
}

// Brings the open MIDI devices in line with the wanted ones. The first loop matches wanted inputs
// to those present, the second opens and closes, and the output follows the same rule. A missing
// device stays wanted, which is how it can be reopened later.
void StandaloneAudioSettings::reconcileMidiDevices() {
    const auto present = midi->availableInputs();
    bool changed = false;
    juce::StringArray kept;

    for (auto& wanted : wantedMidiInputs) {
        if (auto found = findMidiDevice(present, wanted)) {
            if (found->identifier != wanted.identifier) {
                // The device came back under a new identifier.
                wanted = *found;
                changed = true;
            }
            // Two wanted entries can resolve to one present device, for instance by name; its
            // identifier is kept once.
            kept.addIfNotAlreadyThere(found->identifier);
        } else if (midi->isInputEnabled(wanted.identifier)) {
            juce::Logger::writeToLog("[audio] MIDI input went away: " + wanted.name);
            // If it stayed enabled, a later call would find the returned device both wanted and
            // enabled and would not reopen it.
            midi->setInputEnabled(wanted.identifier, false);
        }
    }
    for (const auto& device : present) {
        const bool wanted = kept.contains(device.identifier);
        const bool enabled = midi->isInputEnabled(device.identifier);
        if (wanted && !enabled) {
            juce::Logger::writeToLog("[audio] reopening MIDI input " + device.name);
            midi->setInputEnabled(device.identifier, true);
        } else if (!wanted && enabled) {
            // Any input opened elsewhere is closed here unless updateWantedMidiInput has put it on
            // the wanted list first.
            midi->setInputEnabled(device.identifier, false);
        }
    }

    // Stays empty when no output is wanted or the wanted one is absent. If "Synth" moved from
    // identifier "a" to "b", the name match makes both the record and the target "b".
    juce::String target;
    if (!isEmpty(wantedMidiOutput)) {
        if (auto found = findMidiDevice(midi->availableOutputs(), wantedMidiOutput)) {
            if (found->identifier != wantedMidiOutput.identifier) {
                wantedMidiOutput = *found;
                changed = true;
            }
            target = found->identifier;
        }
    }
    if (target != midi->defaultOutputIdentifier()) {
        juce::Logger::writeToLog(target.isNotEmpty() ? "[audio] reopening MIDI output " + wantedMidiOutput.name
                                                     : "[audio] MIDI output went away: " + wantedMidiOutput.name);
        midi->setDefaultOutput(target);
    }

    // Only a new identifier changes the record; a device that is merely absent leaves it as it
    // was.
    if (changed) saveWantedMidiDevices();
}
