/*
 * Exercises a pitch shifter that writes into a ring and reads it back with a head moving at the
 * pitch ratio. Since the head drifts against the writer, it has to jump from time to time, with a
 * crossfade, to a place found by a search. The tests check the sizes derived from rate and ratio,
 * where those jumps start and land, how long they fade, and the pitch and level that result.
 * Several of them read or set the transposer's fields directly to reach a given state.
 */
#include "engine/effects/pitch/SpliceTransposer.h"
#include "tests/effects/pitch/GuitarSignals.h"
#include "tests/effects/pitch/PitchTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace raredazo {
namespace {

using test::Cents;
using test::PeakFrequency;

SpliceTransposer Prepared(double rate, double semitones) {
    SpliceTransposer t;
    // The target is set before Prepare, so the ratio-dependent sizes can be read straight
    // afterwards.
    t.targetSemitones = semitones;
    t.Prepare(rate);
    return t;
}

TEST(SpliceTransposer, GeometryFollowsTheRate) {
    const SpliceTransposer t48 = Prepared(48000, 0);
    EXPECT_EQ(t48.minDelay, 96);
    EXPECT_EQ(t48.segmentLength, 1440);
    EXPECT_EQ(t48.ringSize, 16384u);
    EXPECT_EQ(t48.maxDelay, 15168);
    EXPECT_EQ(t48.decimation, 2);
    // The midpoint (96 + 1440) / 2 = 768 is also the attack target at +12 semitones in the next
    // test.
    EXPECT_EQ(std::lround((t48.minDelay + t48.segmentLength) / 2), 768);
    const SpliceTransposer t44 = Prepared(44100, 0);
    EXPECT_EQ(t44.maxDelay, 15265);
    EXPECT_EQ(std::lround((t44.minDelay + t44.segmentLength) / 2), 706);
    // Decimation doubles with the rate, so the search signal runs at 24 kHz at both 48 and 96 kHz.
    EXPECT_EQ(Prepared(96000, 0).decimation, 4);
}

TEST(SpliceTransposer, RatioDependentTargets) {
    struct Case {
        double semitones, threshold, fadeCap, fadeFloor, span, targetMin, targetMax, attack;
    };
    // The fade cap is the time the head needs to use up its reserve. At +12 it gains one sample a
    // frame, so 255.2 samples last 255.2 frames; at +7 it gains 0.4983, which gives 512.13. The
    // floor is normally 288 but comes down to the cap when the cap is smaller, as at +12.
    const Case cases[] = {
        {-12, 96, 5760, 288, 144, 96, 1216, 96},
        {7, 259.2, 512.13, 288, 144, 482.47, 1440, 667.08},
        {12, 259.2, 255.2, 255.2, 144, 666.4, 1440, 768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.semitones);
        const SpliceTransposer t = Prepared(48000, c.semitones);
        EXPECT_NEAR(t.spliceThreshold, c.threshold, 0.01);
        EXPECT_NEAR(t.fadeCap, c.fadeCap, 0.01);
        EXPECT_NEAR(t.fadeFloor, c.fadeFloor, 0.01);
        EXPECT_NEAR(t.searchSpan, c.span, 0.01);
        EXPECT_NEAR(t.targetMinDelay, c.targetMin, 0.01);
        EXPECT_NEAR(t.targetMaxDelay, c.targetMax, 0.01);
        EXPECT_NEAR(t.attackTargetDelay, c.attack, 0.01);
    }
}

TEST(SpliceTransposer, NoShiftIsTheInputDelayedByTheMinimumDelay) {
    SpliceTransposer t = Prepared(48000, 0);
    t.Engage();
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> in(4800);
    for (float& v : in) v = dist(rng);
    for (std::size_t i = 0; i < in.size(); ++i) {
        // The right channel is the negated left, so swapped or mixed channels would fail. The
        // comparison is exact: a whole-sample delay must pass the noise through unaltered, after
        // 96 zeros.
        t.Write(in[i], -in[i]);
        float l, r;
        t.Process(l, r);
        const float expected = i >= 96 ? in[i - 96] : 0.0f;
        ASSERT_EQ(l, expected) << i;
        ASSERT_EQ(r, -expected) << i;
    }
}

struct Splice {
    double from, to;
    int fade;
};

// Runs a tone through the transposer and records every jump of the head.
std::vector<Splice> RunTone(SpliceTransposer& t, double hz, double seconds, std::vector<float>* out = nullptr) {
    std::vector<Splice> splices;
    t.Engage();
    const int n = static_cast<int>(seconds * t.sampleRate);
    double previous = t.delay;
    for (int i = 0; i < n; ++i) {
        const float x = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / t.sampleRate));
        t.Write(x, x);
        float l, r;
        t.Process(l, r);
        if (out != nullptr) out->push_back(l);
        // Writing adds one sample of delay and reading takes away the ratio, so without a jump the
        // delay changes by 1 - ratio: -1 a frame at +12, +0.5 at -12. A departure of more than one
        // sample is a splice, and its landing point is recorded with this frame's drift undone.
        const double expected = previous + 1.0 - t.ratio;
        if (std::fabs(t.delay - expected) > 1.0) splices.push_back({previous, t.delay + t.ratio - 1.0, t.fadeLength});
        previous = t.delay;
    }
    return splices;
}

