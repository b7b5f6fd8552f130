#pragma once

// The distortion pedal: RAT, DS-1, Distortion+ and Metal Zone as one
// configurable circuit. Base rate before the oversampler: the 20 Hz input
// high-pass and an optional pre-emphasis peak. Oversampled: an optional
// biased boost stage, a non-inverting op-amp stage whose gain comes from the
// drive potentiometer over one or two RC legs (with feedback capacitor,
// gain-bandwidth limit and rails whose overshoot steers the stage's memory),
// the diode clipper, an optional third soft stage and a post low-pass. Base
// rate after the oversampler: tone network, voicing low-pass, three-band EQ,
// output high-pass and makeup.

#include <array>
#include <limits>

#include "engine/effects/amps/DrivePedal.h"
#include "engine/effects/catalog/DriveAmpCatalog.h"
#include "engine/effects/framework/Biquad.h"

namespace raredazo {

namespace distortion {

struct Voicing {
    double boostGainDb;
    double boostDriveDb;
    double boostPositiveLimit;
    double boostNegativeLimit;
    int boostPositiveCurve;
    int boostNegativeCurve;
    double boostBias;
    double drivePotOhms;
    double gainLeg1Ohms;
    double gainLeg1Farads;
    double gainLeg2Ohms;  // 0: no second leg
    double gainLeg2Farads;
    double feedbackFarads;  // 0: none
    bool bandwidthLimited;
    double positiveRail;
    double negativeRail;
    double clipPositiveLimit;
    double clipNegativeLimit;
    int clipPositiveCurve;
    int clipNegativeCurve;
    double clipMakeupExponent;
    double stageThreeGainDb;  // 0: no third stage
    double postLowPassHz;
    double preEqGainDb;  // 0: no pre-emphasis
    double preEqHz;
    int toneMode;  // 0 variable low-pass, 1 crossfade, 2 tilt
    double toneHz;
    double toneHz2;
    double voicingLowPassHz;  // 0: none
    std::array<double, 9> makeupDb;
};

extern const std::array<Voicing, 4> kVoicings;

// Transposed direct form II step of both lanes with the state pair (s1, s2).
QM_DRIVE_INLINE drive::Double2 BiquadStep2(const biquad::Coeffs& k, drive::Double2 x, drive::Double2& s1,
                                           drive::Double2& s2) {
    const drive::Double2 y = k.b0 * x + s1;
    s1 = k.b1 * x + s2 - k.a1 * y;
    s2 = k.b2 * x - k.a2 * y;
    return y;
}

struct Traits {
    static constexpr const std::array<EffectParamSpec, 11>& kParams = distortion::kParams;
    static constexpr const char* kTypeName = "distortion";

    struct Coefficients {
        double inputHighPassCoefficient = 0.0;
        biquad::Coeffs preEq{};
        bool boostEnabled = false;
        double boostGain = 1.0;
        drive::ClipShape boostClip{10.0, drive::ClipCurve::Algebraic, 10.0, drive::ClipCurve::Algebraic};
        double boostBias = 0.0;
        double boostBiasValue = 0.0;  // the boost curve at the bias point
        double boostDcBlockCoefficient = 0.0;
        double gainLeg1Coefficient = 0.0;
        double gainLeg1Gain = 0.0;
        double gainLeg2Coefficient = 0.0;
        double gainLeg2Gain = 0.0;
        double feedbackLowPassCoefficient = 1.0;
        bool bandwidthLimitEnabled = false;
        double bandwidthLowPassCoefficient = 1.0;
        bool railsEnabled = false;
        drive::ClipShape rails{4.2, drive::ClipCurve::Hard, 4.2, drive::ClipCurve::Hard};
        double railRecoveryCoefficient = 1.0;
        drive::ClipShape clip{0.6, drive::ClipCurve::Algebraic, 0.6, drive::ClipCurve::Algebraic};
        // The rails, the diode clipper and, where it folds in, the third stage as one curve.
        drive::LimitedClipShape railedClip{};
        bool stageThreeMerged = false;
        double stageThreeGain = 0.0;
        drive::ClipShape stageThreeClip{0.6, drive::ClipCurve::Algebraic, 0.6, drive::ClipCurve::Algebraic};
        double postLowPassCoefficient = 1.0;
        double toneLowPassCoefficient = 0.0;
        double toneLowPassGain = 1.0;
        double toneHighPassCoefficient = 0.0;
        double toneHighPassGain = 0.0;
        biquad::Coeffs voicingLowPass{};
        biquad::Coeffs lowShelf{};
        biquad::Coeffs midPeak{};
        biquad::Coeffs highShelf{};
        double outputHighPassCoefficient = 0.0;
        double makeupGain = 1.0;
    };

