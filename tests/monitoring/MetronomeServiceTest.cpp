/*
 * Drives MetronomeService through a fake plug-in host and checks the audio it renders, the beat
 * messages it sends and the settings it stores. Requests enter as JSON through ApplyRequest,
 * Render turns the current plan into clicks, and OnIdle hands the newest beat to a callback that
 * collects the text. The expected sound is computed here from the click formula or from the kit
 * files, sample by sample where timing matters. Kit tests write their own WAV files and manifests
 * to a temporary folder, apart from the last test, which loads the installed kit.
 */
#include "engine/monitoring/MetronomeService.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "engine/foundation/FileIO.h"
#include "engine/foundation/FileSystem.h"
#include "engine/foundation/SessionLog.h"
#include "engine/foundation/Wav.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/FakePluginHost.h"

namespace raredazo {
namespace {

using nlohmann::json;

// Holds everything the service works with. The service is declared last and so destroyed first,
// while the settings it writes to and the list its callback fills still exist.
struct Metronome : ::testing::Test {
    test::FakePluginHost host;
    json settings = json::object();
    std::filesystem::path userFolder;
    std::vector<std::string> sent;
    std::unique_ptr<MetronomeService> service;

    void SetUp() override {
        // Outside standalone mode a request to enable the metronome is refused, so most tests need
        // this set.
        host.standalone = true;
        Make();
    }
    void Make() {
        service = std::make_unique<MetronomeService>(host, settings, userFolder,
                                                     [this](const std::string& text) { sent.push_back(text); });
    }
    // Applies a request and starts the metronome with synthetic clicks.
    void Start(const json& request) {
        // The stored settings are loaded first, so that the values of the request have the last
        // word.
        service->ApplySettingsFromAppSettings();
        auto full = request;
        // Set on the copy after the request's own values, so the metronome starts whatever the
        // request says about it.
        full["enabled"] = true;
        service->ApplyRequest(full);
    }
    // Renders n samples of silence in blocks of the given size.
    void RenderInto(std::vector<float>& left, std::vector<float>& right, std::size_t n, int block) {
        // Both buffers are resized and cleared on each call. Tests can reuse them, and whatever is
        // not zero afterwards came from the metronome.
        left.assign(n, 0.0f);
        right.assign(n, 0.0f);
        for (std::size_t at = 0; at < n; at += static_cast<std::size_t>(block)) {
            // The last block may be shorter: 24001 samples in blocks of 128 end with one of 65.
            const int count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), n - at));
            float* channels[2] = {left.data() + at, right.data() + at};
            service->Render(channels, count);
        }
    }
};

// The synthetic click written out directly: a sine of the voice's frequency
// under a linear decay over 20 ms, starting at zero.
double ReferenceClick(double frequency, double rate, int i) {
    // 960 samples at 48 kHz and 882 at 44.1 kHz.
    const int length = static_cast<int>(rate * 0.02);
    if (i < 0 || i >= length) return 0.0;
    // The decay runs from 1 down to 1/length. The cast comes before the division, which would
    // otherwise be done in integers and give 0 for each i above 0.
    return static_cast<double>(length - i) / length * std::sin(2.0 * std::numbers::pi * frequency * i / rate);
}

TEST_F(Metronome, QuarterNotesAt120AreSampleExactForTenMinutes) {
    Start({{"bpm", 120}});
    // The default volume of -12 dB is a factor of 0.2512, and centre pan gives each side cos(45
    // degrees), 0.7071, which makes 0.1776 per channel.
    const double out = std::pow(10.0, -12.0 / 20.0) * std::cos(std::numbers::pi / 4.0);
    // A block of 97 does not divide the 24000 samples of a beat, so beats start at changing places
    // inside a block. Beat 1, for example, starts 41 samples into block 247.
    std::vector<float> left(97), right(97);
    double peak = 0.0;
    double worst = 0.0;
    // 28.8 million samples, or 1200 beats. They are compared block by block, so the whole run
    // never has to be kept in memory.
    const std::int64_t total = 48000LL * 600;
    for (std::int64_t at = 0; at < total; at += 97) {
        const int count = static_cast<int>(std::min<std::int64_t>(97, total - at));
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        float* channels[2] = {left.data(), right.data()};
        service->Render(channels, count);
        for (int j = 0; j < count; ++j) {
            const std::int64_t s = at + j;
            // At 120 BPM a beat lasts 0.5 s, which is 24000 samples. The expected position comes
            // from the absolute sample number, so even a slow drift over the ten minutes would
            // show.
            const std::int64_t beat = s / 24000;
            const bool accent = beat % 4 == 0;
            const double expected = out * (accent ? 1.0 : 0.55) *
                                    ReferenceClick(accent ? 2700.0 : 1800.0, 48000.0, static_cast<int>(s % 24000));
            worst = std::max(worst, std::abs(left[static_cast<std::size_t>(j)] - expected));
            ASSERT_EQ(left[static_cast<std::size_t>(j)], right[static_cast<std::size_t>(j)]);
            peak = std::max(peak, static_cast<double>(std::abs(left[static_cast<std::size_t>(j)])));
        }
    }
    EXPECT_LT(worst, 2e-6);
    // The peak stays below the full level because the decay has already begun when the sine first
    // nears 1, about four samples in.
    EXPECT_LE(peak, 0.1776);
    EXPECT_GT(peak, 0.17);
}

