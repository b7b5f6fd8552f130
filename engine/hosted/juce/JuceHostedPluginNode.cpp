/*
 * Hosts an external audio plug-in as a node of the signal graph, using JUCE. Loading runs on the
 * message thread: the path is resolved to a bundle, scanned, instantiated and given a bus layout,
 * and the new instance is then swapped in under instanceLock, its pending state restored and the
 * plug-in prepared. Process merely tries that lock and lets the dry signal through when it is
 * taken, when nothing is loaded or when the plug-in has thrown. Changes inside the plug-in arrive
 * as listener calls, which capture its state as text and publish it through the runtime config
 * callback, unless notificationSuppression or an open gesture holds them back.
 */
#include "engine/hosted/juce/JuceHostedPluginNode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>

#include <juce_gui_basics/juce_gui_basics.h>

#include "engine/controller/ControllerUtils.h"
#include "engine/graph/SignalGraph.h"
#include "engine/hosted/HostedPluginState.h"
#include "engine/hosted/HostedPluginTexts.h"
#include "engine/hosted/Lv2Manifest.h"
#include "engine/hosted/PluginPath.h"
#include "engine/hosted/juce/MessageThreadHop.h"

namespace raredazo {

using hosted::AppendHostedPluginTrace;
using hosted::HostedParameterState;
using hosted::HostedPluginStateSnapshot;
using hosted::ToDisplayPath;

namespace {

std::string FromJuce(const juce::String& text) {
    return text.toStdString();
}
juce::String ToJuce(const std::string& text) {
    // JUCE's constructor from a plain char pointer expects ASCII, so names and paths with other
    // characters have to come in through fromUTF8.
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

std::string Fixed6(double value) {
    // Six decimals, so 44100 gives "44100.000000". A number too long for the buffer is cut off by
    // snprintf, not written past the end.
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

const char* TrueFalse(bool value) {
    return value ? "true" : "false";
}

// Raises the node's notification suppression for a scope.
class ScopedSuppression {
public:
    // A count instead of a flag lets scopes overlap: notifications stay off until the last of them
    // has ended.
    explicit ScopedSuppression(std::atomic<int>& counter) : count(counter) { count.fetch_add(1); }
    ~ScopedSuppression() { count.fetch_sub(1); }
    ScopedSuppression(const ScopedSuppression&) = delete;
    ScopedSuppression& operator=(const ScopedSuppression&) = delete;

private:
    std::atomic<int>& count;
};

std::string DescribeRegisteredFormats(juce::AudioPluginFormatManager& manager) {
    std::string text = "count=" + std::to_string(manager.getNumFormats()) + " [";
    for (int i = 0; i < manager.getNumFormats(); ++i) {
        if (i > 0) text += ", ";
        auto* format = manager.getFormat(i);
        text += format != nullptr ? FromJuce(format->getName()) : "<null>";
    }
    return text + "]";
}

std::string DescribePluginDescriptionForLog(const juce::PluginDescription& d) {
    return "name='" + FromJuce(d.name) + "', format='" + FromJuce(d.pluginFormatName) + "', manufacturer='" +
           FromJuce(d.manufacturerName) + "', category='" + FromJuce(d.category) + "', fileOrIdentifier='" +
           FromJuce(d.fileOrIdentifier) + "', identifier='" + FromJuce(d.createIdentifierString()) + "'";
}

// The program's own plug-in is never hosted inside itself.
bool NamesThisProgram(const std::string& name) {
    static constexpr std::string_view kMaker = "quillmoor";
    if (name.size() < kMaker.size()) return false;
    // The maker's name may stand anywhere in the text. ASCII capitals of the name are folded
    // before comparing, so kMaker itself has to be lower case.
    for (std::size_t start = 0; start + kMaker.size() <= name.size(); ++start) {
        bool match = true;
        for (std::size_t k = 0; k < kMaker.size() && match; ++k) {
            const char c = name[start + k];
            match = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kMaker[k];
        }
        if (match) return true;
    }
    return false;
}

std::string HashHex(std::string_view text) {
    return controller_detail::HashStringForLog(text);
}

// Records the plug-in in three layers: its own opaque state block, the current program and the
// values of the automatable parameters. ApplyHostedPluginStateSnapshot plays them back in the same
// order.
HostedPluginStateSnapshot CaptureHostedPluginStateSnapshot(juce::AudioPluginInstance& plugin) {
    HostedPluginStateSnapshot snapshot;
    juce::MemoryBlock state;
    plugin.getStateInformation(state);
    const auto* bytes = static_cast<const std::uint8_t*>(state.getData());
    snapshot.state.assign(bytes, bytes + state.getSize());
    // -1 stands for "no program to restore"; a plug-in with a single program has nothing to
    // choose.
    snapshot.program = plugin.getNumPrograms() > 1 ? plugin.getCurrentProgram() : -1;
    for (auto* parameter : plugin.getParameters()) {
        if (parameter == nullptr || !parameter->isAutomatable()) continue;
        HostedParameterState record;
        record.index = parameter->getParameterIndex();
        // Parameters of other classes offer no text id here; their records are matched by index
        // when applied.
        if (auto* hostedParameter = dynamic_cast<juce::HostedAudioProcessorParameter*>(parameter))
            record.id = FromJuce(hostedParameter->getParameterID());
        record.value = parameter->getValue();
        snapshot.parameters.push_back(std::move(record));
    }
    return snapshot;
}

// Gives a short fingerprint of the plug-in for the trace, so that the lines before and after a
// restore can be compared. It covers the non-automatable parameters too, which the snapshot leaves
// out.
std::string SummarizePluginSnapshot(juce::AudioPluginInstance& plugin) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    auto update = [&hash](std::uint32_t bits) {
        // The low byte goes in first whatever the machine's byte order: 1.0f has the bits
        // 0x3F800000 and is fed as 00, 00, 80, 3F. Each byte is XORed in before the
        // multiplication, as in FNV-1a.
        for (int i = 0; i < 4; ++i) {
            hash ^= (bits >> (8 * i)) & 0xFFu;
            hash *= 0x100000001b3ull;
        }
    };
    std::string preview;
    int count = 0;
    for (auto* parameter : plugin.getParameters()) {
        if (parameter == nullptr) continue;
        const float value = parameter->getValue();
        update(std::bit_cast<std::uint32_t>(value));
        // The hash takes in the whole list, the readable preview just the first six values.
        if (count < 6) preview += (count > 0 ? "," : "") + Fixed6(value);
        ++count;
    }
    const int program = plugin.getNumPrograms() < 2 ? -1 : plugin.getCurrentProgram();
    update(static_cast<std::uint32_t>(program));
    // Sixteen hex digits and the terminator.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return "program=" + (program < 0 ? std::string("<none>") : std::to_string(program)) +
           ", paramCount=" + std::to_string(count) + ", paramHash=0x" + hex + ", preview=[" + preview + "]";
}

// The order matters: a program change may bring its own parameter values, so the recorded values
// go last and win. The caller holds instanceLock and has raised notificationSuppression, because
// this node listens to the parameters changed here.
std::string ApplyHostedPluginStateSnapshot(juce::AudioPluginInstance& plugin,
                                           const HostedPluginStateSnapshot& snapshot) {
    if (!snapshot.state.empty())
        plugin.setStateInformation(snapshot.state.data(), static_cast<int>(snapshot.state.size()));
    // A program number recorded from a plug-in with more programs than this one is skipped.
    if (snapshot.program >= 0 && plugin.getNumPrograms() > 1 && snapshot.program < plugin.getNumPrograms())
        plugin.setCurrentProgram(snapshot.program);
    const auto& parameters = plugin.getParameters();
    for (const HostedParameterState& record : snapshot.parameters) {
        juce::AudioProcessorParameter* target = nullptr;
        // The id is tried before the index, so a record with index 3 still finds its parameter
        // when that has moved to place 5.
        if (!record.id.empty()) {
            const juce::String id = ToJuce(record.id);
            for (auto* parameter : parameters) {
                auto* hostedParameter = dynamic_cast<juce::HostedAudioProcessorParameter*>(parameter);
                if (parameter != nullptr && parameter->isAutomatable() && hostedParameter != nullptr &&
                    hostedParameter->getParameterID() == id) {
                    target = parameter;
                    break;
                }
            }
        }
        // The index is used when the record has no id or no automatable parameter carries it. With
        // four parameters, index 4 fails the range test and the record is skipped.
        if (target == nullptr && record.index >= 0 && record.index < parameters.size()) {
            auto* parameter = parameters[record.index];
            if (parameter != nullptr && parameter->isAutomatable()) target = parameter;
        }
        if (target == nullptr) continue;
        // Values that already agree are left alone, which spares the plug-in and its listeners
        // needless changes.
        if (std::abs(target->getValue() - record.value) <= 1e-6f) continue;
        target->setValue(record.value);
        // setValue does not tell listeners, so an open editor would keep showing the old value
        // without this call.
        target->sendValueChangedMessageToListeners(record.value);
    }
    return SummarizePluginSnapshot(plugin);
}

// The node whose editor is showing, shared by the nodes of this type so that opening one editor
// closes another. It does not own the node; the closing steps set it back to null.
JuceHostedPluginEffect* sActiveHostedPluginEditorOwner = nullptr;

}  // namespace

// The window of a hosted plug-in's editor. Its close button only hides it.
class HostedPluginEditorWindow : public juce::DocumentWindow {
public:
    HostedPluginEditorWindow(const juce::String& title, std::function<void()> onClose)
        : juce::DocumentWindow(
              title, juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId),
              juce::DocumentWindow::closeButton, true),
          closeCallback(std::move(onClose)) {}

