#pragma once

#include <algorithm>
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

    // The signal delayed by delaySamples (kept within 2 .. length - 4). Inline:
    // the modulated delays call it several times per sample.
    float ReadHermite(double delaySamples) const;

    std::size_t Length() const { return buffer.size(); }

    std::vector<float> buffer;
    // The longest delay a read takes, length - 4, set by Prepare.
    double longest = -4.0;
    std::uint64_t mask = 0;
    std::uint64_t writeIndex = 0;
};

inline float FractionalDelayLine::ReadHermite(double delaySamples) const {
    // Audio path: no allocation, no lock, no throw.
    if (buffer.empty()) return 0.0f;
    // A ring shorter than 6 samples would push the upper bound below 0.
    const double d = std::max(std::min(std::max(delaySamples, 2.0), longest), 0.0);
    // d is within 0 .. length: the signed conversions (one instruction each) are exact.
    const auto whole = static_cast<std::int64_t>(d);
    const auto i = static_cast<std::uint64_t>(whole);
    const float t = static_cast<float>(d - static_cast<double>(whole));

    const std::uint64_t b = (writeIndex - i) & mask;
    const float y0 = buffer[b];
    const float ym1 = buffer[(b + 1) & mask];
    const float y1 = buffer[(b - 1) & mask];
    const float y2 = buffer[(b - 2) & mask];

    const float c1 = 0.5f * (y1 - ym1);
    const float c2 = ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
    const float c3 = 0.5f * (y2 - ym1) + 1.5f * (y0 - y1);
    return ((c3 * t + c2) * t + c1) * t + y0;
}

}  // namespace raredazo::delay_line