TEST_F(Metronome, SixteenthTripletsAt60Play2250HzSubdivisionsEvery7350Samples) {
    host.sampleRate = 44100.0;
    // A sixteenth triplet splits the beat into six ticks, and at 60 BPM a beat is 44100 samples,
    // so a tick is 7350.
    Start({{"bpm", 60}, {"subdivision", "1/16T"}});
    std::vector<float> left, right;
    RenderInto(left, right, 44100 * 2, 128);
    const double out = std::pow(10.0, -12.0 / 20.0) * std::cos(std::numbers::pi / 4.0);
    double worst = 0.0;
    for (std::size_t s = 0; s < left.size(); ++s) {
        const std::size_t tick = s / 7350;
        const bool beat = tick % 6 == 0;
        const bool accent = tick == 0;  // bar position 0 only in the first two beats
        // Each kind of tick has its own pitch and gain: 2700 Hz at 1.0 for the accent, 1800 Hz at
        // 0.55 for a plain beat and 2250 Hz at 0.3 for a subdivision.
        const double frequency = !beat ? 2250.0 : accent ? 2700.0 : 1800.0;
        const double gain = !beat ? 0.3 : accent ? 1.0 : 0.55;
        const double expected = out * gain * ReferenceClick(frequency, 44100.0, static_cast<int>(s % 7350));
        worst = std::max(worst, std::abs(left[s] - expected));
    }
    EXPECT_LT(worst, 2e-6);
}

TEST_F(Metronome, SevenEighthsAt137KeepEveryOnsetWithinOneSampleOfTheGrid) {
    Start({{"bpm", 137}, {"timeSigNum", 7}, {"timeSigDen", 8}});
    // The tempo counts quarter notes, so an eighth is half of one: about 10510.95 samples, not a
    // whole number, which makes rounding matter.
    const double samplesPerTick = 0.5 * 48000.0 * 60.0 / 137.0;
    std::vector<float> left, right;
    RenderInto(left, right, 48000 * 120, 97);
    // A click is silent on its first sample; it is the only sound in a tick.
    std::vector<std::size_t> onsets;
    // Starts at 1 and stores s - 1, because the first audible sample is the second of its click.
    // The gap of 2000 is longer than a click of 960 samples and shorter than a tick, so zero
    // crossings inside a click do not count as new onsets.
    for (std::size_t s = 1; s < left.size(); ++s)
        if (left[s] != 0.0f && (onsets.empty() || s > onsets.back() + 2000)) onsets.push_back(s - 1);
    // 5760000 samples hold exactly 548 ticks, numbered 0 to 547; the next would start just past
    // the end.
    ASSERT_EQ(onsets.size(), 548u);  // two minutes of eighths at 137
    // Each onset is measured against its absolute place on the grid and not against the one
    // before, so rounding errors that add up are caught.
    for (std::size_t k = 0; k < onsets.size(); ++k)
        ASSERT_LE(std::abs(static_cast<double>(onsets[k]) - k * samplesPerTick), 1.0) << k;
}

TEST_F(Metronome, PanAndSilentBeats) {
    // The two-letter pattern repeats over the default four beats as HSHS, which leaves beat 1
    // silent.
    Start({{"pan", -1.0}, {"beatPattern", "HS"}});
    std::vector<float> left, right;
    RenderInto(left, right, 48000, 128);
    double leftPeak = 0.0, rightPeak = 0.0, secondBeat = 0.0;
    for (std::size_t s = 0; s < left.size(); ++s) {
        leftPeak = std::max(leftPeak, static_cast<double>(std::abs(left[s])));
        rightPeak = std::max(rightPeak, static_cast<double>(std::abs(right[s])));
        // At the default 120 BPM beat 1 starts at sample 24000, long after the first click has
        // ended, so this half must be exactly zero.
        if (s >= 24000) secondBeat = std::max(secondBeat, static_cast<double>(std::abs(left[s])));
    }
    // Panned fully left, the channel keeps the whole 0.251 of -12 dB, where centre pan would leave
    // 0.178. The right side is allowed a rounding remainder.
    EXPECT_GT(leftPeak, 0.2);
    EXPECT_LT(rightPeak, 1e-7);
    EXPECT_EQ(secondBeat, 0.0);
    // A silent beat makes no sound but is still reported, so a display can keep following the bar.
    service->OnIdle(true);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0]),
              (json{{"type", "metronomeBeat"}, {"beatIndex", 1}, {"beatsPerBar", 4}, {"level", "silent"}}));
}