    ~HostedPluginEditorWindow() override { closeCallback = nullptr; }

    void closeButtonPressed() override {
        // The window and its editor stay alive, and OpenEditorStep shows them again the next time.
        setVisible(false);
        if (closeCallback) closeCallback();
    }

private:
    std::function<void()> closeCallback;
};

JuceHostedPluginEffect::JuceHostedPluginEffect() = default;

JuceHostedPluginEffect::~JuceHostedPluginEffect() {
    // The editor refers to the plug-in and must go before it. ReleaseHostedPlugin asks for the
    // same again, which does nothing once editorWindow is null.
    ClosePluginEditor();
    ReleaseHostedPlugin();
}

// ---- Preparation and processing ----

void JuceHostedPluginEffect::SizeScratchBuffer(int blockSize) {
    // At least two channels, because Process reads a stereo result from this buffer, and otherwise
    // as many as the larger side of the plug-in, which works in place: one input and four outputs
    // need four channels.
    int channels = 2;
    if (pluginInstance != nullptr)
        channels =
            std::max({pluginInstance->getTotalNumInputChannels(), pluginInstance->getTotalNumOutputChannels(), 2});
    // The length grows but does not shrink: a request for 256 samples leaves a buffer of 512 as it
    // is. Old contents are not kept.
    if (scratchBuffer.getNumChannels() != channels || scratchBuffer.getNumSamples() < blockSize)
        scratchBuffer.setSize(channels, std::max(blockSize, scratchBuffer.getNumSamples()), false, true, true);
}

void JuceHostedPluginEffect::Prepare(double newSampleRate, int blockSize) {
    // Written as a negated comparison so that a NaN rate is refused as well. A refused call leaves
    // the earlier settings in force.
    if (!(newSampleRate > 0.0) || blockSize <= 0) return;
    sampleRate = newSampleRate;
    maxBlockSize = blockSize;
    prepared = true;
    // Room is set aside here so that adding ordinary numbers of events in Process needs no
    // allocation.
    midiBuffer.ensureSize(2048);
    SizeScratchBuffer(blockSize);
    AppendHostedPluginTrace("Prepare sampleRate=" + Fixed6(sampleRate) + ", blockSize=" + std::to_string(blockSize) +
                            ", pluginLoaded=" + TrueFalse(pluginInstance != nullptr) +
                            ", pendingStateLength=" + std::to_string(pluginStateBase64.size()));
    PrepareLoadedPlugin();
}

// Prepare and LoadOnMessageThread both end here, so they may come in either order: the first finds
// the instance or the settings absent and returns, the second does the work.
void JuceHostedPluginEffect::PrepareLoadedPlugin() {
    if (pluginInstance == nullptr || !prepared) return;
    const std::string name = FromJuce(pluginInstance->getName());
    AppendHostedPluginTrace("PrepareLoadedPlugin plugin=" + name + ", sampleRate=" + Fixed6(sampleRate) +
                            ", blockSize=" + std::to_string(maxBlockSize) +
                            ", pendingStateLength=" + std::to_string(pluginStateBase64.size()));
    {
        ScopedSuppression suppress(notificationSuppression);
        // Process does not wait for this lock, so blocks that arrive while the plug-in prepares
        // itself come out dry and the audio does not stall.
        const juce::SpinLock::ScopedLockType lock(instanceLock);
        try {
            // JUCE's LV2 host rebuilds the plug-in in prepareToPlay from its
            // port values, which lose parameter values set since its last
            // block (a state applied before the first preparation): carry
            // them across.
            std::vector<std::pair<juce::AudioProcessorParameter*, float>> values;
            for (auto* parameter : pluginInstance->getParameters())
                if (parameter != nullptr && parameter->isAutomatable())
                    values.emplace_back(parameter, parameter->getValue());
            // The rate and block size are set on the processor first, so that a plug-in asking for
            // them inside prepareToPlay gets the new values.
            pluginInstance->setRateAndBufferSizeDetails(sampleRate, maxBlockSize);
            pluginInstance->prepareToPlay(sampleRate, maxBlockSize);
            pluginInstance->suspendProcessing(false);
            for (const auto& [parameter, value] : values)
                if (std::abs(parameter->getValue() - value) > 1e-6f) parameter->setValue(value);
        } catch (...) {
            // A plug-in that cannot be prepared is not run.
            processFaulted = true;
            AppendHostedPluginTrace("PrepareLoadedPlugin plugin=" + name + " threw; the plugin rests until reloaded");
        }
        // Prepare may have sized the buffer before this plug-in was loaded, thus for two channels.
        // With too few channels Process would pass the signal through dry.
        if (maxBlockSize > 0) SizeScratchBuffer(maxBlockSize);
        // Handed to noteMidi.Build with the next block that reaches the plug-in, and lowered once
        // that block has succeeded.
        flushNotesPending = true;
    }
    // LoadOnMessageThread restores the state just before it calls here, so without this test a
    // load on a prepared node would restore the same text twice.
    if (!pluginStateBase64.empty() && pluginStateBase64 == appliedStateBase64) {
        AppendHostedPluginTrace("PrepareLoadedPlugin state already applied plugin=" + name +
                                ", stateLength=" + std::to_string(pluginStateBase64.size()));
        return;
    }
    ApplyPendingPluginState();
}

void JuceHostedPluginEffect::Reset() {
    // The MIDI buffer belongs to Process: it is cleared under the instance
    // lock only, and every processed block starts it anew anyway.
    if (pluginInstance == nullptr) return;
    ScopedSuppression suppress(notificationSuppression);
    // No trace line here: graphs are also reset where nothing may allocate or
    // touch files.
    if (instanceLock.tryEnter()) {
        midiBuffer.clear();
        try {
            pluginInstance->reset();
        } catch (...) {
            processFaulted = true;
        }
        flushNotesPending = true;
        instanceLock.exit();
    }
}

void JuceHostedPluginEffect::Passthrough(float** in, float** out, int numSamples) const {
    CopyStereoInputToOutput(in, out, numSamples);
    // An output without a matching input gets silence.
    for (int c = 0; c < 2; ++c)
        if (out[c] != nullptr && in[c] == nullptr) std::fill(out[c], out[c] + numSamples, 0.0f);
}

void JuceHostedPluginEffect::Process(float** in, float** out, int numSamples) {
    // Taken and cleared before the first return, so that notes meant for this block are not played
    // in a later one. The span does not own its notes, so it must not be kept beyond the call.
    const std::span<const NoteBlock* const> notes = noteInput;
    noteInput = {};
    if (in == nullptr || out == nullptr || numSamples <= 0) return;
    bool locked = false;
    {
        QM_RTSAN_ALLOW("hosted plug-in instance: try-lock, never waited on");
        // Loading, state capture and editor changes hold this lock for long stretches; a failed
        // try costs some dry blocks instead of a dropout.
        locked = instanceLock.tryEnter();
    }
    if (!locked) {
        Passthrough(in, out, numSamples);
        return;
    }
    juce::AudioPluginInstance* plugin = pluginInstance.get();
    const int pluginInputs = plugin != nullptr ? plugin->getTotalNumInputChannels() : 0;
    const int pluginOutputs = plugin != nullptr ? plugin->getTotalNumOutputChannels() : 0;
    // A block longer than the scratch buffer also goes through dry, because growing the buffer
    // would allocate in the middle of processing. The lock is held on this path and has to be
    // released before the return.
    if (plugin == nullptr || !prepared || processFaulted.load(std::memory_order_relaxed) ||
        numSamples > scratchBuffer.getNumSamples() ||
        scratchBuffer.getNumChannels() < std::max(pluginInputs, pluginOutputs)) {
        Passthrough(in, out, numSamples);
        QM_RTSAN_ALLOW("hosted plug-in instance: unlock of the try-lock");
        instanceLock.exit();
        return;
    }

    // Decibels to a linear factor: 0 dB gives 1, and the lower limit of -24 dB gives about 0.063.
    const auto inputGain = static_cast<float>(std::pow(10.0, inputGainDb.load(std::memory_order_relaxed) / 20.0));
    const int channels = scratchBuffer.getNumChannels();
    if (pluginInputs == 1 && in[0] != nullptr && in[1] != nullptr) {
        float* scratch = scratchBuffer.getWritePointer(0);
        // A mono plug-in hears the average of both sides, not the sum, which keeps the level in
        // range: 0.8 and 0.4 at 0 dB give 0.6.
        const float scale = 0.5f * inputGain;
        for (int i = 0; i < numSamples; ++i) scratch[i] = (in[0][i] + in[1][i]) * scale;
        for (int c = 1; c < channels; ++c)
            juce::FloatVectorOperations::clear(scratchBuffer.getWritePointer(c), numSamples);
    } else {
        for (int c = 0; c < channels; ++c) {
            float* scratch = scratchBuffer.getWritePointer(c);
            // Channels past the first two, such as side-chain inputs, are cleared, and so are
            // those without an input buffer. A plug-in without inputs gets silence throughout, not
            // samples left from the last block.
            if (c < 2 && pluginInputs >= 1 && in[c] != nullptr)
                juce::FloatVectorOperations::multiply(scratch, in[c], inputGain, numSamples);
            else
                juce::FloatVectorOperations::clear(scratch, numSamples);
        }
    }

    // Build prepares the note events and Commit follows after processBlock has returned normally,
    // so a block that throws is not committed.
    noteMidi.Build(notes, numSamples, flushNotesPending);
    midiBuffer.clear();
    for (const hosted::MidiNoteEvent& event : noteMidi.Events()) {
        const juce::uint8 bytes[3] = {event.status, event.data1, event.data2};
        midiBuffer.addEvent(bytes, 3, event.offset);
    }

    // Refers to the scratch memory without copying it and shows the plug-in exactly numSamples,
    // even where the buffer is longer.
    juce::AudioBuffer<float> block(scratchBuffer.getArrayOfWritePointers(), channels, numSamples);
    bool threw = false;
    try {
        plugin->processBlock(block, midiBuffer);
    } catch (...) {
        threw = true;
    }
    if (threw) {
        // The plug-in is not trusted again until it is loaded anew.
        processFaulted.store(true, std::memory_order_relaxed);
        Passthrough(in, out, numSamples);
        QM_RTSAN_ALLOW("hosted plug-in instance: unlock of the try-lock");
        instanceLock.exit();
        return;
    }
    noteMidi.Commit();
    // Lowered only after a processed block: one that was passed through leaves the request
    // standing for the next.
    flushNotesPending = false;

    const auto outputGain = static_cast<float>(std::pow(10.0, outputGainDb.load(std::memory_order_relaxed) / 20.0));
    const double wetShare = mix.load(std::memory_order_relaxed);
    for (int c = 0; c < 2; ++c) {
        if (out[c] == nullptr) continue;
        // A plug-in with a single output is heard on both sides.
        const float* wet = scratchBuffer.getReadPointer(pluginOutputs == 1 ? 0 : c);
        const float* dry = in[c];
        float* target = out[c];
        // The dry share is the untouched input, so both gains act on the wet share alone. With a
        // wet sample of 0.5, a dry one of 1.0 and a mix of 0.25 the result is 0.125 + 0.75 =
        // 0.875.
        for (int i = 0; i < numSamples; ++i) {
            const double drySample = dry != nullptr ? static_cast<double>(dry[i]) : 0.0;
            const float wetSample = wet[i] * outputGain;
            // A plug-in that writes non-finite samples is heard dry there.
            target[i] =
                std::isfinite(wetSample)
                    ? static_cast<float>(static_cast<double>(wetSample) * wetShare + drySample * (1.0 - wetShare))
                    : static_cast<float>(drySample);
        }
    }
    QM_RTSAN_ALLOW("hosted plug-in instance: unlock of the try-lock");
    instanceLock.exit();
}

std::int32_t JuceHostedPluginEffect::GetLatencySamples() const {
    const juce::AudioPluginInstance* plugin = pluginInstance.get();
    // The delay reported by the plug-in, whatever the mix is set to.
    return plugin != nullptr ? plugin->getLatencySamples() : 0;
}

// ---- Parameters and configuration ----

void JuceHostedPluginEffect::SetParam(const std::string& key, double value) {
    if (key == "mix")
        mix = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
    else if (key == "inputGain")
        inputGainDb = std::isnan(value) ? -24.0 : std::clamp(value, -24.0, 24.0);
    else if (key == "outputGain")
        outputGainDb = std::isnan(value) ? -24.0 : std::clamp(value, -24.0, 24.0);
}

double JuceHostedPluginEffect::GetParam(const std::string& key) const {
    if (key == "mix") return mix;
    if (key == "inputGain") return inputGainDb;
    if (key == "outputGain") return outputGainDb;
    return 0.0;
}

// The order of keys matters: "pluginPath" loads at once, while "pluginFormat" and
// "pluginIdentifier" are merely stored for the next load to read, so they have to be set before
// the path. The state may come before or after it.
void JuceHostedPluginEffect::SetConfig(const std::string& key, const std::string& value) {
    if (key == "pluginPath") {
        AppendHostedPluginTrace("SetConfig pluginPath=" + value);
        // An empty path does not unload: the present plug-in stays.
        if (!value.empty()) LoadPluginFromPath(value);
    } else if (key == "pluginFormat") {
        pluginFormat = value;
    } else if (key == "pluginIdentifier") {
        pluginIdentifier = value;
    } else if (key == "pluginStateBase64") {
        pluginStateBase64 = value;
        AppendHostedPluginTrace("SetConfig pluginStateBase64 length=" + std::to_string(value.size()) + ", prepared=" +
                                TrueFalse(prepared) + ", pluginLoaded=" + TrueFalse(pluginInstance != nullptr));
        // Without a prepared plug-in this just writes a trace line. The text stays in
        // pluginStateBase64 and is applied by a later load or preparation.
        ApplyPendingPluginState();
    } else if (key == "showPluginEditor" || key == "openPluginEditor") {
        // Values other than "0" and "false" open the editor, the empty text included.
        if (value == "0" || value == "false")
            ClosePluginEditor();
        else
            OpenPluginEditor();
    }
}

std::string JuceHostedPluginEffect::GetConfig(const std::string& key) const {
    if (key == "pluginPath") return ToDisplayPath(pluginPath);
    if (key == "pluginFormat") return pluginFormat;
    if (key == "pluginIdentifier") return pluginIdentifier;
    if (key == "pluginName") return FromJuce(pluginDescription.name);
    // Asks the live plug-in, which can mean a wait for the message thread; the other keys return
    // stored values.
    if (key == "pluginStateBase64") return CapturePluginStateBase64();
    if (key == "lastError") return lastError;
    if (key == "lastErrorCode") return lastErrorCode;
    return {};
}

void JuceHostedPluginEffect::SetRuntimeConfigChangedCallback(RuntimeConfigChangedCallback callback) {
    runtimeConfigChangedCallback = std::move(callback);
    // A plug-in may be loaded before a callback is set. Its identity is then published here, once,
    // when the callback arrives.
    if (runtimeConfigChangedCallback && identityUnpublished && pluginInstance != nullptr) {
        identityUnpublished = false;
        PublishIdentity();
    }
}

void JuceHostedPluginEffect::PublishIdentity() {
    Publish("pluginFormat", pluginFormat);
    Publish("pluginIdentifier", pluginIdentifier);
    const std::string name = FromJuce(pluginDescription.name);
    const std::string maker = FromJuce(pluginDescription.manufacturerName);
    // Name, maker and stable id go out when they are not empty, so a plug-in that leaves them
    // blank does not overwrite values the receiver already has.
    if (!name.empty()) Publish("pluginName", name);
    if (!maker.empty()) Publish("pluginManufacturer", maker);
    if (const std::string stableId = hosted::BuildPluginStableId(maker, name, pluginPath); !stableId.empty())
        Publish("pluginStableId", stableId);
}

void JuceHostedPluginEffect::Publish(const std::string& key, const std::string& value) {
    if (runtimeConfigChangedCallback) runtimeConfigChangedCallback(key, value);
}

// ---- Resources, errors and release ----

bool JuceHostedPluginEffect::LoadResource(const std::filesystem::path& path) {
    AppendHostedPluginTrace("LoadResource path=" + ToDisplayPath(path));
    return LoadPluginFromPath(path);
}

// References and paths belong together by index: for the types "image" and "plugin" with the paths
// a and b, b is loaded. When no plug-in type has a path at its index, the first path is tried
// whatever its type.
bool JuceHostedPluginEffect::LoadResources(const std::vector<ResourceRef>& refs,
                                           const std::vector<std::filesystem::path>& paths) {
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const std::string& type = refs[i].resourceType;
        if ((type == "plugin" || type == "audio-plugin" || type == "midi-plugin") && i < paths.size())
            return LoadPluginFromPath(paths[i]);
    }
    if (!paths.empty()) return LoadPluginFromPath(paths.front());
    SetError("No plugin file was provided. Use Browse to select a plugin. Supported formats: " +
                 hosted::GetSupportedPluginFormatsDescription() + ".",
             "resource-missing");
    return false;
}

