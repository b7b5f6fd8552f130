#pragma once

// The vector clippers of the fuzz kernel: the two-lane rectifier, the
// symmetric algebraic clipper's root quotient, four-lane antiderivatives for
// the curve pairs the voicings use, and the clipper step whose output is left
// in parts for the feedback loop. Each is held to the scalar AdaaClipper and
// Rectifier in the tests.

#include <array>
#include <cmath>

#include "engine/effects/amps/FuzzEffect.h"

namespace raredazo::fuzz {

// Two successive values of a batch as one Double4, and back.
QM_DRIVE_INLINE drive::Double4 Load4(const drive::Double2* p) {
    return simd::Load<drive::Double4>(reinterpret_cast<const double*>(p));
}
QM_DRIVE_INLINE void Store4(drive::Double2* p, drive::Double4 v) {
    simd::Store(reinterpret_cast<double*>(p), v);
}

// A square root on two or four lanes; Avx as simd::Sqrt's Wide.
template <bool Avx, typename V>
QM_DRIVE_INLINE V SquareRoot(V x) {
    return simd::Sqrt<Avx>(x);
}

// The rectifier's memory for both lanes.
struct Rectifier2 {
    drive::Double2 previousInput{};
    drive::Double2 previousAntiderivative{};

    QM_DRIVE_INLINE drive::Double2 Step(drive::Double2 u) {
        using drive::Double2;
        const Double2 Q = Antiderivative(u);
        const Double2 du = u - previousInput;
        Double2 y = (Q - previousAntiderivative) / du;
        const drive::Mask2 near = ~(drive::Abs(du) > 1e-7);
        if (__builtin_expect(drive::AnyLane(near), 0)) {
            const Double2 mid = 0.5 * (u + previousInput);
            y = drive::Select(near, drive::Sqrt(mid * mid + 0.0025) - 0.05, y);
        }
        previousInput = u;
        previousAntiderivative = Q;
        return y;
    }

    // Q of an even number n <= drive::kMaxBatch of values, four lanes at a time, in two
    // passes: the roots and the logarithms' reductions (a square root and a
    // division each, independent of one another), then the series.
    template <bool Avx>
    QM_DRIVE_INLINE static void Antiderivatives(const drive::Double2* u, drive::Double2* Q, int n) {
        using drive::Double4;
        Double4 root[drive::kMaxBatch / 2];
        Double4 s[drive::kMaxBatch / 2];
        Double4 e[drive::kMaxBatch / 2];
        for (int k = 0; k < n / 2; ++k) {
            const Double4 x = Load4(u + 2 * k);
            root[k] = SquareRoot<Avx>(x * x + 0.0025);
            s[k] = drive::LogReduce((drive::Abs(x) + root[k]) * 20.0, e[k]);
        }
        for (int k = 0; k < n / 2; ++k) {
            const Double4 x = Load4(u + 2 * k);
            const Double4 magnitude = drive::LogSeries(s[k], e[k]);
            const Double4 asinh = x < 0.0 ? -magnitude : magnitude;
            Store4(Q + 2 * k, 0.5 * (x * root[k] + 0.0025 * asinh) - 0.05 * x);
        }
    }

    // asinh(u/a) = sign(u) ln((|u| + sqrt(u^2 + a^2))/a), and the root is the
    // curve's own: one square root and one logarithm. The logarithm's error
    // is absolute (a few 1e-16), and a^2/2 = 0.00125 scales it in Q, far
    // below the cancellation of the two terms of Q near 0. At u = 0 the
    // logarithm's argument is exactly 1, so Q(0) = 0. Avx: the square root
    // of four lanes in one instruction (only in code built for AVX).
    template <bool Avx = false, typename V>
    QM_DRIVE_INLINE static V Antiderivative(V u) {
        const V root = SquareRoot<Avx>(u * u + 0.0025);
        const V magnitude = drive::LogPositiveOf((drive::Abs(u) + root) * 20.0);
        const V asinh = u < 0.0 ? -magnitude : magnitude;
        return 0.5 * (u * root + 0.0025 * asinh) - 0.05 * u;
    }
};

// A clipper's output taken apart for the feedback loop:
//     y = weight0 late0 + weight1 late1 + constant,
// where the late values are what the curve computes last (its root, or its
// arctangent and logarithm less their table parts, late1 the last) and the
// weights and the constant are ready before them. Into gives scale y +
// offset, the linear circuit between this clipper and the next value that
// waits for it, with the late values entering last: one multiply-add after
// each.
struct LateSum {
    drive::Double2 late0, weight0, late1, weight1, constant;

