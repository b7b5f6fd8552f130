#pragma once

// The fuzz pedal: Fuzz Face, Big Muff, Tone Bender, Fuzz-Tone and Super-Fuzz
// as up to three biased, anti-aliased clipping stages with coupling filters,
// an optional feedback loop and full-wave rectifier, then a tone stage, a mid
// peak, the output high-pass and makeup.

#include <array>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "engine/effects/amps/DrivePedal.h"
#include "engine/effects/catalog/DriveAmpCatalog.h"
#include "engine/effects/framework/Biquad.h"

namespace raredazo {

namespace fuzz {

struct StageVoicing {
    double preHighPassHz;  // 0: none
    double gainDb;
    bool driveScalesGain;
    double driveRangeDb;
    double positiveLimit;
    double negativeLimit;
    int positiveCurve;
    int negativeCurve;
    double bias;
    double postLowPassHz;  // 0: none
};

struct Voicing {
    std::array<StageVoicing, 3> stages;
    std::uint64_t stageCount;
    std::uint64_t biasStage;
    double biasRange;
    double feedbackAmount;
    double inputHighPassHz;
    double inputLowPassHz;  // 0: none
    double rectifierAmount;
    int toneMode;  // 0 tilt, 1 crossfade, 2 mid scoop
    double toneHz;
    double toneHz2;
    double midHz;
    double midDb;
    double outputHighPassHz;
    std::array<double, 9> makeupDb;
};

extern const std::array<Voicing, 5> kVoicings;

struct StageCoefficients {
    double preHighPassCoefficient = 0.0;
    bool preHighPassEnabled = false;
    double gain = 1.0;
    drive::ClipShape clip{0.6, drive::ClipCurve::Algebraic, 0.6, drive::ClipCurve::Algebraic};
    double bias = 0.0;
    double biasValue = 0.0;  // the curve at the bias point
    double postLowPassCoefficient = 1.0;
    bool postLowPassEnabled = false;
};

// Anti-aliased smooth full-wave rectifier sqrt(u^2 + a^2) - a; zeroed memory is exact.
struct Rectifier {
    double previousInput = 0.0;
    double previousAntiderivative = 0.0;

    QM_DRIVE_INLINE double Step(double u) {
        const double Q = Antiderivative(u);
        const double y = std::abs(u - previousInput) > 1e-7 ? (Q - previousAntiderivative) / (u - previousInput)
                                                             : Curve(0.5 * (u + previousInput));
        previousInput = u;
        previousAntiderivative = Q;
        return y;
    }

