/*
 * Drives the adapter the way a plug-in host does: it prepares it, feeds it audio and MIDI blocks,
 * stores and restores state, asks for programs and layouts, and collects outgoing CLAP events.
 * Each test gets a fresh adapter on the message thread and looks at results through the audio
 * buffer, the parameters or the controller behind them. Helpers supply a busy engine mutex, a
 * capturing event queue and a counting listener. The tail tests at the end load a delay, send one
 * impulse and measure what still sounds after a stop and restart.
 */
#include "host/PluginProcessorAdapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/hosted/JuceHostedPluginEffect.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/AllocationCounter.h"

namespace {

constexpr int kBlock = 128;
constexpr int kOutputLevel = 12;  // host index of "default.outputLevel"

class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        quillmoor::test::BecomeMessageThread();
        adapter = std::make_unique<PluginProcessorAdapter>();
    }
    void TearDown() override {
        adapter.reset();
        quillmoor::test::PumpMessages();
    }

    raredazo::PluginController& controller() { return adapter->getController(); }

    // A constant 1.0 tells the outcomes apart: a silenced block reads 0.0 and a bypassed one still
    // reads 1.0.
    juce::AudioBuffer<float> Ones(int channels = 2) {
        juce::AudioBuffer<float> buffer(channels, kBlock);
        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(ch), 1.0f, kBlock);
        return buffer;
    }

    std::unique_ptr<PluginProcessorAdapter> adapter;
};

// Holds the engine mutex on another thread until released, like a message
// thread handler in the middle of an edit.
class EngineHolder {
public:
    // Returns only once the worker owns the engine mutex, so the caller can rely on the engine
    // being busy from the next line on.
    explicit EngineHolder(std::mutex& engine) {
        thread = std::thread([this, &engine] {
            // The engine mutex is taken first and kept for the whole life of the thread function;
            // the wait below gives up only the holder's own mutex.
            std::unique_lock engineLock(engine);
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            // The predicate covers spurious wake-ups and also a release requested before the wait
            // begins.
            changed.wait(lock, [this] { return releaseRequested; });
        });
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return held; });
    }
    ~EngineHolder() { Release(); }
    void Release() {
        // After a join the thread is no longer joinable, so a second call, such as the
        // destructor's after an explicit one, returns here.
        if (!thread.joinable()) return;
        {
            // Setting the flag under the mutex closes the gap between the worker testing it and
            // going to sleep. The scope must end before the join, because the worker needs this
            // mutex to return from its wait; joining with it held would deadlock.
            std::lock_guard lock(mutex);
            releaseRequested = true;
        }
        changed.notify_all();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are guarded by the holder's own mutex, not by the engine's.
    bool held = false;
    bool releaseRequested = false;
    std::thread thread;
};

// Collects what the adapter pushes to a CLAP output event queue.
struct CapturedEvents {
    struct Event {
        std::uint16_t type;
        std::uint32_t size;
        std::uint32_t time;
        // Copied while the event is pushed, so these bytes stay the same whatever happens to the
        // sender's storage.
        std::vector<std::uint8_t> bytes;
        // The address the adapter handed out, not a copy. It lets a test compare storage between
        // calls or read the bytes again later; for short messages it stays null.
        const std::uint8_t* sysExBuffer = nullptr;
    };
    std::vector<Event> events;
    // The queue carries the address of this object as its context, so the object must stay where
    // it is: a copy's queue would still fill the original.
    clap_output_events queue{this, &CapturedEvents::TryPush};