    QM_DRIVE_INLINE drive::Double2 Into(drive::Double2 scale, drive::Double2 offset) const {
        const drive::Double2 early = scale * constant + offset;
        return (scale * weight1) * late1 + ((scale * weight0) * late0 + early);
    }
    QM_DRIVE_INLINE drive::Double2 Value() const { return weight1 * late1 + (weight0 * late0 + constant); }

    // The plain curve's value on the lanes of mask (the first value after a
    // reset, or a step within the near step).
    QM_DRIVE_INLINE void Replace(drive::Mask2 mask, drive::Double2 value) {
        const drive::Double2 zero{};
        late0 = drive::Select(mask, zero, late0);
        weight0 = drive::Select(mask, zero, weight0);
        late1 = drive::Select(mask, zero, late1);
        weight1 = drive::Select(mask, zero, weight1);
        constant = drive::Select(mask, value, constant);
    }
};

// The difference quotient of a clipper whose two polarities are the same
// algebraic curve, without its antiderivative. F(u) = T^2 (R(u) - 1) with
// R(u) = sqrt(1 + (u/T)^2) is even, and R(x)^2 - R(p)^2 = (x^2 - p^2)/T^2, so
//     (F(x) - F(p))/(x - p) = (x + p)/(R(x) + R(p)):
// one square root and one division per value instead of two divisions, no
// cancellation as x nears p (the quotient tends to f(x) itself, and within
// the 1e-7 near step it differs from f at the midpoint by rounding), and R of
// one value serves the next. The first value after a reset is the plain
// curve x/R(x), as in every clipper.
struct AlgebraicQuotient {
    static bool Applies(const drive::ClipKernel2& k) {
        return k.symmetric && !k.limited && k.positive.curve == drive::ClipCurve::Algebraic;
    }

    template <typename V>
    QM_DRIVE_INLINE static V Root(V u, V inverseThreshold) {
        const V r = u * inverseThreshold;
        return drive::Sqrt(1.0 + r * r);
    }

