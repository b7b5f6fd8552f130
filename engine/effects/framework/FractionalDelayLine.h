#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace raredazo::delay_line {

// A power-of-two ring of past samples read with four-point Hermite
// interpolation. Per sample the owner reads its taps first, then writes.
class FractionalDelayLine {
public:
    // Sizes the ring to the smallest power of two >= max(minLength, 2), zeroed.
    // May allocate: call from Prepare.
    void Prepare(std::size_t minLength);
    // Zeroes the ring and rewinds the write index; no allocation.
    void Clear();

    void Write(float sample) {
        buffer[writeIndex] = sample;
        writeIndex = (writeIndex + 1) & mask;
    }

    // The signal delayed by delaySamples (kept within 2 .. length - 4).
    float ReadHermite(double delaySamples) const;

    std::size_t Length() const { return buffer.size(); }

    std::vector<float> buffer;
    std::uint64_t mask = 0;
    std::uint64_t writeIndex = 0;
};

}  // namespace raredazo::delay_line
