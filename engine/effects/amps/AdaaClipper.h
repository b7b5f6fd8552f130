#pragma once

// Static clipping curves of the drive circuits and their first-order
// antiderivative anti-aliasing (the output is the mean of the curve over the
// segment between two successive inputs).

#include <cmath>
#include <limits>
#include <numbers>

#include "engine/effects/amps/LaneMath.h"

namespace raredazo::drive {

// The pedals run their circuit over sub-blocks of kSubBlock base-rate samples
// at up to kMaxOversampling times the rate: a batch of oversampled values
// holds at most kMaxBatch of them.
inline constexpr int kSubBlock = 16;
inline constexpr int kMaxOversampling = 8;
inline constexpr int kMaxBatch = kSubBlock * kMaxOversampling;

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
        return scale * (-x <= negativeLimit ? ClipCurveAntiderivative(inner.negativeCurve, -x, inner.negativeThreshold)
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

// One polarity of a clipper with its constants worked out once.
struct ClipPolarity2 {
    ClipCurve curve = ClipCurve::Hard;
    double threshold = 1.0;
    double inverseThreshold = 1.0;
    double kappa = 1.0;  // arctangent: (pi/2)/T
    double inverseKappa = 1.0;
    double halfInverseKappa = 0.5;  // 1/(2 kappa)

    ClipPolarity2() = default;
    ClipPolarity2(ClipCurve c, double t)
        : curve(c),
          threshold(t),
          inverseThreshold(1.0 / t),
          kappa((std::numbers::pi / 2.0) / t),
          inverseKappa(1.0 / kappa),
          halfInverseKappa(0.5 / kappa) {}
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

    explicit ClipKernel2(const ClipShape& shape)
        : positive(shape.positiveCurve, shape.positiveThreshold),
          negative(shape.negativeCurve, shape.negativeThreshold),
          sameCurve(shape.positiveCurve == shape.negativeCurve),
          symmetric(sameCurve && shape.positiveThreshold == shape.negativeThreshold),
          lanes2(*this) {}

    explicit ClipKernel2(const LimitedClipShape& shape) : ClipKernel2(shape.inner) {
        positiveLimit = shape.positiveLimit;
        negativeLimit = shape.negativeLimit;
        scale = shape.scale;
        positiveEdgeValue = shape.positiveEdgeValue;
        positiveEdgeAntiderivative = shape.positiveEdgeAntiderivative;
        negativeEdgeValue = shape.negativeEdgeValue;
        negativeEdgeAntiderivative = shape.negativeEdgeAntiderivative;
        limited = true;
        lanes2 = Lanes<Double2>(*this);
    }

    // f(u) for u >= 0 with lane-wise constants.
    template <typename V>
    QM_DRIVE_INLINE static V CurveValue(ClipCurve curve, V u, V t, V inverseT, V kappa, V inverseKappa) {
        switch (curve) {
            case ClipCurve::Arctangent: {
                const V ku = kappa * u;
                return AtanNonNegativeOf(ku) * inverseKappa;
            }
            case ClipCurve::Algebraic: {
                const V r = u * inverseT;
                return u / Sqrt(lanes_detail::ConstantsOf<V>().one + r * r);
            }
            case ClipCurve::Hard:
            default:
                return u < t ? u : t;
        }
    }

    // F(u) for u >= 0 with lane-wise constants, F(0) = 0.
    template <typename V>
    QM_DRIVE_INLINE static V CurveAntiderivative(ClipCurve curve, V u, V t, V inverseT, V kappa, V inverseKappa,
                                                 V halfInverseKappa) {
        switch (curve) {
            case ClipCurve::Arctangent: {
                const V ku = kappa * u;
                return (u * AtanNonNegativeOf(ku) - Log1pSquareOf(ku) * halfInverseKappa) * inverseKappa;
            }
            case ClipCurve::Algebraic: {
                const V r = u * inverseT;
                const V one = lanes_detail::ConstantsOf<V>().one;
                return u * u / (Sqrt(one + r * r) + one);
            }
            case ClipCurve::Hard:
            default:
                const V half = lanes_detail::ConstantsOf<V>().half;
                return u <= t ? half * u * u : (u - half * t) * t;
        }
    }

    // The constants of one polarity as lanes of V.
    template <typename V>
    struct PolarityLanes {
        ClipCurve curve;
        V t, inverseT, kappa, inverseKappa, halfInverseKappa;
        V minusHalfInverseKappa;  // -halfInverseKappa, so that a weight needs no negation
        explicit PolarityLanes(const ClipPolarity2& p)
            : curve(p.curve),
              t(Splat<V>(p.threshold)),
              inverseT(Splat<V>(p.inverseThreshold)),
              kappa(Splat<V>(p.kappa)),
              inverseKappa(Splat<V>(p.inverseKappa)),
              halfInverseKappa(Splat<V>(p.halfInverseKappa)),
              minusHalfInverseKappa(-halfInverseKappa) {}
        QM_DRIVE_INLINE V Value(V u) const { return CurveValue(curve, u, t, inverseT, kappa, inverseKappa); }
        QM_DRIVE_INLINE V Antiderivative(V u) const {
            return CurveAntiderivative(curve, u, t, inverseT, kappa, inverseKappa, halfInverseKappa);
        }
        // w F(u) = w0 late0 + w1 late1 + early, with the weights and early
        // ready before the late values (late1 the last), and F(u) itself.
        // The arctangent's F is (u atan(ku) - ln(1 + (ku)^2)/(2k))/k: late0
        // is its arctangent less the table's part atan(c), late1 its
        // logarithm less the part read from the centre's bits, both weighted
        // in early; so a caller who wants w F(u) waits for one multiply-add
        // after each function's last step instead of F's products, and
        // nothing that waits for a division goes through early. ku: k u
        // where the caller has it at hand (the positive polarity's k times
        // the input), else k u is taken here. Every other curve's F is late1
        // with weight w.
        struct Parts {
            V late0, weight0, late1, weight1, early, antiderivative;
        };
        QM_DRIVE_INLINE Parts Split(V u, V w) const { return Split(u, kappa * u, w); }
        QM_DRIVE_INLINE Parts Split(V u, V ku, V w) const {
            switch (curve) {
                case ClipCurve::Arctangent:
                    return SplitAs<ClipCurve::Arctangent>(u, ku, w);
                case ClipCurve::Algebraic:
                    return SplitAs<ClipCurve::Algebraic>(u, ku, w);
                case ClipCurve::Hard:
                default:
                    return SplitAs<ClipCurve::Hard>(u, ku, w);
            }
        }
        // Split with the curve known where it is called.
        template <ClipCurve C>
        QM_DRIVE_INLINE Parts SplitAs(V u, V ku, V w) const {
            if constexpr (C == ClipCurve::Arctangent) {
                const AtanParts<V> atan = AtanPartsOf(ku);
                const SeriesParts<V> log = Log1pSquarePartsOf(ku);
                const V atanRest = atan.t + atan.cube * atan.series;
                const V logRest = log.lead + log.cube * log.series;
                const V atanValue = atan.base + atanRest;
                const V logValue = log.base + logRest;
                const V F = (u * atanValue - logValue * halfInverseKappa) * inverseKappa;
                const V atanWeight = w * u * inverseKappa;
                const V logWeight = w * minusHalfInverseKappa * inverseKappa;
                return {atanRest, atanWeight, logRest, logWeight, atanWeight * atan.base + logWeight * log.base, F};
            }
            const V F = CurveAntiderivative(C, u, t, inverseT, kappa, inverseKappa, halfInverseKappa);
            const V zero = lanes_detail::ConstantsOf<V>().zero;
            return {zero, zero, F, w, zero, F};
        }
    };

    // The whole kernel with its constants as lanes of V.
    template <typename V>
    struct Lanes {
        PolarityLanes<V> positive, negative;
        bool sameCurve, symmetric, limited;
        V positiveLimit, negativeLimit, scale, positiveEdgeValue, negativeEdgeValue, positiveEdgeAntiderivative,
            negativeEdgeAntiderivative;

        explicit Lanes(const ClipKernel2& k)
            : positive(k.positive),
              negative(k.negative),
              sameCurve(k.sameCurve),
              symmetric(k.symmetric),
              limited(k.limited),
              positiveLimit(Splat<V>(k.positiveLimit)),
              negativeLimit(Splat<V>(k.negativeLimit)),
              scale(Splat<V>(k.scale)),
              positiveEdgeValue(Splat<V>(k.positiveEdgeValue)),
              negativeEdgeValue(Splat<V>(k.negativeEdgeValue)),
              positiveEdgeAntiderivative(Splat<V>(k.positiveEdgeAntiderivative)),
              negativeEdgeAntiderivative(Splat<V>(k.negativeEdgeAntiderivative)) {}

        // The inner curve's value at u = |x| >= 0 (sign not applied).
        QM_DRIVE_INLINE V InnerValue(MaskOf<V> isPositive, V u) const {
            if (symmetric) return positive.Value(u);
            if (sameCurve) {
                return CurveValue(positive.curve, u, isPositive ? positive.t : negative.t,
                                  isPositive ? positive.inverseT : negative.inverseT,
                                  isPositive ? positive.kappa : negative.kappa,
                                  isPositive ? positive.inverseKappa : negative.inverseKappa);
            }
            return isPositive ? positive.Value(u) : negative.Value(u);
        }
        // Mixed curves: a polarity no lane needs is not computed.
        QM_DRIVE_INLINE V InnerAntiderivative(MaskOf<V> isPositive, V u) const {
            if (symmetric) return positive.Antiderivative(u);
            if (sameCurve) {
                return CurveAntiderivative(positive.curve, u, isPositive ? positive.t : negative.t,
                                           isPositive ? positive.inverseT : negative.inverseT,
                                           isPositive ? positive.kappa : negative.kappa,
                                           isPositive ? positive.inverseKappa : negative.inverseKappa,
                                           isPositive ? positive.halfInverseKappa : negative.halfInverseKappa);
            }
            if (!AnyLane(~isPositive)) return positive.Antiderivative(u);
            if (!AnyLane(isPositive)) return negative.Antiderivative(u);
            return isPositive ? positive.Antiderivative(u) : negative.Antiderivative(u);
        }

        QM_DRIVE_INLINE V Value(V x) const {
            const MaskOf<V> isPositive = x >= 0.0;
            const V u = Abs(x);
            V f = InnerValue(isPositive, u);
            if (limited) {
                const V limit = isPositive ? positiveLimit : negativeLimit;
                f = scale * (u < limit ? f : (isPositive ? positiveEdgeValue : negativeEdgeValue));
            }
            return isPositive ? f : -f;
        }

        QM_DRIVE_INLINE V Antiderivative(V x) const {
            const MaskOf<V> isPositive = x >= 0.0;
            const V u = Abs(x);
            V F = InnerAntiderivative(isPositive, u);
            if (limited) {
                const V limit = isPositive ? positiveLimit : negativeLimit;
                const V beyond = (isPositive ? positiveEdgeAntiderivative : negativeEdgeAntiderivative) +
                                 (u - limit) * (isPositive ? positiveEdgeValue : negativeEdgeValue);
                F = scale * (u <= limit ? F : beyond);
            }
            return F;
        }
    };

    QM_DRIVE_INLINE Double2 Value(Double2 x) const { return lanes2.Value(x); }
    QM_DRIVE_INLINE Double2 Antiderivative(Double2 x) const { return lanes2.Antiderivative(x); }

    // F of n values in order (out may not be in): two at a time as Double4.
    QM_DRIVE_INLINE void Antiderivatives(const Double2* in, Double2* out, int n) const {
        const Lanes<Double4> wide(*this);
        int i = 0;
        for (; i + 1 < n; i += 2) {
            const Double4 F = wide.Antiderivative(Join(in[i], in[i + 1]));
            out[i] = Low(F);
            out[i + 1] = High(F);
        }
        if (i < n) out[i] = lanes2.Antiderivative(in[i]);
    }

    // The constants as lane pairs; built last, from the members above.
    Lanes<Double2> lanes2;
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

    // n Steps over a batch (n <= kMaxBatch; out may be in): every antiderivative
    // first, two values at a time and each independent of the others, then
    // the difference quotients.
    void Run(const Double2* in, Double2* out, int n, const ClipKernel2& shape) {
        Double2 F[kMaxBatch];
        shape.Antiderivatives(in, F, n);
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
