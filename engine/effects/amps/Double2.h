#pragma once

// Two doubles processed as one SSE2 vector: the drive pedals run their two
// channels side by side, one channel per lane, so every filter and clipper
// step serves both channels with one instruction. Written with GCC vector
// extensions; comparisons give lane masks (all bits set where true).

#include <emmintrin.h>

#include <cmath>

// Forces the per-sample steps of the circuits into their callers' loops.
#define QM_DRIVE_INLINE [[gnu::always_inline]] inline

namespace raredazo::drive {

using Double2 = double __attribute__((vector_size(16)));
using Mask2 = decltype(Double2{} < Double2{});

QM_DRIVE_INLINE Double2 Splat(double x) { return Double2{x, x}; }

QM_DRIVE_INLINE Double2 Select(Mask2 m, Double2 a, Double2 b) { return m ? a : b; }

QM_DRIVE_INLINE bool AnyLane(Mask2 m) { return _mm_movemask_pd(reinterpret_cast<__m128d>(m)) != 0; }

QM_DRIVE_INLINE Double2 Abs(Double2 x) {
    return reinterpret_cast<Double2>(reinterpret_cast<__m128d>(_mm_andnot_pd(_mm_set1_pd(-0.0), reinterpret_cast<__m128d>(x))));
}

QM_DRIVE_INLINE Double2 Sqrt(Double2 x) { return reinterpret_cast<Double2>(_mm_sqrt_pd(reinterpret_cast<__m128d>(x))); }

// A scalar function on each lane (for the transcendental curves SSE2 lacks).
template <typename F>
QM_DRIVE_INLINE Double2 EachLane(Double2 x, F f) {
    return Double2{f(x[0]), f(x[1])};
}

// Topology-preserving one-pole low-pass step on both lanes; state s, coefficient g.
QM_DRIVE_INLINE Double2 OnePoleLowPass2(Double2 x, Double2& s, Double2 g) {
    const Double2 v = (x - s) * g;
    const Double2 lp = s + v;
    s = lp + v;
    return lp;
}

// Share of the straight segment q -> p that lies above the level t: 0 when
// both ends are at or below it, 1 when q sits on it and p rises above it or
// when both ends are above it, otherwise the crossing fraction. The divisions
// run only when a lane crosses.
QM_DRIVE_INLINE Double2 SegmentShareAbove(Double2 q, Double2 p, Double2 t) {
    const Mask2 qBelow = q <= t;
    Double2 share = Select(qBelow & (p <= t), Splat(0.0), Splat(1.0));
    const Mask2 up = qBelow & (p > t) & (q != t);
    const Mask2 down = ~qBelow & (p < t);
    if (AnyLane(up | down)) {
        const Double2 d = Abs(p - q);
        share = Select(up, (p - t) / d, Select(down, (q - t) / d, share));
    }
    return share;
}

// The same below the level t (t is the negative threshold itself).
QM_DRIVE_INLINE Double2 SegmentShareBelow(Double2 q, Double2 p, Double2 t) {
    const Mask2 qAbove = q >= t;
    Double2 share = Select(qAbove & (p >= t), Splat(0.0), Splat(1.0));
    const Mask2 down = qAbove & (p < t) & (q != t);
    const Mask2 up = ~qAbove & (p > t);
    if (AnyLane(up | down)) {
        const Double2 d = Abs(p - q);
        share = Select(down, (t - p) / d, Select(up, (t - q) / d, share));
    }
    return share;
}

}  // namespace raredazo::drive