void JuceHostedPluginEffect::SetError(const std::string& message, const std::string& code) {
    lastError = message;
    lastErrorCode = code;
    AppendHostedPluginTrace("SetError code=" + code + ": " + message);
}

// Takes the plug-in down in a fixed order: editor, pending update, listeners, then the instance,
// so that nothing is left pointing at it when it is destroyed. pluginStateBase64 is kept and
// becomes the pending state of the next plug-in.
void JuceHostedPluginEffect::ReleaseHostedPlugin() {
    ClosePluginEditor();
    cancelPendingUpdate();
    forcePublish = false;
    notificationSuppression = 0;
    // A gesture that was open in the departing plug-in will not end any more, and a count left
    // above zero would hold back the changes of the next one.
    gestureDepth = 0;
    // listenedParameters holds plain pointers to parameters owned by the instance, so they must be
    // let go while it still exists.
    DetachHostedPluginParameterListeners();
    if (processorListenerAttached && pluginInstance != nullptr) pluginInstance->removeListener(this);
    processorListenerAttached = false;
    if (pluginInstance != nullptr) {
        std::unique_ptr<juce::AudioPluginInstance> retired;
        {
            // Taking the lock waits until a running block is over. Afterwards Process finds a null
            // instance.
            const juce::SpinLock::ScopedLockType lock(instanceLock);
            try {
                pluginInstance->releaseResources();
            } catch (...) {
            }
            retired = std::move(pluginInstance);
        }
        // Destruction can be slow, so it happens after the spin lock has been released.
        try {
            retired.reset();
        } catch (...) {
        }
    }
    // Forgotten together with the instance: a new one has not received this text yet, even if the
    // saved state is the same.
    appliedStateBase64.clear();
}

