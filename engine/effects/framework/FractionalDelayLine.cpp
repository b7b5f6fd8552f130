#include "engine/effects/framework/FractionalDelayLine.h"

#include <algorithm>
#include <bit>

namespace raredazo::delay_line {

void FractionalDelayLine::Prepare(std::size_t minLength) {
    const std::size_t length = std::bit_ceil(std::max<std::size_t>(minLength, 2));
    buffer.assign(length, 0.0f);
    mask = length - 1;
    writeIndex = 0;
}

void FractionalDelayLine::Clear() {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    writeIndex = 0;
}

float FractionalDelayLine::ReadHermite(double delaySamples) const {
    // Audio path: no allocation, no lock, no throw.
    if (buffer.empty()) return 0.0f;
    const double longest = static_cast<double>(buffer.size()) - 4.0;
    // A ring shorter than 6 samples would push the upper bound below 0.
    const double d = std::max(std::min(std::max(delaySamples, 2.0), longest), 0.0);
    const auto i = static_cast<std::uint64_t>(d);
    const float t = static_cast<float>(d - static_cast<double>(i));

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
