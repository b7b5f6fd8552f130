#pragma once

// Static clipping curves of the drive circuits and their first-order
// antiderivative anti-aliasing (the output is the mean of the curve over the
// segment between two successive inputs).

#include <cmath>
#include <limits>
#include <numbers>

#include "engine/effects/amps/Double2.h"

namespace raredazo::drive {

// One polarity of a clipper.
enum class ClipCurve : int { Arctangent = 0, Algebraic = 1, Hard = 2 };

inline ClipCurve ClipCurveFromCode(int code) {
    return code == 0 ? ClipCurve::Arctangent : code == 1 ? ClipCurve::Algebraic : ClipCurve::Hard;
}

// f(u) for u >= 0 with threshold t.
QM_DRIVE_INLINE double ClipCurveValue(ClipCurve curve, double u, double t) {
    switch (curve) {
        case ClipCurve::Arctangent: {
            const double kappa = (std::numbers::pi / 2.0) / t;
            return std::atan(kappa * u) / kappa;
        }
        case ClipCurve::Algebraic: {
            const double r = u / t;
            return u / std::sqrt(1.0 + r * r);
        }
        case ClipCurve::Hard:
        default:
            return u < t ? u : t;
    }
}

// F(u) for u >= 0 with threshold t, F(0) = 0.
QM_DRIVE_INLINE double ClipCurveAntiderivative(ClipCurve curve, double u, double t) {
    switch (curve) {
        case ClipCurve::Arctangent: {
            const double kappa = (std::numbers::pi / 2.0) / t;
            const double ku = kappa * u;
            return (u * std::atan(ku) - std::log1p(ku * ku) / (2.0 * kappa)) / kappa;
        }
        case ClipCurve::Algebraic: {
            // t^2 (sqrt(1 + (u/t)^2) - 1), written without the cancellation.
            const double r = u / t;
            return u * u / (std::sqrt(1.0 + r * r) + 1.0);
        }
        case ClipCurve::Hard:
        default:
            return u <= t ? 0.5 * u * u : (u - 0.5 * t) * t;
    }
}

// Thresholds and curves of the two polarities.
struct ClipShape {
    double positiveThreshold = 0.6;
    ClipCurve positiveCurve = ClipCurve::Algebraic;
    double negativeThreshold = 0.6;
    ClipCurve negativeCurve = ClipCurve::Algebraic;

    QM_DRIVE_INLINE double Value(double x) const {
        return x >= 0.0 ? ClipCurveValue(positiveCurve, x, positiveThreshold)
                        : -ClipCurveValue(negativeCurve, -x, negativeThreshold);
    }
    QM_DRIVE_INLINE double Antiderivative(double x) const {
        return x >= 0.0 ? ClipCurveAntiderivative(positiveCurve, x, positiveThreshold)
                        : ClipCurveAntiderivative(negativeCurve, -x, negativeThreshold);
    }
};

// A clipper behind hard limits, scale·f(min(u, limit)) on each polarity, as
// one static curve. Two anti-aliased clippers in a row alias where one does
// not: the first one's steps carry energy up to the oversampled Nyquist
// frequency, which the second one folds down. Anti-aliased as a whole, the
// chain keeps its static curve and loses that second set of aliases.
struct LimitedClipShape {
    ClipShape inner;
    double positiveLimit = 4.2;
    double negativeLimit = 4.2;
    double scale = 1.0;
    // inner's value and antiderivative at each limit
    double positiveEdgeValue = 0.0;
    double positiveEdgeAntiderivative = 0.0;
    double negativeEdgeValue = 0.0;
    double negativeEdgeAntiderivative = 0.0;

    LimitedClipShape() = default;
    LimitedClipShape(const ClipShape& clip, double positive, double negative, double outputScale = 1.0)
        : inner(clip), positiveLimit(positive), negativeLimit(negative), scale(outputScale) {
        positiveEdgeValue = ClipCurveValue(clip.positiveCurve, positive, clip.positiveThreshold);
        positiveEdgeAntiderivative = ClipCurveAntiderivative(clip.positiveCurve, positive, clip.positiveThreshold);
        negativeEdgeValue = ClipCurveValue(clip.negativeCurve, negative, clip.negativeThreshold);
        negativeEdgeAntiderivative = ClipCurveAntiderivative(clip.negativeCurve, negative, clip.negativeThreshold);
    }

