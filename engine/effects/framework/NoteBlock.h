#pragma once

#include <array>
#include <cstdint>

namespace raredazo {

// One MIDI-like event of a note stream, positioned inside the current block.
struct NoteEvent {
    enum class Type : std::uint8_t { NoteOn = 0, NoteOff = 1, PitchBend = 2 };

    std::uint8_t type = 0;      // a NoteEvent::Type value
    std::uint8_t channel = 0;   // 0..15
    std::uint8_t note = 0;      // 0..127, 0 for a pitch bend
    std::uint8_t velocity = 0;  // 1..127 for note-on, 0 otherwise
    std::int16_t value = 0;     // pitch bend -8192..8191, 0 otherwise
    std::int32_t offset = 0;    // sample position inside the block

    bool operator==(const NoteEvent&) const = default;
};

// The notes a producing effect emitted during its latest Process call. The
// producer owns the block; consumers only ever see it by pointer.
struct NoteBlock {
    static constexpr int kMaxEvents = 32;

    std::array<NoteEvent, kMaxEvents> events{};
    std::int32_t count = 0;
    // State at the end of the block, so a consumer that joins late can rebuild it.
    std::int32_t currentNote = -1;
    std::uint8_t velocity = 0;
    std::uint8_t channel = 0;
    std::int16_t bend = 0;

    bool operator==(const NoteBlock&) const = default;
};

}  // namespace raredazo