TEST_F(Metronome, OnlyTheNewestBeatIsReportedAndOnlyWhenAllowed) {
    Start({{"bpm", 120}});
    std::vector<float> left, right;
    // Beat 1 starts at sample 24000, so 24001 samples are the fewest that reach it.
    RenderInto(left, right, 24001, 128);  // beats 0 and 1
    // A call that may not send leaves the beat waiting; the next permitted call still reports it.
    service->OnIdle(false);
    EXPECT_TRUE(sent.empty());
    service->OnIdle(true);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0])["beatIndex"], 1);
    EXPECT_EQ(json::parse(sent[0])["level"], "normal");
    // The beat has been reported already, so nothing is sent until Render reaches another one.
    service->OnIdle(true);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(Metronome, ThePlugInNeverClicksAndFollowsTheHostTempo) {
    host.standalone = false;
    // In a plug-in the request is refused: nothing changes and nothing has to be saved.
    EXPECT_EQ(service->ApplyRequest({{"enabled", true}}), std::make_pair(false, false));
    json state = json::object();
    service->AppendStateTo(state);
    EXPECT_EQ(state["enabled"], false);
    EXPECT_EQ(state["clickType"], "kit1");
    EXPECT_EQ(state["clickTypes"], json::array());
    EXPECT_EQ(state["subdivisions"].size(), 6u);
    // Sets the flag directly, past the refusal, to show that Render by itself stays silent in a
    // plug-in.
    service->enabled = true;
    std::vector<float> left, right;
    RenderInto(left, right, 48000, 128);
    for (const float v : left) ASSERT_EQ(v, 0.0f);
    // The host tempo is clamped to 30 to 300 BPM, while 0 counts as no tempo and gives 120.
    for (const auto& [hostTempo, expected] : std::vector<std::pair<double, double>>{{400, 300}, {0, 120}, {10, 30}}) {
        host.tempo = hostTempo;
        EXPECT_EQ(service->EffectiveTempoBpm(), expected) << hostTempo;
    }
}

TEST_F(Metronome, BarSecondsFollowTheMeter) {
    // Before the settings are applied the answer falls back to four quarters at 120 BPM.
    EXPECT_DOUBLE_EQ(service->BarSeconds(), 2.0);  // no plan
    service->ApplySettingsFromAppSettings();
    EXPECT_DOUBLE_EQ(service->BarSeconds(), 2.0);
    service->ApplyRequest({{"timeSigNum", 6}, {"timeSigDen", 8}});
    // Six eighths are three quarter notes of 0.5 s each at 120 BPM.
    EXPECT_DOUBLE_EQ(service->BarSeconds(), 1.5);
    service->ApplyRequest({{"bpm", 10}});
    EXPECT_EQ(service->EffectiveTempoBpm(), 30.0);
}