    QM_DRIVE_INLINE double Value(double x) const {
        if (x >= 0.0) {
            return scale * (x < positiveLimit ? ClipCurveValue(inner.positiveCurve, x, inner.positiveThreshold)
                                              : positiveEdgeValue);
        }
        return -scale * (-x < negativeLimit ? ClipCurveValue(inner.negativeCurve, -x, inner.negativeThreshold)
                                            : negativeEdgeValue);
    }
    QM_DRIVE_INLINE double Antiderivative(double x) const {
        if (x >= 0.0) {
            return scale * (x <= positiveLimit
                                ? ClipCurveAntiderivative(inner.positiveCurve, x, inner.positiveThreshold)
                                : positiveEdgeAntiderivative + (x - positiveLimit) * positiveEdgeValue);
        }
        return scale * (-x <= negativeLimit
                            ? ClipCurveAntiderivative(inner.negativeCurve, -x, inner.negativeThreshold)
                            : negativeEdgeAntiderivative + (-x - negativeLimit) * negativeEdgeValue);
    }
};

// Memory of one anti-aliased clipper; zeroed memory means "no previous sample".
struct AdaaClipper {
    double previousInput = 0.0;
    double previousAntiderivative = 0.0;
    bool hasPrevious = false;

    template <typename Shape>
    QM_DRIVE_INLINE double Step(double x, const Shape& shape) {
        const double F = shape.Antiderivative(x);
        double y;
        if (!hasPrevious) {
            y = shape.Value(x);
            hasPrevious = true;
        } else if (std::abs(x - previousInput) > 1e-7) {
            y = (F - previousAntiderivative) / (x - previousInput);
        } else {
            y = shape.Value(0.5 * (x + previousInput));
        }
        previousInput = x;
        previousAntiderivative = F;
        return y;
    }
};

// One polarity of a clipper with its constants worked out once, also as
// lane pairs for the per-sample arithmetic.
struct ClipPolarity2 {
    ClipCurve curve = ClipCurve::Hard;
    double threshold = 1.0;
    double inverseThreshold = 1.0;
    double kappa = 1.0;             // arctangent: (pi/2)/T
    double inverseKappa = 1.0;
    double halfInverseKappa = 0.5;  // 1/(2 kappa)
    Double2 t2{1.0, 1.0}, inverseT2{1.0, 1.0}, kappa2{1.0, 1.0}, inverseKappa2{1.0, 1.0},
        halfInverseKappa2{0.5, 0.5};

    ClipPolarity2() = default;
    ClipPolarity2(ClipCurve c, double t)
        : curve(c), threshold(t), inverseThreshold(1.0 / t), kappa((std::numbers::pi / 2.0) / t),
          inverseKappa(1.0 / kappa), halfInverseKappa(0.5 / kappa), t2(Splat(threshold)),
          inverseT2(Splat(inverseThreshold)), kappa2(Splat(kappa)), inverseKappa2(Splat(inverseKappa)),
          halfInverseKappa2(Splat(halfInverseKappa)) {}
};

// The clipping curve of both lanes: a ClipShape, or a LimitedClipShape, with
// every division by a constant turned into a product. Built once per
// sub-block from the coefficients.
struct ClipKernel2 {
    ClipPolarity2 positive;
    ClipPolarity2 negative;
    bool sameCurve = true;
    double positiveLimit = std::numeric_limits<double>::infinity();
    double negativeLimit = std::numeric_limits<double>::infinity();
    double scale = 1.0;
    double positiveEdgeValue = 0.0;
    double positiveEdgeAntiderivative = 0.0;
    double negativeEdgeValue = 0.0;
    double negativeEdgeAntiderivative = 0.0;
    bool limited = false;

    // Both polarities alike: the lane-wise choice between them is skipped.
    bool symmetric = true;
    Double2 positiveLimit2{}, negativeLimit2{}, scale2{}, positiveEdgeValue2{}, negativeEdgeValue2{},
        positiveEdgeAntiderivative2{}, negativeEdgeAntiderivative2{};

    explicit ClipKernel2(const ClipShape& shape)
        : positive(shape.positiveCurve, shape.positiveThreshold),
          negative(shape.negativeCurve, shape.negativeThreshold),
          sameCurve(shape.positiveCurve == shape.negativeCurve),
          symmetric(sameCurve && shape.positiveThreshold == shape.negativeThreshold) {}