    static double Curve(double u) { return std::sqrt(u * u + 0.0025) - 0.05; }
    static double Antiderivative(double u) {
        return 0.5 * (u * std::sqrt(u * u + 0.0025) + 0.0025 * std::asinh(u * 20.0)) - 0.05 * u;
    }
};

// Two successive values of a batch as one Double4, and back.
QM_DRIVE_INLINE drive::Double4 Load4(const drive::Double2* p) {
    drive::Double4 v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}
QM_DRIVE_INLINE void Store4(drive::Double2* p, drive::Double4 v) { __builtin_memcpy(p, &v, sizeof(v)); }

// Four successive values of a batch as one Double4 per channel (values 0, 2,
// 1, 3 of that channel: one unpack of two Double4 each), and back. A curve
// that picks its polarity per value then sees the polarity of one channel's
// neighbouring values, which change sides only where that channel crosses
// zero, instead of both channels' at once.
QM_DRIVE_INLINE void SplitChannels(const drive::Double2* p, drive::Double4& a, drive::Double4& b) {
    const drive::Double4 v0 = Load4(p);
    const drive::Double4 v1 = Load4(p + 2);
    a = __builtin_shufflevector(v0, v1, 0, 4, 2, 6);
    b = __builtin_shufflevector(v0, v1, 1, 5, 3, 7);
}
QM_DRIVE_INLINE void JoinChannels(drive::Double2* p, drive::Double4 a, drive::Double4 b) {
    Store4(p, __builtin_shufflevector(a, b, 0, 4, 2, 6));
    Store4(p + 2, __builtin_shufflevector(a, b, 1, 5, 3, 7));
}

// A square root on two or four lanes; Avx as drive::SqrtLanes.
template <bool Avx, typename V>
QM_DRIVE_INLINE V SquareRoot(V x) {
    if constexpr (sizeof(V) == sizeof(drive::Double4)) {
        return drive::SqrtLanes<Avx>(x);
    } else {
        return drive::Sqrt(x);
    }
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

    // Q of an even number n <= 128 of values, four lanes at a time, in two
    // passes: the roots and the logarithms' reductions (a square root and a
    // division each, independent of one another), then the series.
    template <bool Avx>
    QM_DRIVE_INLINE static void Antiderivatives(const drive::Double2* u, drive::Double2* Q, int n) {
        using drive::Double4;
        Double4 root[64];
        Double4 s[64];
        Double4 e[64];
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

    // n Steps over a batch (n <= 128), in place.
    void Run(drive::Double2* u, int n) {
        drive::Double2 Q[128];
        int k = 0;
        for (; k + 1 < n; k += 2) {  // two values at a time as four lanes
            const drive::Double4 wide = Antiderivative(drive::Join(u[k], u[k + 1]));
            Q[k] = drive::Low(wide);
            Q[k + 1] = drive::High(wide);
        }
        if (k < n) Q[k] = Antiderivative(u[k]);
        for (int i = 0; i < n; ++i) {
            const drive::Double2 x = u[i];
            const drive::Double2 du = x - previousInput;
            drive::Double2 y = (Q[i] - previousAntiderivative) / du;
            const drive::Mask2 near = ~(drive::Abs(du) > 1e-7);
            if (__builtin_expect(drive::AnyLane(near), 0)) {
                const drive::Double2 mid = 0.5 * (x + previousInput);
                y = drive::Select(near, drive::Sqrt(mid * mid + 0.0025) - 0.05, y);
            }
            previousInput = x;
            previousAntiderivative = Q[i];
            u[i] = y;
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

    QM_DRIVE_INLINE static drive::Double2 Step(drive::AdaaClipper2& m, drive::Double2& previousRoot,
                                               drive::Double2 x, drive::Double2 inverseThreshold,
                                               drive::Double2 squaredThreshold) {
        return StepParts(m, previousRoot, x, x * inverseThreshold, inverseThreshold, squaredThreshold).Value();
    }

    // As AdaaClipper2::Run (n <= 128; out may be in): the roots two values at
    // a time, then the quotients two at a time; nothing waits for the
    // previous value's result.
    QM_DRIVE_INLINE static void Run(drive::AdaaClipper2& m, const drive::Double2* in, drive::Double2* out, int n,
                                    const drive::ClipKernel2& shape) {
        using drive::Double2;
        using drive::Double4;
        if (n <= 0) return;
        const Double2 w2 = drive::Splat(shape.positive.inverseThreshold);
        const Double4 w4 = drive::SplatAs<Double4>(shape.positive.inverseThreshold);
        Double2 root[129];  // root[0]: the previous input's, root[i + 1]: in[i]'s
        Double2 sum[128];
        root[0] = Root(m.previousInput, w2);
        int i = 0;
        for (; i + 1 < n; i += 2) {
            const Double4 r = Root(drive::Join(in[i], in[i + 1]), w4);
            root[i + 1] = drive::Low(r);
            root[i + 2] = drive::High(r);
        }
        if (i < n) root[i + 1] = Root(in[i], w2);
        Double2 previous = m.previousInput;
        for (int k = 0; k < n; ++k) {
            sum[k] = in[k] + previous;
            previous = in[k];
        }
        const Double2 first = in[0];
        for (i = 0; i + 1 < n; i += 2) {
            const Double4 q = drive::Join(sum[i], sum[i + 1]) /
                              drive::Join(root[i + 1] + root[i], root[i + 2] + root[i + 1]);
            out[i] = drive::Low(q);
            out[i + 1] = drive::High(q);
        }
        if (i < n) out[i] = sum[i] / (root[i + 1] + root[i]);
        if (__builtin_expect(drive::AnyLane(~m.hasPrevious), 0)) {
            out[0] = drive::Select(m.hasPrevious, out[0], first / root[1]);
            m.hasPrevious = ~drive::Mask2{};
        }
        m.previousInput = previous;
        m.previousAntiderivative = shape.Antiderivative(previous);
    }
};

// The antiderivative of a clipper whose polarities are each algebraic or
// hard (no limits) on four lanes, as ClipKernel2::Lanes::Antiderivative
// computes it, with the square root of SquareRoot<Avx>. A polarity no lane
// needs is not computed.
struct AlgebraicOrHard {
    static bool Applies(const drive::ClipKernel2& k) {
        auto plain = [](drive::ClipCurve c) { return c == drive::ClipCurve::Algebraic || c == drive::ClipCurve::Hard; };
        return !k.limited && plain(k.positive.curve) && plain(k.negative.curve);
    }

    template <bool Avx>
    QM_DRIVE_INLINE static drive::Double4 Curve(const drive::ClipKernel2::PolarityLanes<drive::Double4>& p,
                                                drive::Double4 u) {
        if (p.curve == drive::ClipCurve::Algebraic) return CurveAs<Avx, drive::ClipCurve::Algebraic>(p, u);
        return CurveAs<Avx, drive::ClipCurve::Hard>(p, u);
    }

    // Curve with the curve known where it is called.
    template <bool Avx, drive::ClipCurve C>
    QM_DRIVE_INLINE static drive::Double4 CurveAs(const drive::ClipKernel2::PolarityLanes<drive::Double4>& p,
                                                  drive::Double4 u) {
        if constexpr (C == drive::ClipCurve::Algebraic) {
            const drive::Double4 r = u * p.inverseT;
            return u * u / (SquareRoot<Avx>(1.0 + r * r) + 1.0);
        } else {
            return u <= p.t ? 0.5 * u * u : (u - 0.5 * p.t) * p.t;
        }
    }

    template <bool Avx>
    QM_DRIVE_INLINE static drive::Double4 Antiderivative(const drive::ClipKernel2::Lanes<drive::Double4>& k,
                                                         drive::Double4 x) {
        const drive::Mask4 isPositive = x >= 0.0;
        const drive::Double4 u = drive::Abs(x);
        if (k.symmetric || !drive::AnyLane(~isPositive)) return Curve<Avx>(k.positive, u);
        if (!drive::AnyLane(isPositive)) return Curve<Avx>(k.negative, u);
        return isPositive ? Curve<Avx>(k.positive, u) : Curve<Avx>(k.negative, u);
    }
};

// The antiderivative of any other clipper whose two polarities differ in
// curve (or are alike), limits included, on four lanes, as
// ClipKernel2::Lanes::Antiderivative computes it: the arctangent's F with its
// divisions on all four lanes, an algebraic polarity's square root of
// SquareRoot<Avx>, and the polarity tests one sign-bit gather each where Avx.
// A polarity no lane needs is not computed.
struct MixedCurves {
    static bool Applies(const drive::ClipKernel2& k) { return k.symmetric || !k.sameCurve; }

    template <bool Avx>
    QM_DRIVE_INLINE static drive::Double4 Curve(const drive::ClipKernel2::PolarityLanes<drive::Double4>& p,
                                                drive::Double4 u) {
        if (p.curve == drive::ClipCurve::Arctangent) return p.Antiderivative(u);
        return AlgebraicOrHard::Curve<Avx>(p, u);
    }

    template <bool Avx>
    QM_DRIVE_INLINE static drive::Double4 Antiderivative(const drive::ClipKernel2::Lanes<drive::Double4>& k,
                                                         drive::Double4 x) {
        const drive::Mask4 isPositive = x >= 0.0;
        const drive::Double4 u = drive::Abs(x);
        drive::Double4 F;
        if (k.symmetric || drive::AllLanes<Avx>(isPositive)) {
            F = Curve<Avx>(k.positive, u);
        } else if (drive::AllLanes<Avx>(~isPositive)) {
            F = Curve<Avx>(k.negative, u);
        } else {
            F = isPositive ? Curve<Avx>(k.positive, u) : Curve<Avx>(k.negative, u);
        }
        if (k.limited) {
            const drive::Double4 limit = isPositive ? k.positiveLimit : k.negativeLimit;
            const drive::Double4 beyond = (isPositive ? k.positiveEdgeAntiderivative : k.negativeEdgeAntiderivative) +
                                          (u - limit) * (isPositive ? k.positiveEdgeValue : k.negativeEdgeValue);
            F = k.scale * (u <= limit ? F : beyond);
        }
        return F;
    }

    // Antiderivative of an unlimited clipper whose polarities have the
    // different curves P and N, known where it is called: no curve or limit
    // is tested value by value.
    template <bool Avx, drive::ClipCurve C>
    QM_DRIVE_INLINE static drive::Double4 CurveAs(const drive::ClipKernel2::PolarityLanes<drive::Double4>& p,
                                                  drive::Double4 u) {
        if constexpr (C == drive::ClipCurve::Arctangent) {
            return drive::ClipKernel2::CurveAntiderivative(C, u, p.t, p.inverseT, p.kappa, p.inverseKappa,
                                                           p.halfInverseKappa);
        } else {
            return AlgebraicOrHard::CurveAs<Avx, C>(p, u);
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
    return {drive::Select(mask, p.late0, q.late0),   drive::Select(mask, p.weight0, q.weight0),
            drive::Select(mask, p.late1, q.late1),   drive::Select(mask, p.weight1, q.weight1),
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
QM_DRIVE_INLINE LateSum ClipStepParts(drive::AdaaClipper2& m, drive::Double2 x, drive::Double2 kx,
                                      const drive::ClipKernel2& shape) {
    using drive::Double2;
    using Parts = drive::ClipKernel2::PolarityLanes<Double2>::Parts;
    const Double2 dx = x - m.previousInput;
    const Double2 inverseStep = 1.0 / dx;
    const auto& k = shape.lanes2;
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
            // The Fuzz Face's second stage, with its curves written out.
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

QM_DRIVE_INLINE drive::Double2 ClipStepEarlyReciprocal(drive::AdaaClipper2& m, drive::Double2 x,
                                                       const drive::ClipKernel2& shape) {
    return ClipStepParts(m, x, x * shape.positive.kappa, shape).Value();
}

// The feedback loop's second clipper when it has an arctangent above and a
// hard clip below (no limits), its curves fixed where it is compiled and its
// constants held by the caller: ClipStepParts for that shape, value for value.
//
// Held: below the hard knee F is the straight line (|u| - T/2) T, so when
// both ends of a step lie beyond -T on both lanes the difference quotient is
// exactly -T (and so is the plain curve at the midpoint, or at the value
// itself after a reset). Then the output does not depend on the input, and
// the next value waits for the branch alone instead of the curve; computing
// the quotient would only add the rounding of the two antiderivatives. The
// memory still takes F of the input, exactly as the curve gives it.
struct ArctangentOverHard {
    using Polarity = drive::ClipKernel2::PolarityLanes<drive::Double2>;
    using Parts = Polarity::Parts;

    static bool Applies(const drive::ClipKernel2& k) {
        return !k.limited && k.positive.curve == drive::ClipCurve::Arctangent &&
               k.negative.curve == drive::ClipCurve::Hard;
    }

    // Whether both lanes' input and previous input lie beyond the knee
    // (below -T, with minusT = -T).
    QM_DRIVE_INLINE static bool Held(const drive::AdaaClipper2& m, drive::Double2 x, drive::Double2 minusT) {
        return !drive::AnyLane(~((x < minusT) & (m.previousInput < minusT)));
    }

    // The end of a held run: the memory takes F of the run's last input,
    // (|x| - T/2) T, as the curve gives it; every lane has had a previous
    // value since the run began.
    QM_DRIVE_INLINE static void EndRun(drive::AdaaClipper2& m, const Polarity& negative) {
        m.previousAntiderivative = (drive::Abs(m.previousInput) - 0.5 * negative.t) * negative.t;
        m.hasPrevious = ~drive::Mask2{};
    }

    // kx: x times the arctangent's constant.
    QM_DRIVE_INLINE static LateSum StepParts(drive::AdaaClipper2& m, drive::Double2 x, drive::Double2 kx,
                                             const Polarity& positive, const Polarity& negative,
                                             const drive::ClipKernel2& shape) {
        using drive::ClipCurve;
        using drive::Double2;
        const Double2 dx = x - m.previousInput;
        const Double2 inverseStep = 1.0 / dx;
        const drive::Mask2 isPositive = x >= 0.0;
        const Double2 u = drive::Abs(x);
        const int positiveLanes = drive::LaneBits(isPositive);
        Parts parts;
        if (positiveLanes == 3) {
            parts = positive.SplitAs<ClipCurve::Arctangent>(u, drive::Abs(kx), inverseStep);
        } else if (positiveLanes == 0) {
            parts = negative.SplitAs<ClipCurve::Hard>(u, u, inverseStep);
        } else {
            const Parts p = positive.SplitAs<ClipCurve::Arctangent>(u, drive::Abs(kx), inverseStep);
            const Parts q = negative.SplitAs<ClipCurve::Hard>(u, u, inverseStep);
            parts = SelectParts(isPositive, p, q);
        }
        return FinishStepParts(m, parts, x, dx, inverseStep, shape);
    }
};

// The Fuzz Face loop's held runs (FeedbackLoop<2>), several values at a
// time. Within a run the second stage's output is -T whatever its input, so
// the feedback path (the second post low-pass, the feedback low-pass and the
// next first-stage input) runs on its own, and the first stage's quotient
// needs only the previous input's root. A batch of kValues values is worked
// out on the assumption that they all stay held: the feedback path one value
// after the other, the first stage's divisions and roots two values to a
// Double4 (independent of each other), its post low-pass and the second
// stage's pre high-pass one value after the other, and the second stage's
// inputs two at a time again. The batch is taken only where every one of
// those inputs lies below the knee and no first-stage step is within the near
// step; otherwise nothing changes, and the caller goes on value by value.
// The arithmetic is the loop's own, value for value. Compiled on its own,
// once per copy of the render, so that the loop around it keeps its
// registers.
struct HeldAhead {
    static constexpr int kValues = 8;
    static constexpr int kPairs = kValues / 2;
    using Double2 = drive::Double2;
    using Double4 = drive::Double4;

    // The loop's memory at a batch's first value: the first-stage input x,
    // the previous one and its root, the filters and the second stage's
    // previous input.
    struct State {
        Double2 x, previous0, root0, postState0, preState1, postState1, feedbackState, feedbackOutput, previous1;
    };

    drive::OnePoleBatch post0, pre1, post1, feedback;
    Double2 bias0, bias1, gain1, entryBias, scale0, feedbackGain, heldStep, minusT, inverse0, squared0;

    // One batch from value i (i + kValues <= n); whether it was taken. What
    // waits for the value before (the filters' states) goes one value after
    // the other; what follows from those states goes two values to a
    // Double4: value j is the low half of pair j / 2 for even j, else the
    // high half.
    template <bool Avx>
    QM_DRIVE_INLINE bool Batch(State& s, drive::Double2* buffer, int i, int n) const {
        using drive::High;
        using drive::Join;
        using drive::Low;
        auto wide = [](Double2 v) { return Join(v, v); };
        // The feedback path: the next first-stage inputs, next[k] those of
        // values 2k + 1 and 2k + 2.
        const Double2 held1 = minusT - bias1;  // the second post low-pass's input
        std::array<Double2, kValues> outs;
        std::array<Double4, kPairs> next;
        Double2 postState1 = s.postState1;
        Double2 feedbackState = s.feedbackState;
        Double2 feedbackOutput;
        #pragma GCC unroll 4
        for (int k = 0; k < kPairs; ++k) {
            Double2 postStates[2], feedbackStates[2];
            #pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                const int j = 2 * k + h;
                postStates[h] = postState1;
                feedbackStates[h] = feedbackState;
                outs[j] = post1.LowPass(held1, postState1);
                if (j + 1 < kValues) {
                    feedbackState = feedback.a * feedbackState + feedback.b * outs[j];  // its output only for the last
                } else {
                    feedbackOutput = feedback.LowPass(outs[j], feedbackState);
                }
            }
            // The value after the block's last is its own.
            const int last = i + 2 * k + 2 < n ? i + 2 * k + 2 : i + 2 * k + 1;
            const Double4 following = Join(buffer[i + 2 * k + 1], buffer[last]);
            const Double4 postOffset1 = wide(post1.keep) * Join(postStates[0], postStates[1]) - wide(post1.g * bias1);
            const Double4 offset1 =
                following - wide(feedbackGain) * (wide(feedback.keep) * Join(feedbackStates[0], feedbackStates[1]) +
                                                  wide(feedback.g) * postOffset1);
            next[k] = wide(heldStep) + offset1;
        }
        // The first stage's parts (weight T^2/dx, late the root, constant
        // -(weight previous root)).
        const Double4 nearStep = drive::lanes_detail::gTranscendental4.nearStep;
        std::array<Double4, kPairs> weights, roots, constants, outputs;
        drive::Mask4 apart = ~drive::Mask4{};
        Double2 previousRoot = s.root0;
        #pragma GCC unroll 4
        for (int k = 0; k < kPairs; ++k) {
            const Double4 previous = k == 0 ? Join(s.previous0, s.x) : next[k - 1];
            const Double4 in =
                k == 0 ? Join(s.x, Low(next[0])) : __builtin_shufflevector(next[k - 1], next[k], 2, 3, 4, 5);
            const Double4 dx = in - previous;
            apart &= drive::Abs(dx) > nearStep;
            weights[k] = wide(squared0) / dx;
            const Double4 scaled = in * wide(inverse0);
            roots[k] = SquareRoot<Avx>(1.0 + scaled * scaled);
            constants[k] = -(weights[k] * Join(previousRoot, Low(roots[k])));
            previousRoot = High(roots[k]);
            outputs[k] = weights[k] * roots[k] + constants[k] - wide(bias0);  // less the bias
        }
        // The filters between the stages, and the second stage's inputs.
        Double2 postState0 = s.postState0;
        Double2 preState1 = s.preState1;
        drive::Mask4 below = apart;
        Double4 x1{};
        #pragma GCC unroll 4
        for (int k = 0; k < kPairs; ++k) {
            Double2 postStates[2], preStates[2];
            #pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                postStates[h] = postState0;
                preStates[h] = preState1;
                const Double2 y = h == 0 ? Low(outputs[k]) : High(outputs[k]);
                preState1 = pre1.a * preState1 + pre1.b * post0.LowPass(y, postState0);
            }
            const Double4 postOffset0 = wide(post0.keep) * Join(postStates[0], postStates[1]) - wide(post0.g * bias0);
            const Double4 offset0 =
                wide(gain1) * postOffset0 + (wide(entryBias) - wide(gain1) * Join(preStates[0], preStates[1]));
            x1 = (wide(scale0) * weights[k]) * roots[k] + (wide(scale0) * constants[k] + offset0);
            below &= x1 < wide(minusT);
        }
        if (!drive::AllLanes<Avx>(below)) return false;
        for (int j = 0; j < kValues; ++j) buffer[i + j] = outs[j];
        s = {High(next[kPairs - 1]), Low(next[kPairs - 1]), previousRoot, postState0,    preState1,
             postState1,             feedbackState,          feedbackOutput, High(x1)};
        return true;
    }

    // Batches from value i while they stay held and fit in the block: the
    // number of values taken.
    template <bool Avx>
    QM_DRIVE_INLINE int Run(State& s, drive::Double2* buffer, int i, int n) const {
        int at = i;
        while (at + kValues <= n && Batch<Avx>(s, buffer, at, n)) at += kValues;
        return at - i;
    }

    [[gnu::noinline]] int RunPlain(State& s, drive::Double2* buffer, int i, int n) const {
        return Run<false>(s, buffer, i, n);
    }
    [[gnu::target("avx2,fma"), gnu::noinline]] int RunAvx2(State& s, drive::Double2* buffer, int i, int n) const {
        return Run<true>(s, buffer, i, n);
    }
    [[gnu::target("avx2,fma,avx512f,avx512vl,avx512dq"), gnu::noinline]] int RunAvx512(State& s,
                                                                                     drive::Double2* buffer, int i,
                                                                                     int n) const {
        return Run<true>(s, buffer, i, n);
    }
};

struct Traits {
    static constexpr const std::array<EffectParamSpec, 7>& kParams = fuzz::kParams;
    static constexpr const char* kTypeName = "fuzz";
    // The Fuzz Face's feedback loop keeps more values live than 16 vector
    // registers hold; with 32 it does not spill.
    static constexpr bool kAvx512Copy = true;

    struct Coefficients {
        double inputHighPassCoefficient = 0.0;
        double inputLowPassCoefficient = 1.0;
        bool inputLowPassEnabled = false;
        std::array<StageCoefficients, 3> stages{};
        std::uint64_t stageCount = 1;
        double rectifierAmount = 0.0;
        double feedbackAmount = 0.0;
        double feedbackLowPassCoefficient = 0.0;
        double toneLowPassCoefficient = 0.0;
        double toneLowPassGain = 1.0;
        double toneHighPassCoefficient = 0.0;
        double toneHighPassGain = 0.0;
        biquad::Coeffs midPeak{};
        double outputHighPassCoefficient = 0.0;
        double makeupGain = 1.0;
    };

    struct ChannelState {
        double inputHighPassState = 0.0;
        double inputLowPassState = 0.0;
        std::array<double, 3> preHighPassState{};
        std::array<double, 3> postLowPassState{};
        double toneLowPassState = 0.0;
        double toneHighPassState = 0.0;
        double midPeakZ1 = 0.0;
        double midPeakZ2 = 0.0;
        double outputHighPassState = 0.0;
        std::array<drive::AdaaClipper, 3> clippers{};
        Rectifier rectifier{};
        double feedbackLowPassState = 0.0;
        double feedbackLowPassOutput = 0.0;
    };

    static void Design(Coefficients& c, const std::array<double, 7>& values, double sampleRate,
                       double oversampledRate);

    class Kernel;
};

// The circuit of both channels, one per lane, for one sub-block.
class Traits::Kernel {
public:
    Kernel(const Coefficients& c, const ChannelState& a, const ChannelState& b)
        : c_(c), clips_{drive::ClipKernel2(c.stages[0].clip), drive::ClipKernel2(c.stages[1].clip),
                        drive::ClipKernel2(c.stages[2].clip)} {
        using drive::Lanes;
        inputHighPassState_ = Lanes(a.inputHighPassState, b.inputHighPassState);
        inputLowPassState_ = Lanes(a.inputLowPassState, b.inputLowPassState);
        for (std::size_t j = 0; j < 3; ++j) {
            preHighPassState_[j] = Lanes(a.preHighPassState[j], b.preHighPassState[j]);
            postLowPassState_[j] = Lanes(a.postLowPassState[j], b.postLowPassState[j]);
            clippers_[j].Load(a.clippers[j], b.clippers[j]);
        }
        toneLowPassState_ = Lanes(a.toneLowPassState, b.toneLowPassState);
        toneHighPassState_ = Lanes(a.toneHighPassState, b.toneHighPassState);
        midPeakZ1_ = Lanes(a.midPeakZ1, b.midPeakZ1);
        midPeakZ2_ = Lanes(a.midPeakZ2, b.midPeakZ2);
        outputHighPassState_ = Lanes(a.outputHighPassState, b.outputHighPassState);
        rectifier_.previousInput = Lanes(a.rectifier.previousInput, b.rectifier.previousInput);
        rectifier_.previousAntiderivative =
            Lanes(a.rectifier.previousAntiderivative, b.rectifier.previousAntiderivative);
        feedbackLowPassState_ = Lanes(a.feedbackLowPassState, b.feedbackLowPassState);
        feedbackLowPassOutput_ = Lanes(a.feedbackLowPassOutput, b.feedbackLowPassOutput);
        // The curve at the bias point, taken the way the stage's clipper takes
        // its curve, so that a constant input at the bias point gives exactly 0.
        for (std::size_t j = 0; j < 3; ++j) {
            const StageCoefficients& S = c.stages[j];
            biasValue_[j] = drive::Double2{};
            if (S.bias == 0.0) continue;
            const drive::Double2 bias = drive::Splat(S.bias);
            biasValue_[j] = AlgebraicQuotient::Applies(clips_[j])
                                ? bias / AlgebraicQuotient::Root(bias, drive::Splat(clips_[j].positive.inverseThreshold))
                                : clips_[j].Value(bias);
        }
    }

    void Store(ChannelState& s, int lane) const {
        s.inputHighPassState = inputHighPassState_[lane];
        s.inputLowPassState = inputLowPassState_[lane];
        for (std::size_t j = 0; j < 3; ++j) {
            s.preHighPassState[j] = preHighPassState_[j][lane];
            s.postLowPassState[j] = postLowPassState_[j][lane];
            clippers_[j].Store(s.clippers[j], lane);
        }
        s.toneLowPassState = toneLowPassState_[lane];
        s.toneHighPassState = toneHighPassState_[lane];
        s.midPeakZ1 = midPeakZ1_[lane];
        s.midPeakZ2 = midPeakZ2_[lane];
        s.outputHighPassState = outputHighPassState_[lane];
        s.rectifier.previousInput = rectifier_.previousInput[lane];
        s.rectifier.previousAntiderivative = rectifier_.previousAntiderivative[lane];
        s.feedbackLowPassState = feedbackLowPassState_[lane];
        s.feedbackLowPassOutput = feedbackLowPassOutput_[lane];
    }

    // The bass-dependent input high-pass and the optional input low-pass.
    QM_DRIVE_INLINE drive::Double2 Input(drive::Double2 u) {
        drive::Double2 x =
            u - drive::OnePoleLowPass2(u, inputHighPassState_, drive::Splat(c_.inputHighPassCoefficient));
        if (c_.inputLowPassEnabled) {
            x = drive::OnePoleLowPass2(x, inputLowPassState_, drive::Splat(c_.inputLowPassCoefficient));
        }
        return x;
    }

    void Circuit(drive::Double2* buffer, int n);
    template <std::size_t Count>
    void FeedbackLoop(drive::Double2* buffer, int n);

    // The circuit without the feedback loop; Avx: compiled for AVX2 and FMA.
    template <bool Avx>
    [[gnu::always_inline]] void Chain(drive::Double2* buffer, int n);
    [[gnu::target("avx2,fma")]] void ChainAvx2(drive::Double2* buffer, int n) { Chain<true>(buffer, n); }

    // Tone, mid peak, output high-pass and makeup.
    QM_DRIVE_INLINE drive::Double2 Output(drive::Double2 x) {
        using drive::Double2;
        using drive::Splat;
        const Double2 lpA = drive::OnePoleLowPass2(x, toneLowPassState_, Splat(c_.toneLowPassCoefficient));
        const Double2 lpB = drive::OnePoleLowPass2(x, toneHighPassState_, Splat(c_.toneHighPassCoefficient));
        const Double2 t = lpA * c_.toneLowPassGain + (x - lpB) * c_.toneHighPassGain;
        const Double2 y = c_.midPeak.b0 * t + midPeakZ1_;
        midPeakZ1_ = c_.midPeak.b1 * t + midPeakZ2_ - c_.midPeak.a1 * y;
        midPeakZ2_ = c_.midPeak.b2 * t - c_.midPeak.a2 * y;
        const Double2 w = y - drive::OnePoleLowPass2(y, outputHighPassState_, Splat(c_.outputHighPassCoefficient));
        return w * c_.makeupGain;
    }

private:
    const Coefficients& c_;
    std::array<drive::ClipKernel2, 3> clips_;
    drive::Double2 inputHighPassState_, inputLowPassState_;
    std::array<drive::Double2, 3> preHighPassState_;
    std::array<drive::Double2, 3> postLowPassState_;
    drive::Double2 toneLowPassState_, toneHighPassState_, midPeakZ1_, midPeakZ2_, outputHighPassState_;
    std::array<drive::AdaaClipper2, 3> clippers_;
    Rectifier2 rectifier_;
    std::array<drive::Double2, 3> biasValue_;
    drive::Double2 feedbackLowPassState_, feedbackLowPassOutput_;
};

// The biased clipping stages in order, the rectifier after the first and the
// feedback low-pass of the chain's output, once per oversampled value.
inline void Traits::Kernel::Circuit(drive::Double2* buffer, int n) {
    using drive::Double2;
    using drive::Splat;
    const std::size_t count = std::min<std::uint64_t>(c_.stageCount, 3);
    const double feedbackAmount = c_.feedbackAmount;
    const bool feedback = feedbackAmount > 0.0;
    if (!feedback) {
        // The AVX2/FMA copy of a render runs its own form, in which a
        // four-lane square root or mask test is one 256-bit instruction; the
        // two differ only by rounding, as the copies do everywhere.
        if (drive::HasAvx2Fma()) {
            ChainAvx2(buffer, n);
        } else {
            Chain<false>(buffer, n);
        }
        return;
    }
    switch (count) {
        case 1: FeedbackLoop<1>(buffer, n); break;
        case 2: FeedbackLoop<2>(buffer, n); break;
        default: FeedbackLoop<3>(buffer, n); break;
    }
}

// Without the feedback loop the stages run over the batch one after the
// other, two values at a time (one per half of a Double4). Per stage: a
// pass that takes the root or antiderivative its clipper needs of every
// input (each independent of the others; the antiderivatives four values of
// one channel at a time), then one loop with the clipper's quotients, its
// post low-pass and the next stage's pre high-pass, gain and bias, whose
// recurrences are short chains from one value to the next (the filters'
// outputs of both values taken as one Double4). The
// rectifier after the first stage takes its antiderivatives in a pass of
// their own between the two halves of that loop. An odd last value (a batch
// of odd length) runs through the stages on its own afterwards.
template <bool Avx>
QM_DRIVE_INLINE void Traits::Kernel::Chain(drive::Double2* buffer, int n) {
    using drive::Double2;
    using drive::Double4;
    using drive::Join;
    using drive::Low;
    using drive::High;
    using drive::Splat;
    using Wide = drive::ClipKernel2::Lanes<Double4>;
    const std::size_t count = std::min<std::uint64_t>(c_.stageCount, 3);
    const double rectifierAmount = c_.rectifierAmount;
    const bool rectifier = rectifierAmount > 0.0;
    const int even = n & ~1;
    const Double2 nearStep = drive::lanes_detail::gTranscendental.nearStep;

    std::array<bool, 3> quotient{};
    std::array<Double2, 3> inverse2{};
    for (std::size_t j = 0; j < 3; ++j) {
        quotient[j] = AlgebraicQuotient::Applies(clips_[j]);
        inverse2[j] = Splat(clips_[j].positive.inverseThreshold);
    }
    // The one-pole low-pass of OnePoleBatch two values at a time: the state
    // goes from s to s'' = a^2 s + (a b x0 + b x1) in one multiply-add, and
    // the outputs and the step between, s' = a s + b x0, come off that path.
    struct OnePolePair {
        drive::OnePoleBatch step;
        Double2 aa, ab;
        explicit OnePolePair(double coefficient)
            : step(coefficient), aa(step.a * step.a), ab(step.a * step.b) {}
        QM_DRIVE_INLINE void LowPass(Double2& x0, Double2& x1, Double2& s) const {
            const Double2 s1 = step.a * s + step.b * x0;
            const Double2 lp0 = step.keep * s + step.g * x0;
            const Double2 lp1 = step.keep * s1 + step.g * x1;
            s = aa * s + (ab * x0 + step.b * x1);
            x0 = lp0;
            x1 = lp1;
        }
    };
    // A stage's pre high-pass, gain and bias, its constants held here: the
    // batch's stores could otherwise alias the coefficients.
    struct Entry {
        drive::OnePoleBatch pre;
        OnePolePair pair;
        Double2 gain, bias;
        bool highPass;
        explicit Entry(const StageCoefficients& S)
            : pre(S.preHighPassCoefficient), pair(S.preHighPassCoefficient), gain(Splat(S.gain)),
              bias(Splat(S.bias)), highPass(S.preHighPassEnabled) {}
        QM_DRIVE_INLINE Double2 operator()(Double2 x, Double2& state) const {
            if (highPass) x -= pre.LowPass(x, state);
            return gain * x + bias;
        }
        // Two successive values, x0 then x1, the state's path one
        // multiply-add long (OnePolePair).
        QM_DRIVE_INLINE void Pair(Double2& x0, Double2& x1, Double2& state) const {
            if (highPass) {
                Double2 lp0 = x0, lp1 = x1;
                pair.LowPass(lp0, lp1, state);
                x0 -= lp0;
                x1 -= lp1;
            }
            x0 = gain * x0 + bias;
            x1 = gain * x1 + bias;
        }
    };

    // aux[i + 1]: what stage j's clipper needs of its input i (the root of
    // the quotient clipper, else the antiderivative); aux[0]: of its
    // previous input. Aligned so that the stores of two values, at
    // aux + i + 1 for even i, never straddle a cache line.
    alignas(32) Double2 auxLines[130];
    Double2* const aux = auxLines + 1;
    // Calls body with the antiderivative of stage j's clipper on four lanes
    // (a clipper that takes no root quotient). The clippers of the voicings
    // whose polarities have different curves get their own copy.
    auto withAntiderivative = [&](std::size_t j, auto body) __attribute__((always_inline)) {
        using drive::ClipCurve;
        const drive::ClipKernel2& k = clips_[j];
        const Wide wide(k);
        auto as = [&](auto positive, auto negative) __attribute__((always_inline)) {
            body([&](Double4 x) __attribute__((always_inline)) {
                return MixedCurves::AntiderivativeAs<Avx, decltype(positive)::value, decltype(negative)::value>(
                    wide, x);
            });
        };
        using Atan = std::integral_constant<ClipCurve, ClipCurve::Arctangent>;
        using Algebraic = std::integral_constant<ClipCurve, ClipCurve::Algebraic>;
        using Hard = std::integral_constant<ClipCurve, ClipCurve::Hard>;
        const ClipCurve p = k.positive.curve;
        const ClipCurve q = k.negative.curve;
        if (!k.limited && p == ClipCurve::Arctangent && q == ClipCurve::Algebraic) {
            as(Atan{}, Algebraic{});
        } else if (!k.limited && p == ClipCurve::Arctangent && q == ClipCurve::Hard) {
            as(Atan{}, Hard{});
        } else if (!k.limited && p == ClipCurve::Algebraic && q == ClipCurve::Hard) {
            as(Algebraic{}, Hard{});
        } else if (AlgebraicOrHard::Applies(k)) {
            body([&](Double4 x) __attribute__((always_inline)) {
                return AlgebraicOrHard::Antiderivative<Avx>(wide, x);
            });
        } else if (MixedCurves::Applies(k)) {
            body([&](Double4 x) __attribute__((always_inline)) { return MixedCurves::Antiderivative<Avx>(wide, x); });
        } else {
            body([&](Double4 x) __attribute__((always_inline)) { return wide.Antiderivative(x); });
        }
    };
    // Fills aux for stage j. The antiderivatives take four values of one
    // channel at a time (SplitChannels): where the polarities differ in
    // curve, both are computed only where a channel crosses zero.
    auto prepare = [&](std::size_t j) __attribute__((always_inline)) {
        if (quotient[j]) {
            const Double4 w = drive::SplatAs<Double4>(clips_[j].positive.inverseThreshold);
            aux[0] = AlgebraicQuotient::Root(clippers_[j].previousInput, inverse2[j]);
            for (int i = 0; i < even; i += 2) {
                const Double4 r = Load4(buffer + i) * w;
                Store4(aux + i + 1, SquareRoot<Avx>(1.0 + r * r));
            }
        } else {
            aux[0] = clippers_[j].previousAntiderivative;
            withAntiderivative(j, [&](auto curve) __attribute__((always_inline)) {
                int i = 0;
                for (; i + 3 < even; i += 4) {
                    Double4 a, b;
                    SplitChannels(buffer + i, a, b);
                    JoinChannels(aux + i + 1, curve(a), curve(b));
                }
                if (i < even) Store4(aux + i + 1, curve(Load4(buffer + i)));
            });
        }
    };

    {
        // The first stage's roots beside its pre high-pass, whose recurrence
        // leaves the square-root unit idle. Beside the antiderivatives, much
        // longer, the recurrence was measured slower: it runs on its own.
        const Entry enter(c_.stages[0]);
        Double2 state = preHighPassState_[0];
        if (quotient[0]) {
            const Double4 w = drive::SplatAs<Double4>(clips_[0].positive.inverseThreshold);
            aux[0] = AlgebraicQuotient::Root(clippers_[0].previousInput, inverse2[0]);
            for (int i = 0; i < even; i += 2) {
                const Double2 x0 = enter(buffer[i], state);
                const Double2 x1 = enter(buffer[i + 1], state);
                buffer[i] = x0;
                buffer[i + 1] = x1;
                const Double4 r = Join(x0, x1) * w;
                Store4(aux + i + 1, SquareRoot<Avx>(1.0 + r * r));
            }
        } else {
            for (int i = 0; i < even; i += 2) enter.Pair(buffer[i], buffer[i + 1], state);
        }
        preHighPassState_[0] = state;
    }
    for (std::size_t j = 0; j < count && even > 0; ++j) {
        if (j > 0 || !quotient[0]) prepare(j);
        const StageCoefficients& S = c_.stages[j];
        const drive::ClipKernel2& shape = clips_[j];
        drive::AdaaClipper2 memory = clippers_[j];
        const bool rectify = j == 0 && rectifier;
        const bool next = j + 1 < count;
        const bool enterNext = next && !rectify;
        const std::size_t following = std::min<std::size_t>(j + 1, 2);
        const drive::OnePoleBatch post(S.postLowPassCoefficient);
        const bool postLowPass = S.postLowPassEnabled;
        const Entry enter(c_.stages[following]);
        Double2 postState = postLowPassState_[j];
        Double2 preState = preHighPassState_[following];
        const Double2 biasValue = biasValue_[j];
        const Double4 bias4 = Join(biasValue, biasValue);
        const Double4 postKeep = Join(post.keep, post.keep);
        const Double4 postG = Join(post.g, post.g);
        const Double4 preKeep = Join(enter.pre.keep, enter.pre.keep);
        const Double4 preG = Join(enter.pre.g, enter.pre.g);
        const Double4 entryGain = Join(enter.gain, enter.gain);
        const Double4 entryBias = Join(enter.bias, enter.bias);
        // The first value after a reset takes the plain curve.
        const bool fresh = drive::AnyLane(~memory.hasPrevious);
        Double2 previous = memory.previousInput;
        // The loop compiled for each kind of clipper and whether it enters
        // the next stage, so that neither is tested value by value.
        auto run = [&](auto isQuotient, auto entering) __attribute__((always_inline)) {
            for (int i = 0; i < even; i += 2) {
                const Double2 x0 = buffer[i];
                const Double2 x1 = buffer[i + 1];
                Double4 y;
                if constexpr (decltype(isQuotient)::value) {
                    y = Join(x0 + previous, x1 + x0) / (Load4(aux + i + 1) + Load4(aux + i));
                    if (__builtin_expect(fresh && i == 0, 0)) {
                        y = Join(drive::Select(memory.hasPrevious, Low(y), x0 / aux[1]), High(y));
                    }
                } else {
                    const Double4 dx = Join(x0 - previous, x1 - x0);
                    y = (Load4(aux + i + 1) - Load4(aux + i)) / dx;
                    const bool apart = drive::AllLanes<Avx>(drive::Abs(dx) > drive::SplatAs<Double4>(1e-7));
                    if (__builtin_expect(!apart || (fresh && i == 0), 0)) {
                        const drive::Mask2 first = i == 0 ? memory.hasPrevious : ~drive::Mask2{};
                        const drive::Mask2 plain0 = ~first | ~(drive::Abs(x0 - previous) > nearStep);
                        const drive::Mask2 plain1 = ~(drive::Abs(x1 - x0) > nearStep);
                        const Double2 at0 = drive::Select(first, 0.5 * (x0 + previous), x0);
                        const Double2 at1 = 0.5 * (x1 + x0);
                        y = Join(drive::Select(plain0, shape.Value(at0), Low(y)),
                                 drive::Select(plain1, shape.Value(at1), High(y)));
                    }
                }
                // The filters' steps for both values, with the outputs of
                // both taken at once from the states before each value.
                y -= bias4;
                if (postLowPass) {
                    const Double2 s1 = post.a * postState + post.b * Low(y);
                    const Double4 s = Join(postState, s1);
                    postState = post.a * s1 + post.b * High(y);
                    y = postKeep * s + postG * y;
                }
                if constexpr (decltype(entering)::value) {
                    if (enter.highPass) {
                        const Double2 s1 = enter.pre.a * preState + enter.pre.b * Low(y);
                        const Double4 s = Join(preState, s1);
                        preState = enter.pre.a * s1 + enter.pre.b * High(y);
                        y -= preKeep * s + preG * y;
                    }
                    y = entryGain * y + entryBias;
                }
                Store4(buffer + i, y);
                previous = x1;
            }
        };
        using On = std::true_type;
        using Off = std::false_type;
        if (quotient[j]) {
            enterNext ? run(On{}, On{}) : run(On{}, Off{});
        } else {
            enterNext ? run(Off{}, On{}) : run(Off{}, Off{});
        }
        postLowPassState_[j] = postState;
        memory.previousInput = previous;
        memory.previousAntiderivative = quotient[j] ? shape.Antiderivative(previous) : aux[even];
        memory.hasPrevious = ~drive::Mask2{};
        clippers_[j] = memory;
        if (rectify) {
            Double2 Q[128];
            Rectifier2::Antiderivatives<Avx>(buffer, Q, even);
            Double2 input = rectifier_.previousInput;
            Double2 antiderivative = rectifier_.previousAntiderivative;
            for (int i = 0; i < even; i += 2) {
                Double2 y0 = buffer[i];
                Double2 y1 = buffer[i + 1];
                const Double4 du = Join(y0 - input, y1 - y0);
                Double4 r = Join(Q[i] - antiderivative, Q[i + 1] - Q[i]) / du;
                const drive::Mask4 apart = drive::Abs(du) > drive::SplatAs<Double4>(1e-7);
                if (__builtin_expect(!drive::AllLanes<Avx>(apart), 0)) {
                    const drive::Mask4 near = ~apart;
                    const Double4 mid = 0.5 * (Join(y0, y1) + Join(input, y0));
                    r = near ? SquareRoot<Avx>(mid * mid + 0.0025) - 0.05 : r;
                }
                input = y1;
                antiderivative = Q[i + 1];
                y0 += (Low(r) - y0) * rectifierAmount;
                y1 += (High(r) - y1) * rectifierAmount;
                if (next) {
                    y0 = enter(y0, preState);
                    y1 = enter(y1, preState);
                }
                buffer[i] = y0;
                buffer[i + 1] = y1;
            }
            rectifier_.previousInput = input;
            rectifier_.previousAntiderivative = antiderivative;
        }
        if (next) preHighPassState_[following] = preState;
    }
    if (n & 1) {
        // The last value through every stage, one step each.
        const int i = n - 1;
        Double2 x = Entry(c_.stages[0])(buffer[i], preHighPassState_[0]);
        for (std::size_t j = 0; j < count; ++j) {
            const StageCoefficients& S = c_.stages[j];
            drive::AdaaClipper2& memory = clippers_[j];
            Double2 y;
            if (quotient[j]) {
                const Double2 root = AlgebraicQuotient::Root(x, inverse2[j]);
                y = (x + memory.previousInput) / (root + AlgebraicQuotient::Root(memory.previousInput, inverse2[j]));
                y = drive::Select(memory.hasPrevious, y, x / root);
                memory.hasPrevious = ~drive::Mask2{};
                memory.previousInput = x;
                memory.previousAntiderivative = clips_[j].Antiderivative(x);
            } else {
                y = memory.Step(x, clips_[j]);
            }
            y -= biasValue_[j];
            if (S.postLowPassEnabled) y = drive::OnePoleBatch(S.postLowPassCoefficient).LowPass(y, postLowPassState_[j]);
            if (j == 0 && rectifier) y += (rectifier_.Step(y) - y) * rectifierAmount;
            if (j + 1 < count) {
                x = Entry(c_.stages[j + 1])(y, preHighPassState_[j + 1]);
            } else {
                buffer[i] = y;
            }
        }
    }
}

// The loop's stages unrolled (Count of them), every memory value a local.
template <std::size_t Count>
inline void Traits::Kernel::FeedbackLoop(drive::Double2* buffer, int n) {
    // With the feedback loop every value waits for the previous one through
    // all stages. What does not depend on the loop runs ahead over the batch
    // (the first stage's pre high-pass and gain). Inside the loop, between one
    // clipper's curve and the next value that waits for it (the next stage's
    // input, or after the last stage the next first-stage input through the
    // feedback low-pass) the circuit is linear: bias, post low-pass, the next
    // pre high-pass and gain. It is folded into next = scale y + offset, the
    // offset from filter states that are ready early, and the clipper's
    // output enters it in parts (LateSum), so that the path from one curve
    // to the next is one multiply-add. The filter states then follow from y
    // off that path.
    using drive::Double2;
    using drive::Splat;
    const double feedbackAmount = c_.feedbackAmount;
    const double rectifierAmount = c_.rectifierAmount;
    const bool rectifier = rectifierAmount > 0.0;
    // Locals, so that they stay in registers: the buffer could alias members.
    std::array<drive::AdaaClipper2, 3> clippers = clippers_;
    Rectifier2 rectifierMemory = rectifier_;
    const StageCoefficients& S0 = c_.stages[0];
    {
        const drive::OnePoleBatch pre(S0.preHighPassCoefficient);
        Double2 state = preHighPassState_[0];
        for (int i = 0; i < n; ++i) {
            Double2 x = buffer[i];
            if (S0.preHighPassEnabled) x -= pre.LowPass(x, state);
            buffer[i] = S0.gain * x + S0.bias;
        }
        preHighPassState_[0] = state;
    }
    const Double2 feedbackGain = Splat(S0.gain * feedbackAmount);
    const drive::OnePoleBatch feedbackBatch(c_.feedbackLowPassCoefficient);
    std::array<bool, 3> quotient{};
    std::array<Double2, 3> inverseThreshold{};
    std::array<Double2, 3> squaredThreshold{};
    std::array<Double2, 3> root{};
    std::array<Double2, 3> inputGain{};  // gain, times the pre high-pass's 1 - g where there is one
    std::array<Double2, 3> postGain{};   // the post low-pass's g, or 1
    std::array<Double2, 3> scale{};      // next = scale y + offset
    std::array<Double2, 3> inputScale{};  // the stage's input times this is what its curve starts from
    #pragma GCC unroll 3
    for (std::size_t j = 0; j < Count; ++j) {
        const StageCoefficients& S = c_.stages[j];
        quotient[j] = AlgebraicQuotient::Applies(clips_[j]);
        inverseThreshold[j] = Splat(clips_[j].positive.inverseThreshold);
        squaredThreshold[j] = Splat(clips_[j].positive.threshold * clips_[j].positive.threshold);
        if (quotient[j]) root[j] = AlgebraicQuotient::Root(clippers[j].previousInput, inverseThreshold[j]);
        inputGain[j] = Splat(S.preHighPassEnabled ? S.gain * (1.0 - S.preHighPassCoefficient) : S.gain);
        postGain[j] = Splat(S.postLowPassEnabled ? S.postLowPassCoefficient : 1.0);
        inputScale[j] = quotient[j] ? inverseThreshold[j] : Splat(clips_[j].positive.kappa);
    }
    #pragma GCC unroll 3
    for (std::size_t j = 0; j < Count; ++j) {
        scale[j] = j + 1 < Count ? inputGain[j + 1] * postGain[j]
                                 : -(feedbackGain * feedbackBatch.g * postGain[j]);
    }
    const std::array<drive::OnePoleBatch, 3> pres{drive::OnePoleBatch(c_.stages[0].preHighPassCoefficient),
                                                  drive::OnePoleBatch(c_.stages[1].preHighPassCoefficient),
                                                  drive::OnePoleBatch(c_.stages[2].preHighPassCoefficient)};
    const std::array<drive::OnePoleBatch, 3> posts{drive::OnePoleBatch(c_.stages[0].postLowPassCoefficient),
                                                   drive::OnePoleBatch(c_.stages[1].postLowPassCoefficient),
                                                   drive::OnePoleBatch(c_.stages[2].postLowPassCoefficient)};
    std::array<Double2, 3> preState = preHighPassState_;
    std::array<Double2, 3> postState = postLowPassState_;
    Double2 feedbackState = feedbackLowPassState_;
    Double2 feedbackOutput = feedbackLowPassOutput_;
    Double2 x = buffer[0] - feedbackGain * feedbackOutput;
    Double2 scaled = x * inputScale[0];
    bool fuzzFace = false;
    if constexpr (Count == 2) {
        fuzzFace = quotient[0] && !rectifier && S0.postLowPassEnabled && c_.stages[1].preHighPassEnabled &&
                   c_.stages[1].postLowPassEnabled && ArctangentOverHard::Applies(clips_[1]);
    }
    if (fuzzFace) {
        // The Fuzz Face's shape, with every choice above taken once: the
        // symmetric algebraic quotient, its post low-pass, the next stage's
        // pre high-pass, gain and bias, the arctangent over the hard clip, its
        // post low-pass and the feedback low-pass. The arithmetic of the loop
        // below, in locals, except that a step held beyond the hard knee on
        // both lanes (ArctangentOverHard::Held) gives -T: the next value then
        // waits for the branch instead of the curve, so that successive values
        // overlap for as long as the run lasts.
        const drive::ClipKernel2& shape1 = clips_[1];
        const ArctangentOverHard::Polarity positive1 = shape1.lanes2.positive;
        const ArctangentOverHard::Polarity negative1 = shape1.lanes2.negative;
        const Double2 minusT = -negative1.t;
        const Double2 bias0 = biasValue_[0];
        const Double2 bias1 = biasValue_[1];
        const Double2 entryBias = Splat(c_.stages[1].bias);
        const Double2 gain1 = inputGain[1];
        const drive::OnePoleBatch post0 = posts[0];
        const drive::OnePoleBatch pre1 = pres[1];
        const drive::OnePoleBatch post1 = posts[1];
        const Double2 scale0 = scale[0];
        const Double2 scale1 = scale[1];
        const Double2 kappa1 = inputScale[1];
        const Double2 inverse0 = inverseThreshold[0];
        const Double2 squared0 = squaredThreshold[0];
        const Double2 heldStep = scale1 * minusT;  // the next input is this plus the offset
        Double2 root0 = root[0];
        drive::AdaaClipper2 m0 = clippers[0];
        drive::AdaaClipper2 m1 = clippers[1];
        Double2 postState0 = postState[0];
        Double2 preState1 = preState[1];
        Double2 postState1 = postState[1];
        // One value's first stage up to the second stage's input x1, and the
        // offset of the value after it. The first clipper's parts have no
        // late0: its output is w1 late1 + c. The inputs the curves start from
        // (x1 times the arctangent's constant, the next input times the
        // inverse threshold) are taken from x1 and x by one multiply each.
        // Formed from the parts beside x1 and x, they would wait one multiply
        // less but cost more instructions, and the loop is bound by its
        // instruction count as much as by its chain.
        struct Entry {
            Double2 x1, offset1;
        };
        auto first = [&](int i) __attribute__((always_inline)) {
            const Double2 following = buffer[i + 1 < n ? i + 1 : i];
            Entry e;
            const LateSum parts0 = AlgebraicQuotient::StepParts(m0, root0, x, scaled, inverse0, squared0);
            const Double2 postOffset0 = post0.keep * postState0 - post0.g * bias0;
            const Double2 offset0 = gain1 * postOffset0 + (entryBias - gain1 * preState1);
            e.x1 = (scale0 * parts0.weight1) * parts0.late1 + (scale0 * parts0.constant + offset0);
            const Double2 y0 = parts0.weight1 * parts0.late1 + parts0.constant;
            preState1 = pre1.a * preState1 + pre1.b * post0.LowPass(y0 - bias0, postState0);
            const Double2 postOffset1 = post1.keep * postState1 - post1.g * bias1;
            e.offset1 =
                following - feedbackGain * (feedbackBatch.keep * feedbackState + feedbackBatch.g * postOffset1);
            return e;
        };
        auto finish = [&](int i, Double2 y1) __attribute__((always_inline)) {
            const Double2 out = post1.LowPass(y1 - bias1, postState1);
            buffer[i] = out;
            feedbackOutput = feedbackBatch.LowPass(out, feedbackState);
        };
        // Within a held run the antiderivative memory is left behind: only
        // the run's last input needs it, and it is taken when the run ends.
        auto held = [&](int i, const Entry& e) __attribute__((always_inline)) {
            m1.previousInput = e.x1;
            x = heldStep + e.offset1;
            scaled = x * inverse0;
            finish(i, minusT);
        };
        auto curve = [&](int i, const Entry& e) __attribute__((always_inline)) {
            const LateSum parts1 = ArctangentOverHard::StepParts(m1, e.x1, e.x1 * kappa1, positive1,
                                                                      negative1, shape1);
            x = parts1.Into(scale1, e.offset1);
            scaled = x * inverse0;
            finish(i, parts1.Value());
        };
        const HeldAhead ahead{post0, pre1, post1, feedbackBatch, bias0, bias1, gain1, entryBias, scale0,
                              feedbackGain, heldStep, minusT, inverse0, squared0};
        const bool avx2 = drive::HasAvx2Fma();
        const bool avx512 = drive::HasAvx512();
        // Batches of a held run (HeldAhead), the loop's memory handed over
        // and back once for all of them.
        auto batches = [&](int i) __attribute__((always_inline)) {
            HeldAhead::State s{x,         m0.previousInput, root0,          postState0,      preState1,
                               postState1, feedbackState,   feedbackOutput, m1.previousInput};
            const int done = avx512 ? ahead.RunAvx512(s, buffer, i, n)
                             : avx2 ? ahead.RunAvx2(s, buffer, i, n)
                                    : ahead.RunPlain(s, buffer, i, n);
            x = s.x;
            scaled = x * inverse0;
            m0.previousInput = s.previous0;
            root0 = s.root0;
            postState0 = s.postState0;
            preState1 = s.preState1;
            postState1 = s.postState1;
            feedbackState = s.feedbackState;
            feedbackOutput = s.feedbackOutput;
            m1.previousInput = s.previous1;
            return done;
        };
        int i = 0;
        while (i < n) {
            // The values through the curve, in a loop of their own (without
            // the call below) until a held run begins.
            Entry e = first(i);
            while (!ArctangentOverHard::Held(m1, e.x1, minusT)) {
                curve(i++, e);
                if (i == n) break;
                e = first(i);
            }
            if (i == n) break;
            // The run: batches while they stay held, then one value at a time
            // through the batch where the run ends (or a step is within the
            // near step) and through the block's last values.
            held(i++, e);
            bool ended = false;
            while (!ended && i < n) {
                i += batches(i);
                const int end = std::min(n, i + HeldAhead::kValues);
                while (i < end) {
                    e = first(i);
                    if (drive::AnyLane(~(e.x1 < minusT))) {  // the previous input is below
                        ended = true;
                        break;
                    }
                    held(i++, e);
                }
            }
            ArctangentOverHard::EndRun(m1, negative1);
            if (i == n) break;
            curve(i++, e);
        }
        root[0] = root0;
        clippers[0] = m0;
        clippers[1] = m1;
        postState[0] = postState0;
        preState[1] = preState1;
        postState[1] = postState1;
    } else {
        for (int i = 0; i < n; ++i) {
            const Double2 following = buffer[i + 1 < n ? i + 1 : i];
            #pragma GCC unroll 3
            for (std::size_t j = 0; j < Count; ++j) {
                const StageCoefficients& S = c_.stages[j];
                const LateSum parts =
                    quotient[j] ? AlgebraicQuotient::StepParts(clippers[j], root[j], x, scaled, inverseThreshold[j],
                                                               squaredThreshold[j])
                                : ClipStepParts(clippers[j], x, scaled, clips_[j]);
                const std::size_t after = j + 1 < Count ? j + 1 : 0;  // the stage next waiting
                // The post low-pass output is postGain y + postOffset.
                const Double2 postOffset = S.postLowPassEnabled
                                               ? posts[j].keep * postState[j] - posts[j].g * biasValue_[j]
                                               : -biasValue_[j];
                Double2 next;
                if (j == 0 && rectifier) {
                    // The rectifier's own curve sits between the stages: no fold.
                    Double2 y = parts.Value() - biasValue_[j];
                    if (S.postLowPassEnabled) y = posts[j].LowPass(y, postState[j]);
                    y += (rectifierMemory.Step(y) - y) * rectifierAmount;
                    next = y;
                    if (j + 1 < Count) {
                        const StageCoefficients& N = c_.stages[j + 1];
                        if (N.preHighPassEnabled) {
                            const Double2 offset = N.bias - inputGain[j + 1] * preState[j + 1];
                            preState[j + 1] = pres[j + 1].a * preState[j + 1] + pres[j + 1].b * y;
                            next = inputGain[j + 1] * y + offset;
                        } else {
                            next = N.gain * y + N.bias;
                        }
                    } else {
                        buffer[i] = y;
                        feedbackOutput = feedbackBatch.LowPass(y, feedbackState);
                        next = following - feedbackGain * feedbackOutput;
                    }
                    x = next;
                    scaled = next * inputScale[after];
                    continue;
                }
                if (j + 1 < Count) {
                    const StageCoefficients& N = c_.stages[j + 1];
                    const Double2 preOffset =
                        N.preHighPassEnabled ? N.bias - inputGain[j + 1] * preState[j + 1] : Splat(N.bias);
                    const Double2 offset = inputGain[j + 1] * postOffset + preOffset;
                    next = parts.Into(scale[j], offset);
                    scaled = parts.Into(scale[j] * inputScale[after], offset * inputScale[after]);
                } else {
                    // following - feedbackGain (keep s + g (postGain y + postOffset))
                    const Double2 offset =
                        following - feedbackGain * (feedbackBatch.keep * feedbackState + feedbackBatch.g * postOffset);
                    next = parts.Into(scale[j], offset);
                    scaled = parts.Into(scale[j] * inputScale[after], offset * inputScale[after]);
                }
                // The filter states, from y, while the next stage runs.
                const Double2 y = parts.Value() - biasValue_[j];
                const Double2 out = S.postLowPassEnabled ? posts[j].LowPass(y, postState[j]) : y;
                if (j + 1 < Count) {
                    if (c_.stages[j + 1].preHighPassEnabled) {
                        preState[j + 1] = pres[j + 1].a * preState[j + 1] + pres[j + 1].b * out;
                    }
                } else {
                    buffer[i] = out;
                    feedbackOutput = feedbackBatch.LowPass(out, feedbackState);
                }
                x = next;
            }
        }
    }
    #pragma GCC unroll 3
    for (std::size_t j = 0; j < Count; ++j) {
        if (quotient[j]) clippers[j].previousAntiderivative = clips_[j].Antiderivative(clippers[j].previousInput);
        if (j > 0) preHighPassState_[j] = preState[j];
        postLowPassState_[j] = postState[j];
    }
    feedbackLowPassState_ = feedbackState;
    feedbackLowPassOutput_ = feedbackOutput;
    clippers_ = clippers;
    rectifier_ = rectifierMemory;
}

}  // namespace fuzz

extern template class drive::DrivePedal<fuzz::Traits>;

class FuzzEffect final : public drive::DrivePedal<fuzz::Traits> {
public:
    ~FuzzEffect() override;
};

}  // namespace raredazo
