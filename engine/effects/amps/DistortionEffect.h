#pragma once

// The distortion pedal: RAT, DS-1, Distortion+ and Metal Zone as one
// configurable circuit. Base rate before the oversampler: the 20 Hz input
// high-pass and an optional pre-emphasis peak. Oversampled: an optional
// biased boost stage, a non-inverting op-amp stage whose gain comes from the
// drive potentiometer over one or two RC legs (with feedback capacitor,
// gain-bandwidth limit and rails whose overshoot steers the stage's memory),
// the diode clipper, an optional third soft stage and a post low-pass. Base
// rate after the oversampler: tone network, voicing low-pass, three-band EQ,
// output high-pass and makeup. The circuit one sample at a time is in
// DistortionCircuit.h; the two-channel kernel below, with its batch loops in
// DistortionEffect.cpp.

#include <array>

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
        double boostBiasValue = 0.0;             // the boost curve at the bias point
        double boostBandwidthCoefficient = 1.0;  // the boost stage's own bandwidth (oversampled rate)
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
        double boostBandwidthState = 0.0;
        drive::AdaaClipper boostClipper{};
        drive::AdaaClipper clipClipper{};
        drive::AdaaClipper stageThreeClipper{};
    };

    static void Design(Coefficients& c, const std::array<double, 11>& values, double sampleRate,
                       double oversampledRate);

    // The circuit one channel and one sample at a time (DistortionCircuit.h).
    static double InputStage(const Coefficients& c, ChannelState& s, double u);
    static double Circuit(const Coefficients& c, ChannelState& s, double x);
    static double OutputStage(const Coefficients& c, ChannelState& s, double x);

    // The same circuit for both channels, one per lane (below).
    class Kernel;
};

// The op-amp stage's memory for both lanes.
struct OpAmpMemory {
    drive::Double2 gainLeg1State, gainLeg2State, feedbackState, railRecoveryState, bandwidthState, previousOpAmpOutput,
        boostDcBlockState, boostBandwidthState;
};

// The circuit of both channels, one per lane, for one sub-block.
class Traits::Kernel {
public:
    Kernel(const Coefficients& c, const ChannelState& a, const ChannelState& b)
        : c_(c),
          boostClip_(c.boostClip),
          railedClip_(c.railedClip),
          clip_(c.clip),
          stageThreeClip_(c.stageThreeClip),
          voicingLowPassActive_(!(c.voicingLowPass == biquad::Coeffs{}) || a.voicingLowPassState1 != 0.0 ||
                                a.voicingLowPassState2 != 0.0 || b.voicingLowPassState1 != 0.0 ||
                                b.voicingLowPassState2 != 0.0),
          midPeakActive_(!(c.midPeak == biquad::Coeffs{}) || a.midPeakState1 != 0.0 || a.midPeakState2 != 0.0 ||
                         b.midPeakState1 != 0.0 || b.midPeakState2 != 0.0) {
        using drive::Lanes;
        inputHighPassState_ = Lanes(a.inputHighPassState, b.inputHighPassState);
        preEqState1_ = Lanes(a.preEqState1, b.preEqState1);
        preEqState2_ = Lanes(a.preEqState2, b.preEqState2);
        opAmp_.gainLeg1State = Lanes(a.gainLeg1State, b.gainLeg1State);
        opAmp_.gainLeg2State = Lanes(a.gainLeg2State, b.gainLeg2State);
        opAmp_.feedbackState = Lanes(a.feedbackState, b.feedbackState);
        opAmp_.bandwidthState = Lanes(a.bandwidthState, b.bandwidthState);
        railClipper_.Load(a.railClipper, b.railClipper);
        opAmp_.railRecoveryState = Lanes(a.railRecoveryState, b.railRecoveryState);
        opAmp_.previousOpAmpOutput = Lanes(a.previousOpAmpOutput, b.previousOpAmpOutput);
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
        opAmp_.boostDcBlockState = Lanes(a.boostDcBlockState, b.boostDcBlockState);
        opAmp_.boostBandwidthState = Lanes(a.boostBandwidthState, b.boostBandwidthState);
        boostClipper_.Load(a.boostClipper, b.boostClipper);
        clipClipper_.Load(a.clipClipper, b.clipClipper);
        stageThreeClipper_.Load(a.stageThreeClipper, b.stageThreeClipper);
    }