// The first value of the pair that ApplyRequest returns tells whether anything changed, the second
// whether a stored setting did. Switching the metronome on changes state but is not stored.
TEST_F(Metronome, RequestsChangeStateAndSaveOnlyPersistentSettings) {
    service->ApplySettingsFromAppSettings();
    // A stored on/off flag is planted here to show that the request removes it and does not update
    // it.
    settings["metronome.enabled"] = true;
    EXPECT_EQ(service->ApplyRequest({{"enabled", true}}), std::make_pair(true, false));
    EXPECT_FALSE(settings.contains("metronome.enabled"));
    EXPECT_TRUE(service->TransportRestartPending());
    std::vector<float> left, right;
    // A pending restart is taken by the next rendered block, so even a short render clears it.
    RenderInto(left, right, 128, 128);
    EXPECT_FALSE(service->TransportRestartPending());
    // The metronome is already on, so asking again must not throw the running bar back to its
    // start.
    service->ApplyRequest({{"enabled", true}});
    EXPECT_FALSE(service->TransportRestartPending());

    EXPECT_EQ(service->ApplyRequest({{"bpm", 500}}), std::make_pair(true, true));
    EXPECT_EQ(settings["metronome.bpm"], 300.0);
    // A value of the wrong type, an empty kit id and a request that is no object are all ignored
    // without an error.
    EXPECT_EQ(service->ApplyRequest({{"bpm", "fast"}, {"clickType", ""}}), std::make_pair(false, false));
    EXPECT_EQ(service->ApplyRequest(json::array()), std::make_pair(false, false));

    service->ApplyRequest({{"timeSigNum", 4}, {"grouping", "2+2"}, {"beatPattern", "HLML"}});
    EXPECT_EQ(service->Grouping(), "2+2");
    EXPECT_EQ(service->BeatPattern(), "HLML");
    RenderInto(left, right, 128, 128);
    // Seven beats no longer fit 2+2, so the grouping is cleared and the pattern is built anew. The
    // old HLML is not stretched over the longer bar.
    EXPECT_EQ(service->ApplyRequest({{"timeSigNum", 7}}), std::make_pair(true, true));
    EXPECT_EQ(service->Grouping(), "");
    EXPECT_EQ(service->BeatPattern(), "HLLLLLL");
    EXPECT_EQ(service->CurrentPlan()->beats.size(), 7u);
    EXPECT_EQ(settings["metronome.timeSigNum"], 7);
    EXPECT_EQ(settings["metronome.beatPattern"], "HLLLLLL");
    EXPECT_TRUE(service->TransportRestartPending());

    // A new grouping rebuilds the pattern, with M at the third and fifth beat where the later
    // groups start.
    service->ApplyRequest({{"grouping", "2+2+3"}});
    EXPECT_EQ(service->BeatPattern(), "HLMLMLL");
    // Uses up the restart left by the meter change, so the check below sees only what the pattern
    // request does.
    RenderInto(left, right, 128, 128);
    // A pattern alone changes how beats sound and not where they fall, so the bar plays on without
    // a restart.
    EXPECT_EQ(service->ApplyRequest({{"beatPattern", "hs"}}), std::make_pair(true, true));
    EXPECT_EQ(service->BeatPattern(), "HSHSHSH");
    EXPECT_FALSE(service->TransportRestartPending());
    // 3 is not taken as a denominator, and 7.0 leaves the numerator at the 7 it already has.
    EXPECT_EQ(service->ApplyRequest({{"timeSigDen", 3}, {"timeSigNum", 7.0}}), std::make_pair(false, false));
    EXPECT_EQ(service->ApplyRequest({{"subdivision", "1/8t"}}), std::make_pair(false, false));
    EXPECT_EQ(service->ApplyRequest({{"subdivision", "1/8T"}}), std::make_pair(true, true));
    EXPECT_EQ(service->CurrentPlan()->ticksPerBeat, 3);
}

TEST_F(Metronome, SettingsMigrateOlderKeysAndDropStoredBuiltInKits) {
    // Assigned into the same object that the service was given, so the service sees these values.
    settings = {{"metronomeBpm", 90},
                {"metronome.clickType", "click"},
                {"metronome.enabled", true},
                {"metronome.timeSigNum", 6},
                {"metronome.timeSigDen", 8},
                {"metronome.clickConfig", json::array({{{"id", "drum"}, {"lowPath", "metronome/kit1/Low.wav"}}, 7})}};
    // True means the settings were changed and need saving. The second call further down returns
    // false: a migration leaves nothing for the next start to do.
    EXPECT_TRUE(service->ApplySettingsFromAppSettings());
    EXPECT_EQ(settings["metronome.bpm"], 90.0);
    // The older key is copied and not moved, so it keeps its value beside the new one.
    EXPECT_EQ(settings["metronomeBpm"], 90);
    EXPECT_EQ(service->ClickType(), "kit1");
    // The stored kit points at a built-in sample and the other entry is no object, so nothing is
    // left to keep and the whole key goes.
    EXPECT_FALSE(settings.contains("metronome.clickConfig"));
    EXPECT_FALSE(settings.contains("metronome.enabled"));
    EXPECT_EQ(settings["metronome.beatPattern"], "HLLMLL");
    EXPECT_FALSE(service->Enabled());
    EXPECT_FALSE(service->ApplySettingsFromAppSettings());
}

TEST_F(Metronome, RenderNeitherAllocatesNorFrees) {
    Start({{"subdivision", "1/32"}, {"bpm", 300}});
    std::vector<float> left(128), right(128);
    float* channels[2] = {left.data(), right.data()};
    // One block runs before counting starts, so work done only in the first block is left out.
    service->Render(channels, 128);
    test::AllocationGuard guard;
    // 256000 samples are a little over 26 beats at 9600 samples each, so many click starts fall
    // inside the counted part.
    for (int i = 0; i < 2000; ++i) service->Render(channels, 128);
    EXPECT_EQ(guard.HeapOperations(), 0u);
}