    struct ChannelState {
        double inputHighPassState = 0.0;
        double preEqState1 = 0.0;
        double preEqState2 = 0.0;
        double gainLeg1State = 0.0;
        double gainLeg2State = 0.0;
        double feedbackState = 0.0;
        double bandwidthState = 0.0;
        drive::AdaaClipper railClipper{};
        double railRecoveryState = 0.0;
        double previousOpAmpOutput = 0.0;
        double postLowPassState = 0.0;
        double toneLowPassState = 0.0;
        double toneHighPassState = 0.0;
        double voicingLowPassState1 = 0.0;
        double voicingLowPassState2 = 0.0;
        double lowShelfState1 = 0.0;
        double lowShelfState2 = 0.0;
        double midPeakState1 = 0.0;
        double midPeakState2 = 0.0;
        double highShelfState1 = 0.0;
        double highShelfState2 = 0.0;
        double outputHighPassState = 0.0;
        double boostDcBlockState = 0.0;
        drive::AdaaClipper boostClipper{};
        drive::AdaaClipper clipClipper{};
        drive::AdaaClipper stageThreeClipper{};
    };

    static void Design(Coefficients& c, const std::array<double, 11>& values, double sampleRate,
                       double oversampledRate);

    class Kernel;
};

// The circuit of both channels, one per lane, for one sub-block.
class Traits::Kernel {
public:
    Kernel(const Coefficients& c, const ChannelState& a, const ChannelState& b)
        : c_(c), boostClip_(c.boostClip), railedClip_(c.railedClip), clip_(c.clip), stageThreeClip_(c.stageThreeClip) {
        using drive::Lanes;
        inputHighPassState_ = Lanes(a.inputHighPassState, b.inputHighPassState);
        preEqState1_ = Lanes(a.preEqState1, b.preEqState1);
        preEqState2_ = Lanes(a.preEqState2, b.preEqState2);
        gainLeg1State_ = Lanes(a.gainLeg1State, b.gainLeg1State);
        gainLeg2State_ = Lanes(a.gainLeg2State, b.gainLeg2State);
        feedbackState_ = Lanes(a.feedbackState, b.feedbackState);
        bandwidthState_ = Lanes(a.bandwidthState, b.bandwidthState);
        railClipper_.Load(a.railClipper, b.railClipper);
        railRecoveryState_ = Lanes(a.railRecoveryState, b.railRecoveryState);
        previousOpAmpOutput_ = Lanes(a.previousOpAmpOutput, b.previousOpAmpOutput);
        postLowPassState_ = Lanes(a.postLowPassState, b.postLowPassState);
        toneLowPassState_ = Lanes(a.toneLowPassState, b.toneLowPassState);
        toneHighPassState_ = Lanes(a.toneHighPassState, b.toneHighPassState);
        voicingLowPassState1_ = Lanes(a.voicingLowPassState1, b.voicingLowPassState1);
        voicingLowPassState2_ = Lanes(a.voicingLowPassState2, b.voicingLowPassState2);
        lowShelfState1_ = Lanes(a.lowShelfState1, b.lowShelfState1);
        lowShelfState2_ = Lanes(a.lowShelfState2, b.lowShelfState2);
        midPeakState1_ = Lanes(a.midPeakState1, b.midPeakState1);
        midPeakState2_ = Lanes(a.midPeakState2, b.midPeakState2);
        highShelfState1_ = Lanes(a.highShelfState1, b.highShelfState1);
        highShelfState2_ = Lanes(a.highShelfState2, b.highShelfState2);
        outputHighPassState_ = Lanes(a.outputHighPassState, b.outputHighPassState);
        boostDcBlockState_ = Lanes(a.boostDcBlockState, b.boostDcBlockState);
        boostClipper_.Load(a.boostClipper, b.boostClipper);
        clipClipper_.Load(a.clipClipper, b.clipClipper);
        stageThreeClipper_.Load(a.stageThreeClipper, b.stageThreeClipper);
    }

    void Store(ChannelState& s, int lane) const {
        s.inputHighPassState = inputHighPassState_[lane];
        s.preEqState1 = preEqState1_[lane];
        s.preEqState2 = preEqState2_[lane];
        s.gainLeg1State = gainLeg1State_[lane];
        s.gainLeg2State = gainLeg2State_[lane];
        s.feedbackState = feedbackState_[lane];
        s.bandwidthState = bandwidthState_[lane];
        railClipper_.Store(s.railClipper, lane);
        s.railRecoveryState = railRecoveryState_[lane];
        s.previousOpAmpOutput = previousOpAmpOutput_[lane];
        s.postLowPassState = postLowPassState_[lane];
        s.toneLowPassState = toneLowPassState_[lane];
        s.toneHighPassState = toneHighPassState_[lane];
        s.voicingLowPassState1 = voicingLowPassState1_[lane];
        s.voicingLowPassState2 = voicingLowPassState2_[lane];
        s.lowShelfState1 = lowShelfState1_[lane];
        s.lowShelfState2 = lowShelfState2_[lane];
        s.midPeakState1 = midPeakState1_[lane];
        s.midPeakState2 = midPeakState2_[lane];
        s.highShelfState1 = highShelfState1_[lane];
        s.highShelfState2 = highShelfState2_[lane];
        s.outputHighPassState = outputHighPassState_[lane];
        s.boostDcBlockState = boostDcBlockState_[lane];
        boostClipper_.Store(s.boostClipper, lane);
        clipClipper_.Store(s.clipClipper, lane);
        stageThreeClipper_.Store(s.stageThreeClipper, lane);
    }

