/*
 * Feeds synthetic signals sample by sample into a pitch tracker and checks its sizes, its
 * detection cadence and the frequencies it reports. The tracking tests prepare a fresh tracker,
 * push sines, plucks, silence or a NaN, and look at its state when the detection count moves. Two
 * outputs are compared: the newest reading, and the tracked frequency, which waits for agreement
 * before it follows. Pitch errors are in cents, so a tolerance means the same at 45 Hz as at 1500
 * Hz.
 */
#include "engine/effects/pitch/PitchTracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "tests/effects/pitch/PitchTestSupport.h"

namespace raredazo {
namespace {

using test::Cents;

// Feeds a sine of the given frequency and RMS level until `detections`
// further readings have been made; calls `each` after every new reading.
template <typename Fn>
void FeedSine(PitchTracker& tracker, double rate, double hz, double amplitude, int detections, double& phase,
              Fn&& each) {
    // The tracker must be prepared first, since the loop runs until the count moves. The phase
    // belongs to the caller and carries over, so a later call at another frequency continues the
    // wave without a click. The amplitude is the sine's peak.
    std::uint64_t seen = tracker.GetDetectionCount();
    int made = 0;
    while (made < detections) {
        tracker.Push(static_cast<float>(amplitude * std::sin(phase)));
        phase += 2.0 * std::numbers::pi * hz / rate;
        if (tracker.GetDetectionCount() != seen) {
            seen = tracker.GetDetectionCount();
            ++made;
            each();
        }
    }
}

TEST(PitchTracker, SizesFollowTheRate) {
    struct Case {
        double rate;
        int k, minLag, hop, halfWidth, n1, n2, yin;
        double decimated;
    };
    // At 48 kHz the longest lag is 12000 / 45 = 266.7, rounded up plus one: 268. The rings follow
    // as 2 * 268 + 2 = 538 and 538 * 4 + 4 + 2 = 2158, and the YIN length as 268 + 2 = 270. Rates
    // of 0 and -5 give the 48 kHz sizes.
    const Case cases[] = {
        {48000, 4, 6, 60, 4, 538, 2158, 270, 12000},
        {44100, 4, 5, 55, 4, 494, 494 * 4 + 6, 248, 11025},
        {96000, 8, 6, 60, 6, 538, 538 * 8 + 8, 270, 12000},
        {192000, 16, 6, 60, 10, 538, 538 * 16 + 12, 270, 12000},
        {0, 4, 6, 60, 4, 538, 2158, 270, 12000},
        {-5, 4, 6, 60, 4, 538, 2158, 270, 12000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        PitchTracker t;
        t.Prepare(c.rate);
        EXPECT_EQ(t.DecimationFactor(), c.k);
        EXPECT_DOUBLE_EQ(t.DecimatedRate(), c.decimated);
        EXPECT_EQ(t.MinimumLag(), c.minLag);
        EXPECT_EQ(t.Hop(), c.hop);
        EXPECT_EQ(t.RefineHalfWidth(), c.halfWidth);
        EXPECT_EQ(t.DecimatedRingLength(), c.n1);
        EXPECT_EQ(t.FullRateRingLength(), c.n2);
        EXPECT_EQ(t.YinLength(), c.yin);
    }
    PitchTracker t;
    t.Prepare(48000);
    EXPECT_EQ(t.MaximumLag(), 268);
    EXPECT_EQ(t.Window(), 268);
    // 12000 / 78 = 153.8, rounded up plus one, is 155. The NaN further down brings back the full
    // 268.
    t.SetLowestFrequency(78.0);
    EXPECT_EQ(t.MaximumLag(), 155);
    EXPECT_EQ(t.Window(), 155);
    t.SetLowestFrequency(NAN);
    EXPECT_EQ(t.Window(), 268);
    t.SetLowestFrequency(10.0);  // never below the 45 Hz the rings are sized for
    EXPECT_EQ(t.Window(), 268);
}

TEST(PitchTracker, DetectsEvery240SamplesAndQuietTonesAreSilence) {
    PitchTracker t;
    t.Prepare(48000);
    const double amplitude = std::pow(10.0, -60.0 / 20.0) * std::numbers::sqrt2;  // -60 dBFS RMS
    // Counting from 1 makes i the number of samples pushed, so i / 240 steps exactly on the 240th
    // push. Silent stretches are counted as detections too.
    for (int i = 1; i <= 2400; ++i) {
        t.Push(static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 220.0 * i / 48000.0)));
        EXPECT_EQ(t.GetDetectionCount(), static_cast<std::uint64_t>(i / 240));
        EXPECT_FALSE(t.IsVoiced());
        EXPECT_EQ(t.GetClarity(), 0.0f);
    }
}

TEST(PitchTracker, TrackNeedsTwoAgreeingDetectionsToMove) {
    PitchTracker t;
    t.Prepare(48000);
    double phase = 0.0;
    // Wait for the first voiced detection: it is only a candidate.
    int voicedSeen = 0;
    std::vector<double> tracked;
    FeedSine(t, 48000, 110.0, 0.5, 40, phase, [&] {
        if (!t.IsVoiced()) return;
        ++voicedSeen;
        tracked.push_back(t.GetTrackedFrequency());
    });
    ASSERT_GE(tracked.size(), 3u);
    // Zero means nothing is tracked yet; the second agreeing reading sets the track.
    EXPECT_EQ(tracked[0], 0.0);
    EXPECT_NEAR(Cents(tracked[1], 110.0), 0.0, 2.0);
    EXPECT_NEAR(Cents(tracked.back(), 110.0), 0.0, 2.0);
    EXPECT_GT(t.GetClarity(), 0.95f);

    // A jump of a fifth: the first detection near 165 Hz leaves the track at
    // 110 (the window still holds some of the old note, so that reading is
    // near, not at, 165); the second moves it.
    std::vector<std::pair<double, double>> readings;  // frequency, tracked
    // The 50-cent filter drops readings still dominated by the old note. The fifth is 702 cents,
    // so the track's two possible values cannot be confused.
    FeedSine(t, 48000, 165.0, 0.5, 30, phase, [&] {
        if (t.IsVoiced() && std::fabs(Cents(t.GetFrequency(), 165.0)) < 50.0)
            readings.emplace_back(t.GetFrequency(), t.GetTrackedFrequency());
    });
    ASSERT_GE(readings.size(), 2u);
    EXPECT_NEAR(Cents(readings[0].second, 110.0), 0.0, 2.0);
    EXPECT_NEAR(Cents(readings[1].second, 165.0), 0.0, 2.0);
}

TEST(PitchTracker, SilenceFallsBackToTheNewestSteadyEntryButTheLast) {
    PitchTracker t;
    t.Prepare(48000);
    double phase = 0.0;
    FeedSine(t, 48000, 110.0, 0.5, 30, phase, [] {});
    // Creep up within a semitone: each detection continues the track and the
    // history holds the newest four readings.
    double last = 0.0, beforeLast = 0.0;
    for (double hz : {111.0, 112.0, 113.0}) {
        FeedSine(t, 48000, hz, 0.5, 8, phase, [&] {
            if (!t.IsVoiced()) return;
            // Keeps the last two voiced readings, because the fallback is expected to be the one
            // before the newest.
            beforeLast = last;
            last = t.GetFrequency();
        });
    }
    ASSERT_NEAR(Cents(t.GetTrackedFrequency(), 113.0), 0.0, 3.0);
    // 4800 zeros are 20 hops of 240, enough to empty the 2158-sample ring. The equality below is
    // exact because the track returns to a stored reading, and the last check makes sure the two
    // candidates differ.
    for (int i = 0; i < 4800; ++i) t.Push(0.0f);
    EXPECT_FALSE(t.IsVoiced());
    EXPECT_EQ(t.GetTrackedFrequency(), beforeLast);
    EXPECT_NE(beforeLast, last);
}

TEST(PitchTracker, NonFiniteInputResetsAtTheNextDetection) {
    PitchTracker t;
    t.Prepare(48000);
    double phase = 0.0;
    FeedSine(t, 48000, 220.0, 0.5, 10, phase, [] {});
    // The NaN and the next 239 samples complete a hop, so the reset falls inside the loop below
    // and leaves the count at 0. The second sine shows that the tracker recovers without another
    // Prepare.
    t.Push(NAN);
    for (int i = 0; i < 240; ++i) t.Push(0.1f);
    EXPECT_EQ(t.GetDetectionCount(), 0u);
    EXPECT_EQ(t.GetTrackedFrequency(), 0.0);
    FeedSine(t, 48000, 220.0, 0.5, 10, phase, [] {});
    EXPECT_NEAR(Cents(t.GetTrackedFrequency(), 220.0), 0.0, 2.0);
}

TEST(PitchTracker, PushBeforePrepareDoesNothing) {
    PitchTracker t;
    for (int i = 0; i < 1000; ++i) t.Push(0.5f);
    EXPECT_EQ(t.GetDetectionCount(), 0u);
}

TEST(PitchTracker, SinesAcrossTheRangeWithinTwoCents) {
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        // At 44.1 kHz the decimated period of 1500 Hz is 11025 / 1500 = 7.35 samples. A whole lag
        // of 7 would read 1575 Hz, 84 cents sharp, so two cents demands a result finer than one
        // decimated sample.
        for (double hz : {45.0, 55.0, 82.41, 110.0, 196.0, 329.63, 440.0, 659.26, 987.77, 1500.0}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz rate, " << hz << " Hz");
            PitchTracker t;
            t.Prepare(rate);
            double phase = 0.3;
            FeedSine(t, rate, hz, 0.4, 20, phase, [] {});
            ASSERT_TRUE(t.IsVoiced());
            EXPECT_NEAR(Cents(t.GetFrequency(), hz), 0.0, 2.0);
            EXPECT_NEAR(Cents(t.GetTrackedFrequency(), hz), 0.0, 2.0);
        }
    }
}

