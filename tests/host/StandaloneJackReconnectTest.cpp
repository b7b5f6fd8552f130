// The standalone's JACK device against a real JACK server (jackd with its dummy
// driver, private to each test): a server that starts after the program, also
// when no driver had a device, or stops and starts again while it runs, is
// found and its device reopened; every stop, and a server that hangs, reach
// the page's state.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/standalone/StandaloneAudioSettings.h"
#include "tests/host/DummyJackServer.h"
#include "tests/host/HostTestSupport.h"
#include "tests/host/StandaloneTestDoubles.h"

namespace {

using Clock = std::chrono::steady_clock;
using standalone_test::DummyJackServer;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A JUCE standalone holder around the pass-through processor, with the JACK
// driver chosen and no other driver's device open.
class StandaloneJackReconnect : public ::testing::Test {
protected:
    void SetUp() override {
        if (!standalone_test::jackdInstalled()) GTEST_SKIP() << "jackd is not installed";
        static int serial = 0;
        serverName = "quillmoor-reconnect-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
        ::setenv("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
        ::setenv("JACK_NO_START_SERVER", "1", 1);
        server = std::make_unique<DummyJackServer>(serverName);
        quillmoor::test::BecomeMessageThread();
        folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getChildFile("qm-jack-reconnect-" + juce::Uuid().toString());
        folder.createDirectory();
        juce::PropertiesFile::Options options;
        options.millisecondsBeforeSaving = -1;
        props = std::make_unique<juce::PropertiesFile>(folder.getChildFile("test.settings"), options);
        // What a player who plays through JACK has saved.
        props->setValue("audioSetup", R"(<DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" )"
                                      R"(audioInputDeviceName="system" audioDeviceRate="48000" )"
                                      R"(audioDeviceBufferSize="128"/>)");
    }

    void TearDown() override {
        settings.reset();
        holder.reset();
        props.reset();
        if (server) server->stop();
        folder.deleteRecursively();
        ::unsetenv("JACK_NO_START_SERVER");
        // Later tests of this binary must not reach a server of this one.
        ::setenv("JACK_DEFAULT_SERVER", "quillmoor-unit-tests-no-server", 1);
    }

    void makeHolder(standalone_test::ProcessorShape shape = {}) {
        standalone_test::setNextProcessorShape(shape);
        holder = std::make_unique<juce::StandalonePluginHolder>(props.get(), false);
        auto& manager = holder->deviceManager;
        // A computer with a sound card opens ALSA when JACK is not there: the
        // player chooses JACK again.
        if (manager.getCurrentAudioDeviceType() != "JACK") {
            manager.closeAudioDevice();
            manager.setCurrentAudioDeviceType("JACK", true);
        }
    }

    void makeSettings() {
        if (holder == nullptr) makeHolder();
        settings = std::make_unique<StandaloneAudioSettings>(
            *holder, [this](const juce::String& text) { states.push_back(juce::JSON::parse(text)); },
            std::make_unique<standalone_test::FakeMidiPorts>());
    }

    juce::var request(const juce::String& json) {
        states.clear();
        settings->handleRequest(json.toStdString());
        return states.empty() ? juce::var() : states.back();
    }

    // The last state the page was sent.
    juce::var lastState() const { return states.empty() ? juce::var() : states.back()["state"]; }

    // Runs the message loop until the processor has processed `count` more
    // blocks from the device, or the time is up.
    bool audioRuns(long count = 20, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        const long from = standalone_test::processedBlocks();
        return quillmoor::test::PumpMessagesUntil([&] { return standalone_test::processedBlocks() >= from + count; },
                                                  limit);
    }

    bool deviceOpen() {
        auto* device = holder->deviceManager.getCurrentAudioDevice();
        return device != nullptr && device->isOpen();
    }

