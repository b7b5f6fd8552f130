/*
 * Checks the hosted plug-in node from the outside: text goes in and out through SetConfig and
 * GetConfig, numbers through SetParam and GetParam, and audio through blocks whose output is
 * compared with values worked out from the input. The fixture's node reports published config to a
 * recorded list, which the identity and gesture tests read back; tests that need an unused node
 * make their own. The test thread is also JUCE's message thread, so it must pump messages before
 * it can judge what was published or wait for a load on another thread. A state set before a load
 * is applied by that load.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "engine/graph/SignalGraph.h"
#include "engine/hosted/HostedPluginState.h"
#include "tests/hosted/juce/HostedNodeTestSupport.h"

namespace raredazo {
namespace {

namespace fs = std::filesystem;
using test::FixtureBundle;
using test::StereoBlock;

// Gives a test a new node and an empty record of published config, so neither a loaded plug-in nor
// an error carries over from the test before.
class HostedNode : public ::testing::Test {
protected:
    // The callback is in place before a test can load anything, because the load itself publishes
    // the plug-in's identity and that must be recorded too.
    void SetUp() override {
        node = std::make_unique<JuceHostedPluginEffect>();
        node->SetRuntimeConfigChangedCallback(
            [this](const std::string& key, const std::string& value) { published.emplace_back(key, value); });
    }

    // Counts the state publications alone; a load also records format, identifier, name and other
    // identity keys in the same list.
    int PublishedStates() const {
        int count = 0;
        for (const auto& [key, value] : published) count += key == "pluginStateBase64" ? 1 : 0;
        return count;
    }

    // The pointer belongs to the loaded instance, so a plug-in must be loaded first and the
    // pointer must not be used after another load. An index outside the parameter list gives null.
    juce::AudioProcessorParameter* Parameter(int index) { return node->GetLoadedInstance()->getParameters()[index]; }

    std::unique_ptr<JuceHostedPluginEffect> node;
    // Key and value pairs in the order of publication; tests rely on that order and clear the list
    // to leave out what a load published.
    std::vector<std::pair<std::string, std::string>> published;
};

// Covers the node before a load: audio passes, parameters are still limited to their ranges, and
// requests that need a plug-in leave an error text behind.
TEST_F(HostedNode, WithoutAPluginTheInputPasses) {
    node->Prepare(48000.0, 64);
    StereoBlock block(64);
    block.Fill(0.5f, -0.25f);
    block.Run(*node);
    // StereoBlock fills its output with -7 at first, so equality also shows that the node wrote
    // the samples. The two sides carry different signals, which would expose swapped channels.
    EXPECT_EQ(block.outL, block.inL);
    EXPECT_EQ(block.outR, block.inR);
    EXPECT_FALSE(node->HasResource());

    // NaN cannot be clamped by ordinary comparisons, so it has a fixed outcome here: the lower end
    // of the range, -24 for the gain and 0 for the mix. The 30 dB request is cut to 24.
    node->SetParam("inputGain", std::nan(""));
    node->SetParam("mix", std::nan(""));
    node->SetParam("outputGain", 30.0);
    EXPECT_EQ(node->GetParam("inputGain"), -24.0);
    EXPECT_EQ(node->GetParam("mix"), 0.0);
    EXPECT_EQ(node->GetParam("outputGain"), 24.0);
    // An unknown name is no error: it reads as 0 for a parameter and as empty text for config.
    EXPECT_EQ(node->GetParam("other"), 0.0);
    EXPECT_EQ(node->GetConfig("other"), "");

    // An empty path is refused with its own code, distinct from that of a path whose file does not
    // exist.
    EXPECT_FALSE(node->LoadResources({}, {}));
    EXPECT_EQ(node->GetConfig("lastErrorCode"), "resource-missing");
    EXPECT_EQ(node->GetConfig("lastError"),
              "No plugin file was provided. Use Browse to select a plugin. Supported formats: VST3 (.vst3) and LV2 "
              "(.lv2).");
    node->SetConfig("showPluginEditor", "1");
    EXPECT_EQ(node->GetConfig("lastError"), "Cannot open hosted plugin UI before a plugin is loaded");

    // A state set before any plug-in waits in the node.
    node->SetConfig("pluginStateBase64", "TWFu");
    EXPECT_EQ(node->GetConfig("pluginStateBase64"), "TWFu");
}

// Goes through the ways a load can be refused. A refused load leaves the node empty instead of
// keeping the plug-in that was there before.
TEST_F(HostedNode, RefusalsReleaseTheEarlierPlugin) {
    const fs::path temp = fs::path(getenv("HOME")) / "refusals";
    fs::create_directories(temp / "Plugins");
    std::ofstream(temp / "Amp.clap") << "x";
    std::ofstream(temp / "amp.so") << "x";

    struct Case {
        fs::path path;
        const char* code;
        // Only the beginning of the message is compared, so a case may give a shorter text than
        // the node reports.
        std::string messageStart;
    };
    const Case cases[] = {
        {temp / "Plugins", "not-a-plugin-target", "'" + (temp / "Plugins").string() + "' is a folder, not a plugin."},
        {temp / "missing.lv2", "file-not-found", "Plugin file was not found: " + (temp / "missing.lv2").string()},
        {temp / "Amp.clap", "scan-no-descriptions", "CLAP plugins are not supported."},
        {temp / "amp.so", "scan-no-descriptions", "No loadable plugin was found at: " + (temp / "amp.so").string()},
        {FixtureBundle("qm-self"), "plugin-blocked-self",
         "Quillmoor Guitar cannot be loaded inside the hosted plugin slot."},
        {FixtureBundle("qm-sink"), "bus-layout-unsupported", "Plugin 'Test Sink' does not support a mono or stereo"},
    };
    for (const Case& c : cases) {
        // A working plug-in is loaded before each refusal; without it the checks for an empty node
        // below would hold trivially. The path names the binary inside the bundle, while
        // pluginPath reports the bundle folder.
        ASSERT_TRUE(node->LoadPluginFromPath(FixtureBundle("qm-gain") / "qm_fixture.so"));
        EXPECT_EQ(node->GetConfig("pluginPath"), FixtureBundle("qm-gain").string());
        EXPECT_FALSE(node->LoadPluginFromPath(c.path)) << c.path;
        EXPECT_EQ(node->GetConfig("lastErrorCode"), c.code) << c.path;
        EXPECT_EQ(node->GetConfig("lastError").substr(0, c.messageStart.size()), c.messageStart) << c.path;
        EXPECT_FALSE(node->HasResource()) << c.path;
        // The identity is cleared along with the instance, so config read after a refusal cannot
        // describe the earlier plug-in.
        EXPECT_EQ(node->GetConfig("pluginFormat"), "") << c.path;
        EXPECT_EQ(node->GetConfig("pluginIdentifier"), "") << c.path;
    }

    // Eight letters of the maker's name are not the maker's name.
    ASSERT_TRUE(node->LoadPluginFromPath(FixtureBundle("qm-quillmor")));
    EXPECT_EQ(node->GetConfig("pluginName"), "Quillmor");
    // The last refused case left the code bus-layout-unsupported; a load that succeeds has to
    // clear both the code and the text.
    EXPECT_EQ(node->GetConfig("lastError"), "");
    EXPECT_EQ(node->GetConfig("lastErrorCode"), "");
}

// A bundle can hold several plug-ins, and pluginIdentifier set before the load chooses among them,
// as a bare URI or as the full string the node reports.
TEST_F(HostedNode, ABundleOfTwoGivesTheOneNamedByItsIdentifier) {
    // Without an identifier the first of the scan is taken, whichever JUCE lists first.
    ASSERT_TRUE(node->LoadPluginFromPath(FixtureBundle("qm-pair")));
    EXPECT_EQ(node->GetConfig("pluginFormat"), "LV2");
    const std::string firstName = node->GetConfig("pluginName");
    const std::string firstId = node->GetConfig("pluginIdentifier");
    // The scan order is not fixed, so the expectations follow from what came first. If "Test
    // Second" was taken, the other one is "Test Stereo Gain" with the URI ending in stereo, and
    // the reverse otherwise.
    const bool secondFirst = firstName == "Test Second";
    const std::string otherUri = secondFirst ? "urn:quillmoor:test:stereo" : "urn:quillmoor:test:second";
    const std::string otherName = secondFirst ? "Test Stereo Gain" : "Test Second";

    auto other = std::make_unique<JuceHostedPluginEffect>();
    other->SetConfig("pluginIdentifier", otherUri);
    ASSERT_TRUE(other->LoadPluginFromPath(FixtureBundle("qm-pair")));
    EXPECT_EQ(other->GetConfig("pluginName"), otherName);
    const std::string otherId = other->GetConfig("pluginIdentifier");
    EXPECT_NE(otherId, firstId);

    // The full identifier string names it as well; a reload keeps it.
    auto byFullId = std::make_unique<JuceHostedPluginEffect>();
    byFullId->SetConfig("pluginIdentifier", otherId);
    ASSERT_TRUE(byFullId->LoadPluginFromPath(FixtureBundle("qm-pair")));
    EXPECT_EQ(byFullId->GetConfig("pluginName"), otherName);
    // The first load has published its own identifier into the config by now, so the second shows
    // that this value still selects the same plug-in.
    ASSERT_TRUE(byFullId->LoadPluginFromPath(FixtureBundle("qm-pair")));
    EXPECT_EQ(byFullId->GetConfig("pluginName"), otherName);

    auto unknown = std::make_unique<JuceHostedPluginEffect>();
    // An identifier that matches nothing in the bundle does not refuse the load; the first plug-in
    // of the scan is taken, as with no identifier.
    unknown->SetConfig("pluginIdentifier", "urn:nothing");
    ASSERT_TRUE(unknown->LoadPluginFromPath(FixtureBundle("qm-pair")));
    EXPECT_EQ(unknown->GetConfig("pluginName"), firstName);

    // The identity went out through the runtime config callback, in order.
    ASSERT_GE(published.size(), 5u);
    // Only the fixture's node has the callback, so the loads of the other nodes above add nothing
    // to this list and the first five entries come from the first load.
    EXPECT_EQ(published[0], (std::pair<std::string, std::string>{"pluginFormat", "LV2"}));
    EXPECT_EQ(published[1], (std::pair<std::string, std::string>{"pluginIdentifier", firstId}));
    EXPECT_EQ(published[2], (std::pair<std::string, std::string>{"pluginName", firstName}));
    EXPECT_EQ(published[3], (std::pair<std::string, std::string>{"pluginManufacturer", "Quillmoor Tests"}));
    // The stable id is the maker and the name in lower case with hyphens for spaces, joined by a
    // dot: "Quillmoor Tests" and "Test Second" give quillmoor-tests.test-second.
    EXPECT_EQ(published[4],
              (std::pair<std::string, std::string>{
                  "pluginStableId", secondFirst ? "quillmoor-tests.test-second" : "quillmoor-tests.test-stereo-gain"}));
}

// Checks the channel layout that loading alone settles on, as no Prepare call is made. Each case
// uses a new node so that no layout is inherited.
TEST_F(HostedNode, BusLayouts) {
    struct Case {
        const char* bundle;
        int inputBuses;
        int inputs;
        int outputs;
    };
    const Case cases[] = {
        {"qm-stereo", 1, 2, 2},     // stereo accepted
        {"qm-gain", 1, 1, 1},       // only mono on both sides
        {"qm-synth", 0, 0, 1},      // no input bus
        {"qm-sidechain", 2, 3, 2},  // a side-chain keeps its own layout with a stereo main pair
    };
    for (const Case& c : cases) {
        auto hosted = std::make_unique<JuceHostedPluginEffect>();
        ASSERT_TRUE(hosted->LoadPluginFromPath(FixtureBundle(c.bundle))) << hosted->GetConfig("lastError");
        auto* instance = hosted->GetLoadedInstance();
        // The argument true asks for input buses. The side-chain case has two of them and three
        // input channels: two of the stereo main bus and one of the side-chain.
        EXPECT_EQ(instance->getBusCount(true), c.inputBuses) << c.bundle;
        EXPECT_EQ(instance->getTotalNumInputChannels(), c.inputs) << c.bundle;
        EXPECT_EQ(instance->getTotalNumOutputChannels(), c.outputs) << c.bundle;
    }
}

// Pins down the order of the signal path: both inputs are averaged for the mono plug-in, the gains
// act on the wet signal alone, and the mix blends it with each side's own dry input.
TEST_F(HostedNode, GainsAndMixAroundAMonoPlugin) {
    ASSERT_TRUE(node->LoadPluginFromPath(FixtureBundle("qm-gain")));
    node->Prepare(48000.0, 64);
    node->SetParam("inputGain", 6.0);
    node->SetParam("outputGain", -3.0);
    node->SetParam("mix", 0.75);
    StereoBlock block(64);
    block.Fill(0.5f, 0.3f);
    test::RunBlocks(*node, block);
    // Decibels become amplitude factors: 6 dB is about 1.995 and -3 dB about 0.708, together about
    // 1.413.
    const double gIn = std::pow(10.0, 6.0 / 20.0);
    const double gOut = std::pow(10.0, -3.0 / 20.0);
    for (std::size_t i = 0; i < 64; ++i) {
        // With inputs 0.4 and 0.2 the average is 0.3 and the wet value about 0.424. Left then gets
        // 0.318 + 0.1 = 0.418 and right 0.318 + 0.05 = 0.368, so the dry part keeps the sides
        // apart.
        const double wet = (block.inL[i] + block.inR[i]) * 0.5 * gIn * gOut;  // fixture gain 1
        EXPECT_NEAR(block.outL[i], wet * 0.75 + block.inL[i] * 0.25, 1e-5) << i;
        EXPECT_NEAR(block.outR[i], wet * 0.75 + block.inR[i] * 0.25, 1e-5) << i;
    }

    // Mix 0 is exactly the input, whatever the gains.
    node->SetParam("mix", 0.0);
    // The comparison is exact on purpose: at mix 0 not even a rounding error from the gains may
    // reach the output.
    block.Run(*node);
    EXPECT_EQ(block.outL, block.inL);
    EXPECT_EQ(block.outR, block.inR);

    // A block longer than prepared passes through.
    node->SetParam("mix", 1.0);
    // The node was prepared for 64 frames, and 65 is the smallest size beyond that. Mix is 1 and
    // the gains add up to 3 dB, so a processed block would differ from its input.
    StereoBlock longer(65);
    longer.Fill(0.5f, 0.5f);
    longer.Run(*node);
    EXPECT_EQ(longer.outL, longer.inL);
}

// A state captured from one node must reproduce the sound in another, and a state that cannot be
// read must leave the running plug-in as it was.
TEST_F(HostedNode, StateRoundTripsAndRejectsWithoutApplying) {
    ASSERT_TRUE(node->LoadPluginFromPath(FixtureBundle("qm-stereo")));
    node->Prepare(48000.0, 64);
    auto* gain = Parameter(0);
    ASSERT_NE(gain, nullptr);
    gain->setValueNotifyingHost(0.5f);  // gain 2
    // Reading the key captures the plug-in's present state, including the change made directly on
    // its parameter just above.
    const std::string text = node->GetConfig("pluginStateBase64");
    ASSERT_FALSE(text.empty());

    auto fresh = std::make_unique<JuceHostedPluginEffect>();
    fresh->SetConfig("pluginStateBase64", text);  // waits for the plug-in
    ASSERT_TRUE(fresh->LoadPluginFromPath(FixtureBundle("qm-stereo")));
    fresh->Prepare(48000.0, 64);
    EXPECT_NEAR(fresh->GetLoadedInstance()->getParameters()[0]->getValue(), 0.5f, 1e-6);
    StereoBlock block(64);
    block.Fill(0.25f, 0.25f);
    test::RunBlocks(*fresh, block);
    for (std::size_t i = 0; i < 64; ++i) EXPECT_NEAR(block.outL[i], 2.0f * block.inL[i], 1e-6) << i;

    // Out-of-range values are clamped; NaN, a short value or a bad count rejects the whole text.
    hosted::HostedPluginStateSnapshot snapshot;
    // The parameter takes normalised values from 0 to 1, so 1.5 is applied as 1.0 and is not
    // reported as an error.
    snapshot.parameters = {{0, "", 1.5f}};
    fresh->SetConfig("pluginStateBase64", hosted::EncodeHostedPluginStateBase64(snapshot));
    EXPECT_EQ(fresh->GetLoadedInstance()->getParameters()[0]->getValue(), 1.0f);
    EXPECT_EQ(fresh->GetConfig("lastError"), "");

    // The first record is valid by itself. That the parameter still reads 1.0 and not 0.25 shows
    // that the whole text is checked before anything is applied.
    snapshot.parameters = {{0, "", 0.25f}, {0, "", std::nanf("")}};
    fresh->SetConfig("pluginStateBase64", hosted::EncodeHostedPluginStateBase64(snapshot));
    EXPECT_EQ(fresh->GetConfig("lastError"), "Invalid hosted plugin state encoding");
    EXPECT_EQ(fresh->GetConfig("lastErrorCode"), "unknown");
    EXPECT_EQ(fresh->GetLoadedInstance()->getParameters()[0]->getValue(), 1.0f);

    fresh->SetConfig("pluginStateBase64", "not base64!");
    EXPECT_EQ(fresh->GetConfig("lastError"), "Invalid hosted plugin state encoding");
}

// Publishing is tied to the end of a user's gesture, not to single value changes, and a state that
// came in through config is not sent back out.
TEST_F(HostedNode, AGesturePublishesOnceAtItsEndAndASelfRestoreNever) {
    ASSERT_TRUE(node->LoadPluginFromPath(FixtureBundle("qm-stereo")));
    node->Prepare(48000.0, 64);
    // Drops the identity entries recorded by the load, so that the last entry below is the
    // gesture's.
    published.clear();
    auto* gain = Parameter(0);
    gain->beginChangeGesture();
    gain->setValueNotifyingHost(0.3f);
    gain->setValueNotifyingHost(0.4f);
    EXPECT_EQ(PublishedStates(), 0);
    gain->endChangeGesture();
    // The publication may be waiting in the message queue, so the queue is run before counting.
    quillmoor::test::PumpMessages();
    EXPECT_EQ(PublishedStates(), 1);
    EXPECT_EQ(published.back().second, node->GetConfig("pluginStateBase64"));

    published.clear();
    hosted::HostedPluginStateSnapshot snapshot;
    snapshot.parameters = {{0, "", 0.9f}};
    node->SetConfig("pluginStateBase64", hosted::EncodeHostedPluginStateBase64(snapshot));
    // Pumping first gives a late publication its chance to appear; a count taken straight away
    // could be 0 merely because it was early.
    quillmoor::test::PumpMessages();
    EXPECT_EQ(PublishedStates(), 0);
    // The value did change, so the count of 0 is not due to a restore that was ignored.
    EXPECT_NEAR(gain->getValue(), 0.9f, 1e-6);
}

TEST_F(HostedNode, AWorkerThreadLoadReturnsTheSameResult) {
    // -1 stands for a load that has not returned yet; 1 and 0 are its two results.
    std::atomic<int> result{-1};
    std::thread worker([&] { result = node->LoadPluginFromPath(FixtureBundle("qm-gain")) ? 1 : 0; });
    // The test thread pumps instead of joining at once, since a load that hands work to the
    // message thread could not finish while that thread was blocked in a join.
    EXPECT_TRUE(quillmoor::test::PumpMessagesUntil([&] { return result.load() != -1; }, std::chrono::seconds(20)));
    worker.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_TRUE(node->HasResource());

    std::thread failing([&] { result = node->LoadPluginFromPath("/nonexistent/x.lv2") ? 1 : 0; });
    // The result still holds 1 from the first load, so the wait is for it to change. A load that
    // wrongly succeeded would leave it at 1 and run into the time limit.
    EXPECT_TRUE(quillmoor::test::PumpMessagesUntil([&] { return result.load() != 1; }, std::chrono::seconds(20)));
    failing.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(node->GetConfig("lastErrorCode"), "file-not-found");
}

// Follows one note through a plug-in without audio inputs, sample by sample, from its start inside
// a block to its release once the note source is gone.
TEST_F(HostedNode, NotesDriveAPluginWithoutAudioInputs) {
    ASSERT_TRUE(node->LoadPluginFromPath(FixtureBundle("qm-synth")));
    node->Prepare(48000.0, 64);
    StereoBlock block(64);
    block.Fill(0.0f, 0.0f);
    block.Run(*node);
    EXPECT_EQ(block.outL[63], 0.0f);

    NoteBlock notes;
    notes.events[0].type = 0;
    notes.events[0].note = 60;
    notes.events[0].velocity = 100;
    // The event lies inside the block: samples 0 to 15 stay silent and sound begins exactly at
    // sample 16.
    notes.events[0].offset = 16;
    notes.count = 1;
    notes.currentNote = 60;
    notes.velocity = 100;
    const NoteBlock* sources[] = {&notes};
    // The note input serves the next block only, so a caller passes it again before each block for
    // as long as the source exists.
    node->SetNoteInput(sources);
    block.Run(*node);
    EXPECT_EQ(block.outL[15], 0.0f);
    EXPECT_EQ(block.outL[16], 0.25f);
    EXPECT_EQ(block.outR[40], 0.25f);  // a mono output goes to both sides
    EXPECT_TRUE(node->GetNoteMidi().IsHeld(0, 60));

    // The source goes away: the note is released at the block's last sample.
    block.Run(*node);
    // The release falls on sample 63, so sample 62 still sounds and the following block starts
    // silent.
    EXPECT_EQ(block.outL[62], 0.25f);
    block.Run(*node);
    EXPECT_EQ(block.outL[0], 0.0f);
    EXPECT_FALSE(node->GetNoteMidi().IsHeld(0, 60));
}

// One fixture spoils its output and the other throws while processing; in both cases the listener
// gets the dry input instead.
TEST_F(HostedNode, HostilePluginsKeepTheOutputFinite) {
    for (const char* bundle : {"qm-nan", "qm-throw"}) {
        auto hostile = std::make_unique<JuceHostedPluginEffect>();
        ASSERT_TRUE(hostile->LoadPluginFromPath(FixtureBundle(bundle))) << bundle;
        hostile->Prepare(48000.0, 64);
        StereoBlock block(64);
        block.Fill(0.5f, 0.5f);
        // Several blocks are run because the node must stay clean after the first failure as well,
        // whether or not it still calls the plug-in.
        for (int i = 0; i < 6; ++i) {
            block.Run(*hostile);
            for (std::size_t k = 0; k < 64; ++k) {
                ASSERT_TRUE(std::isfinite(block.outL[k]) && std::isfinite(block.outR[k])) << bundle << " block " << i;
                // What the plug-in spoilt is heard dry.
                ASSERT_EQ(block.outL[k], block.inL[k]) << bundle;
            }
        }
        // The plug-in that throws is taken out of service, while the one giving bad samples stays
        // in service and has its output replaced.
        EXPECT_EQ(hostile->IsResting(), std::string(bundle) == "qm-throw") << bundle;
        // A new load takes the plug-in back into service.
        ASSERT_TRUE(hostile->LoadPluginFromPath(FixtureBundle(bundle)));
        EXPECT_FALSE(hostile->IsResting());
    }
}

}  // namespace
}  // namespace raredazo

namespace raredazo {
namespace {

// The JUCE-built VST3 fixture: loaded by a file inside its bundle, its state
// records name the parameter by its id.
TEST(HostedVst3, LoadsProcessesAndKeepsItsStateById) {
    // Prepare comes before the load here, the reverse of most tests above, so the load has to
    // bring the plug-in to the prepared rate and block size itself.
    auto node = std::make_unique<JuceHostedPluginEffect>();
    node->Prepare(48000.0, 64);
    // FixtureBundle appends .lv2 to the name, so the extension is exchanged for the VST3 one.
    const auto bundle = test::FixtureBundle("QM Test VST3").replace_extension(".vst3");
    ASSERT_TRUE(node->LoadPluginFromPath(bundle / "Contents" / "x86_64-linux" / "QM Test VST3.so"))
        << node->GetConfig("lastError");
    EXPECT_EQ(node->GetConfig("pluginFormat"), "VST3");
    EXPECT_EQ(node->GetConfig("pluginPath"), bundle.string());
    EXPECT_EQ(node->GetConfig("pluginName"), "QM Test VST3");

    // The parameter as the capture names it; applied by that id with a wrong index.
    auto first = hosted::ReadHostedPluginState(*hosted::DecodeStrictBase64(node->GetConfig("pluginStateBase64")));
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->parameters.empty());
    ASSERT_FALSE(first->parameters[0].id.empty());
    hosted::HostedPluginStateSnapshot snapshot;
    // Index 99 does not fit the parameter, so the doubled output below can only come from matching
    // by id.
    snapshot.parameters = {{99, first->parameters[0].id, 0.5f}};  // gain 2
    node->SetConfig("pluginStateBase64", hosted::EncodeHostedPluginStateBase64(snapshot));
    EXPECT_EQ(node->GetConfig("lastError"), "");
    test::StereoBlock block(64);
    block.Fill(0.25f, 0.25f);
    test::RunBlocks(*node, block);
    for (std::size_t i = 0; i < 64; ++i) ASSERT_NEAR(block.outL[i], 2.0f * block.inL[i], 1e-5) << i;

    // A second capture, taken after the restore, must contain the value that was applied and not
    // the one from loading.
    const auto captured = hosted::DecodeStrictBase64(node->GetConfig("pluginStateBase64"));
    ASSERT_TRUE(captured);
    const auto read = hosted::ReadHostedPluginState(*captured);
    ASSERT_TRUE(read);
    ASSERT_FALSE(read->parameters.empty());
    EXPECT_NEAR(read->parameters[0].value, 0.5f, 1e-6);
}

}  // namespace
}  // namespace raredazo