    static bool TryPush(const clap_output_events* list, const clap_event_header_t* header) {
        // The callback is a plain function pointer without an object, so the context is the way
        // back to the capturing instance.
        auto* self = static_cast<CapturedEvents*>(list->ctx);
        Event event{header->type, header->size, header->time, {}, nullptr};
        EXPECT_EQ(header->space_id, CLAP_CORE_EVENT_SPACE_ID);
        EXPECT_EQ(header->flags, 0u);
        if (header->type == CLAP_EVENT_MIDI) {
            // CLAP events begin with their header, so once the type is known the header pointer
            // can be cast to the full event.
            const auto* midi = reinterpret_cast<const clap_event_midi_t*>(header);
            EXPECT_EQ(midi->port_index, 0);
            // A CLAP MIDI event has a fixed three data bytes, so a shorter message also arrives as
            // three.
            event.bytes.assign(midi->data, midi->data + 3);
        } else if (header->type == CLAP_EVENT_MIDI_SYSEX) {
            const auto* sysex = reinterpret_cast<const clap_event_midi_sysex_t*>(header);
            EXPECT_EQ(sysex->port_index, 0);
            event.bytes.assign(sysex->buffer, sysex->buffer + sysex->size);
            event.sysExBuffer = sysex->buffer;
        }
        self->events.push_back(std::move(event));
        // True tells the sender that the event was accepted; this queue does not act out a full
        // one.
        return true;
    }
};

// The length counts the frame bytes too: SysEx(200, 0x01) is 0xF0, 198 times 0x01, then 0xF7. It
// has to be at least 2, since an empty vector has no front and a single byte would be overwritten
// by the end mark.
std::vector<std::uint8_t> SysEx(std::size_t length, std::uint8_t fill) {
    std::vector<std::uint8_t> bytes(length, fill);
    bytes.front() = 0xF0;
    bytes.back() = 0xF7;
    return bytes;
}

// Counts the host notifications by kind.
struct HostListener : juce::AudioProcessorListener {
    // The last counter rises with each change callback whatever its flags, so a 0 there proves
    // that the host was told nothing at all; one callback can raise several of the others.
    int latency = 0, program = 0, nonParameterState = 0, any = 0;
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override {
        ++any;
        latency += details.latencyChanged ? 1 : 0;
        program += details.programChanged ? 1 : 0;
        nonParameterState += details.nonParameterStateChanged ? 1 : 0;
    }
};

TEST_F(AdapterTest, PresentsItselfAndRegistersTheHostedPluginType) {
    EXPECT_EQ(adapter->getName(), "Quillmoor Guitar");
    EXPECT_TRUE(adapter->acceptsMidi());
    EXPECT_TRUE(adapter->producesMidi());
    EXPECT_FALSE(adapter->isMidiEffect());
    EXPECT_TRUE(adapter->hasEditor());
    EXPECT_EQ(adapter->getTailLengthSeconds(), 0.0);
    EXPECT_EQ(adapter->getTotalNumInputChannels(), 2);
    EXPECT_EQ(adapter->getTotalNumOutputChannels(), 2);
    EXPECT_EQ(adapter->getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(adapter->getBus(false, 0)->getName(), "Output");
    EXPECT_TRUE(adapter->supportsOutboundEvents());

    // The registry is one shared instance for the whole process, so the type is looked up there
    // and not through the adapter.
    auto& registry = raredazo::EffectRegistry::Instance();
    for (const char* name : {"plugin_host", "juce_plugin_host", raredazo::kJuceHostedPluginTypeId})
        EXPECT_EQ(registry.Resolve(name), raredazo::kJuceHostedPluginTypeId) << name;
    const auto info = registry.GetTypeInfo(raredazo::kJuceHostedPluginTypeId);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, "Plugin Host");
    EXPECT_EQ(info->category, "utility");
    EXPECT_TRUE(info->requiresResource);
    EXPECT_EQ(info->resourceType, "plugin");
    EXPECT_EQ(info->aliases, (std::vector<std::string>{"plugin_host", "juce_plugin_host"}));
    // Stops the test before the indexed checks below could read past the end.
    ASSERT_EQ(info->parameters.size(), 3u);
    EXPECT_EQ(info->parameters[0].key, "mix");
    EXPECT_EQ(info->parameters[0].step, 0.01);
    EXPECT_EQ(info->parameters[1].key, "inputGain");
    EXPECT_EQ(info->parameters[1].name, "Input");
    EXPECT_EQ(info->parameters[1].min, -24.0);
    EXPECT_EQ(info->parameters[2].unit, "dB");
    ASSERT_EQ(info->exposedResources.size(), 1u);
    EXPECT_EQ(info->exposedResources[0].resourceId, "plugin");
    EXPECT_EQ(info->exposedResources[0].displayName, "Plugin");
    // Resolve turns an alias into the main type id, yet an effect created through an alias reports
    // that alias as its type.
    EXPECT_EQ(registry.Create("plugin_host")->GetType(), "plugin_host");
}

