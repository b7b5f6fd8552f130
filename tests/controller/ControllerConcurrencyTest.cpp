#include <atomic>
#include <chrono>
#include <thread>

#include "tests/controller/ControllerFixture.h"
#include "tests/controller/ControllerTestEffects.h"

namespace raredazo::test {
namespace {

using ControllerConcurrency = ControllerFixture;

// The audio thread runs blocks through a voice and queues MIDI while the
// message thread dispatches page messages, ticks, broadcasts and prepares
// again: nothing the two share may race.
TEST_F(ControllerConcurrency, AudioBlocksRunWhileTheMessageThreadWorks) {
    host.standalone = true;
    RegisterControllerTestEffects();
    PluginController& c = MakeController();
    {
        // Dual mono asked for on a one-channel input stays staged: every
        // preparation stages twins without the mutex while the tempo moves.
        std::lock_guard lock(c.engineMutex);
        host.channelCounts = {1, 2};
        c.mixer.SetDualMono(true);
    }
    c.Prepare(48000.0, 64);
    LoadPage();
    auto addVoice = [](int slot) {  // a new slot each time, whose twins are not staged yet
        return R"({"type":"addActivePreset","presetId":"p)" + std::to_string(slot) +
               R"(","preset":{"id":"p","name":"Half","graph":{"nodes":[)"
               R"({"id":"half","type":"qm-ctl-half"}],"edges":[{"from":"__input__","to":"half"},)"
               R"({"from":"half","to":"__output__"}]}}})";
    };
    c.HandleUIMessage(addVoice(1));
    ASSERT_EQ(c.mixer.GetPresetCount(), 1);

    std::atomic<bool> stop{false};
    std::atomic<int> processed{0};
    std::thread audio([&] {
        float left[64] = {};
        float right[64] = {};
        float* channels[2] = {left, right};
        std::uint8_t cc = 0;
        while (!stop.load()) {
            c.EnqueueMidi({0xb0, static_cast<std::uint8_t>(cc++ & 0x7f), 1, 0});
            if (c.ProcessAudio(channels, channels, 64))
                processed.fetch_add(1);
        }
    });

    const char* messages[] = {
        R"({"type":"setSetting","key":"metronome.bpm","value":140})",
        R"({"type":"setSetting","key":"audio.dsp.outputLimiterEnabled","value":true})",
        R"({"type":"uiVisibility","visible":false})",
        R"({"type":"uiVisibility","visible":true})",
        R"({"type":"setPresetMix","presetId":"p1","value":0.5})",
        R"({"type":"uiSettingsChanged","patch":{"a":1}})",
        R"({"type":"requestState"})",
        R"({"type":"removeActivePreset","presetId":"p1"})",
    };
    for (int round = 0; round < 8; ++round) {
        for (const char* message : messages)
            c.HandleUIMessage(message);
        c.HandleUIMessage(addVoice(round + 2));
        c.OnIdle();
        c.metronome->ownTempoBpm = 60.0 + round;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        c.Prepare(48000.0, 64);
    }
    while (processed.load() < 10)
        std::this_thread::yield();
    stop = true;
    audio.join();
    EXPECT_GE(c.automation.HandledMidiCount(), 10u);
}

}  // namespace
}  // namespace raredazo::test
