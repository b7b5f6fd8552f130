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

// Transposed direct form II step with the state pair (s1, s2).
inline double BiquadStep(const biquad::Coeffs& k, double x, double& s1, double& s2) {
    const double y = k.b0 * x + s1;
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
    static double InputStage(const Coefficients& c, ChannelState& s, double u);
    static double Circuit(const Coefficients& c, ChannelState& s, double x);
    static double OutputStage(const Coefficients& c, ChannelState& s, double x);
};

}  // namespace distortion

extern template class drive::DrivePedal<distortion::Traits>;

class DistortionEffect final : public drive::DrivePedal<distortion::Traits> {
public:
    ~DistortionEffect() override;
};

}  // namespace raredazo