TEST_F(AdapterTest, BusyEngineGivesASilentBlockAndAutomationWaitsForALaterBlock) {
    adapter->prepareToPlay(48000.0, kBlock);
    juce::MidiBuffer midi;
    auto* outputLevel = adapter->getParameters()[kOutputLevel];

    {
        // The mutex has to be held by another thread: processBlock runs on this one, and trying to
        // lock a std::mutex the same thread already owns is undefined. If processBlock waited for
        // the mutex, the test would hang here, as the holder lets go only at the end of the scope.
        EngineHolder holder(controller().engineMutex);
        outputLevel->setValue(0.7f);  // arrives while the engine is busy
        juce::AudioBuffer<float> buffer = Ones();
        adapter->processBlock(buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < kBlock; ++i) ASSERT_EQ(buffer.getSample(ch, i), 0.0f);
        // The block was skipped, so the new value has not been applied yet and the parameter still
        // reports the old one.
        EXPECT_EQ(outputLevel->getValue(), 0.0f);
    }
    // The holder's destructor has run by now and the engine is free, so this block picks up the
    // waiting value.
    juce::AudioBuffer<float> buffer = Ones();
    adapter->processBlock(buffer, midi);
    EXPECT_FLOAT_EQ(outputLevel->getValue(), 0.7f);
    EXPECT_FLOAT_EQ(static_cast<float>(controller().automation.FindSlot("default.outputLevel")->value.load()), 0.7f);
}

TEST_F(AdapterTest, MidiReachesTheEngineUnchangedWithoutSysExAndOnlyTheDisplayMessageComesOut) {
    adapter->prepareToPlay(48000.0, kBlock);
    // An otherwise empty preset is enough, as only its name is expected in the display message.
    controller().workingPreset = raredazo::Preset{};
    controller().workingPreset->name = "Lead";
    controller().SyncControllerDisplay();
    // The expected message is complete with its frame: the four letters of the preset name come
    // just before the closing 0xF7.
    const std::vector<std::uint8_t> display = {0xF0, 0x7D, 0x56, 0x4B, 0x07, 0x00, 'L', 'e', 'a', 'd', 0xF7};

    {
        // The slots are changed under the engine mutex, and the scope gives it back before
        // processBlock runs on this same thread.
        std::lock_guard lock(controller().engineMutex);
        using Map = raredazo::MidiControlMap;
        controller().automation.SetCustomSlot("note", "Note", std::nullopt, std::nullopt, Map{Map::NoteOn, 0, 0x40},
                                              std::nullopt);
        controller().automation.SetCustomSlot("program", "Program", std::nullopt, std::nullopt,
                                              Map{Map::ProgramChange, 0, 5}, std::nullopt);
    }
    juce::MidiBuffer midi;
    const std::vector<std::uint8_t> hostSysEx = SysEx(8, 0x10);
    midi.addEvent(hostSysEx.data(), static_cast<int>(hostSysEx.size()), 5);
    midi.addEvent(juce::MidiMessage(0x90, 0x40, 0x64), 17);
    // A program change is one byte shorter than a note, so it shows that the length of a short
    // message is respected.
    midi.addEvent(juce::MidiMessage(0xC0, 0x05), 20);  // two bytes
    juce::AudioBuffer<float> buffer = Ones();
    adapter->processBlock(buffer, midi);

    // The host's SysEx never reaches automation; the note and the program arrive with their bytes.
    EXPECT_EQ(controller().automation.HandledMidiCount(), 2u);
    // The velocity 0x64 is 100, giving 100/127, about 0.79; for the program change the number 5
    // itself is the value, giving 5/127, about 0.04.
    EXPECT_FLOAT_EQ(controller().automation.FindSlot("note")->value.load(), 100.0f / 127.0f);
    EXPECT_FLOAT_EQ(controller().automation.FindSlot("program")->value.load(), 5.0f / 127.0f);

    int events = 0;
    // The same buffer carries MIDI in and out. Had the incoming events been left in it, they would
    // show up here at positions 5, 17 and 20.
    for (const juce::MidiMessageMetadata event : midi) {
        ++events;
        EXPECT_EQ(event.samplePosition, 0);
        EXPECT_EQ(std::vector<std::uint8_t>(event.data, event.data + event.numBytes), display);
    }
    EXPECT_EQ(events, 1);

    // Taken once: the next block sends nothing back.
    juce::MidiBuffer next;
    adapter->processBlock(buffer, next);
    EXPECT_TRUE(next.isEmpty());
}