    std::string serverName;
    std::unique_ptr<DummyJackServer> server;
    juce::File folder;
    std::unique_ptr<juce::PropertiesFile> props;
    std::unique_ptr<juce::StandalonePluginHolder> holder;
    std::unique_ptr<StandaloneAudioSettings> settings;
    std::vector<juce::var> states;
};

TEST_F(StandaloneJackReconnect, AServerStartedAfterTheProgramIsFoundByWhatThePlayerDoes) {
    // Rescan, "Reset device", and choosing JACK again from another driver.
    const struct {
        const char* name;
        const char* request;
        bool fromAnotherDriver;
    } cases[] = {
        {"rescan", R"({"action":"getState","rescan":true})", false},
        {"reset", R"({"action":"resetDevice"})", false},
        {"choose JACK", R"({"action":"setDeviceType","deviceType":"JACK"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeHolder();
        if (c.fromAnotherDriver) {
            holder->deviceManager.addAudioDeviceType(std::make_unique<standalone_test::FakeAudioDeviceType>(
                "Fake", juce::StringArray{"Fake In"}, juce::StringArray{"Fake Out"}));
            holder->deviceManager.setCurrentAudioDeviceType("Fake", true);
        }
        makeSettings();
        const auto before = request(R"({"action":"getState"})")["state"];
        EXPECT_EQ(before["deviceType"].toString(), c.fromAnotherDriver ? "Fake" : "JACK");
        if (!c.fromAnotherDriver) {
            EXPECT_FALSE(before["deviceOpen"]);
        }

        ASSERT_TRUE(server->start());
        ASSERT_TRUE(server->waitUntilServing());
        const auto reply = request(c.request);
        EXPECT_EQ(reply["error"].toString(), "");
        const auto& state = reply["state"];
        EXPECT_EQ(state["deviceType"].toString(), "JACK");
        EXPECT_TRUE(state["deviceOpen"]);
        EXPECT_EQ(state["outputDevice"].toString(), "system");
        EXPECT_EQ(static_cast<double>(state["sampleRate"]), 48000.0);
        EXPECT_EQ(static_cast<int>(state["bufferSize"]), 128);
        EXPECT_TRUE(audioRuns());

        settings.reset();
        holder.reset();
        server->stop();
    }
}

TEST_F(StandaloneJackReconnect, AServerStartedAfterTheProgramIsReconnectedByItself) {
    makeSettings();
    EXPECT_FALSE(deviceOpen());
    const auto waiting = request(R"({"action":"getState"})")["state"];
    EXPECT_EQ(waiting["deviceType"].toString(), "JACK");
    EXPECT_TRUE(waiting["reconnecting"]);
    EXPECT_TRUE(settings->isReconnecting());

    // The server takes a few hundred milliseconds to start, then one poll at most.
    const auto startedAt = Clock::now();
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(audioRuns(1, std::chrono::milliseconds(3000)));
    const double toSound = millisecondsSince(startedAt);
    std::printf("[ figures  ] jackd start to the first processed block: %.0f ms\n", toSound);
    RecordProperty("jackdStartToSoundMs", std::to_string(static_cast<int>(toSound)));
    EXPECT_TRUE(audioRuns());
    EXPECT_TRUE(deviceOpen());
    EXPECT_FALSE(lastState()["reconnecting"]);
    EXPECT_TRUE(lastState()["deviceOpen"]);
    // Nothing polls while the device plays.
    EXPECT_FALSE(settings->isReconnecting());
}

TEST_F(StandaloneJackReconnect, AServerRestartedWhileTheProgramRunsIsReconnected) {
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(server->waitUntilServing());
    makeSettings();
    ASSERT_TRUE(deviceOpen());
    ASSERT_TRUE(audioRuns());
    EXPECT_FALSE(settings->isReconnecting());

    // Stopped: the page hears that JACK's device closed and that the program waits for it.
    server->stop();
    ASSERT_TRUE(quillmoor::test::PumpMessagesUntil([&] {
        const auto state = lastState();
        return state.isObject() && !state["deviceOpen"] && state["reconnecting"];
    }));
    EXPECT_EQ(lastState()["deviceType"].toString(), "JACK");
    EXPECT_TRUE(settings->isReconnecting());

    // Back with the same settings, then once more at another rate and period,
    // which the device takes from the server.
    const struct {
        int rate;
        int period;
    } restarts[] = {{48000, 128}, {44100, 256}};
    for (const auto& restart : restarts) {
        SCOPED_TRACE(restart.rate);
        server->stop();
        const auto startedAt = Clock::now();
        ASSERT_TRUE(server->start(restart.rate, restart.period));
        ASSERT_TRUE(audioRuns(1));
        std::printf("[ figures  ] jackd restart (%d Hz, %d frames) to the first processed block: %.0f ms\n",
                    restart.rate, restart.period, millisecondsSince(startedAt));
        EXPECT_TRUE(audioRuns());
        auto* device = holder->deviceManager.getCurrentAudioDevice();
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->getCurrentSampleRate(), restart.rate);
        EXPECT_EQ(device->getCurrentBufferSizeSamples(), restart.period);
        EXPECT_EQ(holder->deviceManager.getCurrentAudioDeviceType(), "JACK");
        EXPECT_EQ(holder->deviceManager.getAudioDeviceSetup().outputDeviceName, "system");
        EXPECT_FALSE(settings->isReconnecting());
        EXPECT_TRUE(quillmoor::test::PumpMessagesUntil([&] { return lastState()["deviceOpen"] == juce::var(true); }));
    }
}

// A first start on a computer without a sound card or a JACK server: the
// driver in use has no device. A JACK server started then brings the sound by
// itself, or at once through Rescan or "Reset device".
TEST_F(StandaloneJackReconnect, WithNoDeviceOpenAServerStartedLaterBringsTheSound) {
    const struct {
        const char* name;
        const char* request;  // nullptr: nothing but waiting
    } cases[] = {
        {"by itself", nullptr},
        {"rescan", R"({"action":"getState","rescan":true})"},
        {"reset", R"({"action":"resetDevice"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        props->removeValue("audioSetup");
        standalone_test::setNextProcessorShape({});
        holder = std::make_unique<juce::StandalonePluginHolder>(props.get(), false);
        auto& manager = holder->deviceManager;
        ASSERT_EQ(manager.getCurrentAudioDevice(), nullptr);
        // Where the first driver finds a device (a sound card), one without any stands in.
        if (auto* first = manager.getCurrentDeviceTypeObject();
            first == nullptr || !first->getDeviceNames(false).isEmpty() || !first->getDeviceNames(true).isEmpty()) {
            manager.closeAudioDevice();
            manager.addAudioDeviceType(std::make_unique<standalone_test::FakeAudioDeviceType>(
                "Fake", juce::StringArray{}, juce::StringArray{}));
            manager.setCurrentAudioDeviceType("Fake", true);
        }
        const auto driver = manager.getCurrentDeviceTypeObject()->getTypeName();
        makeSettings();
        const auto before = request(R"({"action":"getState"})")["state"];
        EXPECT_EQ(before["deviceType"].toString(), driver);
        EXPECT_FALSE(before["deviceOpen"]);
        EXPECT_TRUE(before["reconnecting"]);

        const auto startedAt = Clock::now();
        ASSERT_TRUE(server->start());
        if (c.request != nullptr) {
            ASSERT_TRUE(server->waitUntilServing());
            const auto reply = request(c.request);
            EXPECT_EQ(reply["error"].toString(), "");
            EXPECT_TRUE(reply["state"]["deviceOpen"]);
        }
        const bool sounds = audioRuns(1, std::chrono::milliseconds(5000));
        EXPECT_TRUE(sounds);
        if (sounds && c.request == nullptr) {
            std::printf("[ figures  ] no device, jackd start to the first processed block: %.0f ms\n",
                        millisecondsSince(startedAt));
        }
        EXPECT_TRUE(audioRuns());
        EXPECT_EQ(manager.getCurrentAudioDeviceType(), "JACK");
        EXPECT_TRUE(quillmoor::test::PumpMessagesUntil([&] {
            const auto state = lastState();
            return state.isObject() && state["deviceOpen"] && state["deviceType"] == juce::var("JACK");
        }));
        EXPECT_FALSE(settings->isReconnecting());

        settings.reset();
        holder.reset();
        server->stop();
    }
}

// A server that hangs stops the blocks without a word to the device: the page
// is told that no sound runs, and that it runs again when the server goes on.
TEST_F(StandaloneJackReconnect, AServerThatHangsIsToldAsSilenceAndItsReturnAsSound) {
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(server->waitUntilServing());
    makeSettings();
    ASSERT_TRUE(audioRuns());
    ASSERT_TRUE(request(R"({"action":"getState"})")["state"]["deviceOpen"]);

    server->pause();
    const bool told = quillmoor::test::PumpMessagesUntil(
        [&] {
            const auto state = lastState();
            return state.isObject() && !state["deviceOpen"];
        },
        std::chrono::milliseconds(5000));
    server->resume();
    ASSERT_TRUE(told);
    EXPECT_EQ(lastState()["deviceType"].toString(), "JACK");
    EXPECT_TRUE(audioRuns());
    EXPECT_TRUE(quillmoor::test::PumpMessagesUntil([&] { return lastState()["deviceOpen"] == juce::var(true); }));
}

// The server killed again and again while the program plays: every time the
// page is told that no audio runs, and every restart brings the sound back.
TEST_F(StandaloneJackReconnect, EveryKillOfTheServerIsToldAndEveryRestartBringsTheSoundBack) {
    constexpr int kKills = 24;
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(server->waitUntilServing());
    // A processor that takes a while to let go: the device announces its stop,
    // releases the processor and only then reads as closed.
    makeHolder({.releaseMs = 50});
    makeSettings();
    ASSERT_TRUE(audioRuns());
    int told = 0, restarted = 0;
    double longestToSound = 0.0;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE(kill);
        // Half the kills let the server say goodbye, half do not.
        server->stop(kill % 2 == 0 ? SIGTERM : SIGKILL);
        const bool stopped = quillmoor::test::PumpMessagesUntil(
            [&] {
                const auto state = lastState();
                return state.isObject() && !state["deviceOpen"];
            },
            std::chrono::milliseconds(5000));
        told += stopped ? 1 : 0;
        EXPECT_TRUE(stopped) << "the page still holds " << juce::JSON::toString(lastState(), true);

        const auto startedAt = Clock::now();
        ASSERT_TRUE(server->start());
        const bool back = audioRuns(1, std::chrono::milliseconds(5000)) && quillmoor::test::PumpMessagesUntil([&] {
                              return lastState()["deviceOpen"] == juce::var(true);
                          });
        longestToSound = std::max(longestToSound, millisecondsSince(startedAt));
        restarted += back ? 1 : 0;
        EXPECT_TRUE(back);
        if (!back) break;
    }
    std::printf(
        "[ figures  ] JACK kills told to the page: %d of %d; restarts with sound: %d; longest restart to "
        "sound: %.0f ms\n",
        told, kKills, restarted, longestToSound);
    RecordProperty("killsTold", std::to_string(told) + "/" + std::to_string(kKills));
}

}  // namespace