TEST(SpliceTransposer, UpwardSplicesLandInTheTargetRange) {
    SpliceTransposer t = Prepared(48000, 12);
    const auto splices = RunTone(t, 220.0, 2.0);
    // From 1440 down to 259.2 takes about 1181 frames at one sample a frame, so 96000 frames give
    // far more than 20 splices.
    ASSERT_GT(splices.size(), 20u);
    for (const Splice& s : splices) {
        if (s.fade == static_cast<int>(t.attackFadeLength)) continue;  // the tone's onset: an attack splice
        EXPECT_LE(s.from, 259.2 + 1.0);
        EXPECT_GE(s.to, 666.4 - 1.0);
        EXPECT_LE(s.to, 1440.0 + 1.0);
        EXPECT_LE(s.fade, 255);
    }
}

TEST(SpliceTransposer, DownwardSplicesFadeBetweenFloorAndMaximum) {
    SpliceTransposer t = Prepared(48000, -12);
    const auto splices = RunTone(t, 220.0, 3.0);
    ASSERT_GT(splices.size(), 10u);
    for (const Splice& s : splices) {
        // Shifting down, the delay grows until it passes the segment length of 1440, then falls
        // back into 96 to 1216. The margins of one sample allow for the drift within a frame.
        EXPECT_GE(s.from, 1440.0 - 1.0);
        EXPECT_GE(s.to, 96.0 - 1.0);
        EXPECT_LE(s.to, 1216.0 + 1.0);
        EXPECT_GE(s.fade, 288);
        EXPECT_LE(s.fade, 5760);
    }
}

TEST(SpliceTransposer, AttackFarFromTheTargetSplicesShort) {
    // The attack target at +7 is 667.08. A head at 1000 is 333 samples away and must jump; one at
    // 700 is 33 away and simply carries on.
    for (double start : {1000.0, 700.0}) {
        SpliceTransposer t = Prepared(48000, 7);
        t.Engage();
        std::mt19937 rng(2);
        std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
        // More samples than the 16384 of the ring, so a landing place anywhere in it holds noise.
        for (int i = 0; i < 20000; ++i) t.Write(dist(rng), dist(rng));
        // The search and the fade are cleared and the attack is raised by hand, so the single
        // Process call below decides on the attack alone.
        t.CancelSearch();
        t.fading = false;
        t.delay = start;
        t.attackPending = true;
        float l, r;
        t.Process(l, r);
        if (start == 1000.0) {
            EXPECT_TRUE(t.fading);
            EXPECT_EQ(t.fadeLength, 96);
            const double landed = t.delay + t.ratio - 1.0;  // before this frame's advance
            EXPECT_GE(landed, 667.08 - 1e-9);
            // The landing may lie up to 96 samples beyond the target.
            EXPECT_LE(landed, 763.08 + 1e-9);
        } else {
            EXPECT_FALSE(t.fading);
            EXPECT_NEAR(t.delay, 700.0 + 1.0 - t.ratio, 1e-9);
        }
    }
}

TEST(SpliceTransposer, TargetChangeDuringASearch) {
    const struct {
        double to;
        bool keeps;
    } cases[] = {{7.0, false}, {6.0, true}};
    // Starting from +5, two semitones are enough to drop a running search, while one semitone
    // leaves it in place.
    for (const auto& c : cases) {
        SpliceTransposer t = Prepared(48000, 5);
        t.Engage();
        // Run until a regular search is under way.
        int guard = 0;
        while (!t.searching && guard++ < 48000) {
            t.Write(0.1f, 0.1f);
            float l, r;
            t.Process(l, r);
        }
        ASSERT_TRUE(t.searching);
        const double searchRatio = t.searchRatio;
        t.targetSemitones = c.to;
        t.Write(0.1f, 0.1f);
        float l, r;
        t.Process(l, r);
        // A kept search still belongs to the old ratio; a cancelled one is gone
        // (or already begun afresh at the new ratio).
        const bool kept = (t.searching || t.searchReady) && t.searchRatio == searchRatio;
        EXPECT_EQ(kept, c.keeps) << c.to;
    }
}