    explicit ClipKernel2(const LimitedClipShape& shape) : ClipKernel2(shape.inner) {
        positiveLimit = shape.positiveLimit;
        negativeLimit = shape.negativeLimit;
        scale = shape.scale;
        positiveEdgeValue = shape.positiveEdgeValue;
        positiveEdgeAntiderivative = shape.positiveEdgeAntiderivative;
        negativeEdgeValue = shape.negativeEdgeValue;
        negativeEdgeAntiderivative = shape.negativeEdgeAntiderivative;
        limited = true;
        positiveLimit2 = Splat(positiveLimit);
        negativeLimit2 = Splat(negativeLimit);
        scale2 = Splat(scale);
        positiveEdgeValue2 = Splat(positiveEdgeValue);
        negativeEdgeValue2 = Splat(negativeEdgeValue);
        positiveEdgeAntiderivative2 = Splat(positiveEdgeAntiderivative);
        negativeEdgeAntiderivative2 = Splat(negativeEdgeAntiderivative);
    }

    // f(u) for u >= 0 with lane-wise constants.
    QM_DRIVE_INLINE static Double2 CurveValue(ClipCurve curve, Double2 u, Double2 t, Double2 inverseT,
                                              Double2 kappa, Double2 inverseKappa) {
        switch (curve) {
            case ClipCurve::Arctangent: {
                const Double2 ku = kappa * u;
                return AtanNonNegative(ku) * inverseKappa;
            }
            case ClipCurve::Algebraic: {
                const Double2 r = u * inverseT;
                return u / Sqrt(lanes_detail::gTranscendental.one + r * r);
            }
            case ClipCurve::Hard:
            default:
                return Select(u < t, u, t);
        }
    }

    // F(u) for u >= 0 with lane-wise constants, F(0) = 0.
    QM_DRIVE_INLINE static Double2 CurveAntiderivative(ClipCurve curve, Double2 u, Double2 t, Double2 inverseT,
                                                       Double2 kappa, Double2 inverseKappa,
                                                       Double2 halfInverseKappa) {
        switch (curve) {
            case ClipCurve::Arctangent: {
                const Double2 ku = kappa * u;
                return (u * AtanNonNegative(ku) - Log1pNonNegative(ku * ku) * halfInverseKappa) * inverseKappa;
            }
            case ClipCurve::Algebraic: {
                const Double2 r = u * inverseT;
                const Double2 one = lanes_detail::gTranscendental.one;
                return u * u / (Sqrt(one + r * r) + one);
            }
            case ClipCurve::Hard:
            default:
                const Double2 half = lanes_detail::gTranscendental.half;
                return Select(u <= t, half * u * u, (u - half * t) * t);
        }
    }

    QM_DRIVE_INLINE static Double2 PolarityValue(const ClipPolarity2& p, Double2 u) {
        return CurveValue(p.curve, u, p.t2, p.inverseT2, p.kappa2, p.inverseKappa2);
    }
    QM_DRIVE_INLINE static Double2 PolarityAntiderivative(const ClipPolarity2& p, Double2 u) {
        return CurveAntiderivative(p.curve, u, p.t2, p.inverseT2, p.kappa2, p.inverseKappa2, p.halfInverseKappa2);
    }

    // The inner curve's value at u = |x| >= 0 (sign not applied).
    QM_DRIVE_INLINE Double2 InnerValue(Mask2 isPositive, Double2 u) const {
        if (symmetric) return PolarityValue(positive, u);
        if (sameCurve) {
            return CurveValue(positive.curve, u, Select(isPositive, positive.t2, negative.t2),
                              Select(isPositive, positive.inverseT2, negative.inverseT2),
                              Select(isPositive, positive.kappa2, negative.kappa2),
                              Select(isPositive, positive.inverseKappa2, negative.inverseKappa2));
        }
        return Select(isPositive, PolarityValue(positive, u), PolarityValue(negative, u));
    }
    QM_DRIVE_INLINE Double2 InnerAntiderivative(Mask2 isPositive, Double2 u) const {
        if (symmetric) return PolarityAntiderivative(positive, u);
        if (sameCurve) {
            return CurveAntiderivative(positive.curve, u, Select(isPositive, positive.t2, negative.t2),
                                       Select(isPositive, positive.inverseT2, negative.inverseT2),
                                       Select(isPositive, positive.kappa2, negative.kappa2),
                                       Select(isPositive, positive.inverseKappa2, negative.inverseKappa2),
                                       Select(isPositive, positive.halfInverseKappa2, negative.halfInverseKappa2));
        }
        return Select(isPositive, PolarityAntiderivative(positive, u), PolarityAntiderivative(negative, u));
    }