TEST_F(AdapterTest, ProcessBlockDoesNotAllocate) {
    adapter->prepareToPlay(48000.0, kBlock);
    juce::MidiBuffer midi;
    // Reserving room up front keeps the test's own addEvent calls from allocating, which would be
    // counted against processBlock.
    midi.ensureSize(256);
    juce::AudioBuffer<float> buffer = Ones();
    adapter->getParameters()[3]->setValue(0.5f);
    // Work done once, including applying the parameter set above, falls before the guard and is
    // not counted.
    adapter->processBlock(buffer, midi);  // warm-up

    raredazo::test::AllocationGuard guard;
    for (int i = 0; i < 50; ++i) {
        midi.clear();
        // The loop index serves as controller value and as position; 0 to 49 fits both the MIDI
        // range up to 127 and the block of 128 samples.
        midi.addEvent(juce::MidiMessage(0xB0, 7, i), i);
        adapter->processBlock(buffer, midi);
    }
    EXPECT_EQ(guard.HeapOperations(), 0u);
}

TEST_F(AdapterTest, BypassedBlocksPassTheInputAndStillApplyAutomation) {
    adapter->prepareToPlay(48000.0, kBlock);
    auto* outputLevel = adapter->getParameters()[kOutputLevel];
    outputLevel->setValue(0.25f);

    juce::MidiBuffer midi;
    midi.addEvent(juce::MidiMessage(0x90, 60, 100), 3);
    juce::AudioBuffer<float> buffer = Ones();
    // Bypass separates the inputs: audio passes unchanged, MIDI is discarded before automation
    // sees it, and the waiting parameter value is still applied.
    adapter->processBlockBypassed(buffer, midi);
    EXPECT_TRUE(midi.isEmpty());
    EXPECT_EQ(buffer.getSample(0, 5), 1.0f);
    EXPECT_EQ(buffer.getSample(1, 5), 1.0f);
    EXPECT_EQ(controller().automation.HandledMidiCount(), 0u);
    EXPECT_FLOAT_EQ(outputLevel->getValue(), 0.25f);
}

TEST_F(AdapterTest, ProgramsMirrorTheActiveSetlist) {
    EXPECT_EQ(adapter->getNumPrograms(), 1);
    EXPECT_EQ(adapter->getCurrentProgram(), 0);
    // With no setlist the fallback name is the index plus one and has no range check: 2 gives
    // "Program 3" and -1 gives "Program 0".
    EXPECT_EQ(adapter->getProgramName(2), "Program 3");
    EXPECT_EQ(adapter->getProgramName(-1), "Program 0");

    // Two setlists with different lengths show that the active id decides: "rehearsal" would give
    // one program, "gig" gives three. The middle slot of "gig" is an empty object, so it counts as
    // a program but names no preset.
    controller().SaveUiStorageJson(
        "setlists.json",
        {{"activeSetlistId", "gig"},
         {"setlists",
          {{{"id", "rehearsal"}, {"slots", {{{"presetId", "r1"}}}}},
           {{"id", "gig"},
            {"slots", {{{"presetId", "opener"}}, nlohmann::json::object(), {{"presetId", "closer"}}}}}}}});
    EXPECT_EQ(adapter->getNumPrograms(), 3);
    EXPECT_EQ(adapter->getProgramName(0), "opener");
    EXPECT_EQ(adapter->getProgramName(1), "Program 2");
    EXPECT_EQ(adapter->getProgramName(2), "closer");
    // An index past the last slot gets the same numbered name as a slot without a preset.
    EXPECT_EQ(adapter->getProgramName(3), "Program 4");

    adapter->setCurrentProgram(2);  // on the message thread: at once
    EXPECT_EQ(adapter->getCurrentProgram(), 2);
    adapter->setCurrentProgram(1);  // a slot without a preset changes nothing
    EXPECT_EQ(adapter->getCurrentProgram(), 2);
}