// A plucked string by the Karplus-Strong method: a noise burst circulating in
// a delay line with a two-point average; the pitch is rate / (N + 0.5).
std::vector<float> Pluck(double rate, int delay, double seconds, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> line(static_cast<std::size_t>(delay));
    for (float& v : line) v = dist(rng);
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    std::size_t index = 0;
    float previous = 0.0f;
    for (float& v : out) {
        const float current = line[index];
        v = current;
        // Averaging with the previous output adds half a sample of delay, hence N + 0.5, and 0.996
        // makes the string decay.
        line[index] = 0.996f * 0.5f * (current + previous);
        previous = current;
        index = (index + 1) % line.size();
    }
    return out;
}

TEST(PitchTracker, PluckedStringsWithinFiveCentsOnceTracked) {
    const double rate = 48000.0;
    for (int delay : {109, 218, 436, 872}) {  // about 440, 220, 110, 55 Hz
        const double expected = rate / (delay + 0.5);
        SCOPED_TRACE(expected);
        PitchTracker t;
        t.Prepare(rate);
        // Seeding with the delay gives each string its own burst, the same on each run.
        const auto pluck = Pluck(rate, delay, 1.0, static_cast<unsigned>(delay));
        std::uint64_t seen = 0;
        int checked = 0;
        for (float x : pluck) {
            t.Push(x);
            if (t.GetDetectionCount() == seen) continue;
            seen = t.GetDetectionCount();
            if (t.GetTrackedFrequency() > 0.0 && t.IsVoiced()) {
                EXPECT_NEAR(Cents(t.GetTrackedFrequency(), expected), 0.0, 5.0);
                ++checked;
            }
        }
        // One second holds 200 detections; this keeps the test from passing with hardly any of
        // them checked.
        EXPECT_GT(checked, 20);
    }
}

TEST(PitchTracker, SquaredDifferenceMatchesADirectSum) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // The lengths sit on both sides of a multiple of eight and include the empty sum; 268 is the
    // window at 48 kHz. The spare element at index n stays out of the direct sum, so counting it
    // would show.
    for (int n : {0, 1, 7, 8, 9, 268}) {
        std::vector<float> a(static_cast<std::size_t>(n + 1)), b(static_cast<std::size_t>(n + 1));
        for (auto& v : a) v = dist(rng);
        for (auto& v : b) v = dist(rng);
        double direct = 0.0;
        for (int i = 0; i < n; ++i)
            direct += (double(a[std::size_t(i)]) - b[std::size_t(i)]) * (double(a[std::size_t(i)]) - b[std::size_t(i)]);
        EXPECT_NEAR(PitchTracker::SquaredDifference(a.data(), b.data(), n), direct, 1e-4 * (1.0 + direct));
    }
}

}  // namespace
}  // namespace raredazo
