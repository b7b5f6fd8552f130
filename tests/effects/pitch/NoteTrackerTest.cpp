/*
 * Feeds synthesized guitar phrases to NoteTracker and checks the timing, pitch and velocity of the
 * Start, Move and End events it reports. Tests that look only at events push the signal through
 * RunTracker in blocks. Those that count pitch readings call Process one sample at a time and poll
 * the tracker's own PitchTracker after each call, repeating the agreement rule on its readings to
 * tie an event to the reading it came with.
 */
#include "engine/effects/pitch/NoteTracker.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tests/effects/pitch/GuitarSignals.h"

namespace raredazo {
namespace {

using Kind = NoteTracker::Event::Kind;

struct Seen {
    NoteTracker::Event event;
    int at = 0;  // absolute sample
};

// Runs the tracker over the whole signal in 128-sample runs.
std::vector<Seen> RunTracker(NoteTracker& tracker, const std::vector<float>& x) {
    std::vector<Seen> seen;
    for (int start = 0; start < static_cast<int>(x.size()); start += 128) {
        const int n = std::min(128, static_cast<int>(x.size()) - start);
        // An event's sample counts from the start of its run, so sample 5 of the third run becomes
        // 2 * 128 + 5 = 261. The tracker is not reset here: a second call continues from its
        // state, while positions begin again at 0.
        tracker.Process(x.data() + start, n, [&](const NoteTracker::Event& e) {
            seen.push_back({e, start + e.sample});
        });
    }
    return seen;
}

// 440 Hz gives 69, and 110 Hz, two octaves lower, gives 69 - 24 = 45. The frequency must be above
// zero for a finite note.
double Midi(double hz) {
    return 69.0 + 12.0 * std::log2(hz / 440.0);
}

NoteTracker Prepared(double lowest = 70.0) {
    NoteTracker t;
    // The velocity and swell tests repeat this -50 dB as a number of their own, so it can't change
    // here alone.
    t.SetThresholdDb(-50.0);
    t.Prepare(48000.0);
    t.SetLowestFrequency(lowest);
    return t;
}

TEST(NoteTracker, ReleaseHoldAndRetriggerWindowFollowTheLowestNote) {
    struct Case {
        double lowest;
        int hold;
        int window;
    };
    // At 48 kHz a 45 Hz period is 1066.7 samples: 1333 is 1.25 periods and 800 is 0.75. At 78 Hz,
    // 0.75 of 615.4 rounds to 462, but 1.25 periods would be just 769, so the expected 960 (20 ms)
    // pins a lower bound on the hold.
    for (const Case c : {Case{45.0, 1333, 800}, Case{78.0, 960, 462}}) {
        NoteTracker t = Prepared(c.lowest);
        EXPECT_EQ(t.ReleaseHold(), c.hold) << c.lowest;
        EXPECT_EQ(t.RetriggerWindow(), c.window) << c.lowest;
        EXPECT_EQ(t.QuietHold(), 240);
        EXPECT_EQ(t.MinimumAge(), 2400);
    }
}

TEST(NoteTracker, VelocityMapsThresholdToZeroAndMinusSixDbToOne) {
    NoteTracker t = Prepared();
    EXPECT_NEAR(t.VelocityOf(static_cast<float>(std::pow(10.0, -50.0 / 20.0))), 0.0f, 1e-5f);
    EXPECT_NEAR(t.VelocityOf(static_cast<float>(std::pow(10.0, -6.0 / 20.0))), 1.0f, 1e-5f);
    // -28 dB is halfway between -50 and -6, (-28 + 50) / 44 = 0.5, which pins the scale as linear
    // in decibels.
    EXPECT_NEAR(t.VelocityOf(static_cast<float>(std::pow(10.0, -28.0 / 20.0))), 0.5f, 1e-5f);
    EXPECT_EQ(t.VelocityOf(0.0f), 0.0f);
    // A threshold above -6 dB leaves no rising range, and even 0.01, which is -40 dB, is then
    // expected to give full velocity.
    t.SetThresholdDb(-3.0);
    EXPECT_EQ(t.VelocityOf(0.01f), 1.0f);
}

TEST(NoteTracker, PickedNoteStartsAfterTheAttackAndEndsInSilence) {
    NoteTracker t = Prepared();
    test::GuitarPhrase phrase(48000.0);
    phrase.Silence(0.05).Pick(110.0, 0.5, 0.5).Silence(0.4);
    std::vector<Seen> seen;
    for (const auto& s : RunTracker(t, phrase.Samples())) {
        if (s.event.kind != Kind::Move) seen.push_back(s);  // small moves follow the track
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].event.kind, Kind::Start);
    EXPECT_NEAR(seen[0].event.note, 45.0, 0.2);
    EXPECT_GT(seen[0].at, phrase.Picks()[0]);
    EXPECT_LT(seen[0].at, phrase.Picks()[0] + 2400);
    // The velocity comes from the peak since the attack (click and tone reach about -6 dBFS).
    EXPECT_GT(seen[0].event.velocity, 0.8f);
    EXPECT_EQ(seen[1].event.kind, Kind::End);
    // The pick lasts 0.5 s, or 24000 samples. The End must not come while it sounds, and has 6133
    // samples (about 128 ms) after it to arrive.
    const int silenceStart = phrase.Picks()[0] + 24000;
    EXPECT_GE(seen[1].at, silenceStart);
    EXPECT_LT(seen[1].at, silenceStart + 4800 + 1333);
}

TEST(NoteTracker, SwellStartsOnTheThirdAgreeingReading) {
    NoteTracker t = Prepared();
    test::GuitarPhrase phrase(48000.0);
    phrase.Swell(220.0, 0.6, 0.001, 0.3);
    const auto& x = phrase.Samples();
    // Count voiced readings within half a semitone of the track with the
    // level at or above the threshold, the way a listener of the tracker would.
    int agreeing = 0;
    int startReading = -1;
    float level = 0.0f;
    std::uint64_t last = 0;
    for (int i = 0; i < static_cast<int>(x.size()) && startReading < 0; ++i) {
        // Jumps up with a louder sample and decays with a time constant of about 719 samples, 15
        // ms at 48 kHz.
        level = std::max(std::fabs(x[static_cast<std::size_t>(i)]), level * 0.99861f);
        bool started = false;
        t.Process(&x[static_cast<std::size_t>(i)], 1,
                  [&](const NoteTracker::Event& e) { started = started || e.kind == Kind::Start; });
        const PitchTracker& p = t.Tracker();
        if (p.GetDetectionCount() != last) {
            last = p.GetDetectionCount();
            const bool agrees = p.IsVoiced() && p.GetTrackedFrequency() > 0.0 &&
                                std::fabs(Midi(p.GetFrequency()) - Midi(p.GetTrackedFrequency())) <= 0.5 &&
                                level >= 0.0031622776f;
            // The current reading is counted before started is looked at, so the one that brings
            // the Start is included and the result is 3, not 2. A single disagreeing reading sets
            // the run back to 0.
            agreeing = agrees ? agreeing + 1 : 0;
            if (started) startReading = agreeing;
        } else {
            ASSERT_FALSE(started) << "a start between readings at " << i;
        }
    }
    EXPECT_EQ(startReading, 3);
    EXPECT_TRUE(t.NoteOn());
}

TEST(NoteTracker, GlidesMoveFreelyJumpsAtOnceOctavesOnTheThirdReading) {
    // 0.8 semitone glide: moves, never a jump.
    {
        NoteTracker t = Prepared();
        test::GuitarPhrase phrase(48000.0);
        phrase.Pick(196.0, 0.3).Glide(196.0, 196.0 * std::pow(2.0, 0.8 / 12.0), 0.15).Glide(205.0, 205.0, 0.1);
        const auto seen = RunTracker(t, phrase.Samples());
        int moves = 0;
        for (const auto& s : seen) {
            if (s.event.kind == Kind::Move) {
                ++moves;
                EXPECT_FALSE(s.event.jump);
            }
        }
        EXPECT_GT(moves, 0);
        EXPECT_NEAR(t.CurrentNote(), Midi(196.0) + 0.8, 0.15);
    }
    // 3 semitones down at once: a move with the jump flag on the first stable
    // reading there (raw note within 0.25 of the last). An octave down: only
    // on the third such reading.
    for (const double semitones : {-3.0, -12.0}) {
        NoteTracker t = Prepared();
        test::GuitarPhrase phrase(48000.0);
        const double to = 220.0 * std::pow(2.0, semitones / 12.0);
        phrase.Pick(220.0, 0.3).Glide(to, to, 0.2);
        const auto& x = phrase.Samples();
        int stableAway = 0;
        int jumpAt = -1;
        double lastRaw = 0.0;
        std::uint64_t last = 0;
        for (int i = 0; i < static_cast<int>(x.size()) && jumpAt < 0; ++i) {
            bool jumped = false;
            t.Process(&x[static_cast<std::size_t>(i)], 1, [&](const NoteTracker::Event& e) {
                if (e.kind == Kind::Move && std::fabs(e.note - Midi(to)) < 0.3) {
                    EXPECT_TRUE(e.jump) << semitones;
                    jumped = true;
                } else if (e.kind == Kind::Move) {
                    // Until the jump, moves must stay within a semitone of 220 Hz, so sliding
                    // through the notes in between would fail.
                    EXPECT_LT(std::fabs(e.note - Midi(220.0)), 1.0) << semitones;
                }
            });
            const PitchTracker& p = t.Tracker();
            if (p.GetDetectionCount() != last) {
                last = p.GetDetectionCount();
                const double raw = p.IsVoiced() ? Midi(p.GetFrequency()) : 0.0;
                const bool away = p.IsVoiced() && std::fabs(Midi(p.GetTrackedFrequency()) - Midi(to)) < 0.3 &&
                                  lastRaw > 0.0 && std::fabs(raw - lastRaw) <= 0.25;
                // An unvoiced reading stores 0, which fails the lastRaw > 0 check next time, so a
                // stable reading needs a voiced one directly before it.
                lastRaw = raw;
                stableAway = away ? stableAway + 1 : 0;
                if (jumped) jumpAt = stableAway;
            }
        }
        EXPECT_EQ(jumpAt, semitones == -12.0 ? 3 : 1) << semitones;
        EXPECT_NEAR(t.CurrentNote(), Midi(to), 0.2);
    }
}

TEST(NoteTracker, NanBlockIsSilence) {
    NoteTracker t = Prepared();
    std::vector<float> x(48000, std::nanf(""));
    const auto seen = RunTracker(t, x);
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(t.NoteOn());
    // The same tracker goes on without being cleared, so a NaN left behind in its state would keep
    // this note from starting.
    test::GuitarPhrase phrase(48000.0);
    phrase.Pick(110.0, 0.3);
    const auto after = RunTracker(t, phrase.Samples());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0].event.kind, Kind::Start);
}

}  // namespace
}  // namespace raredazo