TEST_F(Metronome, GuidanceReplacesTheMetronomeUntilItsOwnEnd) {
    service->ApplySettingsFromAppSettings();
    service->ApplyRequest({{"bpm", 90}});
    // A guidance tempo of 0 takes over the 90 BPM of the metronome, while the meter is the
    // guidance's own. The metronome itself was never switched on, so any beat reported comes from
    // the guidance.
    service->ActivateGuidance({0.0, 6, 8, "", ""}, true, false);
    EXPECT_TRUE(service->GuidanceActive());
    std::vector<float> left, right;
    RenderInto(left, right, 48000, 128);
    // 6/8 at 90: an eighth is 16000 samples; accent, low, low, medium.
    service->OnIdle(true);
    ASSERT_EQ(sent.size(), 1u);
    // Beats start at 0, 16000 and 32000; beat 3 would start at 48000, the first sample not
    // rendered.
    EXPECT_EQ(json::parse(sent[0])["beatIndex"], 2);
    EXPECT_EQ(json::parse(sent[0])["beatsPerBar"], 6);
    // This guidance was started with false as its last argument. Ending it with true leaves it
    // running, and the call with false stops it.
    service->DeactivateGuidance(true);
    EXPECT_TRUE(service->GuidanceActive());
    service->DeactivateGuidance(false);
    EXPECT_FALSE(service->GuidanceActive());
    RenderInto(left, right, 48000, 128);  // the metronome itself is off
    for (const float v : left) ASSERT_EQ(v, 0.0f);
}

TEST_F(Metronome, SettingsAndGuidanceChangeWhileAudioRuns) {
    // Stands for the lock around the audio engine. Render and the start and end of guidance run
    // under it, while requests, sample reloads and idle calls below run without it, at the same
    // time as Render.
    std::mutex engineMutex;
    Start({{"bpm", 300}});
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        std::vector<float> left(128), right(128);
        float* channels[2] = {left.data(), right.data()};
        while (!stop.load()) {
            // Taken anew for each block and released at the end of the loop body, so the other
            // thread gets its turn.
            std::lock_guard lock(engineMutex);
            service->Render(channels, 128);
            blocks.fetch_add(1);
            if (service->GuidanceActive()) service->DeactivateGuidance(false);
        }
    });
    for (int round = 0; round < 300; ++round) {
        // The values cycle with different periods, so meter, subdivision, volume and pan keep
        // meeting in new combinations, and each round gives Render a new plan to pick up.
        service->ApplyRequest({{"timeSigNum", 3 + round % 5},
                               {"subdivision", round % 2 ? "1/8" : "1/4"},
                               {"volumeDb", -20.0 + round % 10},
                               {"pan", (round % 3) - 1.0}});
        service->RefreshClickSamples(48000.0);
        {
            std::lock_guard lock(engineMutex);
            service->ActivateGuidance({90.0, 4, 4, "", ""}, round % 3 != 0, round % 2 == 0);
        }
        // The list of messages has no lock of its own: it is filled through OnIdle, which runs on
        // this thread alone.
        service->OnIdle(true);
    }
    // A fast machine can finish the rounds before the audio thread reaches a beat: let it play
    // a second more (five beats at 300 BPM) so a beat is always heard.
    const int playedBefore = blocks.load();
    while (blocks.load() < playedBefore + 400) std::this_thread::yield();
    // The audio thread is joined before the last idle call, so the final beat is in place and
    // nothing renders beside it.
    stop = true;
    audio.join();
    service->OnIdle(true);
    EXPECT_FALSE(sent.empty());
}

// ---- Click kits ----

