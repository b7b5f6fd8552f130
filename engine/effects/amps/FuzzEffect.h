#pragma once

// The fuzz pedal: Fuzz Face, Big Muff, Tone Bender, Fuzz-Tone and Super-Fuzz
// as up to three biased, anti-aliased clipping stages with coupling filters,
// an optional feedback loop and full-wave rectifier, then a tone stage, a mid
// peak, the output high-pass and makeup.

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

// The rectifier's memory for both lanes.
struct Rectifier2 {
    drive::Double2 previousInput{};
    drive::Double2 previousAntiderivative{};

    QM_DRIVE_INLINE drive::Double2 Step(drive::Double2 u) {
        using drive::Double2;
        const Double2 Q = Antiderivative(u);
        const Double2 du = u - previousInput;
        Double2 y = (Q - previousAntiderivative) / du;
        const drive::Mask2 near = ~(drive::Abs(du) > 1e-7);
        if (__builtin_expect(drive::AnyLane(near), 0)) {
            const Double2 mid = 0.5 * (u + previousInput);
            y = drive::Select(near, drive::Sqrt(mid * mid + 0.0025) - 0.05, y);
        }
        previousInput = u;
        previousAntiderivative = Q;
        return y;
    }

    // n Steps over a batch (n <= 128), in place.
    void Run(drive::Double2* u, int n) {
        drive::Double2 Q[128];
        int k = 0;
        for (; k + 1 < n; k += 2) {  // two values at a time as four lanes
            const drive::Double4 wide = Antiderivative(drive::Join(u[k], u[k + 1]));
            Q[k] = drive::Low(wide);
            Q[k + 1] = drive::High(wide);
        }
        if (k < n) Q[k] = Antiderivative(u[k]);
        for (int i = 0; i < n; ++i) {
            const drive::Double2 x = u[i];
            const drive::Double2 du = x - previousInput;
            drive::Double2 y = (Q[i] - previousAntiderivative) / du;
            const drive::Mask2 near = ~(drive::Abs(du) > 1e-7);
            if (__builtin_expect(drive::AnyLane(near), 0)) {
                const drive::Double2 mid = 0.5 * (x + previousInput);
                y = drive::Select(near, drive::Sqrt(mid * mid + 0.0025) - 0.05, y);
            }
            previousInput = x;
            previousAntiderivative = Q[i];
            u[i] = y;
        }
    }

    template <typename V>
    QM_DRIVE_INLINE static V Antiderivative(V u) {
        const V root = drive::Sqrt(u * u + 0.0025);
        return 0.5 * (u * root + 0.0025 * drive::AsinhOf(u * 20.0)) - 0.05 * u;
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

    static void Design(Coefficients& c, const std::array<double, 7>& values, double sampleRate,
                       double oversampledRate);

    class Kernel;
};

// The circuit of both channels, one per lane, for one sub-block.
class Traits::Kernel {
public:
    Kernel(const Coefficients& c, const ChannelState& a, const ChannelState& b)
        : c_(c), clips_{drive::ClipKernel2(c.stages[0].clip), drive::ClipKernel2(c.stages[1].clip),
                        drive::ClipKernel2(c.stages[2].clip)} {
        using drive::Lanes;
        inputHighPassState_ = Lanes(a.inputHighPassState, b.inputHighPassState);
        inputLowPassState_ = Lanes(a.inputLowPassState, b.inputLowPassState);
        for (std::size_t j = 0; j < 3; ++j) {
            preHighPassState_[j] = Lanes(a.preHighPassState[j], b.preHighPassState[j]);
            postLowPassState_[j] = Lanes(a.postLowPassState[j], b.postLowPassState[j]);
            clippers_[j].Load(a.clippers[j], b.clippers[j]);
        }
        toneLowPassState_ = Lanes(a.toneLowPassState, b.toneLowPassState);
        toneHighPassState_ = Lanes(a.toneHighPassState, b.toneHighPassState);
        midPeakZ1_ = Lanes(a.midPeakZ1, b.midPeakZ1);
        midPeakZ2_ = Lanes(a.midPeakZ2, b.midPeakZ2);
        outputHighPassState_ = Lanes(a.outputHighPassState, b.outputHighPassState);
        rectifier_.previousInput = Lanes(a.rectifier.previousInput, b.rectifier.previousInput);
        rectifier_.previousAntiderivative =
            Lanes(a.rectifier.previousAntiderivative, b.rectifier.previousAntiderivative);
        feedbackLowPassState_ = Lanes(a.feedbackLowPassState, b.feedbackLowPassState);
        feedbackLowPassOutput_ = Lanes(a.feedbackLowPassOutput, b.feedbackLowPassOutput);
    }