    QM_DRIVE_INLINE Double2 Value(Double2 x) const {
        const Mask2 isPositive = x >= 0.0;
        const Double2 u = Abs(x);
        Double2 f = InnerValue(isPositive, u);
        if (limited) {
            const Double2 limit = Select(isPositive, positiveLimit2, negativeLimit2);
            f = scale2 * Select(u < limit, f, Select(isPositive, positiveEdgeValue2, negativeEdgeValue2));
        }
        return Select(isPositive, f, -f);
    }

    QM_DRIVE_INLINE Double2 Antiderivative(Double2 x) const {
        const Mask2 isPositive = x >= 0.0;
        const Double2 u = Abs(x);
        Double2 F = InnerAntiderivative(isPositive, u);
        if (limited) {
            const Double2 limit = Select(isPositive, positiveLimit2, negativeLimit2);
            const Double2 beyond = Select(isPositive, positiveEdgeAntiderivative2, negativeEdgeAntiderivative2) +
                                   (u - limit) * Select(isPositive, positiveEdgeValue2, negativeEdgeValue2);
            F = scale2 * Select(u <= limit, F, beyond);
        }
        return F;
    }
};

// The memory of one anti-aliased clipper for both lanes.
struct AdaaClipper2 {
    Double2 previousInput{};
    Double2 previousAntiderivative{};
    Mask2 hasPrevious{};

    void Load(const AdaaClipper& a, const AdaaClipper& b) {
        previousInput = Double2{a.previousInput, b.previousInput};
        previousAntiderivative = Double2{a.previousAntiderivative, b.previousAntiderivative};
        hasPrevious = Mask2{a.hasPrevious ? -1 : 0, b.hasPrevious ? -1 : 0};
    }
    void Store(AdaaClipper& a, int lane) const {
        a.previousInput = previousInput[lane];
        a.previousAntiderivative = previousAntiderivative[lane];
        a.hasPrevious = hasPrevious[lane] != 0;
    }

    // As AdaaClipper::Step on each lane.
    QM_DRIVE_INLINE Double2 Step(Double2 x, const ClipKernel2& shape) {
        const Double2 F = shape.Antiderivative(x);
        const Double2 dx = x - previousInput;
        Double2 y = (F - previousAntiderivative) / dx;
        const Mask2 plain = ~hasPrevious | ~(Abs(dx) > lanes_detail::gTranscendental.nearStep);
        if (__builtin_expect(AnyLane(plain), 0)) {
            const Double2 at = Select(hasPrevious, 0.5 * (x + previousInput), x);
            y = Select(plain, shape.Value(at), y);
        }
        hasPrevious = ~Mask2{};
        previousInput = x;
        previousAntiderivative = F;
        return y;
    }

    // n Steps over a batch (n <= 128; out may be in): every antiderivative
    // first, each independent of the others so that the processor overlaps
    // them, then the difference quotients.
    void Run(const Double2* in, Double2* out, int n, const ClipKernel2& shape) {
        Double2 F[128];
        for (int i = 0; i < n; ++i) F[i] = shape.Antiderivative(in[i]);
        for (int i = 0; i < n; ++i) {
            const Double2 x = in[i];
            const Double2 dx = x - previousInput;
            Double2 y = (F[i] - previousAntiderivative) / dx;
            const Mask2 plain = ~hasPrevious | ~(Abs(dx) > lanes_detail::gTranscendental.nearStep);
            if (__builtin_expect(AnyLane(plain), 0)) {
                const Double2 at = Select(hasPrevious, 0.5 * (x + previousInput), x);
                y = Select(plain, shape.Value(at), y);
                hasPrevious = ~Mask2{};
            }
            previousInput = x;
            previousAntiderivative = F[i];
            out[i] = y;
        }
    }
};

}  // namespace raredazo::drive