    // One value, where each waits for the one before (the feedback loop).
    // There the quotient is taken as T^2 (R(x) - R(p)) / (x - p), the
    // antiderivatives' difference itself: T^2/(x - p) is ready while the root
    // is still being computed, so the result waits for one multiply-add
    // instead of a division (the root is late1 of the parts). It cancels like
    // the plain (F(x) - F(p))/(x - p) does; steps within 1e-7 take the plain
    // curve at the midpoint, as there. previousRoot is R of the previous
    // input. The antiderivative memory is left alone: the caller sets it
    // from the last input once a run ends.
    // scaled: x times the inverse threshold, where the caller has it at hand.
    QM_DRIVE_INLINE static LateSum StepParts(drive::AdaaClipper2& m, drive::Double2& previousRoot, drive::Double2 x,
                                             drive::Double2 scaled, drive::Double2 inverseThreshold,
                                             drive::Double2 squaredThreshold) {
        using drive::Double2;
        const Double2 dx = x - m.previousInput;
        const Double2 scale = squaredThreshold / dx;
        const Double2 root = drive::Sqrt(1.0 + scaled * scaled);
        LateSum y{Double2{}, Double2{}, root, scale, -(scale * previousRoot)};
        const drive::Mask2 apart = m.hasPrevious & (drive::Abs(dx) > drive::lanes_detail::gTranscendental.nearStep);
        if (__builtin_expect(!drive::AllLanes(apart), 0)) {
            const drive::Mask2 plain = ~apart;
            const Double2 at = drive::Select(m.hasPrevious, 0.5 * (x + m.previousInput), x);
            y.Replace(plain, at / Root(at, inverseThreshold));
            m.hasPrevious = ~drive::Mask2{};
        }
        m.previousInput = x;
        previousRoot = root;
        return y;
    }
};

// The antiderivative of an unlimited clipper whose polarities have the
// different curves P and N, on four lanes, as ClipKernel2::Lanes::
// Antiderivative computes it, with the curves known where it is called: no
// curve is tested value by value, an algebraic polarity's square root is
// SquareRoot<Avx>, and a polarity no lane needs is not computed.
struct MixedCurves {
    template <bool Avx, drive::ClipCurve C>
    QM_DRIVE_INLINE static drive::Double4 CurveAs(const drive::ClipKernel2::PolarityLanes<drive::Double4>& p,
                                                  drive::Double4 u) {
        if constexpr (C == drive::ClipCurve::Arctangent) {
            return drive::ClipKernel2::CurveAntiderivative(C, u, p.t, p.inverseT, p.kappa, p.inverseKappa,
                                                           p.halfInverseKappa);
        } else if constexpr (C == drive::ClipCurve::Algebraic) {
            const drive::Double4 r = u * p.inverseT;
            return u * u / (SquareRoot<Avx>(1.0 + r * r) + 1.0);
        } else {
            return u <= p.t ? 0.5 * u * u : (u - 0.5 * p.t) * p.t;
        }
    }

