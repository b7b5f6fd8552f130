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

    class Kernel;
};

// The circuit of both channels, one per lane, for one sub-block.
class Traits::Kernel {
public:
    Kernel(const Coefficients& c, const ChannelState& a, const ChannelState& b)
        : c_(c), clip_(c.clip), feedbackClip_(c.feedbackClip) {
        inputHighPassState_ = drive::Lanes(a.inputHighPassState, b.inputHighPassState);
        bassHighPassState_ = drive::Lanes(a.bassHighPassState, b.bassHighPassState);
        gainLowPassState_ = drive::Lanes(a.gainLowPassState, b.gainLowPassState);
        feedbackClipper_.Load(a.feedbackClipper, b.feedbackClipper);
        correctionState_ = drive::Lanes(a.correctionState, b.correctionState);
        previousPreClip_ = drive::Lanes(a.previousPreClip, b.previousPreClip);
        postLowPassState_ = drive::Lanes(a.postLowPassState, b.postLowPassState);
        toneState_ = drive::Lanes(a.toneState, b.toneState);
        dcBlockState_ = drive::Lanes(a.dcBlockState, b.dcBlockState);
        outputClipper_.Load(a.outputClipper, b.outputClipper);
    }

    void Store(ChannelState& s, int lane) const {
        s.inputHighPassState = inputHighPassState_[lane];
        s.bassHighPassState = bassHighPassState_[lane];
        s.gainLowPassState = gainLowPassState_[lane];
        feedbackClipper_.Store(s.feedbackClipper, lane);
        s.correctionState = correctionState_[lane];
        s.previousPreClip = previousPreClip_[lane];
        s.postLowPassState = postLowPassState_[lane];
        s.toneState = toneState_[lane];
        s.dcBlockState = dcBlockState_[lane];
        outputClipper_.Store(s.outputClipper, lane);
    }

    // The input high-pass.
    QM_DRIVE_INLINE drive::Double2 Input(drive::Double2 u) {
        return u - drive::OnePoleLowPass2(u, inputHighPassState_, drive::Splat(c_.inputHighPass));
    }

    void Circuit(drive::Double2* buffer, int n);

    // Tone, DC blocker and makeup.
    QM_DRIVE_INLINE drive::Double2 Output(drive::Double2 y) {
        const drive::Double2 lp = drive::OnePoleLowPass2(y, toneState_, drive::Splat(c_.toneLowPass));
        const drive::Double2 t = c_.toneLowGain * lp + c_.toneHighGain * (y - lp);
        const drive::Double2 z = t - drive::OnePoleLowPass2(t, dcBlockState_, drive::Splat(c_.dcBlock));
        return z * c_.makeupGain;
    }

private:
    const Coefficients& c_;
    drive::ClipKernel2 clip_;
    drive::ClipKernel2 feedbackClip_;
    drive::Double2 inputHighPassState_;
    drive::Double2 bassHighPassState_;
    drive::Double2 gainLowPassState_;
    drive::AdaaClipper2 feedbackClipper_;
    drive::Double2 correctionState_;
    drive::Double2 previousPreClip_;
    drive::Double2 postLowPassState_;
    drive::Double2 toneState_;
    drive::Double2 dcBlockState_;
    drive::AdaaClipper2 outputClipper_;
};

// Gain stage (bass high-pass, drive, low-pass) with the optional feedback
// limiter steering its memory, the clippers, the post low-pass and the clean
// blend, once per oversampled value.
inline void Traits::Kernel::Circuit(drive::Double2* buffer, int n) {
    using drive::Double2;
    using drive::Splat;
    const double S = c_.driveGain;
    const double Gb = c_.bassHighPass;
    const double v = c_.gainLowPass;
    const double slope = v * S * (1.0 - Gb);
    const double oneMinusV = 1.0 - v;
    const double twoV = 2.0 * v;
    const bool limiter = c_.feedbackClipEnabled;
    const bool steer = slope > 1e-9;
    // The steering divides by the slope on every limited sample, on the path
    // from one sample to the next: by its reciprocal, worked out once.
    const double inverseSlope = steer ? 1.0 / slope : 0.0;
    const Double2 tp = Splat(c_.feedbackClip.positiveThreshold);
    const Double2 tn = Splat(c_.feedbackClip.negativeThreshold);
    const drive::OnePoleBatch correction(c_.correctionLowPass);
    const bool postLowPass = c_.postLowPassEnabled;
    const double clippedScale = c_.clippedScale;
    const double cleanBlend = c_.cleanBlend;

    // The gain stage and the limiter's steering run sample by sample (their
    // memory feeds back); the clippers then run over the whole batch, their
    // curves two values at a time; the post low-pass and the blend last.
    const drive::OnePoleBatch bass(Gb);
    const Double2 gainKeep = Splat(1.0 - twoV);  // sl <- sl + 2v (S hp - sl)
    const Double2 gainTake = Splat(twoV * S);
    Double2 sb = bassHighPassState_;
    Double2 sl = gainLowPassState_;
    Double2 previousPreClip = previousPreClip_;  // locals: the buffer cannot alias them
    Double2 correctionState = correctionState_;
    Double2 clipped[128];
    for (int i = 0; i < n; ++i) {
        const Double2 x = buffer[i];
        const Double2 pre = slope * (x - sb) + oneMinusV * sl;

        Double2 xc = x;
        if (limiter) {
            const Double2 above = drive::SegmentShareAbove(previousPreClip, pre, tp);
            const Double2 below = drive::SegmentShareBelow(previousPreClip, pre, -tn);
            previousPreClip = pre;
            if (steer) {
                Double2 target = Splat(0.0);
                if (drive::AnyLane((above != 0.0) | (below != 0.0))) {
                    const Double2 rest = -oneMinusV * sl + slope * sb;
                    const Double2 xp = (tp + rest) * inverseSlope;
                    const Double2 xn = (-tn + rest) * inverseSlope;
                    target = (xp - x) * above + (xn - x) * below;
                }
                xc = x + correction.LowPass(target, correctionState);
            }
        }

        const Double2 hp = xc - bass.LowPass(xc, sb);
        sl = gainKeep * sl + gainTake * hp;
        clipped[i] = pre;
    }
    previousPreClip_ = previousPreClip;
    correctionState_ = correctionState;
    bassHighPassState_ = sb;
    gainLowPassState_ = sl;

    if (limiter) feedbackClipper_.Run(clipped, clipped, n, feedbackClip_);
    outputClipper_.Run(clipped, clipped, n, clip_);
    const drive::OnePoleBatch post(c_.postLowPass);
    Double2 postState = postLowPassState_;
    for (int i = 0; i < n; ++i) {
        const Double2 y3 = postLowPass ? post.LowPass(clipped[i], postState) : clipped[i];
        buffer[i] = y3 * clippedScale + buffer[i] * cleanBlend;
    }
    postLowPassState_ = postState;
}

}  // namespace overdrive

extern template class drive::DrivePedal<overdrive::Traits>;

class OverdriveEffect final : public drive::DrivePedal<overdrive::Traits> {
public:
    ~OverdriveEffect() override;
};

}  // namespace raredazo
