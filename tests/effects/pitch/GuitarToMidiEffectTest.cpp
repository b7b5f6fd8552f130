/*
 * Synthesised guitar phrases run through a GuitarToMidiEffect, and the note events it emits are
 * checked for pitch, order, timing and channel. Rig sets parameters and prepares the effect; its
 * Play then feeds audio block by block and reads the note output after each Process call, turning
 * block-relative offsets into absolute samples that tests compare with pick positions. The running
 * sample count stays in the Rig, so a second Play continues the same timeline and effect state.
 * Making the block as long as the phrase puts all events into one NoteBlock, which is how the
 * 32-event limit is reached.
 */
#include "engine/effects/pitch/GuitarToMidiEffect.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tests/effects/pitch/GuitarSignals.h"

namespace raredazo {
namespace {

using Type = NoteEvent::Type;

// The event's own offset counts from the start of its block, so events from different blocks can
// only be compared through the absolute position.
struct Heard {
    NoteEvent event;
    int at = 0;  // absolute sample
};

struct Rig {
    explicit Rig(std::initializer_list<std::pair<const char*, double>> params = {}, int block = 128,
                 double rate = 48000.0)
        : block(block) {
        // Parameters go in before Prepare, so they are starting values. A test that needs a change
        // while running calls SetParam on fx afterwards, as the channel and thru tests do.
        for (const auto& [k, v] : params) fx.SetParam(k, v);
        fx.Prepare(rate, block);
    }

    // Plays the signal block by block and collects every event.
    std::vector<Heard> Play(const std::vector<float>& x) {
        std::vector<Heard> heard;
        std::vector<float> outL(static_cast<std::size_t>(block)), outR(static_cast<std::size_t>(block));
        std::vector<float> in(static_cast<std::size_t>(block));
        for (int start = 0; start < static_cast<int>(x.size()); start += block) {
            // The last block is shorter when the signal is not a multiple of the block: 14400
            // samples at 128 give 112 full blocks and one of 64. The stale tail of the input
            // buffer is not passed on, because n limits the call.
            const int n = std::min(block, static_cast<int>(x.size()) - start);
            std::copy(x.begin() + start, x.begin() + start + n, in.begin());
            float* ins[2] = {in.data(), in.data()};
            float* outs[2] = {outL.data(), outR.data()};
            fx.Process(ins, outs, n);
            // The events have to be copied out before the next Process call, which replaces them.
            const NoteBlock* b = fx.GetNoteOutput();
            for (int i = 0; i < b->count; ++i)
                heard.push_back(
                    {b->events[static_cast<std::size_t>(i)], sample + b->events[static_cast<std::size_t>(i)].offset});
            sample += n;
        }
        return heard;
    }

