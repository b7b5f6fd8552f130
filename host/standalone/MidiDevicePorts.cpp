/*
 * Answers the MIDI port calls from two sources: the device lists come from the system through
 * JUCE's static calls, while the enabled inputs and the default output are read from and changed
 * in the device manager. Nothing is cached here, so each answer reflects the moment of the call.
 */
#include "host/standalone/MidiDevicePorts.h"

namespace {

class DeviceManagerMidiPorts final : public MidiDevicePorts {
public:
    explicit DeviceManagerMidiPorts(juce::AudioDeviceManager& manager) : deviceManager(manager) {}

    juce::Array<juce::MidiDeviceInfo> availableInputs() const override {
        return juce::MidiInput::getAvailableDevices();
    }
    juce::Array<juce::MidiDeviceInfo> availableOutputs() const override {
        return juce::MidiOutput::getAvailableDevices();
    }
    bool isInputEnabled(const juce::String& identifier) const override {
        return deviceManager.isMidiInputDeviceEnabled(identifier);
    }
    void setInputEnabled(const juce::String& identifier, bool enabled) override {
        deviceManager.setMidiInputDeviceEnabled(identifier, enabled);
    }
    juce::String defaultOutputIdentifier() const override { return deviceManager.getDefaultMidiOutputIdentifier(); }
    std::optional<juce::MidiDeviceInfo> openDefaultOutput() const override {
        // A null pointer from the device manager means that no default output is open, and becomes
        // nullopt.
        if (auto* output = deviceManager.getDefaultMidiOutput()) return output->getDeviceInfo();
        return std::nullopt;
    }
    void setDefaultOutput(const juce::String& identifier) override {
        deviceManager.setDefaultMidiOutputDevice(identifier);
    }
    juce::MidiDeviceListConnection watchDeviceList(std::function<void()> onChange) override {
        return juce::MidiDeviceListConnection::make(std::move(onChange));
    }

private:
    // Borrowed, not owned: the manager must outlive these ports.
    juce::AudioDeviceManager& deviceManager;
};

}  // namespace

std::unique_ptr<MidiDevicePorts> makeDeviceManagerMidiPorts(juce::AudioDeviceManager& deviceManager) {
    return std::make_unique<DeviceManagerMidiPorts>(deviceManager);
}
