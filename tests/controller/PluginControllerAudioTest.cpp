#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "engine/foundation/Wav.h"
#include "tests/controller/ControllerFixture.h"
#include "tests/controller/ControllerTestEffects.h"
#include "tests/support/AllocationCounter.h"

namespace raredazo::test {
namespace {

class AudioEntry : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        MakeController();
        controller->Prepare(48000.0, 128);
    }

    bool Block() {
        float* in[2] = {left.data(), right.data()};
        float* out[2] = {left.data(), right.data()};
        return controller->ProcessAudio(in, out, 128);
    }

    std::array<float, 128> left{};
    std::array<float, 128> right{};
};

TEST_F(AudioEntry, HeldMutexSkipsBlocksAndQueuedMidiWaitsInOrder) {
    {
        std::lock_guard lock(controller->engineMutex);
        controller->automation.SetCustomSlot("cc7", "Level", "global.outputTrim", std::nullopt,
                                             MidiControlMap{MidiControlMap::ControlChange, -1, 7}, std::nullopt);
    }
    {
        std::lock_guard held(controller->engineMutex);
        for (std::uint8_t i = 1; i <= 5; ++i) {
            controller->EnqueueMidi({0xb0, 7, static_cast<std::uint8_t>(20 * i), 0});
            // Held past the audio thread's bounded wait: from another thread the block is skipped.
            bool processed = true;
            std::thread audio([&] { processed = Block(); });
            audio.join();
            EXPECT_FALSE(processed);
        }
        EXPECT_EQ(controller->automation.HandledMidiCount(), 0u);
    }
    EXPECT_TRUE(Block());
    ASSERT_EQ(controller->automation.HandledMidiCount(), 5u);
    // Applied in arrival order: the last value stays.
    EXPECT_FLOAT_EQ(controller->automation.FindSlot("cc7")->value.load(), 100.0f / 127.0f);
    EXPECT_NEAR(controller->mixer.GetGlobalChainConfig().outputGain, -40.0 + 60.0 * (100.0 / 127.0), 1e-4);
    EXPECT_TRUE(Block());
    EXPECT_EQ(controller->automation.HandledMidiCount(), 5u);  // applied once
}

