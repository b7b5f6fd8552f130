#pragma once

// Static clipping curves of the drive circuits and their first-order
// antiderivative anti-aliasing (the output is the mean of the curve over the
// segment between two successive inputs).

#include <cmath>
#include <numbers>

// Forces the per-sample steps of the circuits into their callers' loops.
#define QM_DRIVE_INLINE [[gnu::always_inline]] inline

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

}  // namespace raredazo::drive
