#pragma once

// The overdrive pedal: seven classic overdrive and booster circuits as one
// op-amp gain stage (bass high-pass, drive gain, drive-dependent low-pass),
// an optional feedback limiter, a selectable anti-aliased diode clipper, an
// optional post low-pass and a clean blend, followed at the base rate by the
// tone control, a DC blocker and the makeup gain.

#include <array>

#include "engine/effects/amps/DrivePedal.h"
#include "engine/effects/catalog/DriveAmpCatalog.h"

namespace raredazo {

namespace overdrive {

struct Voicing {
    double gainMinDb;
    double gainMaxDb;
    double driveTaper;
    double bassCornerHz;
    double lowPassMinDriveHz;
    double lowPassMaxDriveHz;
    double cleanBlendMinDrive;
    double cleanBlendMaxDrive;
    double clippedScale;
    double feedbackClipPositive;  // 0: no feedback limiter
    double feedbackClipNegative;
    double postLowPassHz;  // 0: none
    double clipPositive;
    double clipNegative;
    int clipCurvePositive;
    int clipCurveNegative;
    double makeupExponent;
    int toneMode;  // 0..3
    double toneHz;
    double toneRange;
    double toneOffsetDb;
    std::array<double, 9> makeupDb;  // at drive 0, 1/8, ..., 1
};

extern const std::array<Voicing, 7> kVoicings;

struct Traits {
    static constexpr const std::array<EffectParamSpec, 7>& kParams = overdrive::kParams;
    static constexpr const char* kTypeName = "overdrive";

    struct Coefficients {
        double inputHighPass = 0.0;
        double bassHighPass = 0.0;
        double driveGain = 0.0;
        double gainLowPass = 1.0;
        bool feedbackClipEnabled = false;
        drive::ClipShape feedbackClip{4.2, drive::ClipCurve::Hard, 4.2, drive::ClipCurve::Hard};
        double correctionLowPass = 1.0;
        bool postLowPassEnabled = false;
        double postLowPass = 1.0;
        double cleanBlend = 1.0;
        double clippedScale = 1.0;
        drive::ClipShape clip{0.6, drive::ClipCurve::Algebraic, 0.6, drive::ClipCurve::Algebraic};
        double toneLowPass = 0.0;
        double toneLowGain = 1.0;
        double toneHighGain = 1.0;
        double dcBlock = 0.0;
        double makeupGain = 1.0;
    };

    struct ChannelState {
        double inputHighPassState = 0.0;
        double bassHighPassState = 0.0;
        double gainLowPassState = 0.0;
        drive::AdaaClipper feedbackClipper{};
        double correctionState = 0.0;
        double previousPreClip = 0.0;
        double postLowPassState = 0.0;
        double toneState = 0.0;
        double dcBlockState = 0.0;
        drive::AdaaClipper outputClipper{};
    };

    static void Design(Coefficients& c, const std::array<double, 7>& p, double sampleRate,
                       double oversampledRate);
    static double InputStage(const Coefficients& c, ChannelState& s, double u);
    static double Circuit(const Coefficients& c, ChannelState& s, double x);
    static double OutputStage(const Coefficients& c, ChannelState& s, double y);
};

// Per-sample steps, inline so that the frame's loops hold them whole.

QM_DRIVE_INLINE double Traits::InputStage(const Coefficients& c, ChannelState& s, double u) {
    return u - drive::OnePoleLowPass(u, s.inputHighPassState, c.inputHighPass);
}

namespace detail {

// Share of the step from q to pre that lies above t (mirrored for the negative threshold by the caller).
inline double ShareAbove(double q, double pre, double t) {
    if (q <= t) {
        if (pre <= t) return 0.0;
        if (q == t) return 1.0;
        return (pre - t) / std::abs(pre - q);
    }
    if (pre >= t) return 1.0;
    return (q - t) / std::abs(pre - q);
}

inline double ShareBelow(double q, double pre, double t) {
    // t is the (negative) threshold value -Tn.
    if (q >= t) {
        if (pre >= t) return 0.0;
        if (q == t) return 1.0;
        return (t - pre) / std::abs(pre - q);
    }
    if (pre <= t) return 1.0;
    return (t - q) / std::abs(pre - q);
}

}  // namespace detail

QM_DRIVE_INLINE double Traits::Circuit(const Coefficients& c, ChannelState& s, double x) {
    const double S = c.driveGain;
    const double Gb = c.bassHighPass;
    const double v = c.gainLowPass;
    const double slope = v * S * (1.0 - Gb);
    const double pre = slope * (x - s.bassHighPassState) + (1.0 - v) * s.gainLowPassState;

    double xc = x;
    if (c.feedbackClipEnabled) {
        const double tp = c.feedbackClip.positiveThreshold;
        const double tn = c.feedbackClip.negativeThreshold;
        const double q = s.previousPreClip;
        const double above = detail::ShareAbove(q, pre, tp);
        const double below = detail::ShareBelow(q, pre, -tn);
        s.previousPreClip = pre;
        if (slope > 1e-9) {
            const double rest = -(1.0 - v) * s.gainLowPassState + slope * s.bassHighPassState;
            const double xp = (tp + rest) / slope;
            const double xn = (-tn + rest) / slope;
            const double target = (xp - x) * above + (xn - x) * below;
            xc = x + drive::OnePoleLowPass(target, s.correctionState, c.correctionLowPass);
        }
    }

    const double hp = xc - drive::OnePoleLowPass(xc, s.bassHighPassState, Gb);
    s.gainLowPassState += 2.0 * v * (S * hp - s.gainLowPassState);

    const double y1 = c.feedbackClipEnabled ? s.feedbackClipper.Step(pre, c.feedbackClip) : pre;
    const double y2 = s.outputClipper.Step(y1, c.clip);
    const double y3 = c.postLowPassEnabled ? drive::OnePoleLowPass(y2, s.postLowPassState, c.postLowPass) : y2;
    return y3 * c.clippedScale + x * c.cleanBlend;
}

QM_DRIVE_INLINE double Traits::OutputStage(const Coefficients& c, ChannelState& s, double y) {
    const double lp = drive::OnePoleLowPass(y, s.toneState, c.toneLowPass);
    const double t = c.toneLowGain * lp + c.toneHighGain * (y - lp);
    const double z = t - drive::OnePoleLowPass(t, s.dcBlockState, c.dcBlock);
    return z * c.makeupGain;
}

}  // namespace overdrive

extern template class drive::DrivePedal<overdrive::Traits>;

class OverdriveEffect final : public drive::DrivePedal<overdrive::Traits> {
public:
    ~OverdriveEffect() override;
};

}  // namespace raredazo
