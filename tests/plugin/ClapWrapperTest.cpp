// The CLAP wrapper around a small JUCE processor, linked into this program and
// driven through its entry by our own host.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "plugin/ClapPluginInstance.h"
#include "tests/plugin/ClapTestHost.h"
#include "tests/plugin/TestProcessor.h"

namespace quillmoor::clap::test {
namespace {

using namespace std::chrono_literals;

// Has to equal the id in the plug-in's descriptor, or the factory refuses every Make().
constexpr const char* kId = "com.quillmoor.guitar";

// GoogleTest builds a new fixture for each test, so the entry is initialised and shut down around
// every one. Hosts are locals of the test bodies and are gone before the library member is
// destroyed.
class ClapWrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(library.Factory(), nullptr) << library.Error();
        // The switch is static and outlives a test. Resetting it both here and in TearDown() keeps
        // a test that stops at a failed assertion from breaking the next one.
        TestProcessor::sThrowOnCreate = false;
    }
    void TearDown() override { TestProcessor::sThrowOnCreate = false; }

    // Returns a host even when creation was refused, so callers that expect a failure look at
    // Plugin().
    std::unique_ptr<ClapTestHost> Make(HostFeatures features = {}) {
        return std::make_unique<ClapTestHost>(library.Factory(), kId, features);
    }

    static std::vector<std::vector<float>> Channels(size_t count, size_t frames, float value = 0.0f) {
        return std::vector<std::vector<float>>(count, std::vector<float>(frames, value));
    }

    // Sends both ports in one call, so they change together or not at all. The result is false
    // when the extension is absent or the plug-in refuses.
    static bool Configure(ClapTestHost& host, uint32_t inputs, uint32_t outputs) {
        auto* ports = host.Extension<clap_plugin_configurable_audio_ports_t>("clap.configurable-audio-ports/1");
        // A count of 1 is labelled mono and any other count stereo, so this helper makes
        // consistent requests for one or two channels.
        const clap_audio_port_configuration_request_t requests[] = {
            {true, 0, inputs, inputs == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO, nullptr},
            {false, 0, outputs, outputs == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO, nullptr},
        };
        return ports != nullptr && ports->apply_configuration(host.Plugin(), requests, 2);
    }

    // Returns 0 unless there is exactly one port in that direction and its info can be read, so a
    // wrong port count fails the caller's channel comparison too.
    static uint32_t PortChannels(ClapTestHost& host, bool input) {
        auto* ports = host.Extension<clap_plugin_audio_ports_t>(CLAP_EXT_AUDIO_PORTS);
        clap_audio_port_info_t info{};
        if (ports->count(host.Plugin(), input) != 1 || !ports->get(host.Plugin(), 0, input, &info)) return 0;
        return info.channel_count;
    }

    ClapLibrary library{clap_entry};
};

TEST_F(ClapWrapperTest, OffersExactlyOneDescriptor) {
    const auto* factory = library.Factory();
    ASSERT_EQ(factory->get_plugin_count(factory), 1u);
    // With a single descriptor, index 1 is the first one out of range and must give null.
    EXPECT_EQ(factory->get_plugin_descriptor(factory, 1), nullptr);
    const auto* descriptor = factory->get_plugin_descriptor(factory, 0);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(descriptor->clap_version.major, 1u);
    EXPECT_EQ(descriptor->clap_version.minor, 2u);
    EXPECT_EQ(descriptor->clap_version.revision, 0u);
    EXPECT_STREQ(descriptor->id, "com.quillmoor.guitar");
    EXPECT_STREQ(descriptor->name, "Quillmoor Guitar");
    EXPECT_STREQ(descriptor->vendor, "Quillmoor");
    EXPECT_STREQ(descriptor->url, "");
    EXPECT_STREQ(descriptor->manual_url, "");
    EXPECT_STREQ(descriptor->support_url, "");
    EXPECT_STREQ(descriptor->version, "1.6.0");
    EXPECT_STREQ(descriptor->description, "Quillmoor Guitar");
    ASSERT_NE(descriptor->features, nullptr);
    EXPECT_STREQ(descriptor->features[0], "audio-effect");
    // CLAP feature lists end with a null pointer, so this also proves that there is one feature
    // and no more.
    EXPECT_EQ(descriptor->features[1], nullptr);
    EXPECT_EQ(library.Entry()->get_factory("clap.other-factory"), nullptr);
}

