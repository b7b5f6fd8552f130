#pragma once

// The built-in amplifier's linear-phase oversampling: a 65-tap windowed-sinc
// half-band FIR per 2x stage, polyphase in both directions. An interpolator
// delays by 16 samples of its input rate and a decimator by 32 samples of its
// input rate, so 2x costs 32 base samples of latency and 4x 48.

#include <array>

namespace raredazo::builtin_amp {

inline constexpr int kHalfBandTaps = 65;

// The 65 taps: centre 0.5, even taps 0, odd taps a Blackman-windowed sinc
// normalised so that all taps sum to 1.
std::array<float, kHalfBandTaps> DesignHalfBandTaps();

// Sum of 32 products in eight interleaved partial sums: partial l gathers
// the products k = l, l + 8, l + 16, l + 24 in that order, and the eight
// partials are added as ((p0 + p4) + (p1 + p5)) + ((p2 + p6) + (p3 + p7)).
// Written with four-float vectors (partials 0..3 and 4..7), which is the
// same arithmetic in the same order, one instruction per four products.
inline float Dot32(const float* a, const float* b) {
    using Float4 = float __attribute__((vector_size(16)));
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

// Dot32 with b[28 .. 31] taken from tail instead of memory: the same
// arithmetic in the same order.
inline float Dot32Tail(const float* a, const float* b, const float (&tail)[4]) {
    using Float4 = float __attribute__((vector_size(16)));
    const auto load = [](const float* p) {
        Float4 v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    };
    Float4 low{};
    Float4 high{};
    for (int k = 0; k < 24; k += 8) {
        low += load(a + k) * load(b + k);
        high += load(a + k + 4) * load(b + k + 4);
    }
    low += load(a + 24) * load(b + 24);
    high += load(a + 28) * Float4{tail[0], tail[1], tail[2], tail[3]};
    const Float4 pairs = low + high;
    return (pairs[0] + pairs[1]) + (pairs[2] + pairs[3]);
}

// Dot32 of eight consecutive windows at once: lane q holds Dot32(a, b + q).
// Each lane takes Dot32's products, partial sums and final additions in the
// same order, so it gives Dot32's float; the eight sums need no horizontal
// additions.
using FirFloat8 = float __attribute__((vector_size(32)));

inline FirFloat8 Dot32Columns(const float* a, const float* b) {
    const auto load = [](const float* p) {
        FirFloat8 v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    };
    // Partials l and l + 4 side by side, in a loop kept rolled (fully
    // unrolled, the block forms' code no longer fits the instruction caches
    // beside the amplifier's chain).
    FirFloat8 pairs[4];
#pragma GCC unroll 1
    for (int l = 0; l < 4; ++l) {
        FirFloat8 low{};
        FirFloat8 high{};
        for (int k = l; k < 32; k += 8) {
            low += a[k] * load(b + k);
            high += a[k + 4] * load(b + k + 4);
        }
        pairs[l] = low + high;
    }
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

    // M consecutive input samples (M <= 4) in, 2M output samples out, the
    // same values as M calls of Interpolate. The newest inputs enter the
    // sums from registers rather than through the ring, so no sum waits for
    // a store it has just made.
    template <int M>
    void InterpolateRun(const float* x, float* out) {
        static_assert(M >= 1 && M <= 4);
        // Before the stores, we[0 .. 30] holds x[n-31] .. x[n-1] for the first input x[n].
        const float* we = upHistory.data() + upIndex + 1;
        for (int q = 0; q < M; ++q) {
            float tail[4];
            for (int t = 0; t < 4; ++t) {
                const int at = q + 28 + t;
                tail[t] = at <= 30 ? we[at] : x[at - 31];
            }
            out[2 * q] = we[q + 15];
            out[2 * q + 1] = 2.0f * Dot32Tail(oddTaps.data(), we + q, tail);
        }
        for (int q = 0; q < M; ++q) {
            upHistory[upIndex] = x[q];
            upHistory[upIndex + 32] = x[q];
            upIndex = (upIndex + 1) & 31;
        }
    }

    // M consecutive pairs (M <= 4) in, M outputs out, the same values as M
    // calls of Decimate, with this run's second halves taken from registers.
    template <int M>
    void DecimateRun(const float* pairs, float* out) {
        static_assert(M >= 1 && M <= 4);
        // Before the stores, seconds[0 .. 31] holds the previous 32 second halves, oldest first.
        const float* seconds = downSecondHistory.data() + downIndex;
        for (int q = 0; q < M; ++q) {
            const int index = (downIndex + q) & 31;
            downFirstHistory[index] = pairs[2 * q];
            downFirstHistory[index + 32] = pairs[2 * q];
            float tail[4];
            for (int t = 0; t < 4; ++t) {
                const int at = q + 28 + t;
                tail[t] = at <= 31 ? seconds[at] : pairs[2 * (at - 32) + 1];
            }
            out[q] = Dot32Tail(oddTaps.data(), seconds + q, tail) + 0.5f * downFirstHistory[index + 32 - 16];
        }
        for (int q = 0; q < M; ++q) {
            downSecondHistory[downIndex] = pairs[2 * q + 1];
            downSecondHistory[downIndex + 32] = pairs[2 * q + 1];
            downIndex = (downIndex + 1) & 31;
        }
    }

    // M consecutive input samples (M a multiple of 8) in, 2M output samples
    // out, the same values as M calls of Interpolate: eight odd outputs at a
    // time from a straight copy of the window.
    template <int M>
    void InterpolateBlock(const float* x, float* out) {
        static_assert(M % 8 == 0);
        // line[0 .. 30] holds x[n-31] .. x[n-1] for the first input x[n], the
        // run follows (it overwrites the 32nd value the ring's copy brings).
        float line[32 + M];
        CopyEights(upHistory.data() + upIndex + 1, line, 32);
        CopyEights(x, line + 31, M);
#pragma GCC unroll 1
        for (int q = 0; q < M; q += 8) {
            FirFloat8 even;
            __builtin_memcpy(&even, line + q + 15, sizeof even);
            const FirFloat8 odd = 2.0f * Dot32Columns(oddTaps.data(), line + q);
            const FirFloat8 low = __builtin_shufflevector(even, odd, 0, 8, 1, 9, 2, 10, 3, 11);
            const FirFloat8 high = __builtin_shufflevector(even, odd, 4, 12, 5, 13, 6, 14, 7, 15);
            __builtin_memcpy(out + 2 * q, &low, sizeof low);
            __builtin_memcpy(out + 2 * q + 8, &high, sizeof high);
        }
        // The ring restarts at index 0 holding the last 32 inputs, oldest
        // first, twice over: the state M calls of Interpolate leave, read
        // from the line in whole vectors.
        CopyEights(line + M - 1, upHistory.data(), 32);
        CopyEights(line + M - 1, upHistory.data() + 32, 32);
        upIndex = 0;
    }

    // M consecutive pairs (M a multiple of 8) in, M outputs out, the same
    // values as M calls of Decimate.
    template <int M>
    void DecimateBlock(const float* pairs, float* out) {
        static_assert(M % 8 == 0);
        // seconds[0 .. 31]: the previous 32 second halves, oldest first;
        // firsts[0 .. 15]: the previous 16 first halves; the run follows in each.
        float seconds[32 + M];
        float firsts[16 + M];
        CopyEights(downSecondHistory.data() + downIndex, seconds, 32);
        CopyEights(downFirstHistory.data() + downIndex + 16, firsts, 16);
        // The pairs split into first and second halves eight at a time.
#pragma GCC unroll 1
        for (int q = 0; q < M; q += 8) {
            FirFloat8 a;
            FirFloat8 b;
            __builtin_memcpy(&a, pairs + 2 * q, sizeof a);
            __builtin_memcpy(&b, pairs + 2 * q + 8, sizeof b);
            const FirFloat8 first = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
            const FirFloat8 second = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
            __builtin_memcpy(firsts + 16 + q, &first, sizeof first);
            __builtin_memcpy(seconds + 32 + q, &second, sizeof second);
        }
#pragma GCC unroll 1
        for (int q = 0; q < M; q += 8) {
            FirFloat8 first;
            __builtin_memcpy(&first, firsts + q, sizeof first);
            const FirFloat8 y = Dot32Columns(oddTaps.data(), seconds + q) + 0.5f * first;
            __builtin_memcpy(out + q, &y, sizeof y);
        }
        // The rings restart at index 0, as M calls of Decimate would leave
        // them, copied from the lines in whole vectors: the last 32 second
        // halves twice over, and the last 16 first halves at 16 .. 31 and
        // 48 .. 63 (the only places of the first ring read before they are
        // written again).
        CopyEights(seconds + M, downSecondHistory.data(), 32);
        CopyEights(seconds + M, downSecondHistory.data() + 32, 32);
        CopyEights(firsts + M, downFirstHistory.data() + 16, 16);
        CopyEights(firsts + M, downFirstHistory.data() + 48, 16);
        downIndex = 0;
    }

    // n floats (a multiple of 8) from `from` to `to`, eight at a time, in a
    // loop (a straight copy of a length that is not a whole number of
    // vectors takes far more code).
    static void CopyEights(const float* from, float* to, int n) {
#pragma GCC unroll 1
        for (int i = 0; i < n; i += 8) {
            FirFloat8 v;
            __builtin_memcpy(&v, from + i, sizeof v);
            __builtin_memcpy(to + i, &v, sizeof v);
        }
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

    // Two base samples at once: `2 * factor` sub-samples, the same values as
    // two calls of Up.
    void UpPair(const float (&x)[2], float* sub, int factor) {
        if (factor == 1) {
            sub[0] = x[0];
            sub[1] = x[1];
        } else if (factor == 2) {
            interpolator2x.InterpolateRun<2>(x, sub);
        } else {
            float eo[4];
            interpolator2x.InterpolateRun<2>(x, eo);
            interpolator4x.InterpolateRun<4>(eo, sub);
        }
    }

    // Two base samples at once from `2 * factor` sub-samples, the same values
    // as two calls of Down.
    void DownPair(const float* sub, float (&y)[2], int factor) {
        if (factor == 1) {
            y[0] = sub[0];
            y[1] = sub[1];
        } else if (factor == 2) {
            decimator2x.DecimateRun<2>(sub, y);
        } else {
            float z[4];
            decimator4x.DecimateRun<4>(sub, z);
            decimator2x.DecimateRun<2>(z, y);
        }
    }

    // R base samples at once (R a multiple of 8): `R * factor` sub-samples,
    // the same values as R calls of Up.
    template <int R>
    void UpBlock(const float* x, float* sub, int factor) {
        if (factor == 1) {
            for (int n = 0; n < R; ++n) sub[n] = x[n];
        } else if (factor == 2) {
            interpolator2x.InterpolateBlock<R>(x, sub);
        } else {
            float eo[2 * R];
            interpolator2x.InterpolateBlock<R>(x, eo);
            interpolator4x.InterpolateBlock<2 * R>(eo, sub);
        }
    }

    // R base samples at once from `R * factor` sub-samples, the same values
    // as R calls of Down.
    template <int R>
    void DownBlock(const float* sub, float* y, int factor) {
        if (factor == 1) {
            for (int n = 0; n < R; ++n) y[n] = sub[n];
        } else if (factor == 2) {
            decimator2x.DecimateBlock<R>(sub, y);
        } else {
            float z[2 * R];
            decimator4x.DecimateBlock<2 * R>(sub, z);
            decimator2x.DecimateBlock<R>(z, y);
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
