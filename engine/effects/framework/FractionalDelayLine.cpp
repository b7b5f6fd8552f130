/*
 * Sizes and resets the ring that the inline reads and writes index by mask.
 */
#include "engine/effects/framework/FractionalDelayLine.h"

#include <algorithm>
#include <bit>

namespace raredazo::delay_line {

void FractionalDelayLine::Prepare(std::size_t minLength) {
    // Masking wraps correctly only for powers of two: minLength 1000 gives length 1024, mask 1023,
    // longest 1020.
    const std::size_t length = std::bit_ceil(std::max<std::size_t>(minLength, 2));
    buffer.assign(length, 0.0f);
    mask = length - 1;
    longest = static_cast<double>(length) - 4.0;
    writeIndex = 0;
}

void FractionalDelayLine::Clear() {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    writeIndex = 0;
}

}  // namespace raredazo::delay_line
