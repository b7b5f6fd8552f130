// The plucked string the demo clips are played on, held to what a string
// does: it sounds at its pitch (and where a bend takes it), its fundamental
// falls by 60 dB in its ring time, the pick's place silences the harmonics
// with a node there, and a damped string falls silent without a click.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "tools/demo-clips/PluckedString.h"

namespace quillmoor::demo_clips {
namespace {

// The magnitude at `hz` of the Hann-windowed span from `from` to `to` seconds
// (a slow direct DFT term).
double Magnitude(const std::vector<double>& x, double from, double to, double hz) {
    const auto begin = static_cast<std::size_t>(from * kSampleRate);
    const auto n = static_cast<std::size_t>(to * kSampleRate) - begin;
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n - 1));
        const double phase = 2.0 * std::numbers::pi * hz * double(i) / kSampleRate;
        re += w * x[begin + i] * std::cos(phase);
        im -= w * x[begin + i] * std::sin(phase);
    }
    return std::hypot(re, im);
}

double Db(double ratio) {
    return 20.0 * std::log10(ratio);
}

TEST(PluckedString, SoundsAtItsPitchFromTheLowEToTheTopOfTheNeckAndWhereAGlideTakesIt) {
    struct Case {
        double hz;
        double glide;  // semitones, over 0.1 .. 0.3 s
    };
    const Case cases[] = {{82.41, 0.0},   {146.83, 0.0}, {329.63, 0.0}, {659.26, 0.0},
                          {1318.51, 0.0}, {440.0, 2.0},  {196.0, -1.0}};
    for (const Case& c : cases) {
        Pluck pluck;
        pluck.frequency = c.hz;
        pluck.length = 1.2;
        pluck.ringSeconds = 3.0;
        pluck.glideSemitones = c.glide;
        pluck.glideStart = 0.1;
        pluck.glideEnd = 0.3;
        const std::vector<double> x = RenderPluck(pluck, 5);
        const double expected = c.hz * std::exp2(c.glide / 12.0);
        // The peak of the fundamental within 50 cents, in quarter-cent steps.
        double best = 0.0, heard = 0.0;
        for (double cents = -50.0; cents <= 50.0; cents += 0.25) {
            const double hz = expected * std::exp2(cents / 1200.0);
            const double m = Magnitude(x, 0.5, 1.0, hz);
            if (m > best) best = m, heard = hz;
        }
        EXPECT_NEAR(1200.0 * std::log2(heard / expected), 0.0, 0.5) << c.hz << " Hz bent " << c.glide;
    }
}

TEST(PluckedString, TheFundamentalFallsBySixtyDecibelsInItsRingTime) {
    struct Case {
        double hz;
        double ringSeconds;
    };
    for (const Case c : {Case{82.41, 4.0}, Case{110.0, 2.0}, Case{329.63, 1.0}}) {
        Pluck pluck;
        pluck.frequency = c.hz;
        pluck.length = 2.0;
        pluck.ringSeconds = c.ringSeconds;
        const std::vector<double> x = RenderPluck(pluck, 7);
        const double fall = Db(Magnitude(x, 0.5, 0.7, c.hz) / Magnitude(x, 1.5, 1.7, c.hz));
        EXPECT_NEAR(fall, 60.0 / c.ringSeconds, 0.05 * 60.0 / c.ringSeconds) << c.hz << " Hz";
    }
}

TEST(PluckedString, ThePicksPlaceSilencesTheHarmonicsWithANodeThere) {
    struct Case {
        double pickPosition;
        int silenced;  // the harmonic with a node at the pick
    };
    for (const Case c : {Case{0.25, 4}, Case{0.2, 5}, Case{1.0 / 3.0, 3}}) {
        Pluck pluck;
        pluck.frequency = 110.0;
        pluck.length = 1.0;
        pluck.pickPosition = c.pickPosition;
        const std::vector<double> x = RenderPluck(pluck, 9);
        const auto harmonic = [&](int k) { return Magnitude(x, 0.02, 0.22, 110.0 * k); };
        EXPECT_GT(Db(harmonic(c.silenced - 1) / harmonic(c.silenced)), 25.0) << c.pickPosition;
        EXPECT_GT(Db(harmonic(c.silenced + 1) / harmonic(c.silenced)), 25.0) << c.pickPosition;
    }
}

TEST(PluckedString, ADampedStringFallsSilentWithinItsTailWithoutAClick) {
    Pluck pluck;
    pluck.frequency = 110.0;
    pluck.length = 0.5;
    pluck.ringSeconds = 4.0;
    const std::vector<double> x = RenderPluck(pluck, 3);
    ASSERT_EQ(x.size(), static_cast<std::size_t>(std::lround((0.5 + kDampedTailSeconds) * kSampleRate)));
    ASSERT_TRUE(std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); }));
    const auto at = [](double seconds) { return static_cast<std::size_t>(seconds * kSampleRate); };
    const auto rms = [&](std::size_t from, std::size_t to) {
        double sum = 0.0;
        for (std::size_t i = from; i < to; ++i) sum += x[i] * x[i];
        return std::sqrt(sum / double(to - from));
    };
    const auto largestStep = [&](std::size_t from, std::size_t to) {
        double step = 0.0;
        for (std::size_t i = from; i < to; ++i) step = std::max(step, std::abs(x[i] - x[i - 1]));
        return step;
    };
    EXPECT_GT(Db(rms(at(0.4), at(0.5)) / rms(x.size() - at(0.1), x.size())), 80.0);
    EXPECT_LE(largestStep(at(0.5), at(0.52)), largestStep(at(0.45), at(0.5)));
}

}  // namespace
}  // namespace quillmoor::demo_clips
