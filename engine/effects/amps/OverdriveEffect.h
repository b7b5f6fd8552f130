#pragma once

// The overdrive pedal: seven classic overdrive and booster circuits as one
// op-amp gain stage (bass high-pass, drive gain, drive-dependent low-pass),
// an optional feedback limiter, a selectable anti-aliased diode clipper, an
// optional post low-pass and a clean blend, followed at the base rate by the
// tone control, a DC blocker and the makeup gain. The voicing table and the
// design are in OverdriveEffect.cpp, the circuit one sample at a time in
// OverdriveCircuit.h and its two-channel kernel in OverdriveKernel.h.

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

    static void Design(Coefficients& c, const std::array<double, 7>& p, double sampleRate, double oversampledRate);

    // The circuit one channel and one sample at a time (OverdriveCircuit.h).
    static double InputStage(const Coefficients& c, ChannelState& s, double u);
    static double Circuit(const Coefficients& c, ChannelState& s, double x);
    static double OutputStage(const Coefficients& c, ChannelState& s, double y);

    // The same circuit for both channels, one per lane (OverdriveKernel.h).
    class Kernel;
};

}  // namespace overdrive

extern template class drive::DrivePedal<overdrive::Traits>;

class OverdriveEffect final : public drive::DrivePedal<overdrive::Traits> {
public:
    ~OverdriveEffect() override;
};

}  // namespace raredazo
