#include "engine/hosted/HostedNoteMidi.h"

#include <gtest/gtest.h>

#include <vector>

namespace raredazo::hosted {
namespace {

using Bytes = std::vector<std::vector<int>>;  // {status, data1, data2, offset}

Bytes Sent(const HostedNoteMidi& midi) {
    Bytes out;
    for (const MidiNoteEvent& e : midi.Events()) out.push_back({e.status, e.data1, e.data2, e.offset});
    return out;
}

NoteEvent On(int note, int velocity, int offset, int channel = 0) {
    NoteEvent e;
    e.type = 0;
    e.note = static_cast<std::uint8_t>(note);
    e.velocity = static_cast<std::uint8_t>(velocity);
    e.offset = offset;
    e.channel = static_cast<std::uint8_t>(channel);
    return e;
}

NoteEvent Off(int note, int offset) {
    NoteEvent e = On(note, 0, offset);
    e.type = 1;
    return e;
}

NoteEvent Bend(int value, int offset) {
    NoteEvent e;
    e.type = 2;
    e.value = static_cast<std::int16_t>(value);
    e.offset = offset;
    return e;
}

// A source that reports `held` (or none) as its state at the end of the block.
NoteBlock Source(std::vector<NoteEvent> events, int held = -1, int velocity = 100, int bend = 0) {
    NoteBlock block;
    for (const NoteEvent& e : events) block.events[static_cast<std::size_t>(block.count++)] = e;
    block.currentNote = held;
    block.velocity = static_cast<std::uint8_t>(velocity);
    block.bend = static_cast<std::int16_t>(bend);
    return block;
}

void Play(HostedNoteMidi& midi, std::vector<const NoteBlock*> sources, int n = 64, bool flush = false) {
    midi.Build(sources, n, flush);
    midi.Commit();
}

TEST(HostedNoteMidi, NotesAndBendsBecomeMidi) {
    HostedNoteMidi midi;
    // Velocity 0 is sent as 1; the source keeps holding the note.
    NoteBlock a = Source({On(60, 0, 5)}, 60, 0);
    Play(midi, {&a});
    EXPECT_EQ(Sent(midi), (Bytes{{0x90, 60, 1, 5}}));

    // A note-on for a sounding note: off then on at one offset; an off for a silent note sends nothing.
    NoteBlock b = Source({On(60, 90, 7), Off(61, 8)}, 60, 90);
    Play(midi, {&b});
    EXPECT_EQ(Sent(midi), (Bytes{{0x80, 60, 0, 7}, {0x90, 60, 90, 7}}));

    // Bend 9000 is sent as 8191 (E0 7F 7F) and remembered as 9000: a second 9000 sends nothing.
    NoteBlock c = Source({Bend(9000, 3)}, 60, 90, 9000);
    Play(midi, {&c});
    EXPECT_EQ(Sent(midi), (Bytes{{0xE0, 0x7F, 0x7F, 3}}));
    NoteBlock d = Source({Bend(9000, 4)}, 60, 90, 9000);
    Play(midi, {&d});
    EXPECT_TRUE(Sent(midi).empty());
    EXPECT_EQ(midi.Bend(0), 9000);

    // No source: every note released and every bend centred at the last sample.
    Play(midi, {}, 32);
    EXPECT_EQ(Sent(midi), (Bytes{{0xE0, 0x00, 0x40, 31}, {0x80, 60, 0, 31}}));
    EXPECT_FALSE(midi.IsHeld(0, 60));
}

TEST(HostedNoteMidi, MergeOrderLimitsAndFlush) {
    HostedNoteMidi midi;
    // Equal offsets: the earlier source first; offsets outside the block are clamped; a ninth source is ignored.
    NoteBlock first = Source({On(40, 10, 9), On(41, 10, 200)}, -1);
    NoteBlock second = Source({On(50, 10, 9), On(51, 10, -4)}, -1);
    NoteBlock ignored = Source({On(70, 10, 0)}, 70);
    std::vector<const NoteBlock*> sources = {&first,  &second, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, &ignored};
    midi.Build(sources, 16, false);
    const Bytes merged = Sent(midi);
    ASSERT_GE(merged.size(), 4u);
    // Each source offers its events in its own order.
    EXPECT_EQ(merged[0], (std::vector<int>{0x90, 40, 10, 9}));
    EXPECT_EQ(merged[1], (std::vector<int>{0x90, 50, 10, 9}));
    EXPECT_EQ(merged[2], (std::vector<int>{0x90, 51, 10, 0}));
    EXPECT_EQ(merged[3], (std::vector<int>{0x90, 41, 10, 15}));
    for (const auto& e : merged) EXPECT_NE(e[1], 70);

    // 129 events: 128 sent, the rest dropped and counted; the held state follows only what was sent.
    HostedNoteMidi full;
    std::vector<NoteBlock> blocks(5);
    std::vector<const NoteBlock*> many;
    int note = 0;  // 4 blocks of 32 distinct notes, then one more on channel 1
    for (NoteBlock& block : blocks) {
        block = NoteBlock{};
        for (int i = 0; i < 32 && note < 129; ++i, ++note)
            block.events[static_cast<std::size_t>(block.count++)] = On(note % 128, 64, 0, note / 128);
        many.push_back(&block);
    }
    full.Build(many, 64, false);
    EXPECT_EQ(full.Events().size(), 128u);
    EXPECT_EQ(full.DroppedEvents(), 1 + 128);  // the 129th note-on, then the 128 end-of-block note-offs
    full.Commit();
    EXPECT_TRUE(full.IsHeld(0, 127));
    EXPECT_FALSE(full.IsHeld(1, 0));

    // After a flush request the block begins with note-offs at 0 for every sounding note.
    HostedNoteMidi flushed;
    NoteBlock held = Source({On(64, 100, 2)}, 64);
    Play(flushed, {&held});
    NoteBlock still = Source({}, 64);
    flushed.Build(std::vector<const NoteBlock*>{&still}, 8, true);
    EXPECT_EQ(Sent(flushed), (Bytes{{0x80, 64, 0, 0}, {0x90, 64, 100, 7}}));
}

TEST(HostedNoteMidi, AHeldNoteWhoseOnWasDroppedIsSentAtTheEnd) {
    HostedNoteMidi midi;
    NoteBlock lateJoin = Source({}, 67, 80);
    Play(midi, {&lateJoin}, 10);
    EXPECT_EQ(Sent(midi), (Bytes{{0x90, 67, 80, 9}}));
    Play(midi, {&lateJoin}, 10);
    EXPECT_TRUE(Sent(midi).empty());
}

}  // namespace
}  // namespace raredazo::hosted
