/*
 * Drives the standalone's audio and MIDI settings object through JSON requests, with a real JUCE
 * plugin holder over fake audio devices and fake MIDI ports. The fixture builds the holder first
 * and then the settings object that refers to it; a test sends a request and compares the reply
 * with the device manager, properties file, fake ports and log. Stored properties and starting
 * MIDI ports must be in place before makeSettings, because construction already acts on them.
 * Device and MIDI list changes arrive as posted messages, so tests deliver them by hand. Channel
 * grouping and the device name rules are plain functions, tested without the fixture.
 */
#include "host/standalone/StandaloneAudioSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/host/StandaloneTestDoubles.h"

namespace {

using standalone_test::CapturingLogger;
using standalone_test::FakeAudioDeviceType;
using standalone_test::FakeMidiPorts;
using standalone_test::ProcessorShape;

// "name*, name" with a star for each active channel group or enabled MIDI input.
juce::String channelNames(const juce::var& groups) {
    juce::StringArray names;
    // A var that holds no array leaves the list empty, so a missing property and an empty array
    // both read as "". A property the group lacks reads as false, which lets one helper serve
    // "active" and "enabled".
    if (const auto* array = groups.getArray())
        for (const auto& group : *array)
            names.add(group["name"].toString() + (group["active"] || group["enabled"] ? "*" : ""));
    return names.joinIntoString(", ");
}

// Pairs are given as name, then identifier. The stored JSON writes the identifier first, so take
// care when copying values between the two.
juce::Array<juce::MidiDeviceInfo> devices(std::initializer_list<std::pair<const char*, const char*>> list) {
    juce::Array<juce::MidiDeviceInfo> result;
    for (const auto& [name, identifier] : list) result.add({name, identifier});
    return result;
}

// Binary text with the highest channel first and no leading zeros: channels 0 and 1 give "11",
// channel 2 alone gives "100", no channel gives "0".
juce::String bits(const juce::BigInteger& value) {
    return value.toString(2);
}

// A JUCE standalone holder around a pass-through processor, with an in-memory
// device type "Fake" current and its first devices "Fake In" / "Fake Out" open.
class StandaloneAudioSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Never reach a JACK server that another test may have started.
        setenv("JACK_DEFAULT_SERVER", "quillmoor-unit-tests-no-server", 1);
        // The device manager's change messages are delivered by hand from this thread, and JUCE
        // expects that to happen on its message thread.
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        // The Uuid gives each test its own folder, so settings left by another test or a parallel
        // run are not read here.
        folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getChildFile("qm-audio-settings-" + juce::Uuid().toString());
        folder.createDirectory();
        juce::PropertiesFile::Options options;
        // A negative delay turns off JUCE's timed saving. A test that finds a value in the file
        // while props is alive therefore proves that an explicit save took place.
        options.millisecondsBeforeSaving = -1;
        props = std::make_unique<juce::PropertiesFile>(folder.getChildFile("test.settings"), options);
    }

    // The order matters: settings refers to the holder, and the holder keeps a raw pointer to
    // props. The properties file writes unsaved changes when destroyed, so the folder goes last.
    void TearDown() override {
        settings.reset();
        holder.reset();
        props.reset();
        folder.deleteRecursively();
    }

    void makeHolder(ProcessorShape shape = {}, bool separateIO = true) {
        // Must come before the holder, whose constructor creates the processor that takes this
        // shape.
        standalone_test::setNextProcessorShape(shape);
        // The false leaves ownership of the properties with the fixture; otherwise the holder
        // would delete them as well.
        holder = std::make_unique<juce::StandalonePluginHolder>(props.get(), false);
        auto& manager = holder->deviceManager;
        // The lists mix names for the feedback rule: "Built-in Microphone" and "Dynamic Mic" read
        // as microphones, "Built-in Speakers" as speakers, "Headphones" as neither.
        manager.addAudioDeviceType(std::make_unique<FakeAudioDeviceType>(
            "Fake", juce::StringArray{"Fake In", "Built-in Microphone", "Dynamic Mic"},
            juce::StringArray{"Fake Out", "Built-in Speakers", "Headphones"}, separateIO));
        manager.setCurrentAudioDeviceType("Fake", true);
    }

    void makeSettings(ProcessorShape shape = {}, bool separateIO = true) {
        // A holder that already exists is reused, and both arguments are then ignored. Tests use
        // this to prepare the device first, or to put a second settings object over the same
        // holder.
        if (holder == nullptr) makeHolder(shape, separateIO);
        auto ports = std::make_unique<FakeMidiPorts>();
        // Taken before the move below, since the settings object becomes the owner. The pointer
        // dangles once settings is reset.
        midi = ports.get();
        // The ports are filled before construction because the constructor already opens, closes
        // and imports MIDI devices according to what it finds there.
        midi->inputs = midiInputs;
        midi->outputs = midiOutputs;
        midi->enabledInputs = enabledAtStart;
        midi->defaultOutput = defaultOutputAtStart;
        settings = std::make_unique<StandaloneAudioSettings>(
            *holder, [this](const juce::String& text) { replies.push_back(text); }, std::move(ports));
    }

    // Runs a request and returns its one reply, parsed.
    juce::var request(const juce::String& json) {
        // Old replies go first so that the count covers this request alone. The count check
        // matters: without a reply the result is a void var, whose "error" reads as "" and would
        // pass for success.
        replies.clear();
        settings->handleRequest(json.toStdString());
        EXPECT_EQ(replies.size(), 1u) << json;
        return replies.empty() ? juce::var() : juce::JSON::parse(replies.back());
    }

    juce::AudioDeviceManager& manager() { return holder->deviceManager; }
    juce::AudioDeviceManager::AudioDeviceSetup setup() { return manager().getAudioDeviceSetup(); }
    bool inputMuted() { return holder->getMuteInputValue().getValue(); }
    // The device manager announces changes by an asynchronous message. No message loop runs here,
    // so a test that expects the mute to follow a new device pair calls this after its requests.
    void deliverDeviceChanges() { manager().dispatchPendingMessages(); }

    juce::File folder;
    std::unique_ptr<juce::PropertiesFile> props;
    std::unique_ptr<juce::StandalonePluginHolder> holder;
    std::unique_ptr<StandaloneAudioSettings> settings;
    // Owned by settings; valid from makeSettings until settings is reset or replaced.
    FakeMidiPorts* midi = nullptr;
    // What the system lists when the settings object is built. Fill these before makeSettings;
    // later changes go through midi.
    juce::Array<juce::MidiDeviceInfo> midiInputs, midiOutputs;
    // Identifiers of inputs that are already open when the settings object takes over, wanted or
    // not.
    std::set<juce::String> enabledAtStart;
    juce::String defaultOutputAtStart;
    // Kept as raw text, not parsed, so that tests can also check key order and white space.
    std::vector<juce::String> replies;
    // Collects lines from construction on, so a test that compares the whole log clears it after
    // makeSettings.
    CapturingLogger logger;
};

