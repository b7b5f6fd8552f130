#pragma once

// Doubles for the standalone shell's tests: an audio device type whose devices
// live in memory, the MIDI ports seam with devices that come and go, a logger
// that keeps its lines, and the processor that JUCE's standalone holder gets
// from createPluginFilter (defined in StandaloneTestDoubles.cpp).

#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "host/standalone/MidiDevicePorts.h"

namespace standalone_test {

// The bus layout of the next processor the holder creates.
struct ProcessorShape {
    int inputs = 2;
    int outputs = 2;
    // How long releaseResources takes, as a large chain's does; a JACK device
    // whose server went away calls it between its stop and its close.
    int releaseMs = 0;
};
void setNextProcessorShape(ProcessorShape shape);
// While set, createPluginFilter makes its processors with this instead (the
// CLAP wrapper linked into the host tests creates the real adapter this way).
void setProcessorFactory(std::function<juce::AudioProcessor*()> factory);

// Runs the calls and messages already posted to this (the message) thread.
void dispatchPendingMessages();

// Blocks that the pass-through processors have processed so far (counted on
// the audio thread): the holder's audio runs while this grows.
long processedBlocks();

class FakeAudioDevice final : public juce::AudioIODevice {
public:
    FakeAudioDevice(const juce::String& name, const juce::String& type, juce::StringArray inputs,
                    juce::StringArray outputs, int xruns)
        : juce::AudioIODevice(name, type),
          inputNames(std::move(inputs)),
          outputNames(std::move(outputs)),
          xrunCount(xruns) {}
    ~FakeAudioDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override { return outputNames; }
    juce::StringArray getInputChannelNames() override { return inputNames; }
    juce::Array<double> getAvailableSampleRates() override { return {44100.0, 48000.0, 96000.0}; }
    juce::Array<int> getAvailableBufferSizes() override { return {64, 128, 256, 512}; }
    int getDefaultBufferSize() override { return 256; }

    juce::String open(const juce::BigInteger& inputs, const juce::BigInteger& outputs, double sampleRate,
                      int bufferSize) override {
        activeInputs = inputs;
        activeInputs.setRange(inputNames.size(), std::max(0, activeInputs.getHighestBit() + 1), false);
        activeOutputs = outputs;
        activeOutputs.setRange(outputNames.size(), std::max(0, activeOutputs.getHighestBit() + 1), false);
        rate = sampleRate > 0 ? sampleRate : 44100.0;
        buffer = bufferSize > 0 ? bufferSize : 256;
        opened = true;
        return {};
    }
    void close() override {
        stop();
        opened = false;
    }
    bool isOpen() override { return opened; }
    void start(juce::AudioIODeviceCallback* cb) override {
        if (cb != nullptr && callback == nullptr) {
            callback = cb;
            callback->audioDeviceAboutToStart(this);
        }
    }
    void stop() override {
        if (auto* cb = std::exchange(callback, nullptr)) cb->audioDeviceStopped();
    }
    bool isPlaying() override { return callback != nullptr; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return buffer; }
    double getCurrentSampleRate() override { return rate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
    int getOutputLatencyInSamples() override { return 32; }
    int getInputLatencyInSamples() override { return 16; }
    int getXRunCount() const noexcept override { return xrunCount; }

private:
    juce::StringArray inputNames, outputNames;
    int xrunCount = 0;
    juce::BigInteger activeInputs, activeOutputs;
    double rate = 44100.0;
    int buffer = 256;
    bool opened = false;
    juce::AudioIODeviceCallback* callback = nullptr;
};

// Devices named in the constructor; every input device has the channels
// "in 1", "in 2", "in 3" and every output device "out 1", "out 2". Without
// separate inputs and outputs every device is duplex, named as the outputs.
class FakeAudioDeviceType final : public juce::AudioIODeviceType {
public:
    FakeAudioDeviceType(const juce::String& typeName, juce::StringArray inputs, juce::StringArray outputs,
                        bool separate = true, int xruns = 3)
        : juce::AudioIODeviceType(typeName),
          inputDevices(std::move(inputs)),
          outputDevices(std::move(outputs)),
          separateIO(separate),
          xrunCount(xruns) {
        // Duplex devices: both sides list the same names.
        if (!separateIO) inputDevices = outputDevices;
    }

    int scanCount = 0;

    void scanForDevices() override { ++scanCount; }
    juce::StringArray getDeviceNames(bool wantInputNames) const override {
        return wantInputNames ? inputDevices : outputDevices;
    }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override {
        if (device == nullptr) return -1;
        const auto names = juce::StringArray::fromTokens(device->getName(), "|", "");
        return asInput ? inputDevices.indexOf(names[0]) : outputDevices.indexOf(names[1]);
    }
    bool hasSeparateInputsAndOutputs() const override { return separateIO; }
    juce::AudioIODevice* createDevice(const juce::String& outputName, const juce::String& inputName) override {
        if (outputName.isNotEmpty() && !outputDevices.contains(outputName)) return nullptr;
        if (inputName.isNotEmpty() && !inputDevices.contains(inputName)) return nullptr;
        return new FakeAudioDevice(
            inputName + "|" + outputName, getTypeName(),
            inputName.isEmpty() ? juce::StringArray() : juce::StringArray{"in 1", "in 2", "in 3"},
            outputName.isEmpty() ? juce::StringArray() : juce::StringArray{"out 1", "out 2"}, xrunCount);
    }

private:
    juce::StringArray inputDevices, outputDevices;
    bool separateIO;
    int xrunCount;
};

class FakeMidiPorts final : public MidiDevicePorts {
public:
    juce::Array<juce::MidiDeviceInfo> inputs, outputs;
    std::set<juce::String> enabledInputs;
    juce::String defaultOutput;
    std::function<void()> listChanged;

    juce::Array<juce::MidiDeviceInfo> availableInputs() const override { return inputs; }
    juce::Array<juce::MidiDeviceInfo> availableOutputs() const override { return outputs; }
    bool isInputEnabled(const juce::String& identifier) const override { return enabledInputs.count(identifier) > 0; }
    void setInputEnabled(const juce::String& identifier, bool enabled) override {
        // Like the device manager: only a present device opens.
        if (!enabled)
            enabledInputs.erase(identifier);
        else if (present(inputs, identifier))
            enabledInputs.insert(identifier);
    }
    juce::String defaultOutputIdentifier() const override { return defaultOutput; }
    std::optional<juce::MidiDeviceInfo> openDefaultOutput() const override {
        for (const auto& device : outputs)
            if (device.identifier == defaultOutput && defaultOutput.isNotEmpty()) return device;
        return std::nullopt;
    }
    void setDefaultOutput(const juce::String& identifier) override {
        defaultOutput = present(outputs, identifier) ? identifier : juce::String();
    }
    juce::MidiDeviceListConnection watchDeviceList(std::function<void()> onChange) override {
        listChanged = std::move(onChange);
        return {};
    }

private:
    static bool present(const juce::Array<juce::MidiDeviceInfo>& devices, const juce::String& identifier) {
        for (const auto& device : devices)
            if (device.identifier == identifier) return true;
        return false;
    }
};

class CapturingLogger final : public juce::Logger {
public:
    CapturingLogger() { juce::Logger::setCurrentLogger(this); }
    ~CapturingLogger() override { juce::Logger::setCurrentLogger(nullptr); }
    void logMessage(const juce::String& message) override { lines.add(message); }
    juce::StringArray lines;
};

}  // namespace standalone_test
