#pragma once

#include <cstdint>

namespace raredazo {

// Level figures of one channel of one block: the largest magnitude, the sum of
// the squared samples and how many samples exceed 1.0 in magnitude. A NaN
// sample leaves the peak alone and makes the sum NaN.
struct BlockLevels {
    float peak = 0.0f;
    double sumSquares = 0.0;
    std::int32_t clips = 0;
};

// Audio path: one pass, no allocation; written in lanes so that g++ vectorises it.
BlockLevels MeasureBlockLevels(const float* samples, int n);

}  // namespace raredazo