    void Store(ChannelState& s, int lane) const {
        s.inputHighPassState = inputHighPassState_[lane];
        s.inputLowPassState = inputLowPassState_[lane];
        for (std::size_t j = 0; j < 3; ++j) {
            s.preHighPassState[j] = preHighPassState_[j][lane];
            s.postLowPassState[j] = postLowPassState_[j][lane];
            clippers_[j].Store(s.clippers[j], lane);
        }
        s.toneLowPassState = toneLowPassState_[lane];
        s.toneHighPassState = toneHighPassState_[lane];
        s.midPeakZ1 = midPeakZ1_[lane];
        s.midPeakZ2 = midPeakZ2_[lane];
        s.outputHighPassState = outputHighPassState_[lane];
        s.rectifier.previousInput = rectifier_.previousInput[lane];
        s.rectifier.previousAntiderivative = rectifier_.previousAntiderivative[lane];
        s.feedbackLowPassState = feedbackLowPassState_[lane];
        s.feedbackLowPassOutput = feedbackLowPassOutput_[lane];
    }

    // The bass-dependent input high-pass and the optional input low-pass.
    QM_DRIVE_INLINE drive::Double2 Input(drive::Double2 u) {
        drive::Double2 x =
            u - drive::OnePoleLowPass2(u, inputHighPassState_, drive::Splat(c_.inputHighPassCoefficient));
        if (c_.inputLowPassEnabled) {
            x = drive::OnePoleLowPass2(x, inputLowPassState_, drive::Splat(c_.inputLowPassCoefficient));
        }
        return x;
    }

    void Circuit(drive::Double2* buffer, int n);