struct ClickKits : Metronome {
    std::filesystem::path root;
    void SetUp() override {
        // The process id and the test name keep test programs that run at the same time out of
        // each other's folders.
        root =
            std::filesystem::temp_directory_path() / ("qm-kits-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run with the same process id may have left behind.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "assets");
        host.assetsPath = root / "assets";
        FileSystem::SetPlatformRootOverride(root / "home");
        // Comes last, because the base class creates the service, and the folders should be in
        // place by then.
        Metronome::SetUp();
    }
    void TearDown() override {
        // The override is set through a static function, so it would outlive this fixture and
        // reach later tests.
        FileSystem::SetPlatformRootOverride({});
        std::filesystem::remove_all(root);
    }
    std::string Log() const {
        // If no log has been written the stream does not open, and the result is an empty string.
        std::ifstream in(util::SessionLogPath(FileSystem().ResolveSettingsDirectory()));
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Writes one constant value to both channels, so a test can recognise the file by its level. A
    // failed ASSERT in here leaves only this helper; the calling test goes on.
    void Wav(const std::string& relative, std::size_t length, float value, int rate = 48000) {
        const auto path = root / "assets" / relative;
        std::filesystem::create_directories(path.parent_path());
        std::vector<float> samples(length, value);
        ASSERT_TRUE(util::WriteStereo16BitWav(path, samples, samples, rate));
    }
    void Text(const std::string& relative, const std::string& text) {
        const auto path = root / "assets" / relative;
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the service reads it.
        std::ofstream(path) << text;
    }
};

TEST_F(ClickKits, BuiltInKitWithOnlyAHighSamplePlaysItForEveryBeat) {
    // No manifest is written: the sample's place in the assets folder is enough for the kit to be
    // found.
    Wav("metronome/kit1/High.wav", 100, 0.5f);
    service->ApplySettingsFromAppSettings();
    ASSERT_EQ(service->Library().Entries().size(), 1u);
    EXPECT_EQ(service->Library().Entries()[0].label, "Drum Kit");
    EXPECT_TRUE(service->Library().Entries()[0].lowPath.empty());
    const auto samples = service->CurrentSamples();
    ASSERT_TRUE(samples);
    // A missing voice points to the one that exists, so no beat falls silent for want of a sample.
    EXPECT_EQ(samples->Voice(controller_detail::ClickVoice::Low), &samples->high);
    EXPECT_EQ(samples->Voice(controller_detail::ClickVoice::Subdivision), &samples->high);

    service->ApplyRequest({{"enabled", true}, {"volumeDb", 0.0}, {"pan", 0.0}});
    std::vector<float> left, right;
    // Covers beat 1 at 24000, its 100 sample frames and 100 samples of silence after them.
    RenderInto(left, right, 24200, 97);
    // Sample value 0.5, plain-beat gain 0.55 and centre pan 0.7071 give about 0.194. The tolerance
    // leaves room for 16-bit rounding.
    const float level = 0.5f * 0.55f * static_cast<float>(std::cos(std::numbers::pi / 4.0));
    EXPECT_NEAR(left[24000], level, 1e-3f);
    EXPECT_NEAR(left[24099], level, 1e-3f);
    EXPECT_EQ(left[24100], 0.0f);
}

TEST_F(ClickKits, ManifestKitsUserKitsAndMalformedEntries) {
    Wav("metronome/a/Low.wav", 50, 0.25f);
    Wav("metronome/b/High.wav", 50, 0.25f);
    // This manifest is used and the one in the plain metronome folder is not read as well, as its
    // kit "other" never appears in the list. Dropped here are a missing file, a kit with only a
    // subdivision sample, a path that climbs out with dots, and an entry that is no object.
    Text("ui/metronome/kits.json",
         R"({"kits": [{"id": "a", "label": "First", "lowPath": "metronome/a/Low.wav"},
                      {"id": "b", "highPath": "metronome/b/High.wav"},
                      {"id": "a", "label": "Again", "lowPath": "metronome/a/Low.wav"},
                      {"id": "gone", "lowPath": "/nowhere/Low.wav"},
                      {"id": "sub", "subPath": "metronome/a/Low.wav"},
                      {"id": "up", "lowPath": "../assets/metronome/a/Low.wav"}, 3]})");
    Text("metronome/kits.json", R"([{"id": "other", "lowPath": "metronome/a/Low.wav"}])");
    settings["metronome.clickType"] = "nosuch";
    // User kits come after the manifest's. The numeric id and the null path are skipped, "b"
    // replaces the manifest kit of that id, and "c" is added.
    settings["metronome.clickConfig"] =
        json::array({{{"id", 5}, {"lowPath", "metronome/a/Low.wav"}},
                     {{"id", "x"}, {"lowPath", nullptr}},
                     {{"id", "b"}, {"label", "Mine"}, {"lowPath", "metronome/a/Low.wav"}},
                     {{"id", "c"}, {"highPath", "metronome/b/High.wav"}}});
    EXPECT_NO_THROW(service->ApplySettingsFromAppSettings());
    json state = json::object();
    service->AppendStateTo(state);
    // A repeated id keeps its first place in the list and takes the later label, so "a" reads
    // Again. Without a label the id is shown, as for "c".
    EXPECT_EQ(state["clickTypes"], json::parse(R"([{"id":"a","label":"Again"},{"id":"b","label":"Mine"},
                                                   {"id":"c","label":"c"}])"));
    // An unknown kit falls back to the first one, which is adopted.
    EXPECT_EQ(service->ClickType(), "a");
    EXPECT_EQ(settings["metronome.clickType"], "a");
    EXPECT_TRUE(service->CurrentSamples());

    // A second library, used without the service. It has no entries until Rebuild is called.
    MetronomeClickLibrary library(host, userFolder);
    EXPECT_EQ(library.Find("a"), nullptr);
    // The target file exists, so it is the climbing path itself that is refused. The absolute path
    // below is returned even though nothing is there; existence is checked later.
    EXPECT_TRUE(library.ResolvePath("../assets/metronome/a/Low.wav").empty());
    EXPECT_EQ(library.ResolvePath("/abs/none.wav"), std::filesystem::path("/abs/none.wav"));
    library.Rebuild(nullptr);
    // With entries present, an empty id finds the first kit.
    ASSERT_NE(library.Find(""), nullptr);
    EXPECT_EQ(library.Find("")->id, "a");
    // Samples are converted to the output rate, so without a valid rate there is nothing to load.
    EXPECT_EQ(library.Load(*library.Find("a"), 0.0), nullptr);
    // A subdivision sample cannot stand in for the beats: a kit needs a low or a high sample.
    MetronomeClickLibrary::ClickTypeConfig onlySub{"s", "s", {}, {}, root / "assets/metronome/a/Low.wav"};
    EXPECT_EQ(library.Load(onlySub, 48000.0), nullptr);
}

