#pragma once

// The built-in amplifier's linear-phase oversampling: a 65-tap windowed-sinc
// half-band FIR per 2x stage, polyphase in both directions. An interpolator
// delays by 16 samples of its input rate and a decimator by 32 samples of its
// input rate, so 2x costs 32 base samples of latency and 4x 48.

#include <array>

#include "engine/effects/framework/Lanes.h"

namespace raredazo::builtin_amp {

using simd::Float4;

inline constexpr int kHalfBandTaps = 65;

// The 65 taps: centre 0.5, even taps 0, odd taps a Blackman-windowed sinc
// normalised so that all taps sum to 1.
std::array<float, kHalfBandTaps> DesignHalfBandTaps();

// Sum of 32 products in eight interleaved partial sums: partial l gathers
// the products k = l, l + 8, l + 16, l + 24 in that order, and the eight
// partials are added as ((p0 + p4) + (p1 + p5)) + ((p2 + p6) + (p3 + p7)),
// four partials to one Float4.
inline float Dot32(const float* a, const float* b) {
    const auto load = [](const float* p) {
        Float4 v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    };
    Float4 low{};
    Float4 high{};
    for (int k = 0; k < 32; k += 8) {
        low += load(a + k) * load(b + k);
        high += load(a + k + 4) * load(b + k + 4);
    }
    const Float4 pairs = low + high;
    return (pairs[0] + pairs[1]) + (pairs[2] + pairs[3]);
}

// One 2x half-band stage of one channel. A record serves one direction:
// interpolators use the input ring, decimators the two rings of the pair
// halves. The rings are stored twice over so that each sum reads one
// contiguous window.
struct HalfBandFir {
    std::array<float, kHalfBandTaps> taps{};
    // The 32 odd taps, newest sample first in the interpolator's window order.
    std::array<float, 32> oddTaps{};
    std::array<float, 64> upHistory{};
    std::array<float, 64> downFirstHistory{};
    std::array<float, 64> downSecondHistory{};
    int upIndex = 0;
    int downIndex = 0;

    void SetTaps(const std::array<float, kHalfBandTaps>& designed);
    void Clear();

    // One input sample in, two consecutive output samples out.
    void Interpolate(float x, float& first, float& second) {
        upHistory[upIndex] = x;
        upHistory[upIndex + 32] = x;
        // Window upHistory[upIndex + 1 .. upIndex + 32] holds x[n-31] .. x[n].
        const float* window = upHistory.data() + upIndex + 1;
        first = window[15];  // x[n-16]: the centre tap as a pure delay
        second = 2.0f * Dot32(oddTaps.data(), window);
        upIndex = (upIndex + 1) & 31;
    }

    // Two consecutive input samples in, one output sample out.
    float Decimate(float first, float second) {
        downFirstHistory[downIndex] = first;
        downFirstHistory[downIndex + 32] = first;
        // The second halves of the previous 32 pairs, oldest first.
        const float* seconds = downSecondHistory.data() + downIndex;
        const float y = Dot32(oddTaps.data(), seconds) + 0.5f * downFirstHistory[downIndex + 32 - 16];
        downSecondHistory[downIndex] = second;
        downSecondHistory[downIndex + 32] = second;
        downIndex = (downIndex + 1) & 31;
        return y;
    }
};

// The oversampling path of one channel: 1x, 2x or 4x around a processing step.
struct FirOversampler {
    HalfBandFir interpolator2x;
    HalfBandFir decimator2x;
    HalfBandFir interpolator4x;
    HalfBandFir decimator4x;

    void SetTaps(const std::array<float, kHalfBandTaps>& taps);
    void Clear();

    // Writes `factor` sub-samples of x to sub.
    void Up(float x, float* sub, int factor) {
        if (factor == 1) {
            sub[0] = x;
        } else if (factor == 2) {
            interpolator2x.Interpolate(x, sub[0], sub[1]);
        } else {
            float e, o;
            interpolator2x.Interpolate(x, e, o);
            interpolator4x.Interpolate(e, sub[0], sub[1]);
            interpolator4x.Interpolate(o, sub[2], sub[3]);
        }
    }

    float Down(const float* sub, int factor) {
        if (factor == 1) return sub[0];
        if (factor == 2) return decimator2x.Decimate(sub[0], sub[1]);
        const float z0 = decimator4x.Decimate(sub[0], sub[1]);
        const float z1 = decimator4x.Decimate(sub[2], sub[3]);
        return decimator2x.Decimate(z0, z1);
    }

    // Latency in base-rate samples.
    static int LatencySamples(int factor) { return factor == 4 ? 48 : factor == 2 ? 32 : 0; }
};

}  // namespace raredazo::builtin_amp
