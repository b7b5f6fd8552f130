// The factory presets' output level, measured the way a player meets it: the
// factory archive installed at start-up, each preset loaded as the page loads
// it, and plucked strings played through the controller's audio entry (global
// chains, mixer, the preset's graph with its output gain). The rule this holds
// is written where the presets are made, tools/factory-content/FactoryArchiveBuilder.h.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <ranges>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller/ControllerFixture.h"
#include "tests/support/SignalGenerators.h"
#include "tools/demo-clips/DemoClips.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

constexpr double kLevelRate = 48000.0;
constexpr int kLevelBlock = 128;
// Every pluck peaks at -12 dBFS, a guitar's direct signal with headroom.
const float kPluckPeak = static_cast<float>(std::pow(10.0, -12.0 / 20.0));
// Every preset's RMS over the riff, and over the demo clips, lies within
// kLevelBandDb of kLevelOverDryDb above the dry signal's...
constexpr double kLevelOverDryDb = 9.0;
constexpr double kLevelBandDb = 1.5;
// ...and no pluck peaks higher than this at its output.
constexpr double kPeakCeilingDbfs = -1.0;
// A tail this far down no longer shows in a level or a peak (0.1 dB at most).
constexpr double kQuietDbfs = -60.0;

// The riff the levels are matched over: E2 A2 D3 G3 B3, one a second, 5 s. A
// note a second lets the swell preset's gate open as a player's slow notes do.
std::vector<float> LevelRiff() {
    return PluckedStrings<float>({82.41, 110.0, 146.83, 196.0, 246.94}, kLevelRate, 1.0,
                                 static_cast<std::size_t>(5.0 * kLevelRate), kPluckPeak);
}

// A signal played through every preset, by name.
struct Pluck {
    std::string name;
    std::vector<float> signal;
};

std::vector<float> ScaledToPluckPeak(std::vector<double> sum) {
    double peak = 0.0;
    for (const double v : sum) peak = std::max(peak, std::abs(v));
    std::vector<float> out(sum.size());
    for (std::size_t i = 0; i < sum.size(); ++i) out[i] = static_cast<float>(sum[i] * kPluckPeak / peak);
    return out;
}

// Dense playing with little crest to spare: a 110 Hz tone of twelve equal-phase
// harmonics (amplitude 1/k), struck every `spacing` seconds and decaying, 4 s.
std::vector<float> HarmonicPlucks(double spacing) {
    const auto frames = static_cast<std::size_t>(4.0 * kLevelRate);
    std::vector<double> sum(frames, 0.0);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kLevelRate;
        const double since = std::fmod(t, spacing);
        double tone = 0.0;
        for (int k = 1; k <= 12; ++k) tone += std::sin(2.0 * std::numbers::pi * 110.0 * k * t) / k;
        sum[i] = tone * std::exp(-since / 0.25);
    }
    return ScaledToPluckPeak(std::move(sum));
}

// Short bright plucks, hard and damped after 0.15 s: E3 G3 B3 E4 a quarter of
// a second apart, then an open E chord struck at once.
std::vector<float> BrightPlucks() {
    using quillmoor::demo_clips::Pluck;
    std::vector<Pluck> plucks;
    const double notes[] = {164.81, 196.0, 246.94, 329.63};
    for (int i = 0; i < 4; ++i)
        plucks.push_back(
            Pluck{.start = 0.25 * i, .length = 0.15, .frequency = notes[i], .velocity = 1.0, .brightness = 1.0});
    for (const double f : {82.41, 123.47, 164.81, 207.65, 246.94, 329.63})
        plucks.push_back(Pluck{.start = 1.25, .length = 0.6, .frequency = f, .velocity = 1.0, .brightness = 1.0});
    std::vector<double> sum(static_cast<std::size_t>(3.0 * kLevelRate), 0.0);
    std::uint32_t seed = 7;
    for (const Pluck& pluck : plucks) {
        const std::vector<double> note = quillmoor::demo_clips::RenderPluck(pluck, seed++);
        const auto start = static_cast<std::size_t>(pluck.start * kLevelRate);
        for (std::size_t i = 0; i < note.size() && start + i < sum.size(); ++i) sum[start + i] += note[i];
    }
    return ScaledToPluckPeak(std::move(sum));
}