    // Tone, mid peak, output high-pass and makeup.
    QM_DRIVE_INLINE drive::Double2 Output(drive::Double2 x) {
        using drive::Double2;
        using drive::Splat;
        const Double2 lpA = drive::OnePoleLowPass2(x, toneLowPassState_, Splat(c_.toneLowPassCoefficient));
        const Double2 lpB = drive::OnePoleLowPass2(x, toneHighPassState_, Splat(c_.toneHighPassCoefficient));
        const Double2 t = lpA * c_.toneLowPassGain + (x - lpB) * c_.toneHighPassGain;
        const Double2 y = c_.midPeak.b0 * t + midPeakZ1_;
        midPeakZ1_ = c_.midPeak.b1 * t + midPeakZ2_ - c_.midPeak.a1 * y;
        midPeakZ2_ = c_.midPeak.b2 * t - c_.midPeak.a2 * y;
        const Double2 w = y - drive::OnePoleLowPass2(y, outputHighPassState_, Splat(c_.outputHighPassCoefficient));
        return w * c_.makeupGain;
    }

private:
    const Coefficients& c_;
    std::array<drive::ClipKernel2, 3> clips_;
    drive::Double2 inputHighPassState_, inputLowPassState_;
    std::array<drive::Double2, 3> preHighPassState_;
    std::array<drive::Double2, 3> postLowPassState_;
    drive::Double2 toneLowPassState_, toneHighPassState_, midPeakZ1_, midPeakZ2_, outputHighPassState_;
    std::array<drive::AdaaClipper2, 3> clippers_;
    Rectifier2 rectifier_;
    drive::Double2 feedbackLowPassState_, feedbackLowPassOutput_;
};

// The biased clipping stages in order, the rectifier after the first and the
// feedback low-pass of the chain's output, once per oversampled value.
inline void Traits::Kernel::Circuit(drive::Double2* buffer, int n) {
    using drive::Double2;
    using drive::Splat;
    const std::size_t count = std::min<std::uint64_t>(c_.stageCount, 3);
    const double feedbackAmount = c_.feedbackAmount;
    const bool feedback = feedbackAmount > 0.0;
    const double rectifierAmount = c_.rectifierAmount;
    const bool rectifier = rectifierAmount > 0.0;
    const Double2 feedbackLowPass = Splat(c_.feedbackLowPassCoefficient);
    if (!feedback) {
        // Without the feedback loop each stage's clipper runs over the whole
        // batch in turn, so that the curves of many values are in flight at
        // once. Between two clippers one loop runs the first stage's post
        // low-pass and the next stage's pre high-pass: their recurrences
        // overlap.
        auto enter = [&](std::size_t j, Double2 x, Double2& state, const drive::OnePoleBatch& pre) {
            const StageCoefficients& S = c_.stages[j];
            if (S.preHighPassEnabled) x -= pre.LowPass(x, state);
            return S.gain * x + S.bias;
        };
        {
            const drive::OnePoleBatch pre(c_.stages[0].preHighPassCoefficient);
            Double2 state = preHighPassState_[0];
            for (int i = 0; i < n; ++i) buffer[i] = enter(0, buffer[i], state, pre);
            preHighPassState_[0] = state;
        }
        for (std::size_t j = 0; j < count; ++j) {
            const StageCoefficients& S = c_.stages[j];
            clippers_[j].Run(buffer, buffer, n, clips_[j]);
            const drive::OnePoleBatch post(S.postLowPassCoefficient);
            Double2 postState = postLowPassState_[j];
            const bool rectify = j == 0 && rectifier;
            const bool next = j + 1 < count && !rectify;
            const std::size_t following = std::min<std::size_t>(j + 1, 2);
            const drive::OnePoleBatch pre(c_.stages[following].preHighPassCoefficient);
            Double2 preState = preHighPassState_[following];
            for (int i = 0; i < n; ++i) {
                Double2 y = buffer[i] - S.biasValue;
                if (S.postLowPassEnabled) y = post.LowPass(y, postState);
                buffer[i] = next ? enter(following, y, preState, pre) : y;
            }
            postLowPassState_[j] = postState;
            if (rectify) {
                Double2 rectified[128];
                for (int i = 0; i < n; ++i) rectified[i] = buffer[i];
                rectifier_.Run(rectified, n);
                const bool more = j + 1 < count;
                for (int i = 0; i < n; ++i) {
                    const Double2 y = buffer[i] + (rectified[i] - buffer[i]) * rectifierAmount;
                    buffer[i] = more ? enter(following, y, preState, pre) : y;
                }
            }
            if (j + 1 < count) preHighPassState_[following] = preState;
        }
        return;
    }
    for (int i = 0; i < n; ++i) {
        Double2 x = buffer[i];
        for (std::size_t j = 0; j < count; ++j) {
            const StageCoefficients& S = c_.stages[j];
            if (S.preHighPassEnabled) {
                x -= drive::OnePoleLowPass2(x, preHighPassState_[j], Splat(S.preHighPassCoefficient));
            }
            if (j == 0) x -= feedbackAmount * feedbackLowPassOutput_;
            x = S.gain * x + S.bias;
            Double2 y = clippers_[j].Step(x, clips_[j]) - S.biasValue;
            if (S.postLowPassEnabled) {
                y = drive::OnePoleLowPass2(y, postLowPassState_[j], Splat(S.postLowPassCoefficient));
            }
            if (j == 0 && rectifier) y += (rectifier_.Step(y) - y) * rectifierAmount;
            x = y;
        }
        if (feedback) feedbackLowPassOutput_ = drive::OnePoleLowPass2(x, feedbackLowPassState_, feedbackLowPass);
        buffer[i] = x;
    }
}

}  // namespace fuzz

extern template class drive::DrivePedal<fuzz::Traits>;

class FuzzEffect final : public drive::DrivePedal<fuzz::Traits> {
public:
    ~FuzzEffect() override;
};

}  // namespace raredazo