    GuitarToMidiEffect fx;
    int block;
    // Samples played so far over all Play calls; it is added to each event's offset.
    int sample = 0;
};

// Keeps the order of arrival, so index i in the result is the i-th event of that type. The event
// stores its type as a byte, hence the cast.
std::vector<Heard> OfType(const std::vector<Heard>& all, Type t) {
    std::vector<Heard> out;
    for (const auto& h : all) {
        if (h.event.type == static_cast<std::uint8_t>(t)) out.push_back(h);
    }
    return out;
}

TEST(GuitarToMidi, DynamicsSetTheVelocity) {
    // The tracker's own velocity of the same signal is the reference.
    test::GuitarPhrase phrase(48000.0);
    // An amplitude of 0.05 is a soft pick, so the velocity stays clear of the top of its range.
    phrase.Pick(110.0, 0.3, 0.05);
    NoteTracker reference;
    reference.SetThresholdDb(-50.0);
    reference.Prepare(48000.0);
    reference.SetLowestFrequency(70.0);
    float v = -1.0f;
    // The reference gets the whole phrase in one call while the Rig uses blocks of 128, so the
    // velocities agree only if block size does not affect them. Starting v at -1 keeps the first
    // Start event only and shows below that one arrived.
    reference.Process(phrase.Samples().data(), phrase.Length(), [&](const NoteTracker::Event& e) {
        if (e.kind == NoteTracker::Event::Kind::Start && v < 0.0f) v = e.velocity;
    });
    ASSERT_GT(v, 0.0f);
    ASSERT_LT(v, 0.95f);
    for (const double dynamics : {0.0, 1.0}) {
        Rig rig({{"dynamics", dynamics}});
        const auto on = OfType(rig.Play(phrase.Samples()), Type::NoteOn);
        ASSERT_EQ(on.size(), 1u);
        EXPECT_EQ(on[0].event.note, 45);
        // With dynamics 0 the velocity is fixed at 100. With 1 the tracker's 0 to 1 value maps
        // onto 1 to 127; 0.5 would give 1 + 63 = 64.
        const int expected = dynamics == 0.0 ? 100 : 1 + static_cast<int>(std::lround(126.0 * v));
        EXPECT_EQ(on[0].event.velocity, expected) << dynamics;
    }
}

TEST(GuitarToMidi, GradualSlideBendsThenPassesToALegatoNote) {
    // 110 Hz picked, then a slow slide of 1.5 semitones: bends only, in steps of
    // at least a hundredth of a semitone, ending at 1.5 x 8192 / 2.
    test::GuitarPhrase phrase(48000.0);
    const double up15 = 110.0 * std::pow(2.0, 1.5 / 12.0);
    // The last Glide holds the final pitch for 0.15 s so that the readings can settle on it before
    // the last bend is checked.
    phrase.Pick(110.0, 0.25, 0.5).Glide(110.0, up15, 0.3).Glide(up15, up15, 0.15);
    Rig rig;
    const auto heard = rig.Play(phrase.Samples());
    ASSERT_EQ(OfType(heard, Type::NoteOn).size(), 1u);
    EXPECT_TRUE(OfType(heard, Type::NoteOff).empty());
    const auto bends = OfType(heard, Type::PitchBend);
    ASSERT_GT(bends.size(), 3u);
    // One semitone is 8192 / 2 = 4096 bend units, so a hundredth is 40.96, rounded up to 41.
    for (std::size_t i = 1; i < bends.size(); ++i)
        EXPECT_GE(std::abs(bends[i].event.value - bends[i - 1].event.value), 41);
    EXPECT_NEAR(bends.back().event.value, 6144, 120);

    // Continued to 3 semitones: past 2.3 a legato note-on with the remainder as a bend.
    const double up3 = 110.0 * std::pow(2.0, 3.0 / 12.0);
    test::GuitarPhrase more(48000.0);
    more.Pick(110.0, 0.25, 0.5).Glide(110.0, up3, 0.5).Glide(up3, up3, 0.15);
    Rig rig2;
    const auto heard2 = rig2.Play(more.Samples());
    const auto on = OfType(heard2, Type::NoteOn);
    ASSERT_EQ(on.size(), 2u);
    EXPECT_EQ(on[0].event.note, 45);
    EXPECT_EQ(on[1].event.note, 47);
    const auto off = OfType(heard2, Type::NoteOff);
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].event.note, 45);
    EXPECT_EQ(off[0].at, on[1].at);
    // Right before the legato note: a bend of the remainder relative to 47 (about +0.3 semitone).
    int bendAtLegato = 99999;
    // If several bends share the sample, the last one wins. If there is none, the starting 99999
    // fails the upper limit below. The expected remainder of 0.3 semitone is about 1229 units.
    for (const auto& h : heard2) {
        if (h.event.type == static_cast<std::uint8_t>(Type::PitchBend) && h.at == on[1].at)
            bendAtLegato = h.event.value;
    }
    EXPECT_GT(bendAtLegato, -4096);
    EXPECT_LT(bendAtLegato, 4096);
    // The slide ends at 48 = 47 bent up a semitone.
    EXPECT_EQ(rig2.fx.GetParam("currentNote"), 47.0);
    // The tolerance of 120 units is about 0.03 semitone.
    EXPECT_NEAR(rig2.fx.GetParam("currentBend"), 4096.0, 120.0);
}

