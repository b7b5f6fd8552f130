#include "host/PluginProcessorAdapter.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/automation/MidiEvent.h"
#include "engine/controller/UiBridge.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/SessionLog.h"
#include "engine/hosted/JuceHostedPluginEffect.h"
#include "host/EditorSeam.h"
#include "host/JuceConversions.h"

namespace {

static_assert(sizeof(clap_event_midi_t) == 24, "CLAP MIDI event layout");
static_assert(sizeof(clap_event_midi_sysex_t) == 40, "CLAP system-exclusive event layout");

constexpr std::uint8_t kSysExStart = 0xF0;

bool IsMonoOrStereo(const juce::AudioChannelSet& set) {
    return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo();
}

// The folders that may hold the program's web UI, most trusted first: beside
// the installed program (in the plug-in, beside the plug-in file), then, in the
// standalone program only, the working directory. A plug-in never looks in its
// working directory, which is the host's. The QUILLMOOR_RESOURCE_ROOT override
// goes before all of them.
std::vector<std::filesystem::path> ResourceRootCandidates(bool standalone) {
    std::vector<std::filesystem::path> candidates;
    auto addChildrenOf = [&candidates](const juce::File& folder) {
        const juce::String full = folder.getFullPathName();
        if (full.isEmpty()) return;
        const std::filesystem::path base = quillmoor::host::ToPath(full);
        candidates.push_back(base / "resources");
        candidates.push_back(base / "Resources");
    };
    addChildrenOf(juce::File::getSpecialLocation(juce::File::currentExecutableFile).getParentDirectory());
    if (standalone) addChildrenOf(juce::File::getCurrentWorkingDirectory());
    return candidates;
}

}  // namespace

PluginProcessorAdapter::PluginProcessorAdapter()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      mLifetime(std::make_shared<Lifetime>(this)),
      mController(*this),
      mControlSurfaceDrain([this] { onControlSurfaceTimer(); }) {
    raredazo::RegisterJuceHostedPluginEffect();

    const bool standalone = wrapperType == wrapperType_Standalone;
    mResourceRoot = raredazo::ui::ResolveResourceRoot(
        ResourceRootCandidates(standalone),
        standalone ? raredazo::ui::WorkingDirectorySearch::Last : raredazo::ui::WorkingDirectorySearch::Never);
    if (standalone && !mResourceRoot.empty()) {
        const juce::File uiFolder(quillmoor::host::ToJuceString(raredazo::util::PathToUtf8(mResourceRoot / "ui")));
        quillmoor::host::StartUiPrefetch(uiFolder);
    }

    mController.Initialize();
    registerAutomationParameters();
    mControlSurfaceDrain.startTimer(kControlSurfaceDrainMs);
}

PluginProcessorAdapter::~PluginProcessorAdapter() {
    mControlSurfaceDrain.stopTimer();
    {
        // Calls already posted to the message thread find no adapter from now on.
        std::lock_guard lock(mLifetime->mutex);
        mLifetime->adapter = nullptr;
    }
    // Pending host changes are dropped, not applied.
    mFileChooser.reset();  // closes an open dialog; its callback is not called
    mAudioDeviceRequestHandler = nullptr;
    setUiMessageSink(nullptr);
    // The controller goes next (member order), then the JUCE base with the
    // host parameters.
}

const juce::String PluginProcessorAdapter::getName() const {
    return "Quillmoor Guitar";
}

namespace {
// How soon a device must come back to count as the same device restarting.
constexpr double kDeviceRestartWindowMs = 1000.0;
}  // namespace

void PluginProcessorAdapter::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) {
    const Preparation preparation{sampleRate, maximumExpectedSamplesPerBlock, getTotalNumInputChannels(),
                                  getTotalNumOutputChannels()};
    if (std::exchange(mResetOwed, false)) {
        const bool restart = preparation == mPreparation &&
                             juce::Time::getMillisecondCounterHiRes() - mReleasedAtMs < kDeviceRestartWindowMs;
        if (restart) {
            // Nothing changed for the engine: its delays and reverbs ring on.
            mPrepared.store(true, std::memory_order_release);
            return;
        }
        mController.Reset();
    }
    mController.Prepare(sampleRate, maximumExpectedSamplesPerBlock);
    mPreparation = preparation;
    mPrepared.store(true, std::memory_order_release);
}