// A commit holds the engine mutex for a few microseconds, and a holder the
// scheduler stops holds it for longer: the audio thread waits up to 15% of its
// block's period (400 us for 128 frames at 48 kHz) instead of giving up the
// block, but never longer. Whether the holder lets go in time depends on the
// scheduler (a preempted holder outlasts any bound), so rounds run until a
// block that started under a 200 us hold goes through; a single try would
// fail every one.
TEST_F(AudioEntry, ABlockWaitsOutABriefHoldButGivesUpALongOne) {
    int started = 0;
    int processed = 0;
    int failed = 0;
    const std::uint64_t givenUpBefore = controller->givenUpAudioBlocks.load();
    for (int round = 0; round < 500 && processed == 0; ++round) {
        std::atomic<bool> held{false};
        std::atomic<bool> blockStarted{false};
        std::atomic<bool> released{false};
        std::thread holder([&] {
            std::lock_guard lock(controller->engineMutex);
            held = true;
            while (!blockStarted.load()) std::this_thread::yield();
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
            while (std::chrono::steady_clock::now() < until) {
            }
            released = true;
        });
        while (!held.load()) std::this_thread::yield();
        blockStarted = true;
        const bool stillHeld = !released.load();
        const bool ok = Block();
        holder.join();
        failed += ok ? 0 : 1;
        if (stillHeld) {
            ++started;
            processed += ok ? 1 : 0;
        }
    }
    EXPECT_EQ(processed, 1) << "no block that started under a brief hold went through in " << started;
    EXPECT_EQ(controller->givenUpAudioBlocks.load() - givenUpBefore, static_cast<std::uint64_t>(failed));

    // Held for good: the block is given up (and counted) while the mutex is still held.
    const std::uint64_t before = controller->givenUpAudioBlocks.load();
    std::atomic<bool> returned{false};
    bool ok = true;
    {
        std::lock_guard held(controller->engineMutex);
        std::thread audio([&] {
            ok = Block();
            returned = true;
        });
        audio.join();
        EXPECT_TRUE(returned.load());
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(controller->givenUpAudioBlocks.load(), before + 1);
    EXPECT_GE(controller->longestEngineLockWaitNs.load(), 400'000);

    // A long block's share (15% of 4096 frames, 12.8 ms) is held to 1 ms.
    controller->longestEngineLockWaitNs.store(0);
    std::vector<float> longLeft(4096), longRight(4096);
    {
        std::lock_guard held(controller->engineMutex);
        std::thread audio([&] {
            float* in[2] = {longLeft.data(), longRight.data()};
            float* out[2] = {longLeft.data(), longRight.data()};
            ok = controller->ProcessAudio(in, out, 4096);
        });
        audio.join();
    }
    EXPECT_FALSE(ok);
    EXPECT_GE(controller->longestEngineLockWaitNs.load(), 1'000'000);
    EXPECT_LT(controller->longestEngineLockWaitNs.load(), 12'000'000);
}

// A block whose wait ran out just as the holder let go (this thread was not
// running when its deadline came, as a virtual machine's processor is stopped
// for a while) takes the mutex the holder left free instead of giving up.
TEST_F(AudioEntry, ABlockTakesTheMutexAHolderLeftFreeAsItsWaitRanOut) {
    static std::atomic<bool> release;
    static std::atomic<bool> released;
    release = false;
    released = false;
    std::atomic<bool> held{false};
    std::thread holder([&] {
        std::unique_lock lock(controller->engineMutex);
        held = true;
        while (!release.load()) std::this_thread::yield();
        lock.unlock();
        released = true;
    });
    while (!held.load()) std::this_thread::yield();
    PluginController::engineLockWaitRanOut = [] {
        release = true;
        while (!released.load()) std::this_thread::yield();
    };
    const std::uint64_t before = controller->givenUpAudioBlocks.load();
    const bool ok = Block();
    PluginController::engineLockWaitRanOut = nullptr;
    holder.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(controller->givenUpAudioBlocks.load(), before);
}

// The audio thread that wakes on the processor of a committing thread takes
// that processor from it while it holds the mutex (an audio thread at real-time
// priority always does). Spinning there, the block would wait out its whole
// patience for a holder that cannot run; it steps aside instead, and the
// holder's few remaining microseconds let the block through. Other tasks on
// that processor may still take the time a round needs, so the rounds go on
// until most have gone through or too many have not.
TEST_F(AudioEntry, ABlockGoesThroughAHolderThatSharesItsProcessor) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof allowed, &allowed), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);

    constexpr int kWanted = 8;
    constexpr int kMostRounds = 40;
    int through = 0;
    int rounds = 0;
    for (; rounds < kMostRounds && through < kWanted; ++rounds) {
        std::atomic<bool> held{false};
        std::atomic<bool> blockStarted{false};
        std::thread holder([&] {  // pinned to the same processor: a thread starts with its creator's
            std::lock_guard lock(controller->engineMutex);
            held = true;
            // Runs again only once the block has left the processor (or ended).
            while (!blockStarted.load()) std::this_thread::yield();
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
            while (std::chrono::steady_clock::now() < until) {
            }
        });
        while (!held.load()) std::this_thread::yield();
        blockStarted = true;
        through += Block() ? 1 : 0;
        holder.join();
    }
    ::pthread_setaffinity_np(::pthread_self(), sizeof allowed, &allowed);
    EXPECT_EQ(through, kWanted) << through << " of " << rounds << " blocks went through";
}

TEST_F(AudioEntry, ProcessingAndMidiQueueingAllocateNothing) {
    Block();
    AllocationGuard guard;
    controller->EnqueueMidi({0x90, 60, 100, 0});
    EXPECT_TRUE(Block());
    EXPECT_EQ(guard.HeapOperations(), 0u);
}