// A click sample may be at most 4 s long at a rate of 8 kHz to 1 MHz, as its
// header declares: a longer one is refused before its samples are read, so a
// file that declares 100 M frames but holds a few bytes is refused as too long,
// where a decode would have found it cut short.
TEST_F(ClickKits, SamplesLongerThanAClickNeedsAreRefusedFromTheirHeader) {
    // Each case pairs its low sample with this good high one, so the kit still loads and the
    // refusal of one voice can be seen on its own.
    Wav("high.wav", 10, 0.5f);
    // Sits on both limits at once, exactly 4 s at exactly 8 kHz, and must be accepted.
    Wav("four.wav", 4 * 8000, 0.25f, 8000);
    Wav("five.wav", 5 * 8000, 0.25f, 8000);
    // Four frames at 1 Hz also last exactly 4 s, so only the rule about the rate can refuse this
    // file.
    Wav("one-hertz.wav", 4, 0.25f, 1);
    {
        // 16-bit mono at 48 kHz whose data chunk declares 100 M frames.
        std::ofstream out(root / "assets" / "declared.wav", std::ios::binary);
        // Writes the lowest bytes of a number first, as WAV headers need.
        const auto le = [&](std::uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
        };
        out.write("RIFF", 4);
        le(36 + 200000000u, 4);
        out.write("WAVEfmt ", 8);
        le(16, 4), le(1, 2), le(1, 2), le(48000, 4), le(96000, 4), le(2, 2), le(16, 2);
        out.write("data", 4);
        // 200 million bytes at 2 bytes per frame are 100 million frames, which at 48 kHz last
        // 2083.3 s. Only four frames follow.
        le(200000000u, 4);
        le(0x40004000u, 4), le(0x40004000u, 4);
    }
    const struct {
        const char* file;
        std::size_t frames;  // at 48 kHz; 0: refused
        const char* logged;  // the refusal, before the path
    } cases[] = {
        {"four.wav", 4 * 48000, nullptr},
        {"five.wav", 0, "Metronome low sample too long (5.0 s, at most 4 s): "},
        {"declared.wav", 0, "Metronome low sample too long (2083.3 s, at most 4 s): "},
        {"one-hertz.wav", 0, "Metronome low sample refused (sample rate 1 Hz is outside 8 kHz to 1 MHz): "},
    };
    MetronomeClickLibrary library(host, userFolder);
    for (const auto& c : cases) {
        const auto path = root / "assets" / c.file;
        // The kit fields are id, label, low, high and subdivision path, in that order.
        const auto samples = library.Load({"k", "k", path, root / "assets" / "high.wav", {}}, 48000.0);
        ASSERT_TRUE(samples) << c.file;
        EXPECT_EQ(samples->high.front().size(), 10u) << c.file;
        // A refused voice is left empty and does not fail the load. The accepted one has grown
        // from 32000 to 192000 frames on its way to 48 kHz.
        EXPECT_EQ(samples->low.empty() ? 0 : samples->low.front().size(), c.frames) << c.file;
        if (c.logged != nullptr) {
            EXPECT_NE(Log().find(c.logged + util::PathToUtf8(path)), std::string::npos) << c.file << "\n" << Log();
        }
    }
}

TEST_F(ClickKits, PreparationPostsTheReloadAndClicksSyntheticallyMeanwhile) {
    Wav("metronome/kit1/Low.wav", 100, 0.5f, 44100);
    service->ApplySettingsFromAppSettings();
    ASSERT_TRUE(service->CurrentSamples());
    // 100 * 48000 / 44100 is 108.8, rounded up to 109.
    EXPECT_EQ(service->CurrentSamples()->low.front().size(), 109u);  // 100 samples at 44.1 kHz
    host.sampleRate = 96000.0;
    // Only posts a task; the samples are replaced when the host runs it further down.
    service->ScheduleClickRefresh(96000.0);
    // Until the reload ran, the 44.1 kHz samples are not played: a synthetic
    // click, silent on its first sample.
    service->ApplyRequest({{"enabled", true}, {"volumeDb", 0.0}});
    std::vector<float> left, right;
    RenderInto(left, right, 64, 64);
    EXPECT_EQ(left[0], 0.0f);
    EXPECT_NE(left[1], 0.0f);
    ASSERT_EQ(host.RunPendingTasks(), 1);
    // Puts the bar back to its first beat, so the reloaded sample starts at index 0 of the next
    // block.
    service->RequestTransportRestart();
    RenderInto(left, right, 64, 64);
    // The accent asks for the high voice, and the low sample stands in for it at full gain: 0.5 *
    // 0.7071, about 0.35. The wide tolerance leaves room for the resampler's edge.
    EXPECT_NEAR(left[0], 0.5f * static_cast<float>(std::cos(std::numbers::pi / 4.0)), 0.05f);
    ASSERT_TRUE(service->CurrentSamples());
    // 100 * 96000 / 44100 is 217.7.
    EXPECT_NEAR(static_cast<double>(service->CurrentSamples()->low.front().size()), 217.7, 2.0);

    // A reload posted by a service that is gone does nothing.
    service->ScheduleClickRefresh(48000.0);
    service.reset();
    EXPECT_EQ(host.RunPendingTasks(), 1);
}