    // The 20 Hz input high-pass and the pre-emphasis.
    QM_DRIVE_INLINE drive::Double2 Input(drive::Double2 u) {
        const drive::Double2 h =
            u - drive::OnePoleLowPass2(u, inputHighPassState_, drive::Splat(c_.inputHighPassCoefficient));
        return BiquadStep2(c_.preEq, h, preEqState1_, preEqState2_);
    }

    void Circuit(drive::Double2* buffer, int n);
    void OpAmpStage(drive::Double2* buffer, int n);

    // Tone network, voicing low-pass, equaliser, output high-pass and makeup.
    QM_DRIVE_INLINE drive::Double2 Output(drive::Double2 x) {
        using drive::Splat;
        const drive::Double2 lpA = drive::OnePoleLowPass2(x, toneLowPassState_, Splat(c_.toneLowPassCoefficient));
        const drive::Double2 lpB = drive::OnePoleLowPass2(x, toneHighPassState_, Splat(c_.toneHighPassCoefficient));
        drive::Double2 t = c_.toneLowPassGain * lpA + c_.toneHighPassGain * (x - lpB);
        t = BiquadStep2(c_.voicingLowPass, t, voicingLowPassState1_, voicingLowPassState2_);
        t = BiquadStep2(c_.lowShelf, t, lowShelfState1_, lowShelfState2_);
        t = BiquadStep2(c_.midPeak, t, midPeakState1_, midPeakState2_);
        t = BiquadStep2(c_.highShelf, t, highShelfState1_, highShelfState2_);
        const drive::Double2 w =
            t - drive::OnePoleLowPass2(t, outputHighPassState_, Splat(c_.outputHighPassCoefficient));
        return w * c_.makeupGain;
    }

private:
    const Coefficients& c_;
    drive::ClipKernel2 boostClip_;
    drive::ClipKernel2 railedClip_;
    drive::ClipKernel2 clip_;
    drive::ClipKernel2 stageThreeClip_;
    drive::Double2 inputHighPassState_, preEqState1_, preEqState2_;
    drive::Double2 gainLeg1State_, gainLeg2State_, feedbackState_, bandwidthState_;
    drive::AdaaClipper2 railClipper_;
    drive::Double2 railRecoveryState_, previousOpAmpOutput_, postLowPassState_;
    drive::Double2 toneLowPassState_, toneHighPassState_;
    drive::Double2 voicingLowPassState1_, voicingLowPassState2_, lowShelfState1_, lowShelfState2_;
    drive::Double2 midPeakState1_, midPeakState2_, highShelfState1_, highShelfState2_;
    drive::Double2 outputHighPassState_, boostDcBlockState_;
    drive::AdaaClipper2 boostClipper_, clipClipper_, stageThreeClipper_;
};

// Boost, op-amp stage with its rails steering the memory, the clippers and
// the post low-pass, once per oversampled value.
inline void Traits::Kernel::Circuit(drive::Double2* buffer, int n) {
    using drive::Double2;
    using drive::Splat;
    const bool boost = c_.boostEnabled;
    const double boostGain = c_.boostGain;
    const double boostBias = c_.boostBias;
    const double boostBiasValue = c_.boostBiasValue;

    const bool rails = c_.railsEnabled;
    const bool stageThree = c_.stageThreeGain > 0.0 && !c_.stageThreeMerged;
    const double stageThreeGain = c_.stageThreeGain;

    // The boost's clipper over the whole batch first (its input is the
    // circuit's input), then the op-amp stage sample by sample (its memory
    // feeds back), then the clippers over the batch, their curves two values
    // at a time, and the post low-pass.
    Double2 boosted[128];
    if (boost) {
        for (int i = 0; i < n; ++i) boosted[i] = boostGain * buffer[i] + boostBias;
        boostClipper_.Run(boosted, boosted, n, boostClip_);
        // The coupling high-pass after the boost's clipper: a recurrence of
        // its own, run over the batch ahead of the op-amp stage.
        const drive::OnePoleBatch dcBlock(c_.boostDcBlockCoefficient);
        Double2 boostDcBlockState = boostDcBlockState_;
        for (int i = 0; i < n; ++i) {
            const Double2 y = boosted[i] - boostBiasValue;
            buffer[i] = y - dcBlock.LowPass(y, boostDcBlockState);
        }
        boostDcBlockState_ = boostDcBlockState;
    }
    OpAmpStage(buffer, n);

    if (rails) {
        clipClipper_.Run(buffer, buffer, n, railedClip_);
    } else {
        clipClipper_.Run(buffer, buffer, n, clip_);
    }
    if (stageThree) {
        for (int i = 0; i < n; ++i) buffer[i] = stageThreeGain * buffer[i];
        stageThreeClipper_.Run(buffer, buffer, n, stageThreeClip_);
    }
    const drive::OnePoleBatch post(c_.postLowPassCoefficient);
    Double2 postState = postLowPassState_;
    for (int i = 0; i < n; ++i) buffer[i] = post.LowPass(buffer[i], postState);
    postLowPassState_ = postState;
}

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
inline void Traits::Kernel::OpAmpStage(drive::Double2* buffer, int n) {
    using drive::Double2;
    using drive::Mask2;
    using drive::Splat;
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
    // The correction's share of each memory value and of the next v0 and v.
    const double d1 = take1 * rho;
    const double d2 = take2 * rho;
    const double df = feedbackIn * rho;
    const double dr = 2.0 * rho;
    const double m0 = -cf * (k1 * d1 + k2 * d2) + (1.0 - cf) * df;
    const double m1 = bwG * m0;

    Double2 s1 = gainLeg1State_;
    Double2 s2 = gainLeg2State_;
    Double2 sf = feedbackState_;
    Double2 r = railRecoveryState_;
    Double2 bw = bandwidthState_;
    Double2 w0 = previousOpAmpOutput_;
    Double2 c = Splat(0.0);  // the last correction, not yet in the memory above
    auto predict = [&](Double2 x, Double2& v0, Double2& v) {
        v0 = D * x + ((1.0 - cf) * sf - cf * (k1 * s1 + k2 * s2));
        v = bwKeep * bw + bwG * v0;
    };
    Double2 v0Ahead, vAhead;
    predict(buffer[0], v0Ahead, vAhead);
    const Double2 zero = Splat(0.0);
    for (int i = 0; i < n; ++i) {
        const Double2 x = buffer[i];
        // This value's v0 and v, the memory complete.
        const Double2 v0 = v0Ahead + m0 * c;
        const Double2 v = vAhead + m1 * c;
        s1 += d1 * c;
        s2 += d2 * c;
        sf += df * c;
        r += dr * c;

        // The correction: p of the segment w0 -> v above the positive rail,
        // q below the negative one. Without a crossing each is 0 or 1 (1
        // when either end is beyond the rail); a crossing takes the exact
        // shares.
        const Mask2 aboveBefore = w0 > vp;
        const Mask2 belowBefore = w0 < vn;
        const Mask2 above = v > vp;
        const Mask2 below = v < vn;
        c = drive::Select(aboveBefore | above, vp - v0, zero) + drive::Select(belowBefore | below, vn - v0, zero);
        const Mask2 crossing = ((w0 < vp) & above) | (aboveBefore & (v < vp)) | ((w0 > vn) & below) |
                               (belowBefore & (v > vn));
        if (__builtin_expect(drive::AnyLane(crossing), 0)) {
            const Double2 p = drive::SegmentShareAbove(w0, v, vp);
            const Double2 q = drive::SegmentShareBelow(w0, v, vn);
            c = p * (vp - v0) + q * (vn - v0);
        }
        w0 = v;
        bw = bwA * bw + bwB * v0;
        buffer[i] = v;

        // The memory after this value without the correction, and the next
        // value's v0 and v from it.
        const Double2 xLinear = x + recoveryIn * r;
        const Double2 B = k1 * s1 + k2 * s2;
        sf = feedbackIn * xLinear + (feedbackKeep * sf - feedbackTake * B);
        s1 = keep1 * s1 + take1 * xLinear;
        s2 = keep2 * s2 + take2 * xLinear;
        r = recoveryKeep * r;
        predict(i + 1 < n ? buffer[i + 1] : zero, v0Ahead, vAhead);
    }
    gainLeg1State_ = s1 + d1 * c;
    gainLeg2State_ = s2 + d2 * c;
    feedbackState_ = sf + df * c;
    railRecoveryState_ = r + dr * c;
    bandwidthState_ = bw;
    previousOpAmpOutput_ = w0;
}

}  // namespace distortion

extern template class drive::DrivePedal<distortion::Traits>;

class DistortionEffect final : public drive::DrivePedal<distortion::Traits> {
public:
    ~DistortionEffect() override;
};

}  // namespace raredazo