TEST(SpliceTransposer, GlideReachesTheTargetInAboutFortySevenMilliseconds) {
    SpliceTransposer t = Prepared(48000, 0);
    t.glide = true;
    t.Engage();
    t.targetSemitones = 12;
    int frames = 0;
    // The exact comparison can end the loop because the glide settles on the target itself; the
    // frame limit stops it otherwise.
    while (t.currentSemitones != 12.0 && frames < 48000) {
        t.Write(0.0f, 0.0f);
        float l, r;
        t.Process(l, r);
        ++frames;
    }
    EXPECT_NEAR(frames / 48.0, 47.0, 1.5);
}

// Frequency of the strongest component of x between lo and hi Hz (single-bin DFTs).
TEST(SpliceTransposer, ShiftedSineLandsOnPitchWithSteadyLevel) {
    for (double semitones : {7.0, -12.0, 12.0}) {
        SCOPED_TRACE(semitones);
        SpliceTransposer t = Prepared(48000, semitones);
        std::vector<float> out;
        RunTone(t, 220.0, 2.0, &out);
        // The first half second is left out, so the onset and its attack splice do not affect the
        // measurement.
        const std::vector<float> tail(out.begin() + 24000, out.end());
        const double expected = 220.0 * std::exp2(semitones / 12.0);
        EXPECT_NEAR(Cents(PeakFrequency(tail, 48000, expected * 0.97, expected * 1.03), expected), 0.0, 5.0);
        if (semitones == 7.0) {
            // 10 ms RMS stays within +-1.5 dB of its mean across the splices.
            std::vector<double> rms;
            // A block of 480 samples holds about 3.3 periods of the 329.6 Hz result, enough to
            // keep the ripple of the RMS small.
            for (std::size_t s = 0; s + 480 <= tail.size(); s += 480) {
                double e = 0;
                for (std::size_t i = s; i < s + 480; ++i) e += double(tail[i]) * tail[i];
                rms.push_back(10 * std::log10(e / 480));
            }
            double mean = 0;
            for (double v : rms) mean += v;
            mean /= double(rms.size());
            for (double v : rms) EXPECT_NEAR(v, mean, 1.5);
        }
    }
}

TEST(SpliceTransposer, NonFiniteRightChannelIsSilenceAndHalvesTheMono) {
    SpliceTransposer t = Prepared(48000, 0);
    t.Engage();
    for (int i = 0; i < 200; ++i) {
        t.Write(0.5f, NAN);
        float l, r;
        t.Process(l, r);
        if (i >= 96) {
            EXPECT_EQ(l, 0.5f);
            EXPECT_EQ(r, 0.0f);
        }
    }
    // The NaN counts as 0, so the mono is (0.5 + 0) / 2 = 0.25. The mask wraps the running count
    // to the slot written last.
    EXPECT_EQ(t.monoRing[static_cast<std::size_t>(t.monoCount - 1) & t.ringMask], 0.25f);
}

// Blocks written idle (the transposer not heard) leave it where per-sample
// writes would: engaged afterwards on a picked phrase, it plays the same.
TEST(SpliceTransposer, IdleBlocksThenEngagingPlaysAsIfEverySampleWereWritten) {
    for (double semitones : {7.0, -5.0}) {
        const auto phrase = test::GuitarPhrase(48000).Pick(196.0, 0.4).Pick(247.0, 0.3).Pick(330.0, 0.5).Samples();
        SpliceTransposer a = Prepared(48000, semitones), b = Prepared(48000, semitones);
        const int idle = 24000;  // through the first pick and into the second
        for (int i = 0; i < idle; i += 128) {
            // 24000 is not a multiple of 128, so the last block has 64 samples and covers a short
            // write as well.
            const int n = std::min(128, idle - i);
            for (int j = 0; j < n; ++j) a.Write(phrase[i + j], phrase[i + j]);
            b.WriteIdle(&phrase[i], &phrase[i], n);
        }
        a.Engage();
        b.Engage();
        double worst = 0.0;
        for (std::size_t i = idle; i < phrase.size(); ++i) {
            float al, ar, bl, br;
            a.Write(phrase[i], phrase[i]);
            b.Write(phrase[i], phrase[i]);
            a.Process(al, ar);
            b.Process(bl, br);
            worst = std::max(worst, static_cast<double>(std::fabs(al - bl)));
        }
        EXPECT_LT(worst, 1e-4) << semitones;
    }
}
}  // namespace
}  // namespace raredazo