TEST(GuitarToMidi, NotesModeIgnoresVibratoAndSlidesByNoteOnThenNoteOff) {
    {
        test::GuitarPhrase phrase(48000.0);
        phrase.Pick(110.0, 0.25);
        const double hi = 110.0 * std::pow(2.0, 0.5 / 12.0);
        // Three swings of half a semitone up and back. The single event expected below also rules
        // out pitch bends in this mode.
        for (int i = 0; i < 3; ++i) phrase.Glide(110.0, hi, 0.08).Glide(hi, 110.0, 0.08);
        Rig rig({{"mode", 0}});
        const auto heard = rig.Play(phrase.Samples());
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].event.type, static_cast<std::uint8_t>(Type::NoteOn));
    }
    {
        test::GuitarPhrase phrase(48000.0);
        const double up1 = 110.0 * std::pow(2.0, 1.0 / 12.0);
        phrase.Pick(110.0, 0.25).Glide(110.0, up1, 0.1).Glide(up1, up1, 0.15);
        Rig rig({{"mode", 0}});
        const auto heard = rig.Play(phrase.Samples());
        ASSERT_EQ(heard.size(), 3u);
        // The new note starts before the old one ends, at the same sample, so a receiver hears
        // them overlap as legato. When only one place is left in the block this order gives way,
        // as the test with one free place shows.
        EXPECT_EQ(heard[1].event.type, static_cast<std::uint8_t>(Type::NoteOn));
        EXPECT_EQ(heard[1].event.note, 46);
        EXPECT_EQ(heard[2].event.type, static_cast<std::uint8_t>(Type::NoteOff));
        EXPECT_EQ(heard[2].event.note, 45);
        EXPECT_EQ(heard[1].at, heard[2].at);
    }
}

// The old note must end on the channel it started on, otherwise it would hang there. The parameter
// counts channels from 1 and the events from 0, so 5 becomes 4.
TEST(GuitarToMidi, ChannelChangeRestartsTheNoteOnTheNewChannel) {
    test::GuitarPhrase phrase(48000.0);
    phrase.Pick(110.0, 0.3);
    Rig rig({{"mode", 0}});
    rig.Play(phrase.Samples());
    ASSERT_EQ(rig.fx.GetParam("currentNote"), 45.0);
    rig.fx.SetParam("channel", 5);
    test::GuitarPhrase hold(48000.0);
    // This new phrase has no pick, so its amplitude is 0 and the 128 samples are silent. They
    // serve to run one more block in which the channel change takes effect.
    hold.Glide(110.0, 110.0, 128.0 / 48000.0);
    std::vector<float> x(hold.Samples());
    const int before = rig.sample;
    const auto heard = rig.Play(x);
    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard[0].event.type, static_cast<std::uint8_t>(Type::NoteOff));
    EXPECT_EQ(heard[0].event.channel, 0);
    // Equal to the sample count before the second Play, so the change is sent at offset 0 of the
    // next block.
    EXPECT_EQ(heard[0].at, before);
    EXPECT_EQ(heard[1].event.type, static_cast<std::uint8_t>(Type::NoteOn));
    EXPECT_EQ(heard[1].event.channel, 4);
    EXPECT_EQ(heard[1].event.note, 45);
    EXPECT_EQ(heard[1].at, before);
    EXPECT_EQ(rig.fx.GetNoteOutput()->channel, 4);
}

TEST(GuitarToMidi, ThruOffFadesOutIn5ms) {
    Rig rig({{"thru", 0}});
    rig.fx.SetParam("thru", 1);
    rig.fx.Reset();  // thru gain 1 without a fade
    rig.fx.SetParam("thru", 0);
    std::vector<float> in(480, 0.5f), outL(480), outR(480);
    float* ins[2] = {in.data(), nullptr};
    float* outs[2] = {outL.data(), outR.data()};
    // This is the instance that is measured. Thru is switched off after Prepare, so the gain has
    // to ramp down, and a block of 480 holds the whole fade.
    Rig big({}, 480);
    big.fx.SetParam("thru", 0);
    big.fx.Process(ins, outs, 480);
    EXPECT_GT(outL[230], 0.0f);
    // 5 ms at 48 kHz is 240 samples, and the gain after sample i is 1 - (i + 1) / 240. At i = 120
    // that is 0.496, so the constant 0.5 input comes out near 0.248.
    EXPECT_NEAR(outL[120], 0.5f * (1.0f - 121.0f / 240.0f), 1e-3f);
    for (int j = 240; j < 480; ++j) ASSERT_EQ(outL[static_cast<std::size_t>(j)], 0.0f) << j;
    EXPECT_EQ(outR, outL);  // a missing right input copies the left output
}