void PluginProcessorAdapter::releaseResources() {
    mPrepared.store(false, std::memory_order_release);
    mPendingAutomation.Drain([this](std::span<const quillmoor::host::PendingAutomationQueue::Change> changes) {
        return mController.ApplyAutomationFromDAW(changes, mAutomationParameterIds, true);
    });
    if (wrapperType == wrapperType_Standalone) {
        mResetOwed = true;
        mReleasedAtMs = juce::Time::getMillisecondCounterHiRes();
        return;
    }
    mController.Reset();
}

void PluginProcessorAdapter::applyPendingAutomationWithoutWaiting() noexcept {
    // Audio thread: try-locks only (the queue, then the engine), no allocation.
    mPendingAutomation.TryDrain([this](std::span<const quillmoor::host::PendingAutomationQueue::Change> changes) {
        return mController.ApplyAutomationFromDAW(changes, mAutomationParameterIds, false);
    });
}

void PluginProcessorAdapter::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) {
    // Audio thread: allocation-free, lock-free (try-locks only) and exception-free.
    juce::ScopedNoDenormals noDenormals;

    const int numSamples = buffer.getNumSamples();
    const int bufferChannels = buffer.getNumChannels();
    const int numInputs = getTotalNumInputChannels();
    const int numOutputs = getTotalNumOutputChannels();
    for (int ch = numInputs; ch < std::min(numOutputs, bufferChannels); ++ch) buffer.clear(ch, 0, numSamples);

    for (const juce::MidiMessageMetadata event : midiMessages) {
        if (event.numBytes <= 0 || event.data[0] == kSysExStart) continue;
        raredazo::MidiEvent midi;
        midi.status = event.data[0];
        midi.data1 = event.numBytes > 1 ? event.data[1] : 0;
        midi.data2 = event.numBytes > 2 ? event.data[2] : 0;
        midi.sampleOffset = event.samplePosition;
        mController.EnqueueMidi(midi);
    }
    midiMessages.clear();

    applyPendingAutomationWithoutWaiting();

    auto channel = [&buffer, bufferChannels](int ch) -> float* {
        return ch < bufferChannels ? buffer.getWritePointer(ch) : nullptr;
    };
    float* inputs[2] = {channel(0), numInputs >= 2 ? channel(1) : nullptr};
    float* outputs[2] = {channel(0), numOutputs >= 2 ? channel(1) : nullptr};
    if (!mController.ProcessAudio(inputs, outputs, numSamples)) buffer.clear();

    std::array<std::uint8_t, kDisplaySysExBytes> display{};
    const std::size_t displayBytes = mController.TakeControllerDisplaySysEx(std::span<std::uint8_t>(display));
    if (displayBytes > 0) midiMessages.addEvent(display.data(), static_cast<int>(displayBytes), 0);
}

void PluginProcessorAdapter::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) {
    // Audio thread: allocation-free, lock-free (try-locks only) and exception-free.
    midiMessages.clear();
    const int numSamples = buffer.getNumSamples();
    const int mainInputs = getMainBusNumInputChannels();
    const int numOutputs = std::min(getTotalNumOutputChannels(), buffer.getNumChannels());
    for (int ch = mainInputs; ch < numOutputs; ++ch) buffer.clear(ch, 0, numSamples);
    // Automation keeps flowing while the host bypasses us, so un-bypassing
    // does not jump back to stale values.
    applyPendingAutomationWithoutWaiting();
}

void PluginProcessorAdapter::setNonRealtime(bool isNonRealtime) noexcept {
    juce::AudioProcessor::setNonRealtime(isNonRealtime);
    try {
        mController.SetOfflineRendering(isNonRealtime);
    } catch (const std::exception& e) {
        raredazo::util::AppendSessionLog(std::string("setNonRealtime failed: ") + e.what());
    } catch (...) {
        raredazo::util::AppendSessionLog("setNonRealtime failed: unknown error");
    }
}

int PluginProcessorAdapter::getNumPrograms() {
    return std::max(1, static_cast<int>(mController.GetSetlistLength()));
}

int PluginProcessorAdapter::getCurrentProgram() {
    return std::clamp(mController.setlistCursor.load(std::memory_order_relaxed), 0, getNumPrograms() - 1);
}