TEST_F(AdapterTest, MonoAndStereoLayoutsOnly) {
    using Set = juce::AudioChannelSet;
    struct Case {
        Set input;
        Set output;
        bool accepted;
    };
    // Mono and stereo are accepted in each of their four pairings; a disabled bus on either side,
    // or one with more than two channels, is refused.
    const Case cases[] = {
        {Set::mono(), Set::stereo(), true},      {Set::stereo(), Set::mono(), true},
        {Set::mono(), Set::mono(), true},        {Set::stereo(), Set::stereo(), true},
        {Set::disabled(), Set::stereo(), false}, {Set::stereo(), Set::create5point1(), false},
        {Set::stereo(), Set::disabled(), false}, {Set::quadraphonic(), Set::stereo(), false},
    };
    for (const Case& c : cases) {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.input);
        layout.outputBuses.add(c.output);
        EXPECT_EQ(adapter->checkBusesLayoutSupported(layout), c.accepted)
            << c.input.getDescription() << " -> " << c.output.getDescription();
    }
    // This layout has no output bus at all, unlike the table's disabled output, which is present
    // but has no channels.
    juce::AudioProcessor::BusesLayout noOutput;
    noOutput.inputBuses.add(Set::stereo());
    EXPECT_FALSE(adapter->checkBusesLayoutSupported(noOutput));
}

TEST_F(AdapterTest, OutboundSysExUsesTheFixedArena) {
    juce::MidiBuffer midi;
    // Different fill bytes make it visible which messages got through and in what order.
    for (std::uint8_t fill : {0x01, 0x02, 0x03}) {
        const auto bytes = SysEx(200, fill);
        midi.addEvent(bytes.data(), 200, 4);
    }
    CapturedEvents first;
    adapter->addOutboundEventsToQueue(&first.queue, midi, 0);
    // Three messages of 200 bytes need 600, but only two are passed on; the third finds too little
    // room and is dropped. With 400 bytes used and 112 left, the arena holds 512.
    ASSERT_EQ(first.events.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(first.events[i].type, CLAP_EVENT_MIDI_SYSEX);
        // This is the size of the event structure on a 64-bit build, not the length of the
        // message, which sits in the arena.
        EXPECT_EQ(first.events[i].size, 40u);
        EXPECT_EQ(first.events[i].time, 4u);
        EXPECT_EQ(first.events[i].bytes, SysEx(200, static_cast<std::uint8_t>(i + 1)));
    }

    // A later slice of the same process call continues the arena: 112 bytes are left.
    juce::MidiBuffer more;
    const auto fits = SysEx(112, 0x07);
    const auto tooLong = SysEx(113, 0x08);
    // The message that is one byte too long goes first, to show that it is dropped without using
    // up space or stopping the one after it, which fits exactly.
    more.addEvent(tooLong.data(), 113, 1);
    more.addEvent(fits.data(), 112, 2);
    CapturedEvents second;
    adapter->addOutboundEventsToQueue(&second.queue, more, 64);
    ASSERT_EQ(second.events.size(), 1u);
    // The slice offset is added to the position within the slice: 64 + 2 = 66.
    EXPECT_EQ(second.events[0].time, 66u);
    EXPECT_EQ(second.events[0].bytes, fits);

    // Offset 0 starts a new process call: the arena is free again.
    CapturedEvents third;
    adapter->addOutboundEventsToQueue(&third.queue, midi, 0);
    EXPECT_EQ(third.events.size(), 2u);
    // Getting the very same address as in the first call shows that the arena was started again
    // from its beginning, not enlarged.
    EXPECT_EQ(third.events[0].sysExBuffer, first.events[0].sysExBuffer);
}