// A controller mapped to a node parameter of the running preset is heard from
// the block its event arrives in, or from the next processed block after a busy one.
TEST_F(AudioEntry, AMappedControllerMovesANodeParameterInTheRenderedOutput) {
    controller->HandleUIMessage(
        R"({"type":"addActivePreset","presetId":"slot-1","preset":{"id":"p","name":"Gain","graph":{"nodes":[)"
        R"({"id":"g","type":"gain"}],"edges":[{"from":"__input__","to":"g"},{"from":"g","to":"__output__"}]}}})");
    {
        std::lock_guard lock(controller->engineMutex);
        ASSERT_TRUE(controller->automation.SetCustomSlot("cc74", "Gain", "node.gain.gainDb", std::nullopt,
                                                         MidiControlMap{MidiControlMap::ControlChange, -1, 74},
                                                         std::nullopt));
    }
    const float centre = 0.70710678f;  // a voice at pan 0 reaches each side at cos(pi/4)
    auto render = [&] {
        left.fill(0.25f);
        right.fill(0.25f);
        return Block();
    };
    controller->SetOfflineRendering(true);
    for (int block = 0; block < 20; ++block) ASSERT_TRUE(render());
    EXPECT_NEAR(left[5], centre * 0.25f, 1e-5);
    struct Step {
        std::uint8_t value;
        double db;
    };
    for (const Step& step : {Step{0, -24.0}, Step{127, 24.0}, Step{64, -24.0 + 48.0 * (64.0 / 127.0)}}) {
        controller->EnqueueMidi({0xB0, 74, step.value, 17});
        ASSERT_TRUE(render());
        const float expected = centre * 0.25f * static_cast<float>(std::pow(10.0, step.db / 20.0));
        EXPECT_NEAR(left[0], expected, 1e-5 * expected) << int(step.value);
        EXPECT_NEAR(right[127], expected, 1e-5 * expected) << int(step.value);
    }

    controller->SetOfflineRendering(false);
    {
        std::lock_guard held(controller->engineMutex);
        controller->EnqueueMidi({0xB0, 74, 0, 0});
        bool processed = true;
        std::thread audio([&] { processed = render(); });
        audio.join();
        EXPECT_FALSE(processed);
    }
    ASSERT_TRUE(render());
    EXPECT_NEAR(left[0], centre * 0.25f * std::pow(10.0f, -24.0f / 20.0f), 1e-6);
    // The change reaches the edited preset's side through the node change queue.
    EXPECT_TRUE(controller->automation.HasNodeChanges());
}

// On settled silence the chains rest; a mapped note must still be heard. Here
// it opens the mix of an echo that kept circulating unheard: the note wakes
// the chains, and the echoes sound although no input came.
TEST_F(AudioEntry, AMappedNoteAfterARestIsHeard) {
    controller->HandleUIMessage(
        R"({"type":"addActivePreset","presetId":"slot-1","preset":{"id":"p","name":"Echo","graph":{"nodes":[)"
        R"({"id":"d","type":"delay_digital","params":{"time":500,"feedback":0.95,"mix":0}}],)"
        R"("edges":[{"from":"__input__","to":"d"},{"from":"d","to":"__output__"}]}}})");
    {
        std::lock_guard lock(controller->engineMutex);
        ASSERT_TRUE(controller->automation.SetCustomSlot("note60", "Echo", "node.delay_digital.mix", std::nullopt,
                                                         MidiControlMap{MidiControlMap::NoteOn, -1, 60}, std::nullopt));
    }
    double phase = 0.0;
    auto render = [&](bool tone) {
        for (int i = 0; i < 128; ++i) {
            left[i] = right[i] = tone ? 0.5f * static_cast<float>(std::sin(phase)) : 0.0f;
            phase += 2.0 * M_PI * 440.0 / 48000.0;
        }
        EXPECT_TRUE(Block());
        float peak = 0.0f;
        for (int i = 0; i < 128; ++i) peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
        return peak;
    };
    for (int block = 0; block < 20; ++block) render(true);
    float unheard = 0.0f;
    for (int block = 0; block < 12 * 375; ++block) unheard = std::max(unheard, block > 375 ? render(false) : 0.0f);
    EXPECT_LT(unheard, 1e-6f);
    ASSERT_TRUE(controller->mixer.IsResting());

    controller->EnqueueMidi({0x90, 60, 127, 0});
    float heard = 0.0f;
    for (int block = 0; block < 375; ++block) heard = std::max(heard, render(false));
    EXPECT_GT(heard, 0.01f);
}