// The kit the build makes and installs beside the program ("metronome/kits.json"
// in the resource root): the library lists it as "kit1", all three of its
// voices load, and what clicks are its samples at each beat's gain, not the
// synthetic clicks.
TEST_F(Metronome, TheInstalledKitIsKit1AndItsSamplesAreWhatClicks) {
    const std::filesystem::path root = QM_FACTORY_CONTENT_DIR;
    ASSERT_TRUE(std::filesystem::exists(root / "metronome/kits.json"));
    // Set after the service was made, which is early enough: the kits are looked up when the
    // settings are applied.
    host.assetsPath = root;
    service->ApplySettingsFromAppSettings();
    ASSERT_EQ(service->Library().Entries().size(), 1u);
    const auto& kit = service->Library().Entries()[0];
    EXPECT_EQ(kit.id, "kit1");
    EXPECT_EQ(service->ClickType(), "kit1");
    EXPECT_EQ(kit.lowPath, root / "metronome/kit1/Low.wav");
    EXPECT_EQ(kit.highPath, root / "metronome/kit1/High.wav");
    EXPECT_EQ(kit.subPath, root / "metronome/kit1/Sub.wav");

    // Each voice as its file holds it, read here on its own.
    const auto fileSamples = [](const std::filesystem::path& path) {
        // A file that is not mono at 48 kHz gives an empty list, which then fails the length
        // comparisons below.
        const auto decoded = util::DecodePcmWav(util::ReadFileBytes(path));
        std::vector<float> out;
        if (decoded && decoded->channels == 1 && decoded->sampleRate == 48000.0)
            for (const double v : decoded->samples.front()) out.push_back(static_cast<float>(v));
        return out;
    };
    const std::vector<float> high = fileSamples(kit.highPath), low = fileSamples(kit.lowPath),
                             sub = fileSamples(kit.subPath);
    const auto samples = service->CurrentSamples();
    ASSERT_TRUE(samples);
    for (const auto* voice : {&samples->low, &samples->high, &samples->subdivision}) {
        ASSERT_EQ(voice->size(), 1u);
        EXPECT_GT(voice->front().size(), 1000u);
    }
    // Equal lengths show that samples already at the output rate are loaded without being
    // stretched.
    ASSERT_EQ(samples->high.front().size(), high.size());
    ASSERT_EQ(samples->low.front().size(), low.size());
    ASSERT_EQ(samples->subdivision.front().size(), sub.size());

    // 120 bpm in eighths: an accent, a subdivision, a beat, 12000 samples apart.
    service->ApplyRequest({{"enabled", true},
                           {"volumeDb", 0.0},
                           {"pan", 0.0},
                           {"bpm", 120.0},
                           {"beatPattern", "HLLL"},
                           {"subdivision", "1/8"}});
    std::vector<float> left, right;
    RenderInto(left, right, 36000, 128);
    const double side = std::cos(std::numbers::pi / 4.0);
    const auto worstDifference = [&](std::size_t at, const std::vector<float>& click, double gain) {
        double worst = 0.0;
        // Checks the whole tick and not just the click: past the end of the sample the output must
        // be silent, so a leftover from the click before would show as well.
        for (std::size_t i = 0; i < 12000; ++i) {
            const double expected = i < click.size() ? gain * side * click[i] : 0.0;
            worst = std::max({worst, std::abs(left[at + i] - expected), std::abs(right[at + i] - expected)});
        }
        return worst;
    };
    // The three ticks use the accent gain 1.0, the subdivision gain 0.3 and the plain-beat gain
    // 0.55.
    EXPECT_LT(worstDifference(0, high, 1.0), 1e-6);
    EXPECT_LT(worstDifference(12000, sub, 0.3), 1e-6);
    EXPECT_LT(worstDifference(24000, low, 0.55), 1e-6);
    // The synthetic accent would have started at zero and rung at 2700 Hz for 20 ms.
    double synthetic = 0.0;
    // Compares the same stretch with the built-in click. The largest difference must be clearly
    // above rounding, which proves that the file's samples were played.
    for (int i = 0; i < 960; ++i)
        synthetic = std::max(synthetic,
                             std::abs(left[static_cast<std::size_t>(i)] - side * ReferenceClick(2700.0, 48000.0, i)));
    EXPECT_GT(synthetic, 0.1);
}

}  // namespace
}  // namespace raredazo
