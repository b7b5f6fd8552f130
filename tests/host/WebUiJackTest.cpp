// The standalone program's window against a real JACK server (jackd with its
// dummy driver, private to the test): the bar over the views says when no
// sound can come, every time the server goes away, and goes when the sound is
// back; a first start without any device finds a server started later by
// itself. Run alone, as the other tests against a JACK server.
#include "DummyJackServer.h"
#include "WebUiHarness.h"
#include "WebUiStandaloneWindows.h"

namespace {

using namespace quillmoor::test::webui;
using standalone_test::DeviceBlockCounter;
using standalone_test::DummyJackServer;

const std::string kBar =
    "(() => { const n = document.getElementById('audio-notice');"
    " return n.hidden ? null : [...n.children].map(c => c.textContent); })()";
const std::string kDspFigure = "document.querySelector('#dsp-load .meter-text').textContent";

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

class WebUiJack : public WebUiFixture {
protected:
    void SetUp() override {
        if (!standalone_test::jackdInstalled()) GTEST_SKIP() << "jackd is not installed";
        WebUiFixture::SetUp();
        serverName = "quillmoor-web-ui-jack-" + std::to_string(::getpid());
        server = std::make_unique<DummyJackServer>(serverName);
    }
    void TearDown() override {
        if (server) server->stop();
        WebUiFixture::TearDown();
    }

    // The window with the blocks of its device counted; the counter leaves
    // the device manager before the window goes.
    struct Program {
        std::unique_ptr<MainWindow> window;
        PluginEditor* editor = nullptr;
        juce::AudioDeviceManager* devices = nullptr;
        DeviceBlockCounter blocks;
        ~Program() {
            if (devices != nullptr) devices->removeAudioCallback(&blocks);
        }
    };
    void open(StandaloneWindows& windows, Program& program) {
        program.window = windows.open();
        program.editor = dynamic_cast<PluginEditor*>(program.window->getContentComponent());
        program.devices = &program.window->getPluginHolder()->deviceManager;
        program.devices->addAudioCallback(&program.blocks);
    }
    // A step that passes once the device has delivered `count` more blocks.
    static Scenario::Step Sounds(const Program& program, long count = 20) {
        auto from = std::make_shared<std::optional<long>>();
        return [&program, from, count] {
            if (!*from) *from = program.blocks.count();
            if (program.blocks.count() < **from + count) return false;
            from->reset();
            return true;
        };
    }

    std::string serverName;
    std::unique_ptr<DummyJackServer> server;
};

// Killed 20 times while the program plays (half of the kills without a word
// from the server): each time the bar comes with JACK's text and the DSP
// figure gives way to a dash; each restart brings the sound back and takes
// the bar away. A server that hangs shows the bar too, until it goes on.
TEST_F(WebUiJack, EveryKillOfTheServerShowsTheBarAndARestartTakesItAway) {
    juce::ScopedJuceInitialiser_GUI gui;
    StandaloneWindows windows(home, serverName);
    windows.settings.setValue("audioSetup", R"(<DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" )"
                                            R"(audioInputDeviceName="system" audioDeviceRate="48000" )"
                                            R"(audioDeviceBufferSize="128"/>)");
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(server->waitUntilServing());
    Program program;
    open(windows, program);
    ASSERT_NE(program.editor, nullptr);
    Page page{program.editor->getBrowser(), {}, {}, 0};
    const auto& shown = *program.editor;
    std::map<std::string, std::size_t> colours;
    json bar, dsp;
    const auto barGone = [&] { return page.poll(kBar, [](const json& v) { return v.is_null(); }); };
    const auto dspFigure = [&] {
        return page.poll(kDspFigure, [&](const json& v) {
            dsp = v;
            return v.is_string() && v.get<std::string>().find('%') != std::string::npos;
        });
    };
    Scenario scenario;
    ASSERT_TRUE(
        scenario.run({[&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); }, Sounds(program),
                      barGone, dspFigure, ScreenshotStep(display->name(), shown, "jack-playing", colours["playing"])},
                     std::chrono::seconds(30)))
        << "stopped at step " << scenario.stepsDone() << "; DSP " << dsp.dump();

    constexpr int kKills = 20;
    int barsShown = 0, dashes = 0;
    std::set<std::string> texts;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE(kill);
        const int signal = kill % 2 == 0 ? SIGTERM : SIGKILL;
        std::vector<Scenario::Step> stopped{
            [&] {
                server->stop(signal);
                return true;
            },
            [&] {
                return page.poll(kBar, [&](const json& v) {
                    bar = v;
                    return v.is_array();
                });
            },
            [&] {
                return page.poll(kDspFigure, [&](const json& v) {
                    dsp = v;
                    return v == "–";
                });
            },
        };
        if (kill < 2)
            stopped.push_back(ScreenshotStep(display->name(), shown, "jack-killed-" + std::to_string(kill),
                                             colours["killed-" + std::to_string(kill)]));
        Scenario afterKill;
        afterKill.run(stopped, std::chrono::seconds(8));
        if (afterKill.stepsDone() >= 2) {
            ++barsShown;
            texts.insert(bar.dump());
        }
        if (afterKill.stepsDone() >= 3) ++dashes;
        EXPECT_EQ(afterKill.stepsDone(), stopped.size()) << "bar " << bar.dump() << "; DSP " << dsp.dump();

        Scenario restart;
        ASSERT_TRUE(restart.run({[&] { return server->start(); }, Sounds(program), barGone, dspFigure},
                                std::chrono::seconds(15)))
            << "stopped at step " << restart.stepsDone() << "; bar " << bar.dump();
    }
    // A server that hangs says nothing to the device; its blocks stop all the same.
    json hung;
    Scenario pause;
    EXPECT_TRUE(pause.run({[&] {
                               server->pause();
                               return true;
                           },
                           [&] {
                               return page.poll(kBar, [&](const json& v) {
                                   hung = v;
                                   return v.is_array();
                               });
                           },
                           ScreenshotStep(display->name(), shown, "jack-hung", colours["hung"]),
                           [&] {
                               server->resume();
                               return true;
                           },
                           Sounds(program), barGone},
                          std::chrono::seconds(15)))
        << "stopped at step " << pause.stepsDone() << "; bar " << hung.dump();
    server->resume();
    EXPECT_EQ(hung, json({"No sound: the program is not connected to the JACK server.", "Reconnect"}));

    std::printf("[ figures  ] bars shown over the JACK kills: %d of %d; DSP figure a dash: %d of %d\n", barsShown,
                kKills, dashes, kKills);
    RecordProperty("barsShown", std::to_string(barsShown) + "/" + std::to_string(kKills));
    EXPECT_EQ(barsShown, kKills);
    EXPECT_EQ(texts,
              (std::set<std::string>{
                  json({"JACK is not running: start it; the program reconnects by itself", "Reconnect"}).dump()}));
    for (const auto& [name, count] : colours) EXPECT_GT(count, 50u) << name;
}