    template <bool Avx, drive::ClipCurve P, drive::ClipCurve N>
    QM_DRIVE_INLINE static drive::Double4 AntiderivativeAs(const drive::ClipKernel2::Lanes<drive::Double4>& k,
                                                           drive::Double4 x) {
        const drive::Mask4 isPositive = x >= 0.0;
        const drive::Double4 u = drive::Abs(x);
        if (drive::AllLanes<Avx>(isPositive)) return CurveAs<Avx, P>(k.positive, u);
        if (drive::AllLanes<Avx>(~isPositive)) return CurveAs<Avx, N>(k.negative, u);
        return isPositive ? CurveAs<Avx, P>(k.positive, u) : CurveAs<Avx, N>(k.negative, u);
    }
};

// Each lane's parts from p where mask is set, else from q.
QM_DRIVE_INLINE drive::ClipKernel2::PolarityLanes<drive::Double2>::Parts SelectParts(
    drive::Mask2 mask, const drive::ClipKernel2::PolarityLanes<drive::Double2>::Parts& p,
    const drive::ClipKernel2::PolarityLanes<drive::Double2>::Parts& q) {
    return {drive::Select(mask, p.late0, q.late0), drive::Select(mask, p.weight0, q.weight0),
            drive::Select(mask, p.late1, q.late1), drive::Select(mask, p.weight1, q.weight1),
            drive::Select(mask, p.early, q.early), drive::Select(mask, p.antiderivative, q.antiderivative)};
}

// The end of a clipper step in parts: the quotient's parts (F(x) in parts
// times 1/dx, less F(p)/dx), the plain curve on the lanes of the first value
// after a reset or a step within the near step, and the memory moved on.
QM_DRIVE_INLINE LateSum FinishStepParts(drive::AdaaClipper2& m,
                                        const drive::ClipKernel2::PolarityLanes<drive::Double2>::Parts& parts,
                                        drive::Double2 x, drive::Double2 dx, drive::Double2 inverseStep,
                                        const drive::ClipKernel2& shape) {
    LateSum y{parts.late0, parts.weight0, parts.late1, parts.weight1,
              parts.early - inverseStep * m.previousAntiderivative};
    const drive::Mask2 apart = m.hasPrevious & (drive::Abs(dx) > drive::lanes_detail::gTranscendental.nearStep);
    if (__builtin_expect(!drive::AllLanes(apart), 0)) {
        const drive::Mask2 plain = ~apart;
        const drive::Double2 at = drive::Select(m.hasPrevious, 0.5 * (x + m.previousInput), x);
        y.Replace(plain, shape.Value(at));
        m.hasPrevious = ~drive::Mask2{};
    }
    m.previousInput = x;
    m.previousAntiderivative = parts.antiderivative;
    return y;
}

// One clipper step as AdaaClipper2::Step, with the reciprocal of the input
// step taken while the antiderivative is still being computed, and the
// output left in parts (the arctangent's F in two late values and an early
// sum, PolarityLanes::Split): the next value that waits for it waits for one
// multiply-add after each late value. Only the polarities some lane is on are
// computed. kx: x times the positive polarity's arctangent constant, where
// the caller has it at hand.
//
// Beyond a hard knee the curve is flat, so where both ends of the step lie
// beyond it on both lanes the mean is the knee itself, whatever the input:
// the step gives it without the curve, and the next value need not wait for
// the curve (a fuzz stage driven hard sits there for long runs).
QM_DRIVE_INLINE LateSum ClipStepParts(drive::AdaaClipper2& m, drive::Double2 x, drive::Double2 kx,
                                      const drive::ClipKernel2& shape) {
    using drive::Double2;
    using Parts = drive::ClipKernel2::PolarityLanes<Double2>::Parts;
    const auto& k = shape.lanes2;
    if (!shape.limited) {
        const Double2 zero{};
        if (k.negative.curve == drive::ClipCurve::Hard) {
            const Double2 knee = -k.negative.t;
            if (drive::AllLanes(m.hasPrevious & (x < knee) & (m.previousInput < knee))) {
                m.previousInput = x;
                m.previousAntiderivative = (-x - 0.5 * k.negative.t) * k.negative.t;
                return {zero, zero, zero, zero, knee};
            }
        }
        if (k.positive.curve == drive::ClipCurve::Hard) {
            const Double2 knee = k.positive.t;
            if (drive::AllLanes(m.hasPrevious & (x > knee) & (m.previousInput > knee))) {
                m.previousInput = x;
                m.previousAntiderivative = (x - 0.5 * knee) * knee;
                return {zero, zero, zero, zero, knee};
            }
        }
    }
    const Double2 dx = x - m.previousInput;
    const Double2 inverseStep = 1.0 / dx;
    Parts parts;
    if (shape.limited) {
        const Double2 F = shape.Antiderivative(x);
        parts = {Double2{}, Double2{}, F, inverseStep, Double2{}, F};
    } else {
        const drive::Mask2 isPositive = x >= 0.0;
        const Double2 u = drive::Abs(x);
        auto split = [&](auto positive, auto negative) {
            if (k.symmetric || !drive::AnyLane(~isPositive)) return positive();
            if (!drive::AnyLane(isPositive)) return negative();
            const Parts p = positive();
            const Parts q = negative();
            return SelectParts(isPositive, p, q);
        };
        using drive::ClipCurve;
        if (k.positive.curve == ClipCurve::Arctangent && k.negative.curve == ClipCurve::Hard) {
            // An arctangent over a hard clip, its curves written out.
            parts = split(
                [&] { return k.positive.template SplitAs<ClipCurve::Arctangent>(u, drive::Abs(kx), inverseStep); },
                [&] { return k.negative.template SplitAs<ClipCurve::Hard>(u, u, inverseStep); });
        } else {
            parts = split([&] { return k.positive.Split(u, drive::Abs(kx), inverseStep); },
                          [&] { return k.negative.Split(u, inverseStep); });
        }
    }
    return FinishStepParts(m, parts, x, dx, inverseStep, shape);
}

}  // namespace raredazo::fuzz
