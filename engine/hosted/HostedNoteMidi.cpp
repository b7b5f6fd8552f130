/*
 * Merges the note events of several sources into one block of MIDI, then adds the messages still
 * needed for held notes and bends to match what the sources report at the end of the block. It
 * works on a pending copy of the committed state, and that copy changes only when a message really
 * fits in the buffer. Build can therefore be repeated without Commit and starts from the same
 * state again. After Commit, a note or bend that found no room still shows as a difference, which
 * the next Build tries to settle.
 */
#include "engine/hosted/HostedNoteMidi.h"

#include <algorithm>
#include <limits>

namespace raredazo::hosted {

// A full buffer counts the loss and returns false, which tells the callers to leave the pending
// state as it was.
bool HostedNoteMidi::Emit(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::int32_t offset) {
    if (eventCount >= kMaxEvents) {
        ++droppedEvents;
        return false;
    }
    events[static_cast<std::size_t>(eventCount++)] = {status, data1, data2, offset};
    return true;
}

void HostedNoteMidi::NoteOff(int channel, int note, std::int32_t offset) {
    if (Emit(static_cast<std::uint8_t>(0x80 | channel), static_cast<std::uint8_t>(note), 0, offset))
        pendingHeldNotes.reset(static_cast<std::size_t>(channel * 128 + note));
}

// Velocity is raised to at least 1 because a MIDI note-on with velocity 0 means note-off. Held
// bits are indexed by channel * 128 + note, so channel 1, note 60 is bit 188.
void HostedNoteMidi::NoteOn(int channel, int note, int velocity, std::int32_t offset) {
    const auto clamped = static_cast<std::uint8_t>(std::clamp(velocity, 1, 127));
    if (Emit(static_cast<std::uint8_t>(0x90 | channel), static_cast<std::uint8_t>(note), clamped, offset))
        pendingHeldNotes.set(static_cast<std::size_t>(channel * 128 + note));
}

// The bend goes out as 14 bits, low seven first, with 8192 as the centre: 0 gives the bytes 0 and
// 64, -8192 gives 0 and 0. Adding 8192 does not alter the low seven bits, so only the high byte
// needs it. The value is stored as given, not clamped, so that the same source value later
// compares equal and is not sent again.
void HostedNoteMidi::PitchBend(int channel, std::int16_t value, std::int32_t offset) {
    const int clamped = std::clamp(static_cast<int>(value), -8192, 8191);
    if (Emit(static_cast<std::uint8_t>(0xE0 | channel), static_cast<std::uint8_t>(clamped & 0x7F),
             static_cast<std::uint8_t>((clamped + 8192) >> 7), offset))
        pendingChannelBend[static_cast<std::size_t>(channel)] = value;
}

void HostedNoteMidi::Build(std::span<const NoteBlock* const> sources, int numSamples, bool flush) {
    pendingHeldNotes = heldNotes;
    pendingChannelBend = channelBend;
    eventCount = 0;
    droppedEvents = 0;
    // An empty block gives 0 here, because std::clamp needs an upper bound that is not below the
    // lower one.
    const std::int32_t last = std::max(numSamples - 1, 0);

    // Released notes also leave the pending state, so those a source still reports as current are
    // started again by the reconciliation below.
    if (flush) {
        for (int channel = 0; channel < 16; ++channel) {
            for (int note = 0; note < 128; ++note)
                if (pendingHeldNotes.test(static_cast<std::size_t>(channel * 128 + note))) NoteOff(channel, note, 0);
            if (pendingChannelBend[static_cast<std::size_t>(channel)] != 0) PitchBend(channel, 0, 0);
        }
    }

    const std::size_t sourceCount = std::min<std::size_t>(sources.size(), kMaxSources);
    std::array<int, kMaxSources> cursor{};
    std::array<int, kMaxSources> available{};
    for (std::size_t s = 0; s < sourceCount; ++s)
        available[s] = sources[s] != nullptr ? std::clamp(sources[s]->count, 0, NoteBlock::kMaxEvents) : 0;

    // Merge by sample offset; on equal offsets the earlier source goes first.
    for (;;) {
        std::size_t best = sourceCount;
        std::int32_t bestOffset = std::numeric_limits<std::int32_t>::max();
        for (std::size_t s = 0; s < sourceCount; ++s) {
            if (cursor[s] >= available[s]) continue;
            const std::int32_t offset = sources[s]->events[static_cast<std::size_t>(cursor[s])].offset;
            // The first test accepts a first candidate whatever its offset. With offsets 5 and 9
            // in source 0 and 5 in source 1, the order is source 0's 5, source 1's 5, then 9.
            if (best == sourceCount || offset < bestOffset) {
                best = s;
                bestOffset = offset;
            }
        }
        if (best == sourceCount) break;
        const NoteEvent& event = sources[best]->events[static_cast<std::size_t>(cursor[best]++)];
        const std::int32_t offset = std::clamp(event.offset, 0, last);
        const int channel = event.channel & 0x0F;
        const int note = event.note & 0x7F;
        const bool held = pendingHeldNotes.test(static_cast<std::size_t>(channel * 128 + note));
        switch (event.type) {
            case 0:
                // A repeated note is released before it starts again, so every start is paired
                // with one release. If the release finds no room, the new start finds none either.
                if (held) NoteOff(channel, note, offset);
                NoteOn(channel, note, event.velocity, offset);
                break;
            case 1:
                if (held) NoteOff(channel, note, offset);
                break;
            case 2:
                if (event.value != pendingChannelBend[static_cast<std::size_t>(channel)])
                    PitchBend(channel, event.value, offset);
                break;
            default:
                break;
        }
    }

    // Reconcile with what the sources say sounds now, at the block's last sample.
    bool anySource = false;
    for (std::size_t s = 0; s < sourceCount; ++s) anySource = anySource || sources[s] != nullptr;
    bool anyBend = false;
    for (const std::int16_t bend : pendingChannelBend) anyBend = anyBend || bend != 0;
    if (!anySource && !anyBend && pendingHeldNotes.none()) return;  // nothing sounds and nothing should

    std::bitset<2048> desiredNotes;
    std::array<std::uint8_t, 2048> desiredVelocity;  // read only where desiredNotes is set
    std::array<std::int16_t, 16> desiredBend{};
    for (std::size_t s = 0; s < sourceCount; ++s) {
        const NoteBlock* block = sources[s];
        if (block == nullptr) continue;
        const int channel = block->channel & 0x0F;
        // When sources share a channel, the last one decides the bend while their notes add up. A
        // channel without a source keeps 0 here and is centred again.
        desiredBend[static_cast<std::size_t>(channel)] = block->bend;
        if (block->currentNote >= 0 && block->currentNote <= 127) {
            const auto bit = static_cast<std::size_t>(channel * 128 + block->currentNote);
            desiredNotes.set(bit);
            desiredVelocity[bit] = block->velocity;
        }
    }
    for (int channel = 0; channel < 16; ++channel)
        if (desiredBend[static_cast<std::size_t>(channel)] != pendingChannelBend[static_cast<std::size_t>(channel)])
            PitchBend(channel, desiredBend[static_cast<std::size_t>(channel)], last);
    // Only differences are sent: with 60 held and 64 wanted, 60 is released and 64 started, while
    // a note in both sets gets no message.
    const std::bitset<2048> release = pendingHeldNotes & ~desiredNotes;
    const std::bitset<2048> start = desiredNotes & ~pendingHeldNotes;
    if (release.any())
        for (std::size_t bit = 0; bit < 2048; ++bit)
            if (release.test(bit)) NoteOff(static_cast<int>(bit / 128), static_cast<int>(bit % 128), last);
    if (start.any())
        for (std::size_t bit = 0; bit < 2048; ++bit)
            if (start.test(bit))
                NoteOn(static_cast<int>(bit / 128), static_cast<int>(bit % 128), desiredVelocity[bit], last);
}

void HostedNoteMidi::Commit() {
    heldNotes = pendingHeldNotes;
    channelBend = pendingChannelBend;
}

// The pending state is reset too, so a Commit that follows cannot bring old notes back. No
// note-offs are produced.
void HostedNoteMidi::Clear() {
    heldNotes.reset();
    pendingHeldNotes.reset();
    channelBend.fill(0);
    pendingChannelBend.fill(0);
    eventCount = 0;
    droppedEvents = 0;
}

}  // namespace raredazo::hosted
