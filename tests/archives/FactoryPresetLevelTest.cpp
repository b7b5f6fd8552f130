// The factory presets' output level, measured the way a player meets it: the
// factory archive installed at start-up, each preset loaded as the page loads
// it, and plucked strings played through the controller's audio entry (global
// chains, mixer, the preset's graph with its output gain). The rule this holds
// is written where the presets are made, tools/factory-content/FactoryArchiveBuilder.h.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller/ControllerFixture.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

constexpr double kLevelRate = 48000.0;
constexpr int kLevelBlock = 128;
// Every pluck peaks at -12 dBFS, a guitar's direct signal with headroom.
const float kPluckPeak = static_cast<float>(std::pow(10.0, -12.0 / 20.0));
// Every preset's RMS over the riff lies within this many dB of the median of all...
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

// The plucks whose peaks are bounded: the riff, a low E let ring, the open
// strings strummed.
struct Pluck {
    const char* name;
    std::vector<float> signal;
};

std::vector<Pluck> PeakPlucks() {
    const auto frames = static_cast<std::size_t>(3.0 * kLevelRate);
    return {{"riff", LevelRiff()},
            {"low E", PluckedStrings<float>({82.41}, kLevelRate, 1.0, frames, kPluckPeak)},
            {"strum", PluckedStrings<float>({82.41, 110.0, 146.83, 196.0, 246.94, 329.63}, kLevelRate, 0.02, frames,
                                            kPluckPeak)}};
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

TEST_F(FactoryPresetLevel, EveryFactoryPresetSitsInTheLevelBandAndKeepsItsPeaksUnderTheCeiling) {
    MakeController();
    controller->Prepare(kLevelRate, kLevelBlock);
    ASSERT_FALSE(controller->factoryArchivePresets.empty());
    const std::vector<Pluck> plucks = PeakPlucks();
    const double dryDb = Measure(plucks.front().signal, plucks.front().signal).rmsDb;

    struct Row {
        std::string name;
        double levelDb = 0.0;  // RMS over the riff against the dry riff
        std::vector<double> peaks;
    };
    std::vector<Row> rows;
    std::vector<std::string> ids;
    for (const auto& [id, preset] : controller->factoryArchivePresets) ids.push_back(id);
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        Send(json{{"type", "loadPreset"}, {"presetId", id}});
        ASSERT_TRUE(controller->workingPreset && controller->workingPreset->id == id);
        controller->OnIdle();
        // The last preset fell quiet before the switch: the riff starts the
        // same time after every load, with the preset's modulation in the same place.
        EXPECT_LT(Play(std::vector<float>(static_cast<std::size_t>(0.5 * kLevelRate), 0.0f)).peakDbfs, kQuietDbfs);
        Row row{controller->workingPreset->name, 0.0, {}};
        for (const Pluck& pluck : plucks) {
            const Level level = Play(pluck.signal);
            if (&pluck == &plucks.front()) row.levelDb = level.rmsDb - dryDb;
            row.peaks.push_back(level.peakDbfs);
            ASSERT_TRUE(PlaySilenceUntilQuiet());
        }
        rows.push_back(std::move(row));
    }

    std::vector<double> sorted;
    for (const Row& row : rows) sorted.push_back(row.levelDb);
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2;
    const double median = sorted.size() % 2 ? sorted[middle] : 0.5 * (sorted[middle - 1] + sorted[middle]);

    std::printf("[levels] dry riff %.2f dBFS RMS; level over the dry riff, peaks (dBFS) of", dryDb);
    for (const Pluck& pluck : plucks) std::printf(" %s", pluck.name);
    std::printf("\n");
    for (const Row& row : rows) {
        std::printf("[levels] %-24s %+6.2f dB", row.name.c_str(), row.levelDb);
        for (const double peak : row.peaks) std::printf(" %+6.2f", peak);
        std::printf("\n");
    }
    std::printf("[levels] median %+.2f dB, spread %.2f dB (%+.2f to %+.2f)\n", median, sorted.back() - sorted.front(),
                sorted.front(), sorted.back());

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_NEAR(row.levelDb, median, kLevelBandDb);
        for (std::size_t i = 0; i < plucks.size(); ++i) EXPECT_LE(row.peaks[i], kPeakCeilingDbfs) << plucks[i].name;
    }
}

}  // namespace
}  // namespace raredazo::test