// MIDI to a node parameter, a trim and a trigger, and a host batch: the audio
// side of automation allocates nothing.
TEST_F(AudioEntry, AutomationOnTheAudioThreadAllocatesNothing) {
    controller->HandleUIMessage(
        R"({"type":"addActivePreset","presetId":"slot-1","preset":{"id":"p","name":"Gain","graph":{"nodes":[)"
        R"({"id":"g","type":"gain"}],"edges":[{"from":"__input__","to":"g"},{"from":"g","to":"__output__"}]}}})");
    using Map = MidiControlMap;
    {
        std::lock_guard lock(controller->engineMutex);
        auto& table = controller->automation;
        table.SetCustomSlot("gain", "G", "node.gain.gainDb", std::nullopt, Map{Map::ControlChange, -1, 74},
                            std::nullopt);
        table.SetCustomSlot("bypass", "B", "node.gain.bypass", std::nullopt, Map{Map::NoteOn, -1, 60}, std::nullopt);
        table.SetDefaultSlotOverrides("default.outputLevel", std::nullopt,
                                      Map{Map::ControlChange, -1, 7, Map::Relative}, std::nullopt);
        table.SetDefaultSlotOverrides("default.scene2", std::nullopt, Map{Map::ProgramChange, -1, 3}, std::nullopt);
        table.BindDawParameters(table.GetSlotIds());
    }
    const std::vector<std::string> ids = controller->automation.GetSlotIds();
    const std::pair<int, float> hostValues[] = {{12, 0.5f}, {13, 1.0f}, {-1, 0.3f}};
    auto block = [&](int i) {
        const auto v = static_cast<std::uint8_t>(i % 128);
        controller->EnqueueMidi({0xB0, 74, v, 0});
        controller->EnqueueMidi({0xB0, 7, static_cast<std::uint8_t>(60 + i % 8), 1});
        controller->EnqueueMidi({0x90, 60, 100, 2});
        controller->EnqueueMidi({0xB0, 0, 1, 3});
        controller->EnqueueMidi({0xC0, 3, 0, 4});
        controller->EnqueueMidi({0xF8, 0, 0, 5});
        EXPECT_TRUE(controller->ApplyAutomationFromDAW(hostValues, ids, false));
        EXPECT_TRUE(Block());
    };
    for (int i = 0; i < 4; ++i) block(i);
    AllocationGuard guard;
    for (int i = 0; i < 64; ++i) block(i);
    EXPECT_EQ(guard.HeapOperations(), 0u);
}