TEST_F(AdapterTest, OutboundShortMessagesBecomeMidiEventsAndLongerOnesAreDropped) {
    juce::MidiBuffer midi;
    midi.addEvent(juce::MidiMessage(0x90, 60, 100), 3);
    midi.addEvent(juce::MidiMessage(0xC0, 9), 5);
    const std::uint8_t metaEvent[] = {0xFF, 0x01, 0x03, 'a', 'b', 'c'};  // not system-exclusive, longer than 3
    midi.addEvent(metaEvent, 6, 6);
    CapturedEvents out;
    adapter->addOutboundEventsToQueue(&out.queue, midi, 10);
    ASSERT_EQ(out.events.size(), 2u);
    EXPECT_EQ(out.events[0].type, CLAP_EVENT_MIDI);
    // Again the size of the structure: a 16-byte header, a 2-byte port and 3 data bytes, padded
    // from 21 to 24.
    EXPECT_EQ(out.events[0].size, 24u);
    // Position 3 plus the offset 10; the program change at 5 becomes 15 in the same way.
    EXPECT_EQ(out.events[0].time, 13u);
    EXPECT_EQ(out.events[0].bytes, (std::vector<std::uint8_t>{0x90, 60, 100}));
    // The missing third byte is filled with 0.
    EXPECT_EQ(out.events[1].bytes, (std::vector<std::uint8_t>{0xC0, 9, 0}));
    EXPECT_EQ(out.events[1].time, 15u);
}

// A host may read every event's bytes until its process call returns: the
// slices of one call (a processBlock each) never take back what an earlier
// slice handed out.
TEST_F(AdapterTest, LaterSlicesOfOneProcessCallKeepEarlierSysExBytes) {
    adapter->prepareToPlay(48000.0, kBlock);
    juce::AudioBuffer<float> buffer = Ones();
    juce::MidiBuffer midi;
    adapter->processBlock(buffer, midi);
    juce::MidiBuffer firstSlice;
    const auto first = SysEx(39, 0x11);
    firstSlice.addEvent(first.data(), 39, 0);
    CapturedEvents out;
    adapter->addOutboundEventsToQueue(&out.queue, firstSlice, 0);

    // A second block between the two slices is the point of the test: processing audio must not
    // rewind the arena, as only a slice at offset 0 starts a new call.
    adapter->processBlock(buffer, midi);
    juce::MidiBuffer secondSlice;
    // With another fill and the same length, writing over the first message would change the bytes
    // read below.
    const auto second = SysEx(39, 0x22);
    secondSlice.addEvent(second.data(), 39, 0);
    adapter->addOutboundEventsToQueue(&out.queue, secondSlice, 64);

    ASSERT_EQ(out.events.size(), 2u);
    // Reads through the pointers that were handed out, after both slices are done. The copies made
    // while capturing would look right even if the arena had been overwritten.
    EXPECT_EQ(std::vector<std::uint8_t>(out.events[0].sysExBuffer, out.events[0].sysExBuffer + 39), first);
    EXPECT_EQ(std::vector<std::uint8_t>(out.events[1].sysExBuffer, out.events[1].sysExBuffer + 39), second);
}

TEST_F(AdapterTest, HostStateBlobIsTheStateTextAndEmptyInputChangesNothing) {
    HostListener listener;
    adapter->addListener(&listener);

    // Two kinds of empty input: no data but a length, then data with length 0. Neither may reach
    // the host as a change.
    adapter->setStateInformation(nullptr, 10);
    const char byte = '{';
    adapter->setStateInformation(&byte, 0);
    EXPECT_EQ(listener.any, 0);

    juce::MemoryBlock block;
    adapter->getStateInformation(block);
    // The length is passed explicitly because the block holds bare text without a closing zero, as
    // the check below confirms.
    const std::string text(static_cast<const char*>(block.getData()), block.getSize());
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\0');
    EXPECT_TRUE(nlohmann::json::parse(text).is_object());

    adapter->setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    // Restoring a state announces the program change exactly once, not once per restored value.
    EXPECT_EQ(listener.program, 1);
    adapter->removeListener(&listener);
}