// The demo clips the page offers, as the build plays them.
std::vector<Pluck> DemoClips() {
    std::vector<Pluck> clips;
    for (const auto& clip : quillmoor::demo_clips::DemoClipScores())
        clips.push_back({clip.title, quillmoor::demo_clips::RenderClip(clip)});
    return clips;
}

// The plucks whose peaks are bounded, sparse and dense: the riff, a low E let
// ring, the open strings strummed, the harmonic tone struck twice and once a
// second, the short bright plucks; the demo clips are bounded beside them.
std::vector<Pluck> PeakPlucks() {
    const auto frames = static_cast<std::size_t>(3.0 * kLevelRate);
    return {{"riff", LevelRiff()},
            {"low E", PluckedStrings<float>({82.41}, kLevelRate, 1.0, frames, kPluckPeak)},
            {"strum", PluckedStrings<float>({82.41, 110.0, 146.83, 196.0, 246.94, 329.63}, kLevelRate, 0.02, frames,
                                            kPluckPeak)},
            {"tone/0.5s", HarmonicPlucks(0.5)},
            {"tone/1s", HarmonicPlucks(1.0)},
            {"bright", BrightPlucks()}};
}

struct Level {
    double rmsDb = 0.0;     // mean power of both channels, dBFS
    double peakDbfs = 0.0;  // largest sample of either channel
};

Level Measure(const std::vector<float>& left, const std::vector<float>& right) {
    double sum = 0.0;
    float peak = 0.0f;
    for (std::size_t i = 0; i < left.size(); ++i) {
        sum += static_cast<double>(left[i]) * left[i] + static_cast<double>(right[i]) * right[i];
        peak = std::max({peak, std::abs(left[i]), std::abs(right[i])});
    }
    const double mean = sum / static_cast<double>(std::max<std::size_t>(1, 2 * left.size()));
    return {10.0 * std::log10(std::max(mean, 1e-30)), 20.0 * std::log10(std::max(peak, 1e-15f))};
}

class FactoryPresetLevel : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        host.assetsPath = QM_FACTORY_CONTENT_DIR;
    }

    // Plays the signal on both inputs through the controller in blocks and
    // measures the stereo output.
    Level Play(const std::vector<float>& input) {
        std::vector<float> left(input.size()), right(input.size());
        std::vector<float> inLeft(kLevelBlock), inRight(kLevelBlock);
        for (std::size_t start = 0; start < input.size(); start += kLevelBlock) {
            const int n = static_cast<int>(std::min<std::size_t>(kLevelBlock, input.size() - start));
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(start), n, inLeft.begin());
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(start), n, inRight.begin());
            float* in[2] = {inLeft.data(), inRight.data()};
            float* out[2] = {left.data() + start, right.data() + start};
            EXPECT_TRUE(controller->ProcessAudio(in, out, n));
        }
        const auto finite = [](float v) { return std::isfinite(v); };
        EXPECT_TRUE(std::all_of(left.begin(), left.end(), finite) && std::all_of(right.begin(), right.end(), finite));
        return Measure(left, right);
    }

    // Silence until the preset's tail (a wash, echoes) has died away, so that
    // the next measure is of that pluck alone.
    bool PlaySilenceUntilQuiet() {
        const std::vector<float> silence(static_cast<std::size_t>(0.25 * kLevelRate), 0.0f);
        for (int round = 0; round < 240; ++round)
            if (Play(silence).peakDbfs < kQuietDbfs) return true;
        return false;
    }
};

// The id of every preset the factory sources hold, in their order.
std::vector<std::string> FactoryPresetIds() {
    std::vector<std::filesystem::path> sources;
    for (const auto& entry : std::filesystem::directory_iterator(QM_FACTORY_SOURCES_DIR))
        if (entry.path().extension() == ".json") sources.push_back(entry.path());
    std::sort(sources.begin(), sources.end());
    std::vector<std::string> ids;
    for (const auto& source : sources) {
        std::ifstream in(source);
        const json document = json::parse(in);
        for (const json& preset : document.at("presets")) ids.push_back(preset.at("id").get<std::string>());
    }
    return ids;
}