// Runs after a failed load. With pluginFormat empty the next load takes its format hint from the
// path, unless SetConfig sets one first. The saved state text is left alone.
void JuceHostedPluginEffect::ClearLoadedPluginMetadata() {
    pluginDescription = juce::PluginDescription();
    pluginPath.clear();
    pluginFormat.clear();
    pluginIdentifier.clear();
}

// ---- State ----

std::string JuceHostedPluginEffect::CapturePluginStateBase64() const {
    if (pluginInstance == nullptr) return pluginStateBase64;
    const auto captured = hosted::CallOnMessageThreadSync<std::string>([this]() -> std::string {
        // Tested again because the plug-in may have been released while the call was waiting for
        // the message thread.
        if (pluginInstance == nullptr) return pluginStateBase64;
        // Under the instance lock: a plug-in's state read while it processes a
        // block races with it (JUCE's LV2 host reads the control ports that
        // the block writes). The audio thread passes blocks through meanwhile.
        HostedPluginStateSnapshot snapshot;
        {
            const juce::SpinLock::ScopedLockType lock(instanceLock);
            snapshot = CaptureHostedPluginStateSnapshot(*pluginInstance);
        }
        // The snapshot is a copy, so it can be encoded after the lock is released and Process gets
        // the plug-in back sooner.
        return hosted::EncodeHostedPluginStateBase64(snapshot);
    });
    // If the call could not be run, the last known state is returned.
    return captured.value_or(pluginStateBase64);
}

