#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "engine/foundation/Realtime.h"
#include "tests/controller/ControllerFixture.h"
#include "tests/controller/ControllerTestEffects.h"
#include "tests/support/Interruptions.h"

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
            if (c.ProcessAudio(channels, channels, 64)) processed.fetch_add(1);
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
        for (const char* message : messages) c.HandleUIMessage(message);
        c.HandleUIMessage(addVoice(round + 2));
        c.OnIdle();
        c.metronome->ownTempoBpm = 60.0 + round;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        c.Prepare(48000.0, 64);
    }
    while (processed.load() < 10) std::this_thread::yield();
    stop = true;
    audio.join();
    EXPECT_GE(c.automation.HandledMidiCount(), 10u);
}

// The audio thread's try-lock, spin and bounded wait on the engine mutex
// against a holder that takes it again and again for a few microseconds,
// with pauses between blocks and between holds, and both threads interrupted
// at random moments, so that a release falls before, inside and after every
// step of the wait. Neither side stops for good: in every half second blocks
// go through and the holder takes the mutex, and once both have stopped the
// mutex is free.
TEST_F(ControllerConcurrency, TheAudioThreadsBoundedWaitAndABriefHolderBothGoOn) {
#if defined(QM_UNDER_TSAN)
    constexpr int kWindows = 2;
#else
    constexpr int kWindows = 4;
#endif
    constexpr auto kWindow = std::chrono::milliseconds(500);
    PluginController& c = MakeController();
    c.Prepare(48000.0, 128);
    test::Interruptions interruptions;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> blocks{0};
    std::atomic<std::uint64_t> holds{0};
    const std::uint64_t givenUpBefore = c.givenUpAudioBlocks.load();
    const auto spin = [](int us) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
        while (std::chrono::steady_clock::now() < until) {
        }
    };
    std::thread audio([&] {
        interruptions.AddThisThread();
        std::minstd_rand random(5);
        std::uniform_int_distribution<int> pauseUs(0, 30);
        float left[128] = {};
        float right[128] = {};
        float* channels[2] = {left, right};
        while (!stop.load()) {
            if (c.ProcessAudio(channels, channels, 128)) blocks.fetch_add(1);
            spin(pauseUs(random));
        }
    });
    std::thread holder([&] {
        interruptions.AddThisThread();
        std::minstd_rand random(3);
        std::uniform_int_distribution<int> holdUs(0, 20);
        std::uniform_int_distribution<int> pauseUs(0, 30);
        while (!stop.load()) {
            {
                std::lock_guard lock(c.engineMutex);
                spin(holdUs(random));
            }
            holds.fetch_add(1);
            spin(pauseUs(random));
        }
    });
    int stalledWindow = -1;
    for (int window = 0; window < kWindows && stalledWindow < 0; ++window) {
        const std::uint64_t blocksBefore = blocks.load();
        const std::uint64_t holdsBefore = holds.load();
        std::this_thread::sleep_for(kWindow);
        if (blocks.load() == blocksBefore || holds.load() == holdsBefore) stalledWindow = window;
    }
    // Said before the joins, which a side stuck for good never lets return.
    EXPECT_EQ(stalledWindow, -1) << "no block went through, or the holder never took the mutex, in a half second";
    stop = true;
    audio.join();
    holder.join();
    EXPECT_TRUE(c.engineMutex.try_lock()) << "a side ended holding the mutex";
    c.engineMutex.unlock();
    std::printf("[ mutex    ] %llu blocks, %llu given up, %llu holds, %llu interruptions\n",
                static_cast<unsigned long long>(blocks.load()),
                static_cast<unsigned long long>(c.givenUpAudioBlocks.load() - givenUpBefore),
                static_cast<unsigned long long>(holds.load()), static_cast<unsigned long long>(interruptions.Sent()));
}

}  // namespace
}  // namespace raredazo::test