TEST(GuitarToMidi, ThirtyThirdEventIsDroppedAndSnapshotStillTellsTheEnd) {
    test::GuitarPhrase phrase(48000.0);
    for (int i = 0; i < 24; ++i) phrase.Pick(i % 2 == 0 ? 110.0 : 146.83, 0.12, 0.5);
    phrase.Pick(196.0, 0.3);
    // One block for the whole phrase: 25 picks would make 1 + 24 x 2 = 49 events, well over the 32
    // places.
    Rig rig({{"mode", 0}}, phrase.Length());
    const auto heard = rig.Play(phrase.Samples());
    EXPECT_EQ(heard.size(), 32u);
    EXPECT_EQ(rig.fx.GetNoteOutput()->count, 32);
    // The last pick is G3, note 55. Its events no longer fit, so a reader learns of it only from
    // the snapshot.
    EXPECT_EQ(rig.fx.GetNoteOutput()->currentNote, 55);
    EXPECT_GT(rig.fx.GetNoteOutput()->velocity, 0);
}

TEST(GuitarToMidi, SlideWithOnePlaceLeftSendsTheOldNotesEndNotTheNewStart) {
    // 16 picks in one block give 31 events (a note-on, then a note-off and a
    // note-on per pick); a slide of a semitone then finds one free place.
    test::GuitarPhrase phrase(48000.0);
    // The last of these picks (i = 14) is 110 Hz, like the pick that follows, so the sixteenth is
    // a repeat of the sounding note and still takes two places.
    for (int i = 0; i < 15; ++i) phrase.Pick(i % 2 == 0 ? 110.0 : 146.83, 0.12, 0.5);
    const double up1 = 110.0 * std::pow(2.0, 1.0 / 12.0);
    phrase.Pick(110.0, 0.15).Glide(110.0, up1, 0.1).Glide(up1, up1, 0.1);
    Rig rig({{"mode", 0}}, phrase.Length());
    const auto heard = rig.Play(phrase.Samples());
    ASSERT_EQ(heard.size(), 32u);
    EXPECT_EQ(heard[30].event.type, static_cast<std::uint8_t>(Type::NoteOn));
    EXPECT_EQ(heard[30].event.note, 45);
    // The last place goes to the note-off, because losing it would leave note 45 sounding at the
    // receiver. The new note 46 shows up only in the snapshot.
    EXPECT_EQ(heard[31].event.type, static_cast<std::uint8_t>(Type::NoteOff));
    EXPECT_EQ(heard[31].event.note, 45);
    EXPECT_EQ(rig.fx.GetNoteOutput()->currentNote, 46);
}

TEST(GuitarToMidi, NullOutputClearsTheEventsButNotTheSnapshot) {
    test::GuitarPhrase phrase(48000.0);
    phrase.Pick(110.0, 0.1);
    Rig rig({}, phrase.Length());
    rig.Play(phrase.Samples());
    ASSERT_GT(rig.fx.GetNoteOutput()->count, 0);
    // A call without buffers still has to empty the event list, or a reader would take the
    // previous block's events a second time.
    rig.fx.Process(nullptr, nullptr, 128);
    EXPECT_EQ(rig.fx.GetNoteOutput()->count, 0);
    EXPECT_EQ(rig.fx.GetNoteOutput()->currentNote, 45);
}

TEST(GuitarToMidi, OneHarmonicRichPluckIsOneNote) {
    // Ten partials give the high-passed energy a sharp peak once per period;
    // none of those peaks is a new attack, so each pluck is one note-on and,
    // after it has died away, one note-off.
    struct Case {
        double hz;
        int note;
        double decay;
    };
    const Case cases[] = {Case{82.41, 40, 1.0},  Case{82.41, 40, 0.3},  Case{110.0, 45, 1.0}, Case{110.0, 45, 0.3},
                          Case{146.83, 50, 1.0}, Case{146.83, 50, 0.3}, Case{196.0, 55, 1.0}, Case{196.0, 55, 0.3}};
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        for (const Case c : cases) {
            SCOPED_TRACE(testing::Message() << c.hz << " Hz, decay " << c.decay << " s, " << rate << " Hz");
            std::vector<float> x;
            test::AppendHarmonicPluck(x, rate, c.hz, 1.0, c.decay);
            // 0.3 s of silence gives the tracker time to end the note.
            x.resize(x.size() + static_cast<std::size_t>(0.3 * rate), 0.0f);
            Rig rig({{"mode", 0}}, 128, rate);
            const auto heard = rig.Play(x);
            const auto on = OfType(heard, Type::NoteOn);
            const auto off = OfType(heard, Type::NoteOff);
            ASSERT_EQ(on.size(), 1u);
            ASSERT_EQ(off.size(), 1u);
            EXPECT_EQ(on[0].event.note, c.note);
            EXPECT_EQ(off[0].event.note, c.note);
            EXPECT_LT(on[0].at, 0.04 * rate);  // started by the attack, not by later readings
            // A tone with decay 0.3 has fallen to about 0.036 of its level after 1 s, so this also
            // shows that a fading note is not cut short.
            EXPECT_GE(off[0].at, rate);        // ended by the silence
        }
    }
}