// Decodes the text, reads a snapshot from it and applies that on the message thread. An error on
// the way leaves appliedStateBase64 unchanged, so the next preparation tries the restore again.
void JuceHostedPluginEffect::ApplyPluginStateBase64(const std::string& text) {
    if (pluginInstance == nullptr || text.empty()) return;
    std::string name = FromJuce(pluginInstance->getName());
    std::string preApply;
    // The summary serves the trace alone, so an exception from it must not stop the restore.
    try {
        preApply = SummarizePluginSnapshot(*pluginInstance);
    } catch (...) {
    }
    AppendHostedPluginTrace("ApplyPluginStateBase64 begin plugin=" + name + ", encodedLength=" +
                            std::to_string(text.size()) + ", encodedHash=" + HashHex(text) + ", preApply=" + preApply);

    std::optional<std::vector<std::uint8_t>> decoded = hosted::DecodeStrictBase64(text);
    if (!decoded) {
        // The second attempt reads the text form of JUCE's MemoryBlock, which is not standard
        // base64: it starts with the byte count and a dot.
        juce::MemoryBlock block;
        if (block.fromBase64Encoding(ToJuce(text))) {
            const auto* bytes = static_cast<const std::uint8_t*>(block.getData());
            decoded = std::vector<std::uint8_t>(bytes, bytes + block.getSize());
        }
    }
    const std::optional<HostedPluginStateSnapshot> snapshot =
        decoded ? hosted::ReadHostedPluginState(*decoded) : std::nullopt;
    if (!snapshot) {
        SetError("Invalid hosted plugin state encoding", "unknown");
        return;
    }
    AppendHostedPluginTrace("ApplyPluginStateBase64 decodedBytes=" + std::to_string(snapshot->state.size()) +
                            ", currentProgram=" + std::to_string(snapshot->program) +
                            ", parameterCount=" + std::to_string(snapshot->parameters.size()));

    struct Outcome {
        bool hadInstance = false;
        std::string summary;
    };
    // Raised around the whole call, since the restore changes parameters this node listens to and
    // would otherwise publish them as if the user had moved them.
    notificationSuppression.fetch_add(1);
    const std::optional<Outcome> outcome = hosted::CallOnMessageThreadSync<Outcome>([this, &snapshot]() -> Outcome {
        if (pluginInstance == nullptr) return {false, "plugin missing"};
        const juce::SpinLock::ScopedLockType lock(instanceLock);
        return {true, ApplyHostedPluginStateSnapshot(*pluginInstance, *snapshot)};
    });
    if (!outcome) {
        notificationSuppression = 0;
        SetError("Failed to restore hosted plugin state on the message thread", "unknown");
        return;
    }
    notificationSuppression.fetch_sub(1);
    // The plug-in vanished before the restore ran; nothing was applied, so the text is not marked
    // as applied.
    if (!outcome->hadInstance) return;
    if (pluginInstance != nullptr) name = FromJuce(pluginInstance->getName());
    AppendHostedPluginTrace("ApplyPluginStateBase64 complete plugin=" + name + ", postApply=" + outcome->summary);
    lastError.clear();
    appliedStateBase64 = text;
}

// Needs an instance, a completed Prepare and a stored text. With one of them absent the text stays
// stored, and PrepareLoadedPlugin calls here again later.
void JuceHostedPluginEffect::ApplyPendingPluginState() {
    if (pluginInstance != nullptr && prepared && !pluginStateBase64.empty()) {
        AppendHostedPluginTrace("ApplyPendingPluginState applying plugin=" + FromJuce(pluginInstance->getName()) +
                                ", stateLength=" + std::to_string(pluginStateBase64.size()));
        // A copy: a publication during the restore may replace the member.
        const std::string text = pluginStateBase64;
        ApplyPluginStateBase64(text);
        return;
    }
    AppendHostedPluginTrace(std::string("ApplyPendingPluginState skipped pluginLoaded=") +
                            TrueFalse(pluginInstance != nullptr) + ", prepared=" + TrueFalse(prepared) +
                            ", stateLength=" + std::to_string(pluginStateBase64.size()));
}

// Publishes when the captured text differs from the stored one or when forced. With "A" stored and
// "A" captured nothing goes out unless force is set.
void JuceHostedPluginEffect::CaptureAndPublishPluginState(bool force) {
    if (pluginInstance == nullptr) return;
    const std::string captured = CapturePluginStateBase64();
    if (captured.empty()) {
        // An empty capture does not replace a stored state, not even when forced; otherwise a
        // plug-in that fails to report its state would erase the saved one.
        if (!pluginStateBase64.empty()) {
            AppendHostedPluginTrace("PublishCapturedPluginState ignoring empty capture, retaining length=" +
                                    std::to_string(pluginStateBase64.size()));
        } else if (force) {
            pluginStateBase64.clear();
            Publish("pluginStateBase64", pluginStateBase64);
        }
        return;
    }
    if (captured != pluginStateBase64 || force) {
        pluginStateBase64 = captured;
        Publish("pluginStateBase64", pluginStateBase64);
    }
}

void JuceHostedPluginEffect::AttachHostedPluginParameterListeners() {
    // Detaching first allows repeated calls: the plug-in may have replaced its parameters, and the
    // old list must not linger beside the new one.
    DetachHostedPluginParameterListeners();
    if (pluginInstance == nullptr) return;
    for (auto* parameter : pluginInstance->getParameters()) {
        if (parameter == nullptr) continue;
        parameter->addListener(this);
        listenedParameters.push_back(parameter);
    }
}

void JuceHostedPluginEffect::DetachHostedPluginParameterListeners() {
    for (auto* parameter : listenedParameters) parameter->removeListener(this);
    listenedParameters.clear();
}

// Listener calls can come from threads where capturing the state is not possible, so those are
// deferred to handleAsyncUpdate. JUCE merges several triggers into one update, and forcePublish
// stays raised until a capture consumes it.
void JuceHostedPluginEffect::PublishOrDefer() {
    if (hosted::OnMessageThreadOrNone())
        CaptureAndPublishPluginState(forcePublish.exchange(false));
    else
        triggerAsyncUpdate();
}

void JuceHostedPluginEffect::parameterValueChanged(int, float) {
    // Held back while this node itself changes the plug-in and during a gesture, so dragging a
    // knob does not capture the whole state at each step.
    if (pluginInstance != nullptr && notificationSuppression.load() <= 0 && gestureDepth.load() <= 0) PublishOrDefer();
}

void JuceHostedPluginEffect::parameterGestureChanged(int, bool starting) {
    if (starting) {
        gestureDepth.fetch_add(1);
        return;
    }
    // Lowers the count but not below zero. ReleaseHostedPlugin may have reset it in mid-gesture; a
    // late end would otherwise make it -1, and the next start would bring it to 0 and go
    // unnoticed.
    int depth = gestureDepth.load();
    while (depth > 0 && !gestureDepth.compare_exchange_weak(depth, depth - 1)) {
    }
    // The end of a gesture publishes what its value changes held back.
    if (pluginInstance != nullptr && notificationSuppression.load() <= 0) PublishOrDefer();
}

