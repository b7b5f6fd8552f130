#pragma once

// The distortion's circuit in lanes (both channels of a batch in a
// drive::Double2), shared by its plain copy (DistortionKernel.cpp) and its
// AVX2/FMA copy (DistortionKernelAvx2.cpp). Everything here is forced inline,
// so no function leaves the AVX2 unit in an AVX2 form.

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/effects/amps/DistortionEffect.h"

namespace raredazo::distortion {

namespace kernel_detail {

// The op-amp stage over a batch. Its rail correction ties each value to the
// one before it: the correction c = p (Vp - v0) + q (-Vn - v0) of a value
// (e = (R/D) c - R r, with v0 the stage's output before the gain-bandwidth
// low-pass) depends on v and v0, which depend on the memory the correction
// of the value before steered. Everything in the stage is linear but that
// correction, so each memory value is split into the part known before the
// correction and the correction's share, d c. The next value's v0 and v
// are then worked out ahead as if c were 0 and receive c with one
// multiply-add each: the serial chain from one correction to the next is
// that multiply-add and the correction itself, while the rest of the
// update overlaps with it.
template <bool kSecondLeg, bool kBoost>
QM_DRIVE_INLINE void OpAmpStageBody(const Traits::Coefficients& c_, OpAmpMemory& memory, const drive::Double2* boosted,
                                    drive::Double2* buffer, int n) {
    using drive::Double2;
    using drive::Mask2;
    using drive::Splat;
    if (n <= 0) return;
    const bool leg1 = c_.gainLeg1Gain != 0.0;
    const bool leg2 = c_.gainLeg2Gain != 0.0;
    const double k1 = leg1 ? c_.gainLeg1Gain * (1.0 - c_.gainLeg1Coefficient) : 0.0;
    const double k2 = leg2 ? c_.gainLeg2Gain * (1.0 - c_.gainLeg2Coefficient) : 0.0;
    const double K = k1 + k2;
    const double cf = c_.feedbackLowPassCoefficient;
    const double D = 1.0 + cf * K;  // v0 = D x - cf B + (1 - cf) sf, B = k1 s1 + k2 s2
    // Legs: s <- (1 - 2G) s + 2G x'; a leg without gain keeps its memory.
    const double keep1 = leg1 ? 1.0 - 2.0 * c_.gainLeg1Coefficient : 1.0;
    const double take1 = leg1 ? 2.0 * c_.gainLeg1Coefficient : 0.0;
    const double keep2 = leg2 ? 1.0 - 2.0 * c_.gainLeg2Coefficient : 1.0;
    const double take2 = leg2 ? 2.0 * c_.gainLeg2Coefficient : 0.0;
    // Feedback: sf <- (1 - 2cf) sf + 2cf (K x' - B).
    const double feedbackIn = 2.0 * cf * K;
    const double feedbackKeep = 1.0 - 2.0 * cf;
    const double feedbackTake = 2.0 * cf;
    // Gain-bandwidth one-pole: v = keep bw + g v0, bw <- a bw + b v0 (or v = v0).
    const bool bandwidth = c_.bandwidthLimitEnabled;
    const double bwG = bandwidth ? c_.bandwidthLowPassCoefficient : 1.0;
    const double bwKeep = bandwidth ? 1.0 - c_.bandwidthLowPassCoefficient : 0.0;
    const double bwA = bandwidth ? 1.0 - 2.0 * c_.bandwidthLowPassCoefficient : 1.0;
    const double bwB = bandwidth ? 2.0 * c_.bandwidthLowPassCoefficient : 0.0;
    // Rails: x' = x + (1 - R) r + (R/D) c, r <- (1 - 2R) r + (2R/D) c. Without
    // rails no value crosses them (infinite), c stays 0 and x' = x.
    const bool rails = c_.railsEnabled;
    const double R = c_.railRecoveryCoefficient;
    const double rho = rails ? R / D : 0.0;
    const double recoveryIn = rails ? 1.0 - R : 0.0;
    const double recoveryKeep = rails ? 1.0 - 2.0 * R : 1.0;
    const double infinity = std::numeric_limits<double>::infinity();
    const Double2 vp = Splat(rails ? c_.rails.positiveThreshold : infinity);
    const Double2 vn = Splat(rails ? -c_.rails.negativeThreshold : -infinity);  // the negative rail itself
    const Double2 zero = Splat(0.0);
    // The correction's share of each memory value and of the next v0 and v.
    const double d1 = take1 * rho;
    const double d2 = take2 * rho;
    const double df = feedbackIn * rho;
    const double dr = 2.0 * rho;
    const double m0 = -cf * (k1 * d1 + k2 * d2) + (1.0 - cf) * df;
    const double m1 = bwG * m0;

    // The next value's v0 straight from the complete memory, one short sum
    // rather than the memory update followed by the stage's equation:
    // v0(next) = D x(next) + ax x + ar r + af sf + a1 s1 + a2 s2 (+ m0 c).
    const double ax = (1.0 - cf) * feedbackIn - cf * (k1 * take1 + k2 * take2);
    const double ar = ax * recoveryIn;
    const double af = (1.0 - cf) * feedbackKeep;
    const double a1 = -k1 * ((1.0 - cf) * feedbackTake + cf * keep1);
    const double a2 = -k2 * ((1.0 - cf) * feedbackTake + cf * keep2);
    // The stage's input: the circuit's input, or the boost's output through
    // its coupling high-pass, worked out one value ahead inside the loop
    // (its own short recurrence overlaps with the stage's).
    const drive::OnePoleBatch boostBandwidth(c_.boostBandwidthCoefficient);
    const drive::OnePoleBatch dcBlock(c_.boostDcBlockCoefficient);
    const Double2 boostBiasValue = Splat(c_.boostBiasValue);
    Double2 bandwidthState = memory.boostBandwidthState;
    Double2 dcState = memory.boostDcBlockState;
    auto input = [&](int i) {
        if constexpr (!kBoost) return buffer[i];
        const Double2 y = boostBandwidth.LowPass(boosted[i] - boostBiasValue, bandwidthState);
        return y - dcBlock.LowPass(y, dcState);
    };

    Double2 s1 = memory.gainLeg1State;
    Double2 s2 = memory.gainLeg2State;
    Double2 sf = memory.feedbackState;
    Double2 r = memory.railRecoveryState;
    Double2 bw = memory.bandwidthState;
    Double2 c = Splat(0.0);  // the last correction, not yet in the memory above
    // Where the previous value lies: one bit per lane above the positive
    // rail, one per lane below the negative one.
    const Double2 firstW0 = memory.previousOpAmpOutput;
    int sideBefore = drive::LaneBits(firstW0 > vp) | (drive::LaneBits(firstW0 < vn) << 2);
    Double2 x = input(0);
    Double2 v0Ahead = D * x + ((1.0 - cf) * sf - cf * (k1 * s1 + k2 * s2));
    for (int i = 0; i < n; ++i) {
        const Double2 xNext = i + 1 < n ? input(i + 1) : zero;
        // This value's v0 and v, the memory complete.
        const Double2 v0 = v0Ahead + m0 * c;
        const Double2 v = (bwKeep * bw + bwG * v0Ahead) + m1 * c;
        s1 += d1 * c;
        if constexpr (kSecondLeg) s2 += d2 * c;
        sf += df * c;
        r += dr * c;

        // The correction: p of the segment w0 -> v above the positive rail,
        // q below the negative one. While the segment's ends lie on the same
        // sides of both rails each is 0 or 1 (1 when v is beyond the rail)
        // and c is one of Vp - v0, -Vn - v0 or 0. Otherwise (a crossing, or
        // an end on a rail) the exact shares, which give the same where
        // nothing crosses.
        const Mask2 above = v > vp;
        const Mask2 below = v < vn;
        c = drive::Select(above, vp - v0, drive::Select(below, vn - v0, zero));
        const int sideNow = drive::LaneBits(above) | (drive::LaneBits(below) << 2);
        if (__builtin_expect(sideNow != sideBefore, 0)) {
            const Double2 w0 = i > 0 ? buffer[i - 1] : firstW0;
            const Double2 p = drive::SegmentShareAbove(w0, v, vp);
            const Double2 q = drive::SegmentShareBelow(w0, v, vn);
            c = p * (vp - v0) + q * (vn - v0);
        }
        sideBefore = sideNow;
        bw = bwA * bw + bwB * v0;
        buffer[i] = v;

        // The next value's v0 without this correction, then the memory
        // after this value without it.
        if constexpr (kSecondLeg) {
            v0Ahead = ((D * xNext + ax * x) + ar * r + af * sf) + (a1 * s1 + a2 * s2);
        } else {
            v0Ahead = ((D * xNext + ax * x) + ar * r) + (af * sf + a1 * s1);
        }
        const Double2 xLinear = x + recoveryIn * r;
        const Double2 B = kSecondLeg ? k1 * s1 + k2 * s2 : k1 * s1;
        sf = feedbackIn * xLinear + (feedbackKeep * sf - feedbackTake * B);
        s1 = keep1 * s1 + take1 * xLinear;
        if constexpr (kSecondLeg) s2 = keep2 * s2 + take2 * xLinear;
        r = recoveryKeep * r;
        x = xNext;
    }
    memory.boostDcBlockState = dcState;
    memory.boostBandwidthState = bandwidthState;
    memory.gainLeg1State = s1 + d1 * c;
    memory.gainLeg2State = s2 + d2 * c;
    memory.feedbackState = sf + df * c;
    memory.railRecoveryState = r + dr * c;
    memory.bandwidthState = bw;
    memory.previousOpAmpOutput = buffer[n - 1];
}

// The stage specialised for a second leg and a boost, or neither.
QM_DRIVE_INLINE void OpAmpStageFor(const Traits::Coefficients& c, OpAmpMemory& memory, const drive::Double2* boosted,
                                   drive::Double2* buffer, int n) {
    const bool secondLeg = c.gainLeg2Gain != 0.0;
    if (boosted != nullptr) {
        if (secondLeg) {
            OpAmpStageBody<true, true>(c, memory, boosted, buffer, n);
        } else {
            OpAmpStageBody<false, true>(c, memory, boosted, buffer, n);
        }
    } else if (secondLeg) {
        OpAmpStageBody<true, false>(c, memory, boosted, buffer, n);
    } else {
        OpAmpStageBody<false, false>(c, memory, boosted, buffer, n);
    }
}

// An anti-aliased clipper over a batch, and the post low-pass after it. With
// algebraic curves on both sides the antiderivative is taken as
// T^2 sqrt(1 + (u/T)^2) - T^2, a square root and no division: written so, F
// loses its relative accuracy near 0, but its absolute error stays about
// T^2 times the rounding unit, and the difference quotients (steps above
// 1e-7) keep an error under 1e-9. Other curves use the clipper's own
// antiderivative. The values go two at a time (both channels each): their
// antiderivatives, square roots and difference quotients as four lanes (in
// the AVX2 copy one instruction each, the divider and square-root unit
// being what the clipper waits for), then the post low-pass's short
// recurrence over the pair.
template <bool kWide>
QM_DRIVE_INLINE void ClipAndPostLowPassBody(const drive::ClipKernel2& shape, drive::AdaaClipper2& clipper,
                                            double postCoefficient, drive::Double2* postState, drive::Double2* buffer,
                                            int n) {
    using drive::Double2;
    using drive::Double4;
    using drive::Mask2;
    using drive::Mask4;
    using drive::Splat;

    const drive::OnePoleBatch post(postCoefficient);
    Double2 state = postState != nullptr ? *postState : Splat(0.0);
    const Double2 nearStep = Splat(1e-7);
    const Double4 nearStep4 = Splat<Double4>(1e-7);
    const Double4 half4 = Splat<Double4>(0.5);

    // One value on its own (a clipper's first value, an odd one at the end).
    auto single = [&](int i, Double2 F) __attribute__((always_inline)) {
        const Double2 x = buffer[i];
        const Double2 dx = x - clipper.previousInput;
        Double2 y = (F - clipper.previousAntiderivative) / dx;
        const Mask2 plain = ~clipper.hasPrevious | ~(drive::Abs(dx) > nearStep);
        if (__builtin_expect(drive::AnyLane(plain), 0)) {
            const Double2 at = drive::Select(clipper.hasPrevious, 0.5 * (x + clipper.previousInput), x);
            y = drive::Select(plain, shape.Value(at), y);
            clipper.hasPrevious = ~Mask2{};
        }
        clipper.previousInput = x;
        clipper.previousAntiderivative = F;
        buffer[i] = postState != nullptr ? post.LowPass(y, state) : y;
    };

    // Every pair from i on, with the antiderivative of four lanes; the
    // clipper has a previous value on both lanes. The antiderivatives first,
    // each pair independent of the others, then the difference quotients.
    auto pairs = [&](int i, auto antiderivative) __attribute__((always_inline)) {
        Double4 F[drive::kMaxBatch / 2];
        const int first = i;
        for (int j = i; j + 1 < n; j += 2) F[(j - first) >> 1] = antiderivative(drive::Join(buffer[j], buffer[j + 1]));
        Double2 previousInput = clipper.previousInput;
        Double2 previousF = clipper.previousAntiderivative;
        for (; i + 1 < n; i += 2) {
            const Double2 x0 = buffer[i];
            const Double2 x1 = buffer[i + 1];
            const Double4 x = drive::Join(x0, x1);
            const Double4 Fi = F[(i - first) >> 1];
            const Double4 before = drive::Join(previousInput, x0);
            const Double4 dx = x - before;
            Double4 y = (Fi - drive::Join(previousF, drive::Low(Fi))) / dx;
            const Mask4 plain = ~(drive::Abs(dx) > nearStep4);
            if (__builtin_expect(drive::AnyLane<kWide>(plain), 0)) {
                const drive::ClipKernel2::Lanes<Double4> curve(shape);
                y = plain ? curve.Value(half4 * (x + before)) : y;
            }
            previousInput = x1;
            previousF = drive::High(Fi);
            if (postState != nullptr) {
                buffer[i] = post.LowPass(drive::Low(y), state);
                buffer[i + 1] = post.LowPass(drive::High(y), state);
            } else {
                buffer[i] = drive::Low(y);
                buffer[i + 1] = drive::High(y);
            }
        }
        clipper.previousInput = previousInput;
        clipper.previousAntiderivative = previousF;
        if (i < n) single(i, drive::Low(antiderivative(drive::Join(buffer[i], buffer[i]))));
    };

    // A clipper without a previous value on some lane takes its first value on its own.
    auto run = [&](auto antiderivative) __attribute__((always_inline)) {
        if (n <= 0) return;
        int i = 0;
        if (__builtin_expect(drive::AnyLane(~clipper.hasPrevious), 0)) {
            single(0, drive::Low(antiderivative(drive::Join(buffer[0], buffer[0]))));
            i = 1;
        }
        pairs(i, antiderivative);
    };

    const bool algebraic =
        shape.positive.curve == drive::ClipCurve::Algebraic && shape.negative.curve == drive::ClipCurve::Algebraic;
    if (algebraic) {
        const Double4 tp2 = Splat<Double4>(shape.positive.threshold * shape.positive.threshold);
        const Double4 tn2 = Splat<Double4>(shape.negative.threshold * shape.negative.threshold);
        const Double4 ip = Splat<Double4>(shape.positive.inverseThreshold);
        const Double4 in = Splat<Double4>(shape.negative.inverseThreshold);
        const Double4 lp = Splat<Double4>(shape.positiveLimit);
        const Double4 ln = Splat<Double4>(shape.negativeLimit);
        const Double4 vp = Splat<Double4>(shape.positiveEdgeValue);
        const Double4 vn = Splat<Double4>(shape.negativeEdgeValue);
        const Double4 fp = Splat<Double4>(shape.positiveEdgeAntiderivative);
        const Double4 fn = Splat<Double4>(shape.negativeEdgeAntiderivative);
        const Double4 scale = Splat<Double4>(shape.scale);
        const Double4 one = Splat<Double4>(1.0);
        auto sqrt = [](Double4 x) __attribute__((always_inline)) {
            return drive::Sqrt<kWide>(x);
        };
        if (!shape.limited) {
            run([&](Double4 x) __attribute__((always_inline)) {
                const Mask4 positive = x >= 0.0;
                const Double4 t2 = positive ? tp2 : tn2;
                const Double4 r = drive::Abs(x) * (positive ? ip : in);
                return t2 * sqrt(one + r * r) - t2;
            });
        } else {
            run([&](Double4 x) __attribute__((always_inline)) {
                const Mask4 positive = x >= 0.0;
                const Double4 u = drive::Abs(x);
                const Double4 limit = positive ? lp : ln;
                const Double4 beyond = (positive ? fp : fn) + (u - limit) * (positive ? vp : vn);
                const Mask4 inside = u <= limit;
                if (!drive::AnyLane<kWide>(inside)) return scale * beyond;
                const Double4 t2 = positive ? tp2 : tn2;
                const Double4 r = u * (positive ? ip : in);
                const Double4 inner = t2 * sqrt(one + r * r) - t2;
                return scale * (inside ? inner : beyond);
            });
        }
    } else {
        const drive::ClipKernel2::Lanes<Double4> wide(shape);
        if (shape.limited) {
            // Values beyond the limits (the op-amp stage's output often sits
            // there) take the straight continuation without the curve.
            run([&](Double4 x) __attribute__((always_inline)) {
                const Mask4 positive = x >= 0.0;
                const Double4 u = drive::Abs(x);
                const Double4 limit = positive ? wide.positiveLimit : wide.negativeLimit;
                const Mask4 inside = u <= limit;
                if (drive::AnyLane<kWide>(inside)) return wide.Antiderivative(x);
                return wide.scale * ((positive ? wide.positiveEdgeAntiderivative : wide.negativeEdgeAntiderivative) +
                                     (u - limit) * (positive ? wide.positiveEdgeValue : wide.negativeEdgeValue));
            });
        } else {
            run([&](Double4 x) __attribute__((always_inline)) { return wide.Antiderivative(x); });
        }
    }
    if (postState != nullptr) *postState = state;
}

}  // namespace kernel_detail

// Boost, op-amp stage with its rails steering the memory, the clippers and
// the post low-pass, once per oversampled value.
template <bool kWide>
QM_DRIVE_INLINE void Traits::Kernel::Run(drive::Double2* buffer, int n) {
    using drive::Double2;
    using drive::Splat;
    const bool boost = c_.boostEnabled;
    const double boostGain = c_.boostGain;
    const double boostBias = c_.boostBias;

    const bool rails = c_.railsEnabled;
    const bool stageThree = c_.stageThreeGain > 0.0 && !c_.stageThreeMerged;
    const double stageThreeGain = c_.stageThreeGain;

    // The boost's clipper over the whole batch first (its input is the
    // circuit's input), then the op-amp stage sample by sample (its memory
    // feeds back), then the clippers over the batch, their curves two values
    // at a time, and the post low-pass.
    Double2 boosted[drive::kMaxBatch];
    if (boost) {
        for (int i = 0; i < n; ++i) boosted[i] = boostGain * buffer[i] + boostBias;
        kernel_detail::ClipAndPostLowPassBody<kWide>(boostClip_, boostClipper_, 1.0, nullptr, boosted, n);
    }
    kernel_detail::OpAmpStageFor(c_, opAmp_, boost ? boosted : nullptr, buffer, n);

    const drive::ClipKernel2& clip = rails ? railedClip_ : clip_;
    if (!stageThree) {
        kernel_detail::ClipAndPostLowPassBody<kWide>(clip, clipClipper_, c_.postLowPassCoefficient, &postLowPassState_,
                                                     buffer, n);
        return;
    }
    clipClipper_.Run(buffer, buffer, n, clip);
    {
        for (int i = 0; i < n; ++i) buffer[i] = stageThreeGain * buffer[i];
        stageThreeClipper_.Run(buffer, buffer, n, stageThreeClip_);
    }
    const drive::OnePoleBatch post(c_.postLowPassCoefficient);
    Double2 postState = postLowPassState_;
    for (int i = 0; i < n; ++i) buffer[i] = post.LowPass(buffer[i], postState);
    postLowPassState_ = postState;
}

}  // namespace raredazo::distortion