TEST_F(ClapWrapperTest, RefusesOtherIdentifiersWithoutMakingAProcessor) {
    // The counter is static and keeps rising from test to test, so only its difference means
    // anything.
    const int created = TestProcessor::sCreated;
    // The id has to match exactly: an empty one, one in other case and one with the right id as
    // its prefix are all refused.
    for (const char* id : {"com.quillmoor.other", "", "COM.QUILLMOOR.GUITAR", "com.quillmoor.guitar.x"}) {
        ClapTestHost host(library.Factory(), id);
        EXPECT_EQ(host.Plugin(), nullptr) << id;
    }
    const auto* factory = library.Factory();
    // A null host is refused even with the right id, and the unchanged counter below covers this
    // call as well.
    EXPECT_EQ(factory->create_plugin(factory, nullptr, kId), nullptr);
    EXPECT_EQ(TestProcessor::sCreated, created);
}

TEST_F(ClapWrapperTest, ExceptionDuringConstructionRefusesTheInstanceAndFreesIt) {
    TestProcessor::sThrowOnCreate = true;
    const int created = TestProcessor::sCreated;
    auto refused = Make();
    EXPECT_EQ(refused->Plugin(), nullptr);
    // The attempt is counted although the constructor threw, which proves that the refusal came
    // from the exception and not from an earlier check. The alive count of 0 shows that nothing of
    // it was kept.
    EXPECT_EQ(TestProcessor::sCreated, created + 1);
    EXPECT_EQ(TestProcessor::sAlive, 0);
    // No instance is left after the failure, so JUCE's message manager must be gone too.
    EXPECT_EQ(juce::MessageManager::getInstanceWithoutCreating(), nullptr);

    // The failed attempt must not spoil later ones in the same process.
    TestProcessor::sThrowOnCreate = false;
    auto working = Make();
    EXPECT_NE(working->Plugin(), nullptr);
}

TEST_F(ClapWrapperTest, EachInstanceHasItsOwnProcessorFromOneEntryCall) {
    const int created = TestProcessor::sCreated;
    auto first = Make();
    // sLast follows the newest processor, so it has to be read before the second Make() replaces
    // it.
    auto* firstProcessor = TestProcessor::sLast;
    auto second = Make();
    auto* secondProcessor = TestProcessor::sLast;
    ASSERT_NE(first->Plugin(), nullptr);
    ASSERT_NE(second->Plugin(), nullptr);
    EXPECT_EQ(TestProcessor::sCreated, created + 2);
    EXPECT_EQ(TestProcessor::sAlive, 2);
    EXPECT_NE(firstProcessor, secondProcessor);
    // The older instance goes first: the other must keep its processor when the instance that was
    // there before it disappears.
    first.reset();
    EXPECT_EQ(TestProcessor::sAlive, 1);
    second.reset();
    EXPECT_EQ(TestProcessor::sAlive, 0);
    // The last instance took JUCE down with it.
    EXPECT_EQ(juce::MessageManager::getInstanceWithoutCreating(), nullptr);
}

TEST_F(ClapWrapperTest, PortConfigurationsListTheSupportedLayoutsAndSelectOne) {
    auto host = Make();
    auto* configs = host->Extension<clap_plugin_audio_ports_config_t>(CLAP_EXT_AUDIO_PORTS_CONFIG);
    ASSERT_NE(configs, nullptr);
    ASSERT_EQ(configs->count(host->Plugin()), 4u);
    // The id is found by channel counts and not assumed. If no layout matches, it stays invalid
    // and the select() below fails the test.
    clap_id monoToStereo = CLAP_INVALID_ID;
    for (uint32_t i = 0; i < 4; ++i) {
        clap_audio_ports_config_t config{};
        ASSERT_TRUE(configs->get(host->Plugin(), i, &config));
        if (config.main_input_channel_count == 1 && config.main_output_channel_count == 2) monoToStereo = config.id;
    }
    // A new instance starts with stereo input, so the mono count after select() is a real change.
    EXPECT_EQ(PortChannels(*host, true), 2u);
    ASSERT_TRUE(configs->select(host->Plugin(), monoToStereo));
    EXPECT_EQ(PortChannels(*host, true), 1u);
    EXPECT_EQ(PortChannels(*host, false), 2u);
    // 99 stands for an id that none of the listed layouts should have.
    EXPECT_FALSE(configs->select(host->Plugin(), 99));
}

