#include "engine/graph/BlockLevels.h"

#include <cmath>
#include <cstring>

namespace raredazo {

namespace {

// Four floats (or integers) side by side, as one SSE register holds them.
// Written with the compiler's vector types: a float sum or maximum over a
// loop may not be reordered, so g++ leaves a plain loop scalar, while these
// keep eight independent running values in two registers.
typedef float Floats4 __attribute__((vector_size(16)));
typedef std::int32_t Ints4 __attribute__((vector_size(16)));

}  // namespace

BlockLevels MeasureBlockLevels(const float* samples, int n) {
    const Ints4 magnitudeBits = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    const Floats4 one = {1.0f, 1.0f, 1.0f, 1.0f};
    Floats4 peak[2] = {};
    Floats4 sum[2] = {};
    Ints4 clips[2] = {};
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int half = 0; half < 2; ++half) {
            Ints4 bits;
            std::memcpy(&bits, samples + i + 4 * half, sizeof bits);
            const Floats4 a = reinterpret_cast<Floats4>(bits & magnitudeBits);
            // A NaN compares false: it never becomes the peak.
            peak[half] = a > peak[half] ? a : peak[half];
            sum[half] += a * a;
            clips[half] -= a > one;  // a true comparison is -1 in each lane
        }
    }
    BlockLevels levels;
    float sumTail = 0.0f;
    for (int half = 0; half < 2; ++half)
        for (int k = 0; k < 4; ++k) {
            levels.peak = peak[half][k] > levels.peak ? peak[half][k] : levels.peak;
            levels.sumSquares += static_cast<double>(sum[half][k]);
            levels.clips += clips[half][k];
        }
    for (; i < n; ++i) {
        const float a = std::fabs(samples[i]);
        levels.peak = a > levels.peak ? a : levels.peak;
        sumTail += a * a;
        levels.clips += a > 1.0f ? 1 : 0;
    }
    levels.sumSquares += static_cast<double>(sumTail);
    return levels;
}

}  // namespace raredazo
