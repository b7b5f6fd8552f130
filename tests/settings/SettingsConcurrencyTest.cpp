#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/settings/SettingsTestSupport.h"

namespace raredazo::test {
namespace {

// The host switches offline rendering on its own thread while the message
// thread changes the quality and the audio thread renders: the last push
// always carries the quality and mode in force, and nothing races.
class SettingsConcurrency : public ControllerFixture {};

TEST_F(SettingsConcurrency, OfflineSwitchesAndQualityChangesEndWithTheEffectiveQualityPushed) {
    PluginController& c = MakeController();
    c.Prepare(48000.0, 128);
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        std::vector<float> left(128), right(128);
        float* io[2] = {left.data(), right.data()};
        while (!stop.load()) c.ProcessAudio(io, io, 128);
    });
    std::thread hostThread([&] {
        for (int i = 0; i < 200; ++i) c.SetOfflineRendering(i % 2 == 0);
    });
    for (int i = 0; i < 200; ++i) {
        c.appSettings["audio.nam.oversampling"] = i % 4;
        c.appSettings["audio.dsp.outputLimiterEnabled"] = i % 2 == 0;
        c.ApplyNamQualitySettings();
        c.ApplyDspLevelTargetSettingsFromAppSettings();
        c.ApplyUserInputCalibrationSettingsFromAppSettings();
    }
    hostThread.join();
    stop = true;
    audio.join();

    const PluginController::NamQualityConfig effective = c.EffectiveNamQuality();
    const auto& defaults = c.mixer.GlobalChain().preExecutor->GetNodeTypeConfigDefaults();
    EXPECT_EQ(defaults.at("49ea214c-91e6-41f9-bd27-ad6eec0ae90a").at("oversampling"),
              std::to_string(effective.oversampling));
    EXPECT_FALSE(c.offlineRendering);
}

// Rendering offline, a block waits while the message thread holds the engine
// rather than leaving a silent hole in the rendered audio; in real time it is
// skipped as before.
TEST_F(SettingsConcurrency, OfflineBlocksWaitForTheEngineRealTimeBlocksSkip) {
    PluginController& c = MakeController();
    c.Prepare(48000.0, 128);
    for (const bool offline : {false, true}) {
        c.SetOfflineRendering(offline);
        const std::uint64_t givenUp = c.givenUpAudioBlocks.load();
        std::atomic<int> processed{-1};
        c.engineMutex.lock();
        std::thread audio([&] {
            std::vector<float> left(128), right(128);
            float* io[2] = {left.data(), right.data()};
            processed = c.ProcessAudio(io, io, 128) ? 1 : 0;
        });
        if (offline) {
            // Held up inside the mutex's lock(), the block can only go on once
            // it is let go; one that gave up instead has answered by then.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (c.engineMutex.Waiting() == 0 && processed.load() < 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            EXPECT_EQ(processed.load(), -1) << "offline: answered while the engine was held";
            EXPECT_EQ(c.engineMutex.Waiting(), 1) << "offline: not waiting for the engine";
        } else {
            // Real time, the block gives up by itself while the engine is held.
            audio.join();
        }
        c.engineMutex.unlock();
        if (audio.joinable()) audio.join();
        EXPECT_EQ(processed.load(), offline ? 1 : 0) << (offline ? "offline" : "real time");
        EXPECT_EQ(c.givenUpAudioBlocks.load(), givenUp + (offline ? 0 : 1)) << (offline ? "offline" : "real time");
    }
}

}  // namespace
}  // namespace raredazo::test