void PluginProcessorAdapter::setCurrentProgram(int index) {
    mController.ApplySetlistPresetByIndex(index);
}

const juce::String PluginProcessorAdapter::getProgramName(int index) {
    const std::string presetId = mController.GetSetlistSlotPresetId(index);
    if (!presetId.empty()) return quillmoor::host::ToJuceString(presetId);
    return "Program " + juce::String(static_cast<juce::int64>(index) + 1);
}

void PluginProcessorAdapter::getStateInformation(juce::MemoryBlock& destData) {
    const std::string state = mController.SerializeState();
    destData.replaceAll(state.data(), state.size());
}

bool PluginProcessorAdapter::isStateDocument(const void* data, std::size_t size) {
    if (data == nullptr || size == 0) return false;
    // Read as every document from outside is: a text nested deeper than any
    // state could be is refused with the rest of what is no state at all.
    std::string error;
    const bool document =
        raredazo::json_read::ParseDocumentOrDiscarded(std::string_view(static_cast<const char*>(data), size), &error)
            .is_object();
    if (!document && !error.empty()) raredazo::util::AppendSessionLog("Host state refused: " + error);
    return document;
}

void PluginProcessorAdapter::setStateInformation(const void* data, int sizeInBytes) {
    if (data == nullptr || sizeInBytes <= 0) return;
    // Anything but a state document changes nothing.
    if (!isStateDocument(data, static_cast<std::size_t>(sizeInBytes))) return;
    const std::string state(static_cast<const char*>(data), static_cast<std::size_t>(sizeInBytes));
    if (mController.DeserializeState(state) && wrapperType != wrapperType_VST3)
        updateHostDisplay(juce::AudioProcessorListener::ChangeDetails{}.withProgramChanged(true));
}

bool PluginProcessorAdapter::isBusesLayoutSupported(const BusesLayout& layouts) const {
    return IsMonoOrStereo(layouts.getMainInputChannelSet()) && IsMonoOrStereo(layouts.getMainOutputChannelSet());
}

void PluginProcessorAdapter::addOutboundEventsToQueue(const clap_output_events* outEvents,
                                                      const juce::MidiBuffer& midiBuffer, int sampleOffset) {
    // Audio thread: allocation-free, lock-free and exception-free.
    // The host may read every event's bytes until its process call returns, so
    // the arena starts afresh only with a new call (offset 0), never between
    // the slices of one.
    if (sampleOffset == 0) mSysExArenaUsed = 0;
    if (outEvents == nullptr || outEvents->try_push == nullptr) return;

    for (const juce::MidiMessageMetadata event : midiBuffer) {
        if (event.numBytes <= 0) continue;
        const auto length = static_cast<std::size_t>(event.numBytes);
        const auto time = static_cast<std::uint32_t>(std::max(0, event.samplePosition + sampleOffset));

        if (event.data[0] == kSysExStart) {
            if (length > mSysExArena.size() - mSysExArenaUsed) continue;
            std::uint8_t* copy = mSysExArena.data() + mSysExArenaUsed;
            std::copy_n(event.data, length, copy);
            mSysExArenaUsed += length;

            clap_event_midi_sysex_t sysex{};
            sysex.header.size = sizeof(clap_event_midi_sysex_t);
            sysex.header.time = time;
            sysex.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
            sysex.header.type = CLAP_EVENT_MIDI_SYSEX;
            sysex.header.flags = 0;
            sysex.port_index = 0;
            sysex.buffer = copy;
            sysex.size = static_cast<std::uint32_t>(length);
            outEvents->try_push(outEvents, &sysex.header);
        } else if (length <= 3) {
            clap_event_midi_t midi{};
            midi.header.size = sizeof(clap_event_midi_t);
            midi.header.time = time;
            midi.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
            midi.header.type = CLAP_EVENT_MIDI;
            midi.header.flags = 0;
            midi.port_index = 0;
            for (std::size_t i = 0; i < 3; ++i) midi.data[i] = i < length ? event.data[i] : 0;
            outEvents->try_push(outEvents, &midi.header);
        }
        // Anything else (longer than three bytes, not system-exclusive) is dropped.
    }
}
