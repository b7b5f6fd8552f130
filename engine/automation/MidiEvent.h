#pragma once

#include <cstdint>

namespace raredazo {

// One short MIDI message passed from the host into the engine.
struct MidiEvent {
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::int32_t sampleOffset = 0;  // position within the audio block, in samples

    bool operator==(const MidiEvent&) const = default;
};

}  // namespace raredazo