TEST_F(ClapWrapperTest, ConfigurationRequestsAreAppliedAllOrNothing) {
    struct Case {
        const char* what;
        clap_audio_port_configuration_request_t request;
        bool applies;
    };
    // A null port type leaves the channel count to decide. A given type has to agree with it, so
    // one channel marked stereo is refused, and so are two channels marked surround.
    const Case cases[] = {
        {"mono input", {true, 0, 1, CLAP_PORT_MONO, nullptr}, true},
        {"mono output, no type", {false, 0, 1, nullptr, nullptr}, true},
        {"three channels", {false, 0, 3, nullptr, nullptr}, false},
        {"no channels", {true, 0, 0, nullptr, nullptr}, false},
        {"second port", {true, 1, 2, CLAP_PORT_STEREO, nullptr}, false},
        {"type against count", {true, 0, 1, CLAP_PORT_STEREO, nullptr}, false},
        {"surround", {false, 0, 2, "surround", nullptr}, false},
    };
    for (const auto& c : cases) {
        // Each case gets a new host, so every one starts from the default layout and not from what
        // the previous case applied.
        auto host = Make();
        auto* ports = host->Extension<clap_plugin_configurable_audio_ports_t>("clap.configurable-audio-ports.draft1");
        ASSERT_NE(ports, nullptr);
        // A good request first: a bad one beside it must spoil both.
        const clap_audio_port_configuration_request_t requests[] = {{false, 0, 1, CLAP_PORT_MONO, nullptr}, c.request};
        // The dry run must give the same answer as the real request that follows it.
        EXPECT_EQ(ports->can_apply_configuration(host->Plugin(), requests, 2), c.applies) << c.what;
        EXPECT_EQ(ports->apply_configuration(host->Plugin(), requests, 2), c.applies) << c.what;
        // The good request alone would make the output mono. With three channels in the second
        // request, for example, the count has to stay at 2, which shows that the first was not
        // applied either.
        EXPECT_EQ(PortChannels(*host, false), c.applies ? 1u : 2u) << c.what;
    }
    // The layout is fixed while the plug-in is active, so a request that would otherwise be fine
    // is refused.
    auto active = Make();
    ASSERT_TRUE(active->Activate(48000.0, 256));
    EXPECT_FALSE(Configure(*active, 1, 2));
}

TEST_F(ClapWrapperTest, OneMidiPortEachWayWithoutMpe) {
    auto host = Make();
    auto* notes = host->Extension<clap_plugin_note_ports_t>(CLAP_EXT_NOTE_PORTS);
    ASSERT_NE(notes, nullptr);
    for (bool input : {true, false}) {
        ASSERT_EQ(notes->count(host->Plugin(), input), 1u);
        clap_note_port_info_t info{};
        ASSERT_TRUE(notes->get(host->Plugin(), 0, input, &info));
        // Comparing the whole mask, not testing one bit, makes an additional dialect such as MPE
        // fail here.
        EXPECT_EQ(info.supported_dialects, static_cast<uint32_t>(CLAP_NOTE_DIALECT_MIDI));
        EXPECT_EQ(info.preferred_dialect, static_cast<uint32_t>(CLAP_NOTE_DIALECT_MIDI));
        // Index 1 lies past the single port and must be refused.
        EXPECT_FALSE(notes->get(host->Plugin(), 1, input, &info));
    }
}