TEST_F(AudioEntry, ABackingTrackAndAPreviewPlayWithoutAllocating) {
    // The practice tool's output stage (equaliser on) and a looping preview
    // on the audio path; the real-time sanitizer pass runs this too.
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    const std::vector<std::uint8_t> wav = util::EncodeStereo16BitWav(tone, tone, 48000);
    controller->practiceTool->LoadFileFromBytes(wav, "t.wav");
    controller->practiceTool->SetEqEnabled(true);
    controller->practiceTool->Play();
    ASSERT_TRUE(controller->demoPreview->StartPreviewFromBytes(wav, "d", "", true));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (controller->practiceTool->QueuedFrames() < 128 * 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(controller->practiceTool->QueuedFrames(), 128u * 20u);
    Block();
    AllocationGuard guard;
    float heard = 0.0f;
    for (int b = 0; b < 20; ++b) {
        left.fill(0.0f);
        right.fill(0.0f);
        EXPECT_TRUE(Block());
        for (float v : left) heard = std::max(heard, std::fabs(v));
    }
    EXPECT_EQ(guard.HeapOperations(), 0u);
    EXPECT_GT(heard, 0.1f);
}

TEST_F(AudioEntry, ARiffCaptureRecordsWithoutAllocating) {
    // Count-in, recording, progress and the end of a take on the audio path;
    // the real-time sanitizer pass runs this too.
    controller->HandleUIMessage(R"({"type":"startRiffCapture","tempoBpm":300,"bars":1,"countInBars":1})");
    ASSERT_TRUE(controller->riffCapture);
    left.fill(0.25f);
    right.fill(-0.25f);
    Block();
    AllocationGuard guard;
    for (int b = 0; b < 700 && !controller->riffCapture->completed; ++b) {
        left.fill(0.25f);
        right.fill(-0.25f);
        EXPECT_TRUE(Block());
    }
    EXPECT_EQ(guard.HeapOperations(), 0u);
    EXPECT_TRUE(controller->riffCapture->completed);
}

TEST_F(AudioEntry, AnAddedEmptyPresetPassesTheSignalAndASecondSlotOfTheSameIdIsRefused) {
    const std::string add = R"({"type":"addActivePreset","presetId":"slot-1","preset":{"id":"p","name":"Empty",)"
                            R"("graph":{"nodes":[],"edges":[{"from":"__input__","to":"__output__"}]}}})";
    controller->HandleUIMessage(add);
    EXPECT_EQ(controller->mixer.GetPresetCount(), 1);

    std::array<float, 128> inLeft{}, inRight{};
    for (std::size_t i = 0; i < inLeft.size(); ++i) {
        inLeft[i] = 0.25f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
        inRight[i] = inLeft[i];
    }
    for (int block = 0; block < 20; ++block) {
        left = inLeft;
        right = inRight;
        ASSERT_TRUE(Block());
    }
    // A voice at pan 0 reaches each side at cos(pi/4) of its level.
    const float centre = 0.70710678f;
    for (std::size_t i = 0; i < left.size(); ++i) {
        EXPECT_NEAR(left[i], centre * inLeft[i], 1e-5) << i;
        EXPECT_NEAR(right[i], centre * inRight[i], 1e-5) << i;
    }

    // A slot id already running adds nothing and reports nothing; the state is broadcast.
    controller->OnWebContentLoaded();
    host.ClearSent();
    controller->HandleUIMessage(add);
    EXPECT_EQ(controller->mixer.GetPresetCount(), 1);
    const auto types = host.SentTypes();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "state");
    EXPECT_EQ(std::find(types.begin(), types.end(), "error"), types.end());
}

TEST_F(AudioEntry, HostTempoIsLimitedForThePlugin) {
    struct Case {
        double host;
        double effective;
    };
    for (const Case c : {Case{0.0, 120.0}, Case{-3.0, 120.0}, Case{400.0, 300.0}, Case{10.0, 30.0}, Case{97.5, 97.5}}) {
        host.tempo = c.host;
        EXPECT_EQ(controller->GetEffectiveTempoBpm(), c.effective) << c.host;
        EXPECT_TRUE(Block());
    }
}

TEST_F(AudioEntry, LatencyIsReportedOnlyWhenItChanges) {
    // Prepare reported the first total (the start value -1 never matches).
    ASSERT_EQ(host.latencyReports.size(), 1u);
    controller->UpdateHostLatency();
    EXPECT_EQ(host.latencyReports.size(), 1u);

    controller->holdingHostCalls = true;
    controller->reportedLatencySamples = 7;
    controller->UpdateHostLatency();
    EXPECT_EQ(host.latencyReports.size(), 1u);
    EXPECT_TRUE(controller->heldLatencyUpdate);
    controller->ReleaseHeldHostCalls();
    EXPECT_EQ(host.latencyReports.size(), 2u);
    EXPECT_EQ(host.latencyReports.back(), host.latencyReports.front());
}