// A first start on a computer without a sound card and without a JACK server:
// the bar names the driver and the one step; a server started then brings the
// sound without the player choosing anything.
TEST_F(WebUiJack, AFirstStartWithoutADeviceFindsAServerStartedLater) {
    juce::ScopedJuceInitialiser_GUI gui;
    {
        std::unique_ptr<juce::AudioIODeviceType> alsa(juce::AudioIODeviceType::createAudioIODeviceType_ALSA());
        alsa->scanForDevices();
        if (!alsa->getDeviceNames(false).isEmpty() || !alsa->getDeviceNames(true).isEmpty())
            GTEST_SKIP() << "this computer has an ALSA device";
    }
    StandaloneWindows windows(home, serverName);
    Program program;
    open(windows, program);
    ASSERT_NE(program.editor, nullptr);
    Page page{program.editor->getBrowser(), {}, {}, 0};
    const auto& shown = *program.editor;
    std::map<std::string, std::size_t> colours;
    json bar;
    std::chrono::steady_clock::time_point startedAt;
    double toSound = 0.0;
    Scenario scenario;
    ASSERT_TRUE(scenario.run({
                                 [&] { return page.poll(kReady, [](const json& v) { return v.is_object(); }); },
                                 [&] {
                                     return page.poll(kBar, [&](const json& v) {
                                         bar = v;
                                         return v.is_array();
                                     });
                                 },
                                 ScreenshotStep(display->name(), shown, "jack-no-device", colours["no device"]),
                                 [&] {
                                     startedAt = std::chrono::steady_clock::now();
                                     return server->start();
                                 },
                                 Sounds(program, 1),
                                 [&] {
                                     toSound = MillisecondsSince(startedAt);
                                     return true;
                                 },
                                 Sounds(program),
                                 [&] { return page.poll(kBar, [](const json& v) { return v.is_null(); }); },
                                 ScreenshotStep(display->name(), shown, "jack-found", colours["found"]),
                             },
                             std::chrono::seconds(45)))
        << "stopped at step " << scenario.stepsDone() << "; bar " << bar.dump();
    std::printf("[ figures  ] first start without a device: jackd start to the first block: %.0f ms\n", toSound);
    RecordProperty("jackdStartToSoundMs", std::to_string(static_cast<int>(toSound)));
    EXPECT_EQ(program.devices->getCurrentAudioDeviceType(), "JACK");
    EXPECT_EQ(bar, json({"No sound: no audio device was found for ALSA. Start JACK; the program connects to it by "
                         "itself.",
                         "Reconnect"}));
    for (const auto& [name, count] : colours) EXPECT_GT(count, 50u) << name;
}

}  // namespace
