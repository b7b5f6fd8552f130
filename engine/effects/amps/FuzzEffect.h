#pragma once

// The fuzz pedal: five voicings of up to three biased, anti-aliased clipping
// stages with coupling filters, an optional feedback loop and full-wave
// rectifier, then a tone stage, a mid peak, the output high-pass and makeup.
// The voicing table and the design are in FuzzEffect.cpp, the circuit one
// sample at a time in FuzzCircuit.h, its two-channel kernel in FuzzKernel.h
// (with the vector clippers it is built from in FuzzClippers.h).

#include <array>
#include <cmath>
#include <cstdint>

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

struct Traits {
    static constexpr const std::array<EffectParamSpec, 7>& kParams = fuzz::kParams;
    static constexpr const char* kTypeName = "fuzz";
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

    static void Design(Coefficients& c, const std::array<double, 7>& values, double sampleRate, double oversampledRate);

    // The circuit one channel and one sample at a time (FuzzCircuit.h).
    static double InputStage(const Coefficients& c, ChannelState& s, double u);
    static double Circuit(const Coefficients& c, ChannelState& s, double x);
    static double OutputStage(const Coefficients& c, ChannelState& s, double x);

    // The same circuit for both channels, one per lane (FuzzKernel.h).
    class Kernel;
};

}  // namespace fuzz

extern template class drive::DrivePedal<fuzz::Traits>;

class FuzzEffect final : public drive::DrivePedal<fuzz::Traits> {
public:
    ~FuzzEffect() override;
};

}  // namespace raredazo