TEST_F(ClapWrapperTest, ParametersShowTheProcessorsWithTextBothWays) {
    auto host = Make();
    auto* params = host->Extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    ASSERT_NE(params, nullptr);
    ASSERT_EQ(params->count(host->Plugin()), 2u);
    clap_param_info_t info{};
    ASSERT_TRUE(params->get_info(host->Plugin(), 1, &info));
    EXPECT_EQ(info.id, 1u);
    EXPECT_STREQ(info.name, "Other");
    EXPECT_EQ(info.min_value, 0.0);
    EXPECT_EQ(info.max_value, 1.0);
    EXPECT_NEAR(info.default_value, 0.25, 1e-6);
    EXPECT_NE(info.flags & CLAP_PARAM_IS_AUTOMATABLE, 0u);
    EXPECT_FALSE(params->get_info(host->Plugin(), 2, &info));

    char text[CLAP_NAME_SIZE];
    ASSERT_TRUE(params->value_to_text(host->Plugin(), 0, 0.5, text, sizeof(text)));
    // The wrapper must pass on the processor's own text, so the expectation comes from the
    // parameter and not from a fixed string.
    EXPECT_STREQ(text, TestProcessor::sLast->Gain().getText(0.5f, 1023).toRawUTF8());
    // -1 lies outside the range of 0 to 1, so a conversion that reports success without writing a
    // value is caught.
    double value = -1.0;
    ASSERT_TRUE(params->text_to_value(host->Plugin(), 0, "0.75", &value));
    EXPECT_NEAR(value, 0.75, 1e-6);
    EXPECT_FALSE(params->text_to_value(host->Plugin(), 7, "0.75", &value));

    // Changes while not processing arrive through flush.
    InputEvents events;
    // The host was not activated, so no process call could carry this change. The tolerance is
    // needed because 0.3 has no exact float form and is off by about 1e-8 once stored as one.
    events.Param(0, 0, 0.3);
    events.Param(0, 42, 0.3);  // unknown id: ignored
    OutputEvents out;
    params->flush(host->Plugin(), events.List(), out.List());
    ASSERT_TRUE(params->get_value(host->Plugin(), 0, &value));
    EXPECT_NEAR(value, 0.3, 1e-6);
}

TEST_F(ClapWrapperTest, ParameterChangesSplitTheBlockWhereTheyFall) {
    auto host = Make();
    ASSERT_TRUE(Configure(*host, 1, 2));
    ASSERT_TRUE(host->Activate(48000.0, 512));
    auto* processor = TestProcessor::sLast;
    EXPECT_EQ(processor->preparedRate, 48000.0);
    EXPECT_EQ(processor->preparedBlock, 512);

    // The input is a constant 1.0, so each expected output sample is simply the gain in force at
    // that frame.
    auto inputs = Channels(1, 512, 1.0f);
    auto outputs = Channels(2, 512);
    InputEvents in;
    // Events are added out of time order on purpose here; the list sorts them before the plug-in
    // sees them.
    in.Param(100, 0, 0.5);
    in.Param(105, 1, 0.9);  // within the granularity of the slice at 100
    in.Param(300, 0, 0.25);
    in.Midi(17, 0x90, 0x40, 0x64);
    in.Midi(310, 0xB0, 0x07, 0x10);
    in.SysEx(400, {0xF0, 0x01, 0x02, 0xF7});
    OutputEvents out;
    ASSERT_EQ(host->Process(inputs, outputs, in, out), CLAP_PROCESS_CONTINUE);

    ASSERT_EQ(processor->slices.size(), 3u);
    // Three parameter changes give three slices, not four: 0 to 99, 100 to 299 and 300 to 511. The
    // change at 105 does not start one of its own.
    const std::pair<int64_t, float> expected[] = {{0, 1.0f}, {100, 0.5f}, {300, 0.25f}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(processor->slices[i].start, expected[i].first);
        EXPECT_FLOAT_EQ(processor->slices[i].gain, expected[i].second);
        EXPECT_EQ(processor->slices[i].inputs, 1);
        EXPECT_EQ(processor->slices[i].outputs, 2);
    }
    for (size_t channel = 0; channel < 2; ++channel) {
        // The frames on both sides of each change are checked, so a split that is one frame off
        // fails.
        EXPECT_FLOAT_EQ(outputs[channel][99], 1.0f);
        EXPECT_FLOAT_EQ(outputs[channel][100], 0.5f);
        EXPECT_FLOAT_EQ(outputs[channel][299], 0.5f);
        EXPECT_FLOAT_EQ(outputs[channel][300], 0.25f);
    }
    ASSERT_EQ(processor->midiIn.size(), 3u);
    EXPECT_EQ(processor->midiIn[0].time, 17);
    EXPECT_EQ(processor->midiIn[0].bytes, (std::vector<uint8_t>{0x90, 0x40, 0x64}));
    // Times count from the start of the host's block: the note lies 10 frames into the slice that
    // starts at 300, yet it must read 310.
    EXPECT_EQ(processor->midiIn[1].time, 310);
    EXPECT_EQ(processor->midiIn[2].time, 400);
    EXPECT_EQ(processor->midiIn[2].bytes.size(), 4u);

    // The processor's outbound MIDI reaches the host in order, at its times.
    ASSERT_EQ(out.events.size(), 3u);
    EXPECT_FALSE(out.outOfOrder);
    EXPECT_EQ(out.events[0].time, 17u);
    EXPECT_EQ(out.events[1].time, 310u);
    EXPECT_EQ(out.events[2].type, CLAP_EVENT_MIDI_SYSEX);
    EXPECT_EQ(out.events[2].time, 400u);
    EXPECT_EQ(out.events[2].bytes, (std::vector<uint8_t>{0xF0, 0x01, 0x02, 0xF7}));
}