class FactoryPresetLevels : public FactoryPresetLevel, public ::testing::WithParamInterface<std::string> {};

TEST_P(FactoryPresetLevels, SitInTheLevelBandAndKeepTheirPeaksUnderTheCeiling) {
    MakeController();
    controller->Prepare(kLevelRate, kLevelBlock);
    // The installed preset's id, scoped to its archive.
    const auto installed = controller->factoryPresetIdAliases.find(GetParam());
    ASSERT_NE(installed, controller->factoryPresetIdAliases.end());
    const std::string id = installed->second;
    ASSERT_TRUE(controller->factoryArchivePresets.contains(id));
    std::vector<Pluck> plucks = PeakPlucks();
    const std::size_t firstClip = plucks.size();
    for (Pluck& clip : DemoClips()) plucks.push_back(std::move(clip));
    ASSERT_GT(plucks.size(), firstClip);
    // The clips' level is their mean power taken together.
    const auto clipsPowerDb = [&](const std::vector<double>& powersDb) {
        double sum = 0.0, frames = 0.0;
        for (std::size_t i = firstClip; i < plucks.size(); ++i) {
            const auto length = static_cast<double>(plucks[i].signal.size());
            sum += std::pow(10.0, powersDb[i - firstClip] / 10.0) * length;
            frames += length;
        }
        return 10.0 * std::log10(sum / frames);
    };
    const double dryDb = Measure(plucks.front().signal, plucks.front().signal).rmsDb;
    std::vector<double> dryClipsDb;
    for (std::size_t i = firstClip; i < plucks.size(); ++i)
        dryClipsDb.push_back(Measure(plucks[i].signal, plucks[i].signal).rmsDb);

    Send(json{{"type", "loadPreset"}, {"presetId", id}});
    ASSERT_TRUE(controller->workingPreset && controller->workingPreset->id == id);
    controller->OnIdle();
    // The riff starts the same time after every load, with the preset's
    // modulation in the same place.
    EXPECT_LT(Play(std::vector<float>(static_cast<std::size_t>(0.5 * kLevelRate), 0.0f)).peakDbfs, kQuietDbfs);
    double riffDb = 0.0;
    std::vector<double> clipsDb, peaks;
    for (std::size_t i = 0; i < plucks.size(); ++i) {
        const Level level = Play(plucks[i].signal);
        if (i == 0) riffDb = level.rmsDb - dryDb;
        if (i >= firstClip) clipsDb.push_back(level.rmsDb);
        peaks.push_back(level.peakDbfs);
        ASSERT_TRUE(PlaySilenceUntilQuiet());
    }
    const double clipsLevelDb = clipsPowerDb(clipsDb) - clipsPowerDb(dryClipsDb);

    std::printf("[levels] %-24s riff %+6.2f dB, clips %+6.2f dB; peaks (dBFS):",
                controller->workingPreset->name.c_str(), riffDb, clipsLevelDb);
    for (std::size_t i = 0; i < plucks.size(); ++i) std::printf(" %s %+.2f,", plucks[i].name.c_str(), peaks[i]);
    std::printf(" worst %+.2f\n", *std::ranges::max_element(peaks));

    EXPECT_NEAR(riffDb, kLevelOverDryDb, kLevelBandDb) << "over the riff";
    EXPECT_NEAR(clipsLevelDb, kLevelOverDryDb, kLevelBandDb) << "over the demo clips";
    for (std::size_t i = 0; i < plucks.size(); ++i) EXPECT_LE(peaks[i], kPeakCeilingDbfs) << plucks[i].name;
}

INSTANTIATE_TEST_SUITE_P(Factory, FactoryPresetLevels, ::testing::ValuesIn(FactoryPresetIds()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
}  // namespace raredazo::test