TEST(GuitarToMidi, RepickOfTheSoundingNoteIsANewNote) {
    // The same string picked again as hard as before: a new attack, so the
    // note ends and starts again at the same sample, once per pick.
    for (const double decay : {0.3, 1.0}) {
        for (const double hz : {82.41, 196.0}) {
            SCOPED_TRACE(testing::Message() << hz << " Hz, decay " << decay << " s");
            std::vector<float> x;
            test::AppendHarmonicPluck(x, 48000.0, hz, 0.3, decay);
            const int repick = static_cast<int>(x.size());
            // With decay 1.0 the first pluck is still at 0.74 of its level here, so the new attack
            // is only about 2.6 dB louder than what was sounding.
            test::AppendHarmonicPluck(x, 48000.0, hz, 0.6, decay);
            x.resize(x.size() + 14400, 0.0f);
            Rig rig({{"mode", 0}});
            const auto heard = rig.Play(x);
            const auto on = OfType(heard, Type::NoteOn);
            const auto off = OfType(heard, Type::NoteOff);
            ASSERT_EQ(on.size(), 2u);
            ASSERT_EQ(off.size(), 2u);
            EXPECT_EQ(on[1].event.note, on[0].event.note);
            EXPECT_EQ(off[0].at, on[1].at);
            EXPECT_GE(on[1].at, repick);
            // 40 ms, or 1920 samples, is the longest accepted delay from pick to note-on.
            EXPECT_LT(on[1].at, repick + 48000 * 40 / 1000);
        }
    }
}

TEST(GuitarToMidi, EightPluckedNotesAreEightNotes) {
    struct Note {
        double hz;
        int note;
    };
    const Note melody[] = {{82.41, 40},  {98.0, 43},   {110.0, 45}, {123.47, 47},
                           {146.83, 50}, {164.81, 52}, {196.0, 55}, {220.0, 57}};
    std::vector<float> x;
    std::vector<int> plucks;
    for (const Note& n : melody) {
        // The start index of each pluck is taken before its samples are appended.
        plucks.push_back(static_cast<int>(x.size()));
        test::AppendHarmonicPluck(x, 48000.0, n.hz, 0.3);
    }
    x.resize(x.size() + 14400, 0.0f);
    Rig rig({{"mode", 0}});
    const auto on = OfType(rig.Play(x), Type::NoteOn);
    ASSERT_EQ(on.size(), 8u);
    for (std::size_t i = 0; i < on.size(); ++i) {
        EXPECT_EQ(on[i].event.note, melody[i].note) << i;
        EXPECT_GE(on[i].at, plucks[i]) << i;
        // Plucks are 14400 samples apart and the limit is 1920, so each note-on is tied to its own
        // pluck.
        EXPECT_LT(on[i].at, plucks[i] + 48000 * 40 / 1000) << i;
    }
}

TEST(GuitarToMidi, ParametersClampSnapAndIgnoreNonFinite) {
    GuitarToMidiEffect fx;
    fx.SetParam("channel", 40);
    EXPECT_EQ(fx.GetParam("channel"), 16.0);
    fx.SetParam("transpose", 2.5);
    // A half step rounds up to 3.
    EXPECT_EQ(fx.GetParam("transpose"), 3.0);
    fx.SetParam("threshold", NAN);
    // NAN is ignored, which leaves the default of -50.
    EXPECT_EQ(fx.GetParam("threshold"), -50.0);
    // -1 stands for no sounding note; an unknown name reads as 0.
    EXPECT_EQ(fx.GetParam("currentNote"), -1.0);
    EXPECT_EQ(fx.GetParam("unknown"), 0.0);
}

}  // namespace
}  // namespace raredazo