// The processor may report a change that parameterValueChanged has reported too. The second
// capture then equals the stored text and is not published again.
void JuceHostedPluginEffect::audioProcessorParameterChanged(juce::AudioProcessor* processor, int, float) {
    if (processor == pluginInstance.get() && pluginInstance != nullptr && notificationSuppression.load() <= 0 &&
        gestureDepth.load() <= 0)
        PublishOrDefer();
}

void JuceHostedPluginEffect::audioProcessorChanged(juce::AudioProcessor* processor, const ChangeDetails& details) {
    if (processor == nullptr || processor != pluginInstance.get() || notificationSuppression.load() > 0) return;
    if (details.parameterInfoChanged) {
        // The parameters themselves may be different now, so the listeners are attached anew. The
        // state is then published even if its text is unchanged.
        AttachHostedPluginParameterListeners();
        if (pluginInstance != nullptr) {
            forcePublish = true;
            PublishOrDefer();
        }
    } else if (details.programChanged || details.nonParameterStateChanged) {
        if (pluginInstance != nullptr) PublishOrDefer();
    }
}

// The deferred half of PublishOrDefer, called by JUCE on the message thread.
void JuceHostedPluginEffect::handleAsyncUpdate() {
    CaptureAndPublishPluginState(forcePublish.exchange(false));
}

// ---- Editor window ----

bool JuceHostedPluginEffect::IsEditorWindowShowing() const {
    return editorWindow != nullptr && editorWindow->isVisible();
}

void JuceHostedPluginEffect::OpenPluginEditor() {
    if (pluginInstance == nullptr) {
        SetError("Cannot open hosted plugin UI before a plugin is loaded", "unknown");
        return;
    }
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    if (manager != nullptr && manager->isThisTheMessageThread()) {
        OpenEditorStep();
        return;
    }
    // The node may be deleted before the posted call runs; the weak reference then yields null and
    // nothing happens.
    juce::WeakReference<JuceHostedPluginEffect> self(this);
    const bool posted = manager != nullptr && juce::MessageManager::callAsync([self] {
                            if (auto* node = self.get()) node->OpenEditorStep();
                        });
    // Without a message manager, or when posting fails, the editor cannot open and the error is
    // recorded.
    if (!posted) SetError("Failed to schedule hosted plugin editor open on the message thread", "unknown");
}

void JuceHostedPluginEffect::OpenEditorStep() {
    if (pluginInstance == nullptr) return;
    // One editor shows at a time: the other node's window is destroyed, not just hidden.
    if (sActiveHostedPluginEditorOwner != nullptr && sActiveHostedPluginEditorOwner != this)
        sActiveHostedPluginEditorOwner->ClosePluginEditor();
    // A window hidden by its close button is still held here and is shown again with its editor.
    if (editorWindow != nullptr) {
        if (pluginStateBase64.empty()) pluginStateBase64 = CapturePluginStateBase64();
        editorWindow->setVisible(true);
        editorWindow->toFront(true);
        sActiveHostedPluginEditorOwner = this;
        return;
    }
    // Must come before the lock below: the capture takes instanceLock itself, and a JUCE spin lock
    // cannot be taken twice by the same thread. The text is stored as a reference for later
    // comparisons but not published.
    if (pluginStateBase64.empty()) pluginStateBase64 = CapturePluginStateBase64();

    ScopedSuppression suppress(notificationSuppression);
    const juce::SpinLock::ScopedLockType lock(instanceLock);
    try {
        juce::AudioProcessorEditor* editor = nullptr;
        if (pluginInstance->hasEditor()) {
            // An editor that already exists has an owner, and placing it in a second window would
            // give it two. The pointer then stays null and the error below is reported.
            if (pluginInstance->getActiveEditor() == nullptr) editor = pluginInstance->createEditorIfNeeded();
            if (editor == nullptr) {
                SetError("Hosted plugin did not provide an editor", "unknown");
                return;
            }
        } else {
            // A plug-in without an interface of its own gets JUCE's plain list of parameter
            // controls.
            editor = new juce::GenericAudioProcessorEditor(*pluginInstance);
        }
        const juce::String title =
            pluginDescription.name.isNotEmpty() ? pluginDescription.name : pluginInstance->getName();
        auto window = std::make_unique<HostedPluginEditorWindow>(title, [this] { CloseButtonStep(); });
        window->setUsingNativeTitleBar(true);
        // The window takes ownership of the editor and deletes it with itself; the second argument
        // makes the window follow the editor's size.
        window->setContentOwned(editor, true);
        // Small editors get a minimum size: 300 by 500 becomes 360 by 500.
        window->centreWithSize(std::max(window->getWidth(), 360), std::max(window->getHeight(), 220));
        window->setResizable(editor->isResizable(), true);
        window->setVisible(true);
        window->toFront(true);
        // Stored last, so an exception in the steps above destroys the local window and the node
        // does not keep a half-built one.
        editorWindow = std::move(window);
        sActiveHostedPluginEditorOwner = this;
    } catch (const std::exception& error) {
        SetError(std::string("Hosted plugin editor creation threw: ") + error.what(), "unknown");
        editorWindow.reset();
    } catch (...) {
        SetError("Hosted plugin editor creation threw an unknown exception", "unknown");
        editorWindow.reset();
    }
}

void JuceHostedPluginEffect::CloseButtonStep() {
    // The hidden window stays in editorWindow. Giving up the claim means that another node opening
    // its editor does not close this one.
    if (sActiveHostedPluginEditorOwner == this) sActiveHostedPluginEditorOwner = nullptr;
    // Closing the editor is where the user is done with the plug-in: its
    // state goes out once, also when the capture equals the stored text.
    if (pluginInstance != nullptr) {
        forcePublish = true;
        PublishOrDefer();
    }
}

void JuceHostedPluginEffect::CloseEditorStep() {
    ScopedSuppression suppress(notificationSuppression);
    std::unique_ptr<HostedPluginEditorWindow> window;
    {
        // The lock keeps Process out of the plug-in while its editor is torn down.
        const juce::SpinLock::ScopedLockType lock(instanceLock);
        // editorWindow is already null while the window is being destroyed, so a call arriving in
        // between does not see a dying window.
        window = std::move(editorWindow);
        try {
            window.reset();
        } catch (...) {
        }
        if (sActiveHostedPluginEditorOwner == this) sActiveHostedPluginEditorOwner = nullptr;
    }
}

void JuceHostedPluginEffect::ClosePluginEditor() {
    // With no window there is no need to go to the message thread, which matters because releasing
    // a plug-in passes through here too.
    if (editorWindow == nullptr) {
        if (sActiveHostedPluginEditorOwner == this) sActiveHostedPluginEditorOwner = nullptr;
        return;
    }
    // The returned true has no meaning of its own; an empty result shows that the step did not
    // run.
    const auto closed = hosted::CallOnMessageThreadSync<bool>([this] {
        CloseEditorStep();
        return true;
    });
    if (!closed) SetError("Failed to close hosted plugin editor on the message thread", "unknown");
}

// ---- Loading ----

bool JuceHostedPluginEffect::LoadPluginFromPath(const std::filesystem::path& path) {
    if (hosted::OnMessageThreadOrNone()) return LoadOnMessageThread(path);
    // Two failures are kept apart: an empty result means the load did not run, while false means
    // it ran and has recorded its own error.
    const auto loaded = hosted::CallOnMessageThreadSync<bool>([this, path] { return LoadOnMessageThread(path); });
    if (!loaded) {
        SetError("Plugin loading could not be scheduled on the UI thread. Please try again.", "thread-scheduling");
        return false;
    }
    return *loaded;
}