    void Store(ChannelState& s, int lane) const {
        s.inputHighPassState = inputHighPassState_[lane];
        s.preEqState1 = preEqState1_[lane];
        s.preEqState2 = preEqState2_[lane];
        s.gainLeg1State = opAmp_.gainLeg1State[lane];
        s.gainLeg2State = opAmp_.gainLeg2State[lane];
        s.feedbackState = opAmp_.feedbackState[lane];
        s.bandwidthState = opAmp_.bandwidthState[lane];
        railClipper_.Store(s.railClipper, lane);
        s.railRecoveryState = opAmp_.railRecoveryState[lane];
        s.previousOpAmpOutput = opAmp_.previousOpAmpOutput[lane];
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
        s.boostDcBlockState = opAmp_.boostDcBlockState[lane];
        s.boostBandwidthState = opAmp_.boostBandwidthState[lane];
        boostClipper_.Store(s.boostClipper, lane);
        clipClipper_.Store(s.clipClipper, lane);
        stageThreeClipper_.Store(s.stageThreeClipper, lane);
    }

    // The 20 Hz input high-pass and the pre-emphasis.
    QM_DRIVE_INLINE drive::Double2 Input(drive::Double2 u) {
        const drive::Double2 h =
            u - drive::OnePoleLowPass(u, inputHighPassState_, drive::Splat(c_.inputHighPassCoefficient));
        return biquad::Step(c_.preEq, h, preEqState1_, preEqState2_);
    }

    // The oversampled circuit over n values in place (DistortionEffect.cpp),
    // in its AVX2/FMA copy where the processor has it (kWide: compiled into it).
    void Circuit(drive::Double2* buffer, int n);
    template <bool kWide>
    void Run(drive::Double2* buffer, int n);
    void RunAvx2(drive::Double2* buffer, int n);

    // Tone network, voicing low-pass, equaliser, output high-pass and makeup.
    QM_DRIVE_INLINE drive::Double2 Output(drive::Double2 x) {
        using drive::Splat;
        const drive::Double2 lpA = drive::OnePoleLowPass(x, toneLowPassState_, Splat(c_.toneLowPassCoefficient));
        const drive::Double2 lpB = drive::OnePoleLowPass(x, toneHighPassState_, Splat(c_.toneHighPassCoefficient));
        drive::Double2 t = c_.toneLowPassGain * lpA + c_.toneHighPassGain * (x - lpB);
        // An identity filter (no voicing low-pass, mid at 0 dB) passes its
        // input and keeps its memory at 0: skipped.
        if (voicingLowPassActive_) {
            t = biquad::Step(c_.voicingLowPass, t, voicingLowPassState1_, voicingLowPassState2_);
        }
        t = biquad::Step(c_.lowShelf, t, lowShelfState1_, lowShelfState2_);
        if (midPeakActive_) t = biquad::Step(c_.midPeak, t, midPeakState1_, midPeakState2_);
        t = biquad::Step(c_.highShelf, t, highShelfState1_, highShelfState2_);
        const drive::Double2 w =
            t - drive::OnePoleLowPass(t, outputHighPassState_, Splat(c_.outputHighPassCoefficient));
        return w * c_.makeupGain;
    }

private:
    const Coefficients& c_;
    drive::ClipKernel2 boostClip_;
    drive::ClipKernel2 railedClip_;
    drive::ClipKernel2 clip_;
    drive::ClipKernel2 stageThreeClip_;
    bool voicingLowPassActive_;
    bool midPeakActive_;
    drive::Double2 inputHighPassState_, preEqState1_, preEqState2_;
    OpAmpMemory opAmp_;
    drive::AdaaClipper2 railClipper_;
    drive::Double2 postLowPassState_;
    drive::Double2 toneLowPassState_, toneHighPassState_;
    drive::Double2 voicingLowPassState1_, voicingLowPassState2_, lowShelfState1_, lowShelfState2_;
    drive::Double2 midPeakState1_, midPeakState2_, highShelfState1_, highShelfState2_;
    drive::Double2 outputHighPassState_;
    drive::AdaaClipper2 boostClipper_, clipClipper_, stageThreeClipper_;
};

}  // namespace distortion

extern template class drive::DrivePedal<distortion::Traits>;

class DistortionEffect final : public drive::DrivePedal<distortion::Traits> {
public:
    ~DistortionEffect() override;
};

}  // namespace raredazo