TEST_F(AdapterTest, StoredStateWithOutOfRangeNumbersIsReadSafely) {
    struct Case {
        std::string state;
        int width;
        int height;
        float outputLevel;
    };
    // Each row gives the state, then the expected editor width, height and output level. Numbers
    // for the level are limited to 0..1, so 1e300 gives 1 and -3 gives 0, while text in place of a
    // number is ignored. One unusable window dimension drops both: a width of 100 also turns the
    // valid height of 600 into 0.
    const Case cases[] = {
        {R"({"editorWindow":{"width":800,"height":600},"automationValues":{"default.outputLevel":0.5}})", 800, 600,
         0.5f},
        {R"({"editorWindow":{"width":1e300,"height":600},"automationValues":{"default.outputLevel":1e300}})", 0, 0,
         1.0f},
        {R"({"editorWindow":{"width":"800","height":600},"automationValues":{"default.outputLevel":"0.5"}})", 0, 0,
         0.0f},
        // A width that is a number is read as an integer (a fraction rounds).
        {R"({"editorWindow":{"width":800.5,"height":600},"automationValues":{"default.outputLevel":-3}})", 801, 600,
         0.0f},
        {R"({"editorWindow":{"width":100,"height":600}})", 0, 0, 0.0f},
        {R"([1,2,3])", 0, 0, 0.0f},
        {R"(null)", 0, 0, 0.0f},
        {R"(not json)", 0, 0, 0.0f},
        // Nested far deeper than any state: refused whole, as if it were no state.
        {R"({"editorWindow":{"width":800,"height":600},"uiSettings":{"a":)" + std::string(40000, '[') +
             std::string(40000, ']') + "}}",
         0, 0, 0.0f},
    };
    for (const Case& c : cases) {
        // A new adapter for each row keeps values restored by one row from making the next one
        // pass.
        adapter = std::make_unique<PluginProcessorAdapter>();
        const std::string& text = c.state;
        adapter->setStateInformation(text.data(), static_cast<int>(text.size()));
        // The failure message is cut to 100 characters because the deeply nested row is more than
        // 80,000 long.
        EXPECT_EQ(controller().editorWidth, c.width) << text.substr(0, 100);
        EXPECT_EQ(controller().editorHeight, c.height) << text.substr(0, 100);
        EXPECT_FLOAT_EQ(adapter->getParameters()[kOutputLevel]->getValue(), c.outputLevel) << text.substr(0, 100);
    }
}

TEST_F(AdapterTest, NonRealtimeIsStoredAndPassedToTheEngine) {
    adapter->setNonRealtime(true);
    EXPECT_TRUE(adapter->isNonRealtime());
    // The flag is checked in both directions, since an engine left in offline mode after a bounce
    // would be as wrong as one never told about it.
    EXPECT_TRUE(controller().offlineRendering);
    adapter->setNonRealtime(false);
    EXPECT_FALSE(controller().offlineRendering);
}