TEST_F(AudioEntry, PrepareRestartsTheMetronomeOnlyInTheStandaloneProgram) {
    const int pluginResets = controller->metronome->resetTransportCalls;
    controller->Prepare(44100.0, 64);
    EXPECT_EQ(controller->metronome->resetTransportCalls, pluginResets);

    host.standalone = true;
    controller->Prepare(96000.0, 64);
    EXPECT_EQ(controller->metronome->resetTransportCalls, pluginResets + 1);
    EXPECT_EQ(controller->metronome->lastClickSampleRate, 96000.0);
}

TEST_F(AudioEntry, EveryPreparationSendsTheControllerDisplayTextAgain) {
    std::array<std::uint8_t, 39> out{};
    controller->SyncControllerDisplay();
    EXPECT_EQ(controller->TakeControllerDisplaySysEx(out), 7u);  // no preset: the empty text
    controller->SyncControllerDisplay();
    EXPECT_EQ(controller->TakeControllerDisplaySysEx(out), 0u);

    for (const bool standalone : {false, true}) {
        host.standalone = standalone;
        controller->Prepare(48000.0, 64);
        controller->SyncControllerDisplay();
        EXPECT_EQ(controller->TakeControllerDisplaySysEx(out), 7u) << "standalone " << standalone;
        controller->SyncControllerDisplay();
        EXPECT_EQ(controller->TakeControllerDisplaySysEx(out), 0u);
    }
}

// The host's prepare call never fails because of one effect: the failure is
// logged, that effect passes audio through, and every voice runs at the new size.
TEST_F(AudioEntry, AnEffectThatCannotPrepareIsLoggedAndPassedByAtTheNewBlockSize) {
    RegisterControllerTestEffects();
    {
        std::lock_guard lock(controller->engineMutex);
        ASSERT_TRUE(controller->mixer.AddActivePreset(ChainPreset({{"bad", kPrepareThrowsType}}), "a", "a"));
        ASSERT_TRUE(controller->mixer.AddActivePreset(ChainPreset({{"fx", kHalfType}}), "b", "b"));
    }
    EXPECT_NO_THROW(controller->Prepare(48000.0, 1024));
    EXPECT_NE(SessionLog().find("Effect preparation failed (preset a)"), std::string::npos) << SessionLog();
    EXPECT_EQ(controller->mixer.GetNodeProcessor("b", "fx")->maxBlockSize, 1024);

    std::vector<float> left(1024, 1.0f), right(1024, 1.0f);
    float* channels[2] = {left.data(), right.data()};
    for (int block = 0; block < 2; ++block) {
        std::fill(left.begin(), left.end(), 1.0f);
        std::fill(right.begin(), right.end(), 1.0f);
        ASSERT_TRUE(controller->ProcessAudio(channels, channels, 1024));
    }
    // Voice a passes the signal, voice b halves it; each at cos(pi/4) of its level.
    for (const std::size_t i : {0u, 500u, 1023u}) EXPECT_NEAR(left[i], 1.5f * 0.70710678f, 1e-5f) << i;
}

TEST_F(AudioEntry, DemoPreviewEndingEndsGuidanceTiedToIt) {
    // A one-shot clip of 200 frames: still playing after the first block, over in the second.
    const std::vector<float> clip(200, 0.25f);
    ASSERT_TRUE(controller->demoPreview->StartPreviewFromBytes(util::EncodeStereo16BitWav(clip, clip, 48000), "c",
                                                               "Clip", false));
    controller->metronome->guidanceTiedToPreview = true;
    Block();
    EXPECT_TRUE(controller->metronome->previewSeen);
    Block();
    EXPECT_FALSE(controller->demoPreview->IsPreviewActive());
    EXPECT_FALSE(controller->metronome->guidanceTiedToPreview);
    EXPECT_FALSE(controller->metronome->previewSeen);
}

}  // namespace
}  // namespace raredazo::test