bool JuceHostedPluginEffect::LoadOnMessageThread(const std::filesystem::path& requested) {
    SharedPluginFormats& shared = *sharedFormats;
    {
        // The formats are shared between nodes, so they are registered once, under the shared
        // lock. The manager takes ownership of the added objects.
        const juce::ScopedLock lock(shared.lock);
        if (!shared.formatsAdded) {
            shared.formatManager.addFormat(new juce::VST3PluginFormat());
            shared.formatManager.addFormat(new juce::LV2PluginFormat());
            shared.formatsAdded = true;
            AppendHostedPluginTrace("EnsureFormatsAdded registeredFormats=" +
                                    DescribeRegisteredFormats(shared.formatManager));
        }
    }

    const std::filesystem::path bundle = pluginpath::ResolvePluginBundlePath(requested);
    const std::string display = ToDisplayPath(bundle);
    AppendHostedPluginTrace("LoadPluginFromPath begin path=" + display +
                            ", pendingStateLength=" + std::to_string(pluginStateBase64.size()) +
                            ", sampleRate=" + Fixed6(sampleRate) + ", blockSize=" + std::to_string(maxBlockSize));

    // A failed load also removes the plug-in that was there before, and the node then passes its
    // input through. The false result lets callers write "return fail(...)".
    auto fail = [this](const std::string& message, const std::string& code) {
        SetError(message, code);
        ReleaseHostedPlugin();
        ClearLoadedPluginMetadata();
        return false;
    };

    // An absolute path is taken as it is; a relative one is looked up from the working directory.
    const juce::File bundleFile = juce::File::getCurrentWorkingDirectory().getChildFile(ToJuce(display));
    if (!bundleFile.exists())
        return fail("Plugin file was not found: " + display + ". The plugin may have been moved or uninstalled.",
                    "file-not-found");
    // An ordinary folder is refused before the scan. Plain files go on whatever their suffix, and
    // the formats decide about them.
    if (bundleFile.isDirectory() && !pluginpath::HasPluginBundleSuffix(bundle))
        return fail(hosted::DescribeUnsupportedPluginFile(bundle), "not-a-plugin-target");

    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::PluginDescription selected;
    {
        // Held during the scan and the creation of the instance, so nodes that share these formats
        // load one after the other.
        const juce::ScopedLock lock(shared.lock);
        // A format stored by an earlier load or set through SetConfig goes before the one derived
        // from the path.
        std::string hint = pluginFormat;
        if (hint.empty()) hint = std::string(pluginpath::PluginFormatId(pluginpath::PluginFormatFromPath(bundle)));
        std::string lowered = hint;
        for (char& c : lowered) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        // Translates ids and common spellings into the names JUCE gives its formats. An unknown
        // hint is passed on unchanged; if it fits no registered format the first pass finds
        // nothing and the unrestricted pass follows.
        juce::String restrictTo;
        if (lowered.empty())
            restrictTo = {};
        else if (lowered == "vst3")
            restrictTo = "VST3";
        else if (lowered == "au" || lowered == "audiounit" || lowered == "audio unit" || lowered == "component")
            restrictTo = "AudioUnit";
        else if (lowered == "lv2")
            restrictTo = "LV2";
        else if (lowered == "vst" || lowered == "vst2")
            restrictTo = "VST";
        else
            restrictTo = ToJuce(hint);

        juce::OwnedArray<juce::PluginDescription> found;
        const juce::String scanPath = bundleFile.getFullPathName();
        std::string scanLog;
        auto scanPass = [&](const juce::String& restriction) {
            scanLog += "scan pass restrictTo='" + FromJuce(restriction) + "'\n";
            for (int i = 0; i < shared.formatManager.getNumFormats(); ++i) {
                juce::AudioPluginFormat* format = shared.formatManager.getFormat(i);
                if (format == nullptr) {
                    scanLog += "  format[" + std::to_string(i) + "] <null>\n";
                    continue;
                }
                const std::string name = FromJuce(format->getName());
                if (restriction.isNotEmpty() && !format->getName().equalsIgnoreCase(restriction)) {
                    scanLog += "  format='" + name + "' skippedByRestrict=true\n";
                    continue;
                }
                bool might = false;
                bool attempted = false;
                int added = 0;
                try {
                    might = format->fileMightContainThisPluginType(scanPath);
                    // With a restriction the named format scans the file even if it does not
                    // recognise the name. Without one, only formats that think the file might fit
                    // are asked.
                    if (might || restriction.isNotEmpty()) {
                        attempted = true;
                        const int before = found.size();
                        format->findAllTypesForFile(found, scanPath);
                        // JUCE's LV2 scan of a bundle yields only its first
                        // plug-in: ask for each one the manifest declares too.
                        if (dynamic_cast<juce::LV2PluginFormat*>(format) != nullptr) {
                            for (const std::string& uri : hosted::ListLv2ManifestPluginUris(bundle)) {
                                const juce::String id = ToJuce(uri);
                                bool known = false;
                                // For LV2 this field is compared with the plug-in's URI, so the
                                // plug-in found by the bundle scan is not listed twice.
                                for (const auto* d : found) known = known || d->fileOrIdentifier == id;
                                if (!known) format->findAllTypesForFile(found, id);
                            }
                        }
                        added = found.size() - before;
                    }
                } catch (...) {
                    // One format that throws does not end the pass; the next is still asked, and
                    // descriptions found before the exception stay in the list.
                    scanLog += "  format='" + name + "' threw while scanning\n";
                }
                scanLog += "  format='" + name + "', fileMightContain=" + TrueFalse(might) +
                           ", attempted=" + TrueFalse(attempted) + ", addedDescriptions=" + std::to_string(added) +
                           "\n";
            }
        };
        scanPass(restrictTo);
        // A stored or guessed format can be wrong, so an empty first pass is repeated with every
        // registered format.
        if (found.isEmpty() && restrictTo.isNotEmpty()) scanPass({});

        if (found.isEmpty()) {
            // The specific explanation for this kind of file is preferred; the general message is
            // used when there is none.
            std::string message = hosted::DescribeUnsupportedPluginFile(bundle);
            if (message.empty())
                message = "No loadable plugin was found at: " + display +
                          ". Check that it is a 64-bit plugin built for this platform. Supported formats: " +
                          hosted::GetSupportedPluginFormatsDescription() + ".";
            AppendHostedPluginTrace(
                "LoadPluginFromPath scan failed path=" + display + ", formatHint='" + FromJuce(restrictTo) +
                "', registeredFormats=" + DescribeRegisteredFormats(shared.formatManager) + "\n" + scanLog);
            return fail(message, "scan-no-descriptions");
        }
        for (int i = 0; i < found.size(); ++i)
            AppendHostedPluginTrace("LoadPluginFromPath candidate[" + std::to_string(i) + "] " +
                                    DescribePluginDescriptionForLog(*found[i]));

        const juce::PluginDescription* choice = nullptr;
        // A bundle can hold several plug-ins. The stored identifier may be either JUCE's
        // identifier string or the bare file or URI field.
        if (!pluginIdentifier.empty()) {
            const juce::String wanted = ToJuce(pluginIdentifier);
            for (const auto* d : found) {
                if (d != nullptr && (d->createIdentifierString() == wanted || d->fileOrIdentifier == wanted)) {
                    choice = d;
                    break;
                }
            }
        }
        // When the wanted plug-in is not in the bundle the first one found is loaded, and
        // pluginIdentifier is overwritten with its identifier during installation.
        if (choice == nullptr) choice = found.getFirst();
        if (choice == nullptr)
            return fail("Plugin scan returned no selectable plugin descriptions", "scan-no-selection");
        // Copied, because the description belongs to the list, which ends with this scope.
        selected = *choice;

        if (NamesThisProgram(FromJuce(selected.name)))
            return fail(
                "Quillmoor Guitar cannot be loaded inside the hosted plugin slot. Please choose a different "
                "plugin.",
                "plugin-blocked-self");

        juce::String juceError;
        try {
            instance = shared.formatManager.createPluginInstance(selected, sampleRate, maxBlockSize, juceError);
        } catch (const std::exception& error) {
            instance.reset();
            juceError = error.what();
        } catch (...) {
            instance.reset();
            juceError = "the plugin threw while it was created";
        }
        // A null result and an exception meet here; juceError holds the reason if one was given.
        if (instance == nullptr) {
            std::string name = FromJuce(selected.name);
            if (name.empty()) {
                name = ToDisplayPath(bundle.filename());
                // Falls back to the bundle's name without its suffix, so "Amp.vst3" becomes "Amp".
                // A name whose only dot comes first is kept whole.
                const std::size_t dot = name.rfind('.');
                if (dot != std::string::npos && dot > 0) name.resize(dot);
            }
            AppendHostedPluginTrace(
                "LoadPluginFromPath instantiate failed selected=" + DescribePluginDescriptionForLog(selected) +
                ", sampleRate=" + Fixed6(sampleRate) + ", blockSize=" + std::to_string(maxBlockSize) + ", juceError='" +
                FromJuce(juceError) + "'");
            return fail("Failed to open plugin '" + name + "'" +
                            (juceError.isNotEmpty()
                                 ? ": " + FromJuce(juceError)
                                 : std::string(". The plugin may be incompatible with this host or built for a "
                                               "different architecture.")),
                        "instantiate-failed");
        }
    }

    // Bus layout: stereo, then mono, then the plug-in's own with a stereo main pair, then its own.
    bool accepted = false;
    try {
        const int inputBuses = instance->getBusCount(true);
        const int outputBuses = instance->getBusCount(false);
        // Without an output bus there is nothing to hear, so the plug-in is refused.
        if (outputBuses > 0) {
            auto tryLayout = [&](const juce::AudioProcessor::BusesLayout& layout) {
                // A layout is set only after the plug-in has said it supports it. The chain of
                // attempts below stops at the first that succeeds, and that layout stays in force.
                return instance->checkBusesLayoutSupported(layout) && instance->setBusesLayout(layout);
            };
            juce::AudioProcessor::BusesLayout stereo;
            // A plug-in without input buses, such as an instrument, is asked for outputs alone.
            if (inputBuses > 0) stereo.inputBuses.add(juce::AudioChannelSet::stereo());
            stereo.outputBuses.add(juce::AudioChannelSet::stereo());
            juce::AudioProcessor::BusesLayout mono;
            if (inputBuses > 0) mono.inputBuses.add(juce::AudioChannelSet::mono());
            mono.outputBuses.add(juce::AudioChannelSet::mono());
            const juce::AudioProcessor::BusesLayout current = instance->getBusesLayout();
            // Starts from the plug-in's own layout and changes the first bus on each side, so
            // further buses such as a side chain keep their form.
            juce::AudioProcessor::BusesLayout mainStereo = current;
            if (!mainStereo.inputBuses.isEmpty())
                mainStereo.inputBuses.getReference(0) = juce::AudioChannelSet::stereo();
            if (!mainStereo.outputBuses.isEmpty())
                mainStereo.outputBuses.getReference(0) = juce::AudioChannelSet::stereo();
            accepted = tryLayout(stereo) || tryLayout(mono) || tryLayout(mainStereo) || tryLayout(current);
            // Some plug-ins turn down even the layout they already have. They are accepted as long
            // as their first output bus has at least one channel.
            if (!accepted) {
                const auto now = instance->getBusesLayout();
                accepted = !now.outputBuses.isEmpty() && now.outputBuses.getReference(0).size() > 0;
            }
        }
        if (!accepted) {
            AppendHostedPluginTrace("LoadPluginFromPath bus layout unsupported for plugin='" +
                                    FromJuce(instance->getName()) + "' inputBusCount=" + std::to_string(inputBuses) +
                                    ", outputBusCount=" + std::to_string(outputBuses));
        }
    } catch (...) {
        accepted = false;
    }
    if (!accepted) {
        const std::string name = FromJuce(instance->getName());
        try {
            // The new instance is not installed yet, so the release inside fail() does not reach
            // it and it is released and destroyed here.
            instance->releaseResources();
        } catch (...) {
        }
        fail("Plugin '" + name +
                 "' does not support a mono or stereo layout, so it cannot be used in the signal "
                 "chain.",
             "bus-layout-unsupported");
        instance.reset();
        return false;
    }

    // Installation: the earlier plug-in goes only now that the new one is ready.
    pluginDescription = selected;
    pluginPath = bundle;
    pluginFormat = FromJuce(selected.pluginFormatName);
    pluginIdentifier = FromJuce(selected.createIdentifierString());
    ClosePluginEditor();
    ReleaseHostedPlugin();
    {
        std::unique_ptr<juce::AudioPluginInstance> previous;
        const juce::SpinLock::ScopedLockType lock(instanceLock);
        previous = std::move(pluginInstance);
        pluginInstance = std::move(instance);
        // Reset under the same lock as the swap, so the first block of the new plug-in sees
        // neither notes nor the fault of the earlier one.
        noteMidi.Clear();
        flushNotesPending = false;
        processFaulted = false;
        // `previous` is empty here: ReleaseHostedPlugin destroyed it.
    }
    // Follows the swap because the listeners are attached to pluginInstance, and
    // ReleaseHostedPlugin has cleared the flag.
    if (!processorListenerAttached) {
        pluginInstance->addListener(this);
        AttachHostedPluginParameterListeners();
        processorListenerAttached = true;
    }
    lastError.clear();
    lastErrorCode.clear();

    // Without a callback the publication below reaches nobody; the flag makes
    // SetRuntimeConfigChangedCallback repeat it.
    identityUnpublished = !runtimeConfigChangedCallback;
    PublishIdentity();
    const std::string name = FromJuce(selected.name);

    AppendHostedPluginTrace("LoadPluginFromPath instantiated name=" + name + ", format=" + pluginFormat +
                            ", identifier=" + pluginIdentifier);
    // Unlike ApplyPendingPluginState this does not wait for Prepare, so an unprepared node also
    // holds the saved state right after loading.
    if (!pluginStateBase64.empty()) {
        AppendHostedPluginTrace("LoadPluginFromPath applying pending state length=" +
                                std::to_string(pluginStateBase64.size()));
        const std::string pending = pluginStateBase64;
        ApplyPluginStateBase64(pending);
    }
    // Returns at once if Prepare has not run yet; Prepare then comes back to it. A state that
    // could not be restored does not make the load fail, but its error stays readable.
    PrepareLoadedPlugin();
    return true;
}

// The factory makes an empty node; its plug-in arrives later through SetConfig or the resource
// calls.
void RegisterJuceHostedPluginEffect() {
    RegisterHostedPluginEffectType([] { return std::make_unique<JuceHostedPluginEffect>(); });
}

}  // namespace raredazo