// A delay with long feedback, and what rings after one impulse. A JACK device
// restarts itself (released, then prepared again with the same settings) when
// the ports connected to it change, such as when the source feeding the input
// goes away: the standalone program carries on through such a restart, with
// the input silent, so delays and reverbs ring out instead of stopping dead.
class AdapterTailTest : public AdapterTest {
protected:
    // Rebuilds the adapter for the given wrapper type and leaves it prepared at 48 kHz with the
    // delay loaded and one impulse already sent. The caller's next block is therefore the first
    // one after the impulse.
    void UseAdapter(juce::AudioProcessor::WrapperType type) {
        adapter.reset();
        juce::AudioProcessor::setTypeOfNextNewPlugin(type);
        adapter = std::make_unique<PluginProcessorAdapter>();
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        adapter->prepareToPlay(48000.0, kBlock);
        // The delay is the only node between input and output, so with silence going in, whatever
        // is heard later comes from its feedback.
        const nlohmann::json node = {
            {"id", "echo"}, {"type", "delay_digital"}, {"params", {{"time", 10.0}, {"feedback", 0.9}, {"mix", 0.5}}}};
        const nlohmann::json preset = {
            {"id", "tails"},
            {"name", "Tails"},
            {"graph",
             {{"nodes", {node}},
              {"edges", {{{"from", "__input__"}, {"to", "echo"}}, {{"from", "echo"}, {"to", "__output__"}}}}}}};
        // The preset takes the same route as a message from the page instead of being set on the
        // controller directly.
        adapter->handleWebMessage(juce::String(
            nlohmann::json{{"type", "addActivePreset"}, {"presetId", "tails"}, {"preset", preset}}.dump()));
        // 40 blocks of 128 samples are 5120 samples, about 107 ms at 48 kHz; an impulse sent
        // sooner might meet a voice that is not fully in yet.
        for (int i = 0; i < 40; ++i) Render(nullptr);  // the voice comes in
        juce::AudioBuffer<float> impulse(2, kBlock);
        impulse.clear();
        impulse.setSample(0, 0, 1.0f);
        impulse.setSample(1, 0, 1.0f);
        // The energy of this block is thrown away because it may contain the impulse itself, which
        // would hide whether there is a tail.
        Render(&impulse);
    }

    // One block; silence in when `input` is null. Returns the output's energy.
    double Render(const juce::AudioBuffer<float>* input) {
        // Processing happens in place, so the input is copied and the caller's buffer stays as it
        // was.
        juce::AudioBuffer<float> buffer(2, kBlock);
        if (input != nullptr)
            buffer.makeCopyOf(*input);
        else
            buffer.clear();
        juce::MidiBuffer midi;
        adapter->processBlock(buffer, midi);
        // A sum of squares cannot cancel out: it is exactly 0.0 for a silent block, which is why
        // the tests may compare with 0.0 and need no tolerance.
        double energy = 0.0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < kBlock; ++i) energy += double(buffer.getSample(ch, i)) * buffer.getSample(ch, i);
        return energy;
    }

    // Each call moves time forward, so a second call hears a later and quieter part of the tail.
    // Eight blocks are 1024 samples, about 21 ms at 48 kHz.
    double TailEnergy(int blocks) {
        double energy = 0.0;
        for (int i = 0; i < blocks; ++i) energy += Render(nullptr);
        return energy;
    }
};

TEST_F(AdapterTailTest, TheStandaloneCarriesTheTailThroughADeviceRestart) {
    UseAdapter(juce::AudioProcessor::wrapperType_Standalone);
    // Makes sure there is a tail to lose; without it, a delay that never sounded would look like a
    // failed restart.
    ASSERT_GT(TailEnergy(8), 1e-3) << "the delay does not ring at all";
    adapter->releaseResources();
    adapter->prepareToPlay(48000.0, kBlock);
    // The limit is ten times lower than before the restart because the tail has gone on fading in
    // the meantime.
    EXPECT_GT(TailEnergy(8), 1e-4);
}

TEST_F(AdapterTailTest, AnotherRateOrAPluginHostStartsSilent) {
    UseAdapter(juce::AudioProcessor::wrapperType_Standalone);
    adapter->releaseResources();
    // Only the rate differs from the restart that keeps the tail. No tail is measured beforehand,
    // so the echoes would be at their loudest here if they were carried over.
    adapter->prepareToPlay(44100.0, kBlock);
    EXPECT_EQ(TailEnergy(8), 0.0);

    // A host that stops and starts the plug-in expects it to start afresh.
    UseAdapter(juce::AudioProcessor::wrapperType_Undefined);
    // Shows that the delay rings under this wrapper type as well, so the silence checked below is
    // the work of the restart.
    ASSERT_GT(TailEnergy(8), 1e-3);
    adapter->releaseResources();
    // The settings are the same as in the standalone restart that keeps ringing, so the wrapper
    // type alone makes the difference.
    adapter->prepareToPlay(48000.0, kBlock);
    EXPECT_EQ(TailEnergy(8), 0.0);
}

}  // namespace