// Words shared at the start are written once, ignoring case and outer spaces: "Front Left" and
// "Front Right" share "Front", which gives "Front Left + Right". "capture_1" and "capture_2" are
// single, different words and stay whole. Identical names keep their last word on both sides,
// hence "Same + Same".
TEST(StandaloneChannelGroups, PairsAreNamedAfterTheirCommonWords) {
    const struct {
        const char* first;
        const char* second;
        const char* name;
    } cases[] = {
        {"Input 1", "Input 2", "Input 1 + 2"},
        {"Front Left", "Front Right", "Front Left + Right"},
        {"capture_1", "capture_2", "capture_1 + capture_2"},
        {"Left", "Right", "Left + Right"},
        {"INPUT 1", "input 2", "INPUT 1 + 2"},
        {" in 1 ", " in 2 ", "in 1 + 2"},
        {"Same", "Same", "Same + Same"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(standalone_audio::pairedChannelName(c.first, c.second), c.name) << c.first << " / " << c.second;
}

TEST(StandaloneChannelGroups, StereoGroupsLeaveAnOddLastChannelAlone) {
    const juce::StringArray names{"in 1", "in 2", "in 3"};
    juce::BigInteger active;
    // Bit 2 is the third channel. In pairs it is the odd one left over and forms group 1 by
    // itself; one by one it is group 2. With no names there are no groups, even though the bit is
    // set.
    active.setBit(2);
    EXPECT_EQ(channelNames(standalone_audio::channelGroups(names, active, 2)), "in 1 + 2, in 3*");
    EXPECT_EQ(channelNames(standalone_audio::channelGroups(names, active, 1)), "in 1, in 2, in 3*");
    EXPECT_EQ(channelNames(standalone_audio::channelGroups({}, active, 2)), "");
}

// "mic" counts only as a word of its own: "Mic-In" matches because the hyphen ends the word, while
// "Dynamics" and "Micro" merely contain the letters. The speaker rule is looser: "Speakerphone"
// matches, and so does "Built-in Output".
TEST(StandaloneFeedbackRisk, DeviceNamesReadAsMicrophoneOrSpeakers) {
    const struct {
        const char* name;
        bool microphone;
        bool speaker;
    } cases[] = {
        {"Built-in Microphone", true, false},
        {"USB Microphone", true, false},
        {"Mic-In", true, false},
        {"Dynamic Mic", true, false},
        {"Front mic array", true, false},
        {"Dynamics", false, false},
        {"Micro", false, false},
        {"Built-in Speakers", false, true},
        {"Speakerphone", false, true},
        {"Built-in Output", false, true},
        {"Headphones", false, false},
        {"mic", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(standalone_audio::isMicrophoneName(c.name), c.microphone) << c.name;
        EXPECT_EQ(standalone_audio::isSpeakerName(c.name), c.speaker) << c.name;
    }
}

TEST_F(StandaloneAudioSettingsTest, StateDescribesTheOpenDevice) {
    makeSettings();
    logger.lines.clear();
    const auto reply = request(R"({"type":"audioDevice","action":"getState","rescan":true})");
    EXPECT_EQ(reply["type"].toString(), "audioDeviceState");
    EXPECT_TRUE(reply["available"]);
    EXPECT_EQ(reply["error"].toString(), "");
    const auto& state = reply["state"];
    EXPECT_TRUE(state["deviceTypes"].getArray()->contains("Fake"));
    EXPECT_EQ(state["deviceType"].toString(), "Fake");
    EXPECT_TRUE(state["separateIO"]);
    EXPECT_EQ(state["inputDevices"].getArray()->size(), 3);
    EXPECT_EQ(state["inputDevice"].toString(), "Fake In");
    EXPECT_EQ(state["outputDevice"].toString(), "Fake Out");
    EXPECT_TRUE(state["deviceOpen"]);
    // The stereo processor opens the first two of the three inputs, so the first pair is active
    // and the odd third channel stands alone, inactive.
    EXPECT_EQ(channelNames(state["inputChannels"]), "in 1 + 2*, in 3");
    EXPECT_EQ(channelNames(state["outputChannels"]), "out 1 + 2*");
    EXPECT_EQ(state["sampleRates"].getArray()->size(), 3);
    EXPECT_EQ(state["bufferSizes"].getArray()->size(), 4);
    EXPECT_GT(static_cast<double>(state["sampleRate"]), 0.0);
    EXPECT_EQ(static_cast<int>(state["inputLatency"]), 16);
    EXPECT_FALSE(state["hasControlPanel"]);
    EXPECT_TRUE(state["canMuteInput"]);
    // Neither "Fake In" nor "Fake Out" reads as a microphone or speakers.
    EXPECT_FALSE(state["feedbackRisk"]);
    EXPECT_EQ(state["inputPermission"].toString(), "granted");
    EXPECT_TRUE(state["showMidiOutput"]);
    // The reply is one line of JSON without white space between its tokens.
    EXPECT_FALSE(replies.back().containsAnyOf("\n\t"));
    // Compared as text because parsing would hide the order of the keys.
    EXPECT_TRUE(replies.back().startsWith(R"({"type":"audioDeviceState","available":true,"error":"","state":{)"));
}

TEST_F(StandaloneAudioSettingsTest, WithoutADeviceTheStateSaysSoAndRequestsAreRefused) {
    // No sound card: nothing is open, and every answer comes from checks, not
    // from a device that is assumed to be there.
    makeHolder();
    // Closes the device but keeps "Fake" as the current type. makeSettings then finds this holder
    // and does not open a new one.
    manager().closeAudioDevice();
    makeSettings();
    const auto state = request(R"({"action":"getState"})")["state"];
    EXPECT_FALSE(state["deviceOpen"]);
    // getArray() returns null for anything but an array, so this also requires the list to be
    // present and empty, not left out.
    EXPECT_EQ(state["inputChannels"].getArray()->size(), 0);
    EXPECT_EQ(state["sampleRates"].getArray()->size(), 0);
    EXPECT_EQ(static_cast<double>(state["sampleRate"]), 0.0);
    EXPECT_EQ(static_cast<int>(state["bufferSize"]), 0);
    EXPECT_FALSE(state["hasControlPanel"]);
    EXPECT_FALSE(state["feedbackRisk"]);
    EXPECT_EQ(request(R"({"action":"setInputChannels","group":0})")["error"].toString(), "No audio device is open.");
    EXPECT_EQ(request(R"({"action":"setOutputChannels","group":0})")["error"].toString(), "No audio device is open.");
    EXPECT_EQ(request(R"({"action":"playTestTone"})")["error"].toString(), "No output device is open.");
    EXPECT_EQ(request(R"({"action":"showControlPanel"})")["error"].toString(), "This driver has no control panel.");
    // With a device open the key joins driver, input and output, as in "Fake|Fake In|Fake Out";
    // with none open it is empty.
    EXPECT_EQ(settings->currentDevicePairKey(), "");
}

TEST_F(StandaloneAudioSettingsTest, RescanAsksTheCurrentTypeForItsDevices) {
    makeSettings();
    auto* type = dynamic_cast<FakeAudioDeviceType*>(manager().getCurrentDeviceTypeObject());
    ASSERT_NE(type, nullptr);
    // Setting up the holder may already have scanned, so the test counts from here and not from
    // zero. A plain getState must answer from the lists already known.
    const int before = type->scanCount;
    request(R"({"action":"getState"})");
    EXPECT_EQ(type->scanCount, before);
    request(R"({"action":"getState","rescan":true})");
    EXPECT_EQ(type->scanCount, before + 1);
}

TEST_F(StandaloneAudioSettingsTest, StereoInputGroupsSelectTheirChannels) {
    makeSettings();
    // The cases run in order on one device, so a refused request must leave the previous channels.
    // Inputs 1 to 3 form two groups: group 1 is channel 2 alone ("100"), group 0 is channels 0 and
    // 1 ("11"). Group 2 and 1e300 are out of range and keep "11"; 1.9 is cut to 1. A missing
    // group, or one given as a string, selects no channels ("0").
    const struct {
        const char* request;
        const char* error;
        const char* channels;  // input channel bits afterwards, highest first
    } cases[] = {
        {R"({"action":"setInputChannels","group":1})", "", "100"},
        {R"({"action":"setInputChannels","group":0})", "", "11"},
        {R"({"action":"setInputChannels","group":2})", "Those channels no longer exist.", "11"},
        {R"({"action":"setInputChannels","group":1e300})", "Those channels no longer exist.", "11"},
        {R"({"action":"setInputChannels","group":1.9})", "", "100"},
        {R"({"action":"setInputChannels"})", "", "0"},
        {R"({"action":"setInputChannels","group":"1"})", "", "0"},
    };
    for (const auto& c : cases) {
        const auto reply = request(c.request);
        EXPECT_EQ(reply["error"].toString(), c.error) << c.request;
        EXPECT_EQ(bits(setup().inputChannels), c.channels) << c.request;
        // While this flag is set, JUCE replaces the chosen channels with its own default ones when
        // it applies the setup.
        EXPECT_FALSE(setup().useDefaultInputChannels);
    }
    EXPECT_TRUE(logger.lines.contains("[audio] setInputChannels failed: Those channels no longer exist."));
}

TEST_F(StandaloneAudioSettingsTest, MonoBusMakesEveryChannelItsOwnGroup) {
    // With one input and one output channel on the processor, groups hold one channel each, so
    // group 2 is the third input ("100") and output group 1 the second output ("10").
    makeSettings({1, 1});
    const auto reply = request(R"({"action":"setInputChannels","group":2})");
    EXPECT_EQ(reply["error"].toString(), "");
    EXPECT_EQ(bits(setup().inputChannels), "100");
    EXPECT_EQ(channelNames(reply["state"]["inputChannels"]), "in 1, in 2, in 3*");
    EXPECT_EQ(request(R"({"action":"setOutputChannels","group":1})")["error"].toString(), "");
    EXPECT_EQ(bits(setup().outputChannels), "10");
}

TEST_F(StandaloneAudioSettingsTest, DeviceTypeSwitchReportsAnUnknownTypeAndSavesAKnownOne) {
    makeSettings();
    auto reply = request(R"({"action":"setDeviceType","deviceType":"Nope"})");
    EXPECT_EQ(reply["error"].toString(), "Couldn't switch to Nope.");
    EXPECT_EQ(manager().getCurrentAudioDeviceType(), "Fake");
    EXPECT_TRUE(logger.lines.contains("[audio] setDeviceType failed: Couldn't switch to Nope."));
    // Neither starting up nor the refused switch has stored a device setup.
    EXPECT_FALSE(props->containsKey("audioSetup"));

    // Choosing the driver that is already current still counts as a success and still saves,
    // together with the mute.
    reply = request(R"({"action":"setDeviceType","deviceType":"Fake"})");
    EXPECT_EQ(reply["error"].toString(), "");
    EXPECT_TRUE(props->getXmlValue("audioSetup") != nullptr);
    EXPECT_TRUE(props->containsKey("shouldMuteInput"));
    // Written to disk, not only kept in memory.
    EXPECT_TRUE(folder.getChildFile("test.settings").loadFileAsString().contains("audioSetup"));
}

TEST_F(StandaloneAudioSettingsTest, DriversWithoutAPanelSaySo) {
    makeSettings();
    EXPECT_EQ(request(R"({"action":"showControlPanel"})")["error"].toString(), "This driver has no control panel.");
    // ALSA devices have no panel of their own either (nor has a machine without a card).
    if (manager().getAvailableDeviceTypes().size() > 1) {
        request(R"({"action":"setDeviceType","deviceType":"ALSA"})");
        // The switch can fail, for instance where ALSA has no device, so the panel is asked for
        // only if ALSA really became current.
        if (manager().getCurrentAudioDeviceType() == "ALSA") {
            EXPECT_EQ(request(R"({"action":"showControlPanel"})")["error"].toString(),
                      "This driver has no control panel.");
        }
    }
}

TEST_F(StandaloneAudioSettingsTest, NumbersOfTheWrongKindAreRefused) {
    makeSettings();
    // juce::var would turn "48000" into a number and true into 1 without complaint, so these cases
    // need a check of the value's type. A buffer size of 0.5 is refused too, as no whole frame is
    // left of it. A missing action is reported with an empty name.
    const struct {
        const char* request;
        const char* error;
    } cases[] = {
        {R"({"action":"setSampleRate","sampleRate":0})", "Invalid sample rate."},
        {R"({"action":"setSampleRate","sampleRate":-48000})", "Invalid sample rate."},
        {R"({"action":"setSampleRate","sampleRate":"48000"})", "Invalid sample rate."},
        {R"({"action":"setSampleRate"})", "Invalid sample rate."},
        {R"({"action":"setBufferSize","bufferSize":0.5})", "Invalid buffer size."},
        {R"({"action":"setBufferSize","bufferSize":true})", "Invalid buffer size."},
        {R"({"action":"setDevice","name":"Fake In","kind":"sideways"})", "Unknown device kind: sideways"},
        {R"({"action":"setMidiInputEnabled","identifier":7})", "No MIDI input given."},
        {R"({"action":"frobnicate"})", "Unknown audio device action: frobnicate"},
        {R"({"type":"audioDevice"})", "Unknown audio device action: "},
    };
    const double rate = setup().sampleRate;
    for (const auto& c : cases) EXPECT_EQ(request(c.request)["error"].toString(), c.error) << c.request;
    // The refused requests must not have touched the device; the valid ones below then show that
    // the same actions work. 128.9 is cut to 128, not rounded.
    EXPECT_EQ(setup().sampleRate, rate);

    EXPECT_EQ(request(R"({"action":"setSampleRate","sampleRate":48000})")["error"].toString(), "");
    EXPECT_EQ(manager().getCurrentAudioDevice()->getCurrentSampleRate(), 48000.0);
    EXPECT_EQ(request(R"({"action":"setBufferSize","bufferSize":128.9})")["error"].toString(), "");
    EXPECT_EQ(manager().getCurrentAudioDevice()->getCurrentBufferSizeSamples(), 128);
}

TEST_F(StandaloneAudioSettingsTest, MalformedRequestsAreLoggedAndGetNoReply) {
    makeSettings();
    // An array and a string are valid JSON but not objects, and are treated like broken text.
    // handleRequest is called directly because request() expects exactly one reply.
    for (const char* text : {"not json", "[1,2]", "\"audioDevice\"", ""}) {
        replies.clear();
        logger.lines.clear();
        settings->handleRequest(text);
        EXPECT_TRUE(replies.empty()) << text;
        // Comparing the joined lines also proves that there is exactly one.
        EXPECT_EQ(logger.lines.joinIntoString("|"), "[audio] ignoring a malformed audioDevice request") << text;
    }
}

TEST_F(StandaloneAudioSettingsTest, PageTextInLogLinesLosesControlCharacters) {
    makeSettings();
    logger.lines.clear();
    // The doubled backslashes reach the parser as JSON escapes, so the action name holds a real
    // line feed and an escape character.
    const auto reply = request("{\"action\":\"fake\\n[audio] forged\\u001b[2J\"}");
    // The page gets its own text back; the log gets one clean line.
    EXPECT_EQ(reply["error"].toString(), "Unknown audio device action: fake\n[audio] forged\x1b[2J");
    // Kept as it is, the line feed would split the entry and let page text begin a log line of its
    // own. Only the control characters are dropped; the printable "[2J" after the escape stays.
    ASSERT_EQ(logger.lines.size(), 1);
    EXPECT_EQ(logger.lines[0],
              "[audio] fake[audio] forged[2J failed: Unknown audio device action: fake[audio] forged[2J");
}

TEST_F(StandaloneAudioSettingsTest, DeviceKindChoosesWhichSideChanges) {
    makeSettings();
    EXPECT_EQ(request(R"({"action":"setDevice","name":"Dynamic Mic","kind":"input"})")["error"].toString(), "");
    EXPECT_EQ(setup().inputDeviceName, "Dynamic Mic");
    EXPECT_EQ(setup().outputDeviceName, "Fake Out");
    EXPECT_EQ(request(R"({"action":"setDevice","name":"Headphones","kind":"output"})")["error"].toString(), "");
    EXPECT_EQ(setup().outputDeviceName, "Headphones");
}

TEST_F(StandaloneAudioSettingsTest, WithoutSeparateDevicesEveryKindSetsBoth) {
    // A type whose devices are always duplex: "input" still names both sides.
    makeSettings({}, false);
    // "Headphones" is only in the fixture's output list, so finding it as the input name shows
    // that both sides took the one name.
    const auto reply = request(R"({"action":"setDevice","name":"Headphones","kind":"input"})");
    EXPECT_FALSE(reply["state"]["separateIO"]);
    EXPECT_EQ(setup().inputDeviceName, "Headphones");
    EXPECT_EQ(setup().outputDeviceName, "Headphones");
}

TEST_F(StandaloneAudioSettingsTest, LevelWatchSendsLevelsOnlyAndEndsByItself) {
    makeSettings();
    logger.lines.clear();
    replies.clear();
    // Sent through handleRequest because this action gets no reply of its own, which request()
    // would report as a failure. It is not logged either.
    settings->handleRequest(R"({"type":"audioDevice","action":"watchLevels","enabled":true})");
    EXPECT_TRUE(replies.empty());
    EXPECT_TRUE(settings->isWatchingLevels());
    EXPECT_TRUE(logger.lines.isEmpty());

    // Called directly in place of waiting for the timer, so exactly one level message is due.
    settings->timerCallback();
    ASSERT_EQ(replies.size(), 1u);
    // Silence reads as the floor; the device's xruns go along.
    EXPECT_EQ(replies[0], R"({"type":"audioDeviceLevels","input":-100.0,"xruns":3})");

    settings->handleRequest(R"({"action":"watchLevels","enabled":false})");
    EXPECT_FALSE(settings->isWatchingLevels());
    EXPECT_EQ(replies.size(), 1u);

    // Without a device the watch still sends levels, with -1 in place of an xrun count.
    manager().closeAudioDevice();
    settings->watchLevels(true);
    settings->timerCallback();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(juce::JSON::parse(replies[1])["xruns"].toString(), "-1");
}

TEST_F(StandaloneAudioSettingsTest, ResetReopensTheDevice) {
    makeSettings();
    EXPECT_EQ(request(R"({"action":"resetDevice"})")["error"].toString(), "");
    EXPECT_TRUE(manager().getCurrentAudioDevice()->isOpen());
    // The test tone needs an open output, so its acceptance confirms the reset, and its refusal
    // after the close shows that the check is live.
    EXPECT_EQ(request(R"({"action":"playTestTone"})")["error"].toString(), "");
    manager().closeAudioDevice();
    EXPECT_EQ(request(R"({"action":"playTestTone"})")["error"].toString(), "No output device is open.");
}

TEST_F(StandaloneAudioSettingsTest, GrantedInputPermissionOpensTheDefaultInput) {
    makeSettings();
    // An empty name deselects the input. The assertion below makes sure of it, since "Fake In" was
    // open before and the later check would otherwise prove nothing.
    request(R"({"action":"setDevice","name":"","kind":"input"})");
    ASSERT_EQ(setup().inputDeviceName, "");
    const auto reply = request(R"({"action":"requestInputPermission"})");
    EXPECT_EQ(reply["error"].toString(), "");
    EXPECT_EQ(setup().inputDeviceName, "Fake In");
    EXPECT_TRUE(props->getXmlValue("audioSetup")->getStringAttribute("audioInputDeviceName") == "Fake In");
    EXPECT_TRUE(folder.getChildFile("test.settings").loadFileAsString().contains("shouldMuteInput"));
}

TEST_F(StandaloneAudioSettingsTest, MicrophoneIntoSpeakersStartsMutedUnlessTheUserChoseOtherwise) {
    makeSettings();
    EXPECT_FALSE(inputMuted());  // Fake In into Fake Out: no risk, so the holder's default mute is lifted
    logger.lines.clear();

    // After both requests the pair is microphone into speakers. The mute is decided when the
    // device change is delivered, hence the dispatch before the checks.
    request(R"({"action":"setDevice","name":"Built-in Microphone","kind":"input"})");
    request(R"({"action":"setDevice","name":"Built-in Speakers","kind":"output"})");
    deliverDeviceChanges();
    const juce::String key = "Fake|Built-in Microphone|Built-in Speakers";
    EXPECT_TRUE(inputMuted());
    EXPECT_TRUE(logger.lines.contains("[audio] input muted for " + key)) << logger.lines.joinIntoString("\n");
    EXPECT_TRUE(settings->buildState(false)["feedbackRisk"]);

    // The user unmutes this pair; switching away and back keeps the choice.
    EXPECT_EQ(request(R"({"action":"setInputMuted","muted":false})")["error"].toString(), "");
    EXPECT_FALSE(inputMuted());
    // Choices are stored as one JSON object with the pair key as property name, so each pair keeps
    // its own.
    EXPECT_EQ(juce::JSON::parse(props->getValue("quillmoorInputMute"))[juce::Identifier(key)], juce::var(false));
    // Headphones make a different pair, so the return to the speakers is decided afresh. Without
    // the stored false, the risk rule would mute the input again.
    request(R"({"action":"setDevice","name":"Headphones","kind":"output"})");
    deliverDeviceChanges();
    request(R"({"action":"setDevice","name":"Built-in Speakers","kind":"output"})");
    deliverDeviceChanges();
    EXPECT_FALSE(inputMuted());

    // And a new object over the same settings (the next run) keeps it too.
    settings.reset();
    // Muted on purpose first: only the stored choice can make the new object lift it.
    holder->getMuteInputValue() = true;
    makeSettings();
    EXPECT_FALSE(inputMuted());
}

TEST_F(StandaloneAudioSettingsTest, NoActiveInputMeansNoRisk) {
    makeSettings();
    request(R"({"action":"setDevice","name":"Built-in Microphone","kind":"input"})");
    request(R"({"action":"setDevice","name":"Built-in Speakers","kind":"output"})");
    // Leaving out the group turns all input channels off. The device names still read as
    // microphone and speakers, so the names alone do not make a risk.
    request(R"({"action":"setInputChannels"})");
    EXPECT_FALSE(settings->computeFeedbackRisk());
}

TEST_F(StandaloneAudioSettingsTest, OlderSettingsKeepTheirMuteForTheFirstPair) {
    // Without this key the same pair ends up unmuted, because it carries no risk. The key must be
    // there before makeSettings, which moves the value to the first pair's entry.
    props->setValue("shouldMuteInput", true);
    makeSettings();
    EXPECT_TRUE(inputMuted());
    EXPECT_EQ(juce::JSON::parse(props->getValue("quillmoorInputMute"))["Fake|Fake In|Fake Out"], juce::var(true));
    // Later pairs follow the rule again.
    request(R"({"action":"setDevice","name":"Dynamic Mic","kind":"input"})");
    // A microphone, but headphones are not speakers: no risk, so the mute is lifted for this pair.
    request(R"({"action":"setDevice","name":"Headphones","kind":"output"})");
    deliverDeviceChanges();
    EXPECT_FALSE(inputMuted());
}

TEST_F(StandaloneAudioSettingsTest, ProcessorWithoutInputsNeverChangesTheMute) {
    makeSettings({0, 2});
    // The holder starts muted. With no input channels the settings object neither lifts nor stores
    // that mute.
    EXPECT_TRUE(inputMuted());
    EXPECT_FALSE(settings->buildState(false)["canMuteInput"]);
}

TEST_F(StandaloneAudioSettingsTest, MidiInputBackUnderANewIdentifierIsWantedAgainAndSaved) {
    // The first input is stored under an identifier that no longer exists, so it can only be
    // matched by name. The number and the entry with empty fields are dropped from the rewritten
    // list.
    props->setValue("quillmoorMidiDevices",
                    R"({"inputs":[{"identifier":"old-7","name":"Pedalboard"},3,{"identifier":"","name":""}],)"
                    R"("output":{"identifier":"out-1","name":"Synth"}})");
    midiInputs = devices({{"Pedalboard", "new-9"}, {"Keys", "keys-1"}});
    midiOutputs = devices({{"Synth", "out-1"}});
    enabledAtStart = {"keys-1"};  // opened by something else, not wanted
    makeSettings();

    // An exact set: "new-9" was opened and "keys-1", which is not in the stored list, was closed.
    EXPECT_EQ(midi->enabledInputs, (std::set<juce::String>{"new-9"}));
    EXPECT_EQ(midi->defaultOutput, "out-1");
    EXPECT_EQ(
        props->getValue("quillmoorMidiDevices"),
        R"({"inputs":[{"identifier":"new-9","name":"Pedalboard"}],"output":{"identifier":"out-1","name":"Synth"}})");
    EXPECT_TRUE(logger.lines.contains("[audio] reopening MIDI input Pedalboard"));
    EXPECT_TRUE(logger.lines.contains("[audio] reopening MIDI output Synth"));

    // Unplugged: closed but still wanted; plugged back in: reopened.
    logger.lines.clear();
    midi->inputs = {};
    midi->outputs = {};
    settings->reconcileMidiDevices();
    EXPECT_TRUE(midi->enabledInputs.empty());
    // Being wanted outlives the device's absence; otherwise the second pass could not reopen it.
    EXPECT_EQ(settings->getWantedMidiInputs().size(), 1);
    // Yet another identifier under the same name, so the match by name must work again while
    // running, not only at the start.
    midi->inputs = devices({{"Pedalboard", "newer-2"}});
    midi->outputs = devices({{"Synth", "out-1"}});
    settings->reconcileMidiDevices();
    EXPECT_EQ(midi->enabledInputs, (std::set<juce::String>{"newer-2"}));
    EXPECT_TRUE(props->getValue("quillmoorMidiDevices").contains("newer-2"));
    // The joined text fixes the order too: in each pass inputs are handled before outputs.
    EXPECT_EQ(logger.lines.joinIntoString("|"),
              "[audio] MIDI input went away: Pedalboard|[audio] MIDI output went away: Synth|"
              "[audio] reopening MIDI input Pedalboard|[audio] reopening MIDI output Synth");
}

TEST_F(StandaloneAudioSettingsTest, MidiListChangesReachReconciliationOnTheMessageThread) {
    props->setValue("quillmoorMidiDevices", R"({"inputs":[{"identifier":"p-1","name":"Pedalboard"}]})");
    makeSettings();
    // The settings object installs this callback in the ports while it is built.
    ASSERT_TRUE(midi->listChanged != nullptr);
    midi->inputs = devices({{"Pedalboard", "p-1"}});
    midi->listChanged();
    EXPECT_TRUE(midi->enabledInputs.empty());  // posted, not run inline
    standalone_test::dispatchPendingMessages();
    EXPECT_EQ(midi->enabledInputs, (std::set<juce::String>{"p-1"}));
}

TEST_F(StandaloneAudioSettingsTest, MidiRequestsUpdateWhatIsWanted) {
    midiInputs = devices({{"Pedalboard", "p-1"}, {"Keys", "k-1"}});
    midiOutputs = devices({{"Synth", "s-1"}});
    defaultOutputAtStart = "s-1";
    makeSettings();
    // Nothing stored yet: the open output was imported; no output stays open once unwanted.
    EXPECT_EQ(settings->getWantedMidiOutput().identifier, "s-1");

    // Leaving out "enabled" means on; only the explicit false further down turns an input off.
    request(R"({"action":"setMidiInputEnabled","identifier":"k-1"})");
    request(R"({"action":"setMidiInputEnabled","identifier":"p-1","enabled":true})");
    // The stored inputs follow the order in which they were enabled: Keys comes first here,
    // although the system lists Pedalboard first.
    EXPECT_EQ(props->getValue("quillmoorMidiDevices"),
              R"({"inputs":[{"identifier":"k-1","name":"Keys"},{"identifier":"p-1","name":"Pedalboard"}],)"
              R"("output":{"identifier":"s-1","name":"Synth"}})");
    request(R"({"action":"setMidiInputEnabled","identifier":"k-1","enabled":false})");
    EXPECT_EQ(settings->getWantedMidiInputs().size(), 1);
    EXPECT_EQ(midi->enabledInputs, (std::set<juce::String>{"p-1"}));
    // An input that is not there cannot be wanted.
    request(R"({"action":"setMidiInputEnabled","identifier":"gone"})");
    EXPECT_EQ(settings->getWantedMidiInputs().size(), 1);

    // An empty identifier means no output. It is stored as an entry with empty fields, not left
    // out, so the choice can be told from never having chosen.
    const auto reply = request(R"({"action":"setMidiOutput","identifier":""})");
    EXPECT_EQ(reply["state"]["midiOutput"].toString(), "");
    EXPECT_TRUE(props->getValue("quillmoorMidiDevices").endsWith(R"("output":{"identifier":"","name":""}})"));
    // The reply lists the inputs in the system's order and marks the open one.
    EXPECT_EQ(channelNames(reply["state"]["midiInputs"]), "Pedalboard*, Keys");
}

TEST_F(StandaloneAudioSettingsTest, UnwantedOutputIsClosedWithAnEmptyName) {
    // Here the stored entry says that no output is wanted. The same open Synth with nothing stored
    // would be imported instead, as in the test before.
    props->setValue("quillmoorMidiDevices", R"({"inputs":[],"output":{"identifier":"","name":""}})");
    midiOutputs = devices({{"Synth", "s-1"}});
    defaultOutputAtStart = "s-1";
    makeSettings();
    EXPECT_EQ(midi->defaultOutput, "");
    EXPECT_TRUE(logger.lines.contains("[audio] MIDI output went away: "));
}

// The fake ports list nothing here, so names and identifiers can only come from the XML. The
// doubled MIDIINPUT entry must end up in the list once.
TEST_F(StandaloneAudioSettingsTest, MidiMemoryIsRebuiltFromTheDeviceSetupWhenUnreadable) {
    props->setValue("quillmoorMidiDevices", "{broken");
    props->setValue("audioSetup", R"(<DEVICESETUP defaultMidiOutput="Synth" defaultMidiOutputDevice="s-1">)"
                                  R"(<MIDIINPUT name="Pedalboard" identifier="p-1"/>)"
                                  R"(<MIDIINPUT name="Pedalboard" identifier="p-1"/></DEVICESETUP>)");
    makeSettings();
    EXPECT_EQ(props->getValue("quillmoorMidiDevices"),
              R"({"inputs":[{"identifier":"p-1","name":"Pedalboard"}],"output":{"identifier":"s-1","name":"Synth"}})");
}

TEST_F(StandaloneAudioSettingsTest, DestroyedSettingsIgnoreLatePostedCalls) {
    props->setValue("quillmoorMidiDevices", R"({"inputs":[{"identifier":"p-1","name":"Pedalboard"}]})");
    makeSettings();
    // A copy, because the original lives in the fake ports and is destroyed with them.
    auto listChanged = midi->listChanged;
    auto* ports = midi;
    ports->inputs = devices({{"Pedalboard", "p-1"}});
    // Only posts the work; the call is still waiting when the settings object goes away.
    listChanged();
    settings.reset();  // the fake ports go with it; the posted call must not touch them
    standalone_test::dispatchPendingMessages();
    // Nothing is left to compare: the test passes if the late call returns without using the
    // destroyed objects.
    SUCCEED();
}

}  // namespace