TEST_F(ClapWrapperTest, LongHostBlocksAreCutToTheLargestSlice) {
    auto host = Make();
    // Two full slices and a remainder of 100 frames, so both the cutting and the short last slice
    // are exercised.
    const uint32_t frames = ClapPluginInstance::kMaxSliceFrames * 2 + 100;
    ASSERT_TRUE(host->Activate(44100.0, frames));
    auto* processor = TestProcessor::sLast;
    // The processor is prepared for the largest slice and not for the host's block, since it never
    // gets more than that at once.
    EXPECT_EQ(processor->preparedBlock, static_cast<int>(ClapPluginInstance::kMaxSliceFrames));
    auto inputs = Channels(2, frames, 0.5f);
    auto outputs = Channels(2, frames);
    InputEvents in;
    // The event sits on the very last frame, in the third slice, where a mistake in the slice
    // offsets would show in its time.
    in.Midi(frames - 1, 0x80, 0x40, 0);
    OutputEvents out;
    ASSERT_EQ(host->Process(inputs, outputs, in, out), CLAP_PROCESS_CONTINUE);
    ASSERT_EQ(processor->slices.size(), 3u);
    EXPECT_EQ(processor->slices[2].length, 100);
    EXPECT_FLOAT_EQ(outputs[1][frames - 1], 0.5f);
    ASSERT_EQ(processor->midiIn.size(), 1u);
    EXPECT_EQ(processor->midiIn[0].time, frames - 1);
}

