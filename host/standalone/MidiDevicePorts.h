#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <juce_audio_devices/juce_audio_devices.h>

// The MIDI devices as the standalone audio settings see them: what the system
// lists, which inputs the device manager has open and which output is its
// default. The program uses the JUCE-backed ports; tests put their own devices
// behind the same calls.
class MidiDevicePorts {
public:
    virtual ~MidiDevicePorts() = default;

    virtual juce::Array<juce::MidiDeviceInfo> availableInputs() const = 0;
    virtual juce::Array<juce::MidiDeviceInfo> availableOutputs() const = 0;

    virtual bool isInputEnabled(const juce::String& identifier) const = 0;
    virtual void setInputEnabled(const juce::String& identifier, bool enabled) = 0;

    // Identifier of the default output; empty when none is set.
    virtual juce::String defaultOutputIdentifier() const = 0;
    // The default output that is actually open, if any.
    virtual std::optional<juce::MidiDeviceInfo> openDefaultOutput() const = 0;
    // An empty identifier closes the default output.
    virtual void setDefaultOutput(const juce::String& identifier) = 0;

    // Calls onChange (on any thread) whenever the system's MIDI device list
    // changes, for as long as the returned connection lives.
    virtual juce::MidiDeviceListConnection watchDeviceList(std::function<void()> onChange) = 0;
};

std::unique_ptr<MidiDevicePorts> makeDeviceManagerMidiPorts(juce::AudioDeviceManager& deviceManager);
