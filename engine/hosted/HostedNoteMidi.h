#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <span>

#include "engine/effects/framework/NoteBlock.h"
#include "engine/foundation/Realtime.h"

namespace raredazo::hosted {

// One three-byte MIDI message at a sample offset of the block.
struct MidiNoteEvent {
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::int32_t offset = 0;
};

// Turns the note blocks of upstream note producers into the MIDI a hosted
// plug-in receives in the same block, and keeps the plug-in's idea of which
// notes sound and where each channel's bend stands in line with the sources,
// also when events are dropped or a source goes away. Fixed storage only: the
// audio thread builds a block with Build and, once the plug-in has really
// processed it, makes it the committed state with Commit.
class HostedNoteMidi {
public:
    static constexpr int kMaxEvents = 128;
    static constexpr int kMaxSources = 8;

    // Builds the events of one block of `numSamples` from the committed
    // state; with `flush` every held note is released and every bent channel
    // centred at offset 0 first.
    void Build(std::span<const NoteBlock* const> sources, int numSamples, bool flush) QM_NONBLOCKING;

    // The block built last has been processed: its state becomes the committed one.
    void Commit() QM_NONBLOCKING;

    // A new plug-in: nothing sounds, every bend is centred.
    void Clear() QM_NONBLOCKING;

    std::span<const MidiNoteEvent> Events() const { return {events.data(), static_cast<std::size_t>(eventCount)}; }
    int DroppedEvents() const { return droppedEvents; }
    bool IsHeld(int channel, int note) const { return heldNotes.test(static_cast<std::size_t>(channel * 128 + note)); }
    std::int16_t Bend(int channel) const { return channelBend[static_cast<std::size_t>(channel)]; }

private:
    bool Emit(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::int32_t offset) QM_NONBLOCKING;
    void NoteOff(int channel, int note, std::int32_t offset) QM_NONBLOCKING;
    void NoteOn(int channel, int note, int velocity, std::int32_t offset) QM_NONBLOCKING;
    void PitchBend(int channel, std::int16_t value, std::int32_t offset) QM_NONBLOCKING;

    std::bitset<2048> heldNotes;
    std::bitset<2048> pendingHeldNotes;
    std::array<std::int16_t, 16> channelBend{};
    std::array<std::int16_t, 16> pendingChannelBend{};
    std::array<MidiNoteEvent, kMaxEvents> events{};
    int eventCount = 0;
    int droppedEvents = 0;
};

}  // namespace raredazo::hosted
