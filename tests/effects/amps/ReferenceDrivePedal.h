#pragma once

// The drive pedals as they were first built: the frame running one channel
// and one sample at a time through scalar steps, each step written out as
// the circuit describes it. The tests hold the vectorised pedals against it
// on random input; the two may differ only by rounding.

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "engine/effects/amps/DistortionEffect.h"
#include "engine/effects/amps/FuzzEffect.h"
#include "engine/effects/amps/OverdriveEffect.h"

namespace raredazo::test::reference {

using drive::LimitOutput;
using drive::OnePoleLowPass;
using drive::VoltsPerUnit;
using halfband::Oversampler;

namespace overdrive_steps {
using namespace raredazo::overdrive;

inline double InputStage(const overdrive::Traits::Coefficients& c, overdrive::Traits::ChannelState& s, double u) {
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

inline double Circuit(const overdrive::Traits::Coefficients& c, overdrive::Traits::ChannelState& s, double x) {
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

inline double OutputStage(const overdrive::Traits::Coefficients& c, overdrive::Traits::ChannelState& s, double y) {
    const double lp = drive::OnePoleLowPass(y, s.toneState, c.toneLowPass);
    const double t = c.toneLowGain * lp + c.toneHighGain * (y - lp);
    const double z = t - drive::OnePoleLowPass(t, s.dcBlockState, c.dcBlock);
    return z * c.makeupGain;
}

}  // namespace overdrive_steps

namespace distortion_steps {
using namespace raredazo::distortion;
// Transposed direct form II step with the state pair (s1, s2).
QM_DRIVE_INLINE double BiquadStep(const biquad::Coeffs& k, double x, double& s1, double& s2) {
    const double y = k.b0 * x + s1;
    s1 = k.b1 * x + s2 - k.a1 * y;
    s2 = k.b2 * x - k.a2 * y;
    return y;
}


inline double InputStage(const distortion::Traits::Coefficients& c, distortion::Traits::ChannelState& s, double u) {
    const double h = u - drive::OnePoleLowPass(u, s.inputHighPassState, c.inputHighPassCoefficient);
    return BiquadStep(c.preEq, h, s.preEqState1, s.preEqState2);
}

namespace detail {

// Share of the segment w0 -> w1 above the positive rail vp.
inline double OvershootAbove(double w0, double w1, double vp) {
    if (w0 <= vp) {
        if (w1 <= vp) return 0.0;
        if (w0 == vp) return 1.0;
        return (w1 - vp) / std::abs(w1 - w0);
    }
    if (w1 >= vp) return 1.0;
    return (w0 - vp) / std::abs(w1 - w0);
}

// Share of the segment w0 -> w1 below -vn.
inline double OvershootBelow(double w0, double w1, double vn) {
    const double floor = -vn;
    if (w0 >= floor) {
        if (w1 >= floor) return 0.0;
        if (w0 == floor) return 1.0;
        return (floor - w1) / std::abs(w0 - w1);
    }
    if (w1 <= floor) return 1.0;
    return (floor - w0) / std::abs(w0 - w1);
}

}  // namespace detail

inline double Circuit(const distortion::Traits::Coefficients& c, distortion::Traits::ChannelState& s, double x) {
    if (c.boostEnabled) {
        const double b = c.boostGain * x + c.boostBias;
        const double y = s.boostClipper.Step(b, c.boostClip) - c.boostBiasValue;
        x = y - drive::OnePoleLowPass(y, s.boostDcBlockState, c.boostDcBlockCoefficient);
    }

    // Op-amp gain stage; every state is read as it was before this sample.
    double k1 = 0.0, b1 = 0.0, k2 = 0.0, b2 = 0.0;
    if (c.gainLeg1Gain != 0.0) {
        k1 = c.gainLeg1Gain * (1.0 - c.gainLeg1Coefficient);
        b1 = k1 * s.gainLeg1State;
    }
    if (c.gainLeg2Gain != 0.0) {
        k2 = c.gainLeg2Gain * (1.0 - c.gainLeg2Coefficient);
        b2 = k2 * s.gainLeg2State;
    }
    const double K = k1 + k2;
    const double B = b1 + b2;
    const double cf = c.feedbackLowPassCoefficient;
    const double sf = s.feedbackState;
    double v = x + cf * (x * K - B) + (1.0 - cf) * sf;
    if (c.bandwidthLimitEnabled) v = drive::OnePoleLowPass(v, s.bandwidthState, c.bandwidthLowPassCoefficient);

    double xCorrected = x;
    if (c.railsEnabled) {
        const double vp = c.rails.positiveThreshold;
        const double vn = c.rails.negativeThreshold;
        const double p = detail::OvershootAbove(s.previousOpAmpOutput, v, vp);
        const double n = detail::OvershootBelow(s.previousOpAmpOutput, v, vn);
        s.previousOpAmpOutput = v;
        const double D = 1.0 + cf * K;
        const double rest = -(1.0 - cf) * sf + cf * B;
        const double xp = (vp + rest) / D;
        const double xn = (-vn + rest) / D;
        const double e = c.railRecoveryCoefficient * (p * (xp - x) + n * (xn - x) - s.railRecoveryState);
        xCorrected = x + s.railRecoveryState + e;
        s.railRecoveryState += 2.0 * e;
    }

    double h1 = 0.0, h2 = 0.0;
    if (c.gainLeg1Gain != 0.0) {
        h1 = c.gainLeg1Gain * (xCorrected - drive::OnePoleLowPass(xCorrected, s.gainLeg1State, c.gainLeg1Coefficient));
    }
    if (c.gainLeg2Gain != 0.0) {
        h2 = c.gainLeg2Gain * (xCorrected - drive::OnePoleLowPass(xCorrected, s.gainLeg2State, c.gainLeg2Coefficient));
    }
    s.feedbackState = sf + 2.0 * cf * (h1 + h2 - sf);

    double y = c.railsEnabled ? s.clipClipper.Step(v, c.railedClip) : s.clipClipper.Step(v, c.clip);
    if (c.stageThreeGain > 0.0 && !c.stageThreeMerged) y = s.stageThreeClipper.Step(c.stageThreeGain * y, c.stageThreeClip);
    return drive::OnePoleLowPass(y, s.postLowPassState, c.postLowPassCoefficient);
}

inline double OutputStage(const distortion::Traits::Coefficients& c, distortion::Traits::ChannelState& s, double x) {
    const double lpA = drive::OnePoleLowPass(x, s.toneLowPassState, c.toneLowPassCoefficient);
    const double lpB = drive::OnePoleLowPass(x, s.toneHighPassState, c.toneHighPassCoefficient);
    double t = c.toneLowPassGain * lpA + c.toneHighPassGain * (x - lpB);
    t = BiquadStep(c.voicingLowPass, t, s.voicingLowPassState1, s.voicingLowPassState2);
    t = BiquadStep(c.lowShelf, t, s.lowShelfState1, s.lowShelfState2);
    t = BiquadStep(c.midPeak, t, s.midPeakState1, s.midPeakState2);
    t = BiquadStep(c.highShelf, t, s.highShelfState1, s.highShelfState2);
    const double w = t - drive::OnePoleLowPass(t, s.outputHighPassState, c.outputHighPassCoefficient);
    return w * c.makeupGain;
}

}  // namespace distortion_steps

namespace fuzz_steps {
using namespace raredazo::fuzz;

inline double InputStage(const fuzz::Traits::Coefficients& c, fuzz::Traits::ChannelState& s, double u) {
    double x = u - drive::OnePoleLowPass(u, s.inputHighPassState, c.inputHighPassCoefficient);
    if (c.inputLowPassEnabled) x = drive::OnePoleLowPass(x, s.inputLowPassState, c.inputLowPassCoefficient);
    return x;
}

inline double Circuit(const fuzz::Traits::Coefficients& c, fuzz::Traits::ChannelState& s, double x) {
    const std::size_t count = std::min<std::uint64_t>(c.stageCount, 3);
    for (std::size_t j = 0; j < count; ++j) {
        const fuzz::StageCoefficients& S = c.stages[j];
        if (S.preHighPassEnabled) x -= drive::OnePoleLowPass(x, s.preHighPassState[j], S.preHighPassCoefficient);
        if (j == 0) x -= c.feedbackAmount * s.feedbackLowPassOutput;
        x = S.gain * x + S.bias;
        double y = s.clippers[j].Step(x, S.clip) - S.biasValue;
        if (S.postLowPassEnabled) y = drive::OnePoleLowPass(y, s.postLowPassState[j], S.postLowPassCoefficient);
        if (j == 0 && c.rectifierAmount > 0.0) y += (s.rectifier.Step(y) - y) * c.rectifierAmount;
        x = y;
    }
    if (c.feedbackAmount > 0.0) {
        s.feedbackLowPassOutput = drive::OnePoleLowPass(x, s.feedbackLowPassState, c.feedbackLowPassCoefficient);
    }
    return x;
}

inline double OutputStage(const fuzz::Traits::Coefficients& c, fuzz::Traits::ChannelState& s, double x) {
    const double lpA = drive::OnePoleLowPass(x, s.toneLowPassState, c.toneLowPassCoefficient);
    const double lpB = drive::OnePoleLowPass(x, s.toneHighPassState, c.toneHighPassCoefficient);
    const double t = lpA * c.toneLowPassGain + (x - lpB) * c.toneHighPassGain;
    const double y = c.midPeak.b0 * t + s.midPeakZ1;
    s.midPeakZ1 = c.midPeak.b1 * t + s.midPeakZ2 - c.midPeak.a1 * y;
    s.midPeakZ2 = c.midPeak.b2 * t - c.midPeak.a2 * y;
    const double w = y - drive::OnePoleLowPass(y, s.outputHighPassState, c.outputHighPassCoefficient);
    return w * c.makeupGain;
}

}  // namespace fuzz_steps

struct OverdriveSteps {
    static double InputStage(const overdrive::Traits::Coefficients& c, overdrive::Traits::ChannelState& s, double u) { return overdrive_steps::InputStage(c, s, u); }
    static double Circuit(const overdrive::Traits::Coefficients& c, overdrive::Traits::ChannelState& s, double x) { return overdrive_steps::Circuit(c, s, x); }
    static double OutputStage(const overdrive::Traits::Coefficients& c, overdrive::Traits::ChannelState& s, double y) { return overdrive_steps::OutputStage(c, s, y); }
};
struct DistortionSteps {
    static double InputStage(const distortion::Traits::Coefficients& c, distortion::Traits::ChannelState& s, double u) { return distortion_steps::InputStage(c, s, u); }
    static double Circuit(const distortion::Traits::Coefficients& c, distortion::Traits::ChannelState& s, double x) { return distortion_steps::Circuit(c, s, x); }
    static double OutputStage(const distortion::Traits::Coefficients& c, distortion::Traits::ChannelState& s, double y) { return distortion_steps::OutputStage(c, s, y); }
};
struct FuzzSteps {
    static double InputStage(const fuzz::Traits::Coefficients& c, fuzz::Traits::ChannelState& s, double u) { return fuzz_steps::InputStage(c, s, u); }
    static double Circuit(const fuzz::Traits::Coefficients& c, fuzz::Traits::ChannelState& s, double x) { return fuzz_steps::Circuit(c, s, x); }
    static double OutputStage(const fuzz::Traits::Coefficients& c, fuzz::Traits::ChannelState& s, double y) { return fuzz_steps::OutputStage(c, s, y); }
};

template <typename Traits, typename Steps>
class ReferencePedal {
public:
    static constexpr std::size_t N = Traits::kParams.size();
    static_assert(N >= 2, "the last two rows are level and mix");
    static constexpr int kSubBlock = 16;

    ReferencePedal() {
        for (std::size_t i = 0; i < N; ++i) {
            targets[i] = Traits::kParams[i].defaultValue;
            smoothed[i] = targets[i];
        }
    }

    void Prepare(double newSampleRate, int newMaxBlockSize) {
        if (!(newSampleRate > 0.0) || newMaxBlockSize <= 0) return;
        maxBlockSize = newMaxBlockSize;
        sampleRate = newSampleRate;
        const int factor = OversamplingFactor(newSampleRate);
        oversampledRate = newSampleRate * factor;
        for (int c = 0; c < 2; ++c) {
            wetOversampler[c].Prepare(factor);
            dryOversampler[c].Prepare(factor);
        }
        smoothingCoefficient = 1.0 - std::exp(-640.0 / newSampleRate);
        fadeStep = newSampleRate > 125.0 ? 125.0 / newSampleRate : 1.0;
        nominalLevelDbfs = raredazo::NominalOperatingLevelStorage().load(std::memory_order_relaxed);
        voltsPerUnit = VoltsPerUnit(nominalLevelDbfs);
        coefficientsValid = false;
        Reset();
    }

    void Reset() {
        channelState[0] = {};
        channelState[1] = {};
        for (int c = 0; c < 2; ++c) {
            wetOversampler[c].Reset();
            dryOversampler[c].Reset();
        }
        smoothingPrimed = false;
        dryPathActive = false;
        fadeGain = 1.0;
    }

    void Process(float** inputs, float** outputs, int numSamples)  {
        if (outputs == nullptr || numSamples <= 0) return;
        const float* in[2] = {inputs ? inputs[0] : nullptr, inputs ? inputs[1] : nullptr};
        float* out[2] = {outputs[0], outputs[1]};
        ProcessChannels<2>(in, out, numSamples);
    }


    void ProcessMono(float* input, float* output, int numSamples)  {
        if (output == nullptr || numSamples <= 0) return;
        const float* in[1] = {input};
        float* out[1] = {output};
        ProcessChannels<1>(in, out, numSamples);
    }

    void SetParam(const std::string& key, double value) {
        const int i = FindRow(key);
        if (i < 0 || !std::isfinite(value)) return;
        const EffectParamSpec& row = Traits::kParams[static_cast<std::size_t>(i)];
        double v = std::min(std::max(value, row.min), row.max);
        if (row.step > 0.0) v = row.min + row.step * std::round((v - row.min) / row.step);
        targets[static_cast<std::size_t>(i)] = v;
    }


    double GetParam(const std::string& key) const {
        const int i = FindRow(key);
        return i < 0 ? 0.0 : targets[static_cast<std::size_t>(i)];
    }


    // 8x below 60 kHz, 4x below 120 kHz, 2x above.
    static int OversamplingFactor(double rate) { return rate < 60000.0 ? 8 : rate < 120000.0 ? 4 : 2; }

    double sampleRate = 44100.0;
    int maxBlockSize = 512;
    std::array<double, N> targets{};
    std::array<double, N> smoothed{};
    typename Traits::Coefficients coefficients{};
    std::array<typename Traits::ChannelState, 2> channelState{};
    std::array<halfband::Oversampler, 2> wetOversampler{};
    std::array<halfband::Oversampler, 2> dryOversampler{};
    double oversampledRate = 192000.0;
    double smoothingCoefficient = 1.0;
    double fadeStep = 1.0;
    double fadeGain = 1.0;
    double nominalLevelDbfs = -18.0;
    double voltsPerUnit = 1.985820586810704;
    bool fadingOut = false;
    bool smoothingPrimed = false;
    bool coefficientsValid = false;
    bool dryPathActive = false;
    // How many times Design ran (tests watch when redesigns happen).
    unsigned long designCount = 0;

private:
    static int FindRow(const std::string& key) {
        for (std::size_t i = 0; i < N; ++i) {
            if (key == Traits::kParams[i].key) return static_cast<int>(i);
        }
        return -1;
    }

    // Smoothing, switching decisions and redesign for one sub-block.
    void BeginSubBlock() {
        bool redesign = false;
        bool steppedPending = false;
        for (std::size_t i = 0; i < N; ++i) {
            if (targets[i] == smoothed[i]) continue;
            const EffectParamSpec& row = Traits::kParams[i];
            if (row.step > 0.0) {
                steppedPending = true;
                continue;
            }
            double next = smoothingPrimed ? smoothed[i] + (targets[i] - smoothed[i]) * smoothingCoefficient
                                          : targets[i];
            if (std::abs(targets[i] - next) <= (row.max - row.min) * 1e-6) next = targets[i];
            smoothed[i] = next;
            if (i < N - 2) redesign = true;
        }
        if (steppedPending) {
            if (!smoothingPrimed || fadeGain <= 0.0) {
                for (std::size_t i = 0; i < N; ++i) {
                    if (Traits::kParams[i].step > 0.0) smoothed[i] = targets[i];
                }
                channelState[0] = {};
                channelState[1] = {};
                fadingOut = false;
                redesign = true;
            } else {
                fadingOut = true;
            }
        } else {
            fadingOut = false;
        }
        if (redesign || !coefficientsValid) {
            Traits::Design(coefficients, smoothed, sampleRate, oversampledRate);
            coefficientsValid = true;
            ++designCount;
        }
        smoothingPrimed = true;
    }

    template <int Channels, int Stages>
    void RenderSubBlock(const float* const* in, float* const* out, int offset, int m, const double* wetGain,
                        const double* dryGain, bool* faulted) {
        constexpr int factor = 1 << Stages;
        const typename Traits::Coefficients& k = coefficients;
        for (int i = 0; i < m; ++i) {
            // The channels run side by side so that their independent chains overlap.
            double u[Channels];
            double buffer[Channels][factor];
            for (int c = 0; c < Channels; ++c) {
                double x = in[c] ? static_cast<double>(in[c][offset + i]) : 0.0;
                if (!std::isfinite(x)) x = 0.0;
                u[c] = x * voltsPerUnit;
                if (out[c] == nullptr) continue;
                const double v = Steps::InputStage(k, channelState[c], u[c]);
                if constexpr (Stages == 0) {
                    buffer[c][0] = v;
                } else {
                    wetOversampler[c].template UpStages<Stages>(v, buffer[c]);
                }
            }
            for (int j = 0; j < factor; ++j) {
                for (int c = 0; c < Channels; ++c) {
                    if (out[c] != nullptr) buffer[c][j] = Steps::Circuit(k, channelState[c], buffer[c][j]);
                }
            }
            for (int c = 0; c < Channels; ++c) {
                if (out[c] == nullptr) continue;
                double y;
                if constexpr (Stages == 0) {
                    y = buffer[c][0];
                } else {
                    y = wetOversampler[c].template DownStages<Stages>(buffer[c]);
                }
                y = Steps::OutputStage(k, channelState[c], y) * wetGain[i];
                if (dryPathActive) {
                    double dry[factor];
                    if constexpr (Stages == 0) {
                        y += u[c] * dryGain[i];
                    } else {
                        dryOversampler[c].template UpStages<Stages>(u[c], dry);
                        y += dryOversampler[c].template DownStages<Stages>(dry) * dryGain[i];
                    }
                }
                if (!std::isfinite(y)) {
                    out[c][offset + i] = 0.0f;
                    faulted[c] = true;
                } else {
                    out[c][offset + i] = LimitOutput(static_cast<float>(y));
                }
            }
        }
    }

    template <int Channels>
    void ProcessChannels(const float* const* in, float* const* out, int numSamples) {
        // Audio thread: no allocation, no lock; everything lives in the object.
        const drive::FlushDenormals flush;
        const double level = raredazo::NominalOperatingLevelStorage().load(std::memory_order_relaxed);
        if (level != nominalLevelDbfs && !std::isnan(level)) {
            nominalLevelDbfs = level;
            voltsPerUnit = VoltsPerUnit(level);
        }
        const int stages = wetOversampler[0].StageCount();

        for (int offset = 0; offset < numSamples; offset += kSubBlock) {
            const int m = std::min(kSubBlock, numSamples - offset);
            const double levelStart = std::pow(10.0, smoothed[N - 2] / 20.0);
            const double mixStart = smoothed[N - 1];
            BeginSubBlock();
            const double levelEnd = std::pow(10.0, smoothed[N - 2] / 20.0);
            const double mixEnd = smoothed[N - 1];
            const double dL = (levelEnd - levelStart) / m;
            const double dM = (mixEnd - mixStart) / m;

            const bool dryNeeded = mixStart < 1.0 || mixEnd < 1.0;
            if (dryNeeded && !dryPathActive) {
                for (int c = 0; c < 2; ++c) {
                    for (halfband::Stage2x& stage : dryOversampler[c].stages) stage.Reset();
                }
            }
            dryPathActive = dryNeeded;

            double wetGain[kSubBlock];
            double dryGain[kSubBlock];
            double fade = fadeGain;
            const double inverseVolts = 1.0 / voltsPerUnit;
            for (int k = 1; k <= m; ++k) {
                fade = fadingOut ? std::max(fade - fadeStep, 0.0) : std::min(fade + fadeStep, 1.0);
                const double lv = levelStart + k * dL;
                const double mx = mixStart + k * dM;
                wetGain[k - 1] = lv * mx * fade * inverseVolts;
                dryGain[k - 1] = (1.0 - mx) * inverseVolts;
            }
            fadeGain = fade;

            bool faulted[Channels] = {};
            switch (stages) {
                case 0: RenderSubBlock<Channels, 0>(in, out, offset, m, wetGain, dryGain, faulted); break;
                case 1: RenderSubBlock<Channels, 1>(in, out, offset, m, wetGain, dryGain, faulted); break;
                case 2: RenderSubBlock<Channels, 2>(in, out, offset, m, wetGain, dryGain, faulted); break;
                default: RenderSubBlock<Channels, 3>(in, out, offset, m, wetGain, dryGain, faulted); break;
            }
            for (int c = 0; c < Channels; ++c) {
                if (!faulted[c]) continue;
                channelState[c] = {};
                wetOversampler[c].Reset();
                dryOversampler[c].Reset();
            }
        }
    }
};

}  // namespace raredazo::test::reference