TEST_F(ClapWrapperTest, TheHostsTransportIsThePlayHead) {
    auto host = Make();
    ASSERT_TRUE(host->Activate(48000.0, 64));
    auto* processor = TestProcessor::sLast;
    auto inputs = Channels(2, 64);
    auto outputs = Channels(2, 64);
    InputEvents in;
    OutputEvents out;

    clap_event_transport_t transport{};
    transport.header = {sizeof(transport), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
    transport.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_IS_PLAYING;
    transport.tempo = 133.0;
    host->Process(inputs, outputs, in, out, &transport);
    // The tempo field still holds 133, but without its flag the value is not valid and must not
    // reach the processor.
    transport.flags = CLAP_TRANSPORT_HAS_BEATS_TIMELINE;  // stopped, no tempo
    host->Process(inputs, outputs, in, out, &transport);
    // With no transport at all, the tempo of an earlier block must not linger.
    host->Process(inputs, outputs, in, out, nullptr);  // free-running host

    ASSERT_EQ(processor->slices.size(), 3u);
    EXPECT_EQ(processor->slices[0].bpm, 133.0);
    EXPECT_TRUE(processor->slices[0].playing);
    EXPECT_EQ(processor->slices[1].bpm, std::nullopt);
    EXPECT_FALSE(processor->slices[1].playing);
    EXPECT_EQ(processor->slices[2].bpm, std::nullopt);
}

TEST_F(ClapWrapperTest, StateTravelsThroughShortReadsAndWrites) {
    auto first = Make();
    // The payload has 100003 bytes, far more than either chunk size, so neither saving nor loading
    // can finish in one call.
    TestProcessor::sLast->payload = std::string(100000, 'x') + "end";
    *dynamic_cast<juce::AudioParameterFloat*>(&TestProcessor::sLast->Gain()) = 0.25f;
    // The write chunk of 777 differs from the read chunk of 333 used below, so pieces do not line
    // up and the plug-in must join them itself.
    const auto state = first->SaveState(777);
    ASSERT_TRUE(state.has_value());

    auto second = Make();
    ASSERT_TRUE(second->LoadState(*state, 333));
    EXPECT_EQ(TestProcessor::sLast->payload.size(), 100003u);
    EXPECT_NEAR(TestProcessor::sLast->Gain().getValue(), 0.25f, 1e-6);
    // Loading changes parameter values behind the host's back, so the plug-in has to ask for a
    // rescan of them.
    EXPECT_NE(second->paramRescanFlags & CLAP_PARAM_RESCAN_VALUES, 0u);

    auto* plugin = second->Extension<clap_plugin_state_t>(CLAP_EXT_STATE);
    // A negative count is a read error, which load() must report instead of taking it as the end
    // of the data.
    clap_istream_t broken{nullptr, [](const clap_istream_t*, void*, uint64_t) -> int64_t { return -1; }};
    EXPECT_FALSE(plugin->load(second->Plugin(), &broken));
    // A stream that accepts nothing would keep a plain retry loop running forever, so save() has
    // to give up on 0.
    clap_ostream_t full{nullptr, [](const clap_ostream_t*, const void*, uint64_t) -> int64_t { return 0; }};
    EXPECT_FALSE(plugin->save(second->Plugin(), &full));
}

TEST_F(ClapWrapperTest, LatencyChangesReachTheHostOnItsMainThread) {
    auto host = Make();
    auto* latency = host->Extension<clap_plugin_latency_t>(CLAP_EXT_LATENCY);
    ASSERT_NE(latency, nullptr);
    auto* processor = TestProcessor::sLast;

    // Joining first means the change is complete before the check, and the count of 0 shows that
    // the host was not called from the foreign thread. The notice has to wait for the pump.
    std::thread([processor] { processor->SetLatency(64); }).join();
    EXPECT_EQ(host->latencyChanges, 0);
    host->Pump(20ms);
    EXPECT_EQ(host->latencyChanges, 1);
    EXPECT_EQ(latency->get(host->Plugin()), 64u);

    // While active the host must restart the plug-in to take a new latency.
    ASSERT_TRUE(host->Activate(48000.0, 128));
    // The restart count rises while the latency count stays at 1: an active plug-in asks for a
    // restart and does not announce the new latency directly.
    processor->SetLatency(128);
    host->Pump(20ms);
    EXPECT_EQ(host->restartRequests, 1);
    EXPECT_EQ(host->latencyChanges, 1);

    processor->ChangeState();
    host->Pump(20ms);
    EXPECT_EQ(host->dirtyMarks, 1);
}

TEST_F(ClapWrapperTest, TheHostsTimerReactorOrCallbacksRunJucesMessageLoop) {
    struct Case {
        const char* what;
        HostFeatures features;
    };
    // Each combination leaves the plug-in a different way to be woken. The last one offers neither
    // timers nor descriptors, so request_callback() has to be enough.
    const Case cases[] = {
        {"timer and descriptors", {true, true}},
        {"timer only", {true, false}},
        {"descriptors only", {false, true}},
        {"neither: main-thread callbacks", {false, false}},
    };
    for (const auto& c : cases) {
        auto host = Make(c.features);
        ASSERT_NE(host->Plugin(), nullptr);
        // The plug-in must use what is offered and register nothing that is not, so each map is
        // filled exactly when its feature is on.
        EXPECT_EQ(!host->timers.empty(), c.features.timers) << c.what;
        EXPECT_EQ(!host->fds.empty(), c.features.fds) << c.what;
        std::atomic<bool> ran{false};
        std::atomic<bool> onMessageThread{false};
        // Posting from another thread means that the message has to wake the loop by itself. The
        // join guarantees that it is queued before the pump starts.
        std::thread([&] {
            juce::MessageManager::callAsync([&] {
                onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
                ran = true;
            });
        }).join();
        // The pump returns as soon as the message has run; the second is a limit for failure and
        // not a fixed wait.
        EXPECT_TRUE(host->PumpUntil([&] { return ran.load(); }, 1000ms)) << c.what;
        // The thread that pumps the host must be the one JUCE regards as its message thread.
        EXPECT_TRUE(onMessageThread.load()) << c.what;
        // The instance is destroyed explicitly so that the host object, and with it the maps,
        // remains to show that every timer and descriptor was unregistered.
        host->Destroy();
        EXPECT_TRUE(host->timers.empty()) << c.what;
        EXPECT_TRUE(host->fds.empty()) << c.what;
    }
}

TEST_F(ClapWrapperTest, AProcessorWithoutEditorOffersNoGui) {
    auto host = Make();
    // A host takes a non-null answer as a promise of an editor, so without one the extension
    // itself must be absent.
    EXPECT_EQ(host->Extension<clap_plugin_gui_t>(CLAP_EXT_GUI), nullptr);
    EXPECT_EQ(host->Extension<void>("clap.unknown"), nullptr);
}

}  // namespace
}  // namespace quillmoor::clap::test
