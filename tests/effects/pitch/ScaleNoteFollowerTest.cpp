/*
 * Pushes guitar-like phrases through a follower that turns a pitch into notes of a chosen scale,
 * and checks which note it reports and on which sample. Feed collects the events from the
 * follower's callback and stamps them with the input position, so delays can be read as
 * differences between an attack and its note. The remaining tests cover the snapping rule, slides
 * without a pick, and setting changes while a note is held.
 */
#include "engine/effects/pitch/ScaleNoteFollower.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tests/effects/pitch/GuitarSignals.h"

namespace raredazo {
namespace {

using FollowerKind = ScaleNoteFollower::Event::Kind;

struct SeenNote {
    ScaleNoteFollower::Event event;
    int at = 0;
};

std::vector<SeenNote> Feed(ScaleNoteFollower& f, const std::vector<float>& x, int& position) {
    std::vector<SeenNote> seen;
    for (const float v : x) {
        // The position is the index of the sample being pushed, and it runs on across calls
        // because the caller owns it.
        f.Push(v, [&](const ScaleNoteFollower::Event& e) { seen.push_back({e, position}); });
        ++position;
    }
    return seen;
}

double Hz(double midi) {
    return 440.0 * std::exp2((midi - 69.0) / 12.0);
}

void Configure(ScaleNoteFollower& f, int key, int scale, double lowest = 70.0) {
    f.SetLowestFrequency(lowest);
    f.SetKeyAndScale(key, scale);
    f.Prepare(48000.0);
}

TEST(ScaleNoteFollower, SizesAt48kHz) {
    ScaleNoteFollower f;
    Configure(f, 0, 0);
    EXPECT_EQ(f.Estimator().hop, 30);
    EXPECT_EQ(f.Estimator().skip, 36);
    EXPECT_EQ(f.Estimator().capture.size(), 724u);
    // 12000 / 70 = 171.4, rounded up plus one, is 173; the settle length of 1680 samples is 35 ms.
    EXPECT_EQ(f.Estimator().maximumLag, 173);
    EXPECT_EQ(f.Estimator().minimumLag, 6);
    EXPECT_EQ(f.TrackerHoldOff(), 1624);
    EXPECT_EQ(f.SettleLength(), 1680);
}

TEST(ScaleNoteFollower, SnapsToTheNearestScaleNoteLowerOnATie) {
    struct Case {
        double m;
        int key;
        int scale;
        int expected;
    };
    // 112 Hz is 45.31, nearest to A at 45. In C major 61 lies midway between 60 and 62 and goes
    // down, while in F major 45.6 is nearer to B flat at 46.
    for (const Case c : {Case{12.0 * std::log2(112.0 / 440.0) + 69.0, 0, 0, 45}, Case{61.0, 0, 0, 60},
                         Case{46.2, 5, 0, 46}, Case{45.6, 5, 0, 46}, Case{64.4, 0, 0, 64}}) {
        EXPECT_EQ(ScaleNoteFollower::Snap(c.m, c.key, c.scale), c.expected) << c.m;
    }
}

TEST(ScaleNoteFollower, SilenceGivesNoEvent) {
    ScaleNoteFollower f;
    Configure(f, 0, 0);
    int position = 0;
    EXPECT_TRUE(Feed(f, std::vector<float>(48000, 0.0f), position).empty());
}

TEST(ScaleNoteFollower, PickedA2IsDecided35msAfterThePickOr25msWithANoteHeld) {
    ScaleNoteFollower f;
    Configure(f, 9, 1);  // A minor, lowest D2
    test::GuitarPhrase phrase(48000.0);
    phrase.Silence(0.05).Pick(110.0, 0.4).Pick(110.0, 0.2);
    int position = 0;
    const auto seen = Feed(f, phrase.Samples(), position);
    std::vector<SeenNote> attacks, notes;
    for (const auto& s : seen) {
        if (s.event.kind == FollowerKind::Attack) attacks.push_back(s);
        if (s.event.kind == FollowerKind::Note) notes.push_back(s);
    }
    ASSERT_GE(attacks.size(), 2u);
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ(notes[0].event.note, 45);
    EXPECT_TRUE(notes[0].event.fromOnset);
    // Decided on the 1680th input sample counted from the pick's own sample
    // (420 captured samples at a quarter of the rate).
    EXPECT_EQ(notes[0].event.samplesSinceAttack, 1680 - 1);
    EXPECT_EQ(notes[0].at - attacks[0].at, 1680 - 1);
    // The repick with 45 held: non-confident estimates count too.
    EXPECT_EQ(notes[1].event.note, 45);
    EXPECT_TRUE(notes[1].event.fromOnset);
    EXPECT_EQ(notes[1].at - attacks[1].at, 1200 - 1);
}

TEST(ScaleNoteFollower, LegatoChangeNeedsToBeClearlyNearerTheNewNote) {
    // Both targets snap to 46 on their own. From a held 45, 46.2 is nearer the new note by a full
    // semitone (1.2 against 0.2) and moves it; 45.6 is nearer by just 0.2 (0.6 against 0.4) and
    // does not.
    for (const double target : {46.2, 45.6}) {
        ScaleNoteFollower f;
        Configure(f, 5, 0);  // F major
        test::GuitarPhrase phrase(48000.0);
        phrase.Silence(0.02).Pick(110.0, 0.3).Glide(110.0, Hz(target), 0.01).Glide(Hz(target), Hz(target), 0.2);
        int position = 0;
        const auto seen = Feed(f, phrase.Samples(), position);
        std::vector<SeenNote> notes;
        for (const auto& s : seen) {
            if (s.event.kind == FollowerKind::Note) notes.push_back(s);
        }
        ASSERT_GE(notes.size(), 1u) << target;
        EXPECT_EQ(notes[0].event.note, 45);
        if (target == 46.2) {
            ASSERT_EQ(notes.size(), 2u);
            EXPECT_EQ(notes[1].event.note, 46);
            EXPECT_FALSE(notes[1].event.fromOnset);
            EXPECT_EQ(f.Note(), 46);
        } else {
            EXPECT_EQ(notes.size(), 1u);
            EXPECT_EQ(f.Note(), 45);
        }
    }
}

TEST(ScaleNoteFollower, KeyAndLowestChangesMoveOrDropTheNoteSilently) {
    ScaleNoteFollower f;
    Configure(f, 2, 0);  // D major
    test::GuitarPhrase phrase(48000.0);
    phrase.Silence(0.02).Pick(Hz(61.0), 0.15);
    int position = 0;
    Feed(f, phrase.Samples(), position);
    ASSERT_EQ(f.Note(), 61);
    // 61 is not in C major, so the held note takes the lower of its two neighbours. A new lowest
    // frequency drops the note altogether, which reads as -1 with nothing pending.
    f.SetKeyAndScale(0, 0);
    EXPECT_EQ(f.Note(), 60);
    f.SetLowestFrequency(45.0);
    EXPECT_EQ(f.Note(), -1);
    EXPECT_FALSE(f.Pending());
}

}  // namespace
}  // namespace raredazo
