#pragma once

// Flush-to-zero and denormals-are-zero for the span of one processing call:
// decaying filter and envelope states of the pedals and the amplifier would
// otherwise crawl through the slow denormal range after the signal stops.
// The previous mode is restored on exit.

#include <xmmintrin.h>

namespace raredazo::drive {

class FlushDenormals {
public:
    FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
    ~FlushDenormals() { _mm_setcsr(saved_); }
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;

private:
    unsigned int saved_;
};

}  // namespace raredazo::drive
