#pragma once

// The drive pedal frame shared by the overdrive, distortion and fuzz. The
// frame owns everything a pedal has in common: parameter storage and
// smoothing, the fade around model and clipping switches, the conversion of
// samples to circuit volts at the nominal operating level, the oversampled
// circuit path, a phase-matched dry path, level, mix, a soft output limiter
// and the guard against non-finite values. A Traits type supplies the
// pedal's own parameter table, coefficient design and per-sample circuit:
//
//   static constexpr const std::array<EffectParamSpec, N>& kParams;
//   static constexpr const char* kTypeName;
//   struct Coefficients;  struct ChannelState;   (value-initialisable)
//   static void Design(Coefficients&, const std::array<double, N>&, double rate, double oversampledRate);
//   class Kernel {   // the circuit of both channels, one per lane of a Double2
//       Kernel(const Coefficients&, const ChannelState& lane0, const ChannelState& lane1);
//       Double2 Input(Double2 u);               // base rate, before upsampling
//       void Circuit(Double2* x, int n);         // oversampled, in place
//       Double2 Output(Double2 y);              // base rate, after downsampling
//       void Store(ChannelState&, int lane) const;
//   };
// A kernel holds the memory of one sub-block in registers and the frame
// stores it back afterwards.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>

#include "engine/effects/amps/AdaaClipper.h"
#include "engine/effects/amps/FlushDenormals.h"
#include "engine/effects/amps/HalfbandOversampler.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/framework/EffectTypeInfo.h"
#include "engine/foundation/Realtime.h"
#include "engine/settings/NominalOperatingLevel.h"

namespace raredazo::drive {

// Circuit volts per full-scale unit at the nominal level (clamped to -30..-6
// dBFS, non-finite read as -18): the nominal level becomes 0.25 V.
double VoltsPerUnit(double levelDbfs);

// Gain G of a topology-preserving one-pole with its corner kept in 1 Hz .. 0.45 fs.
double OnePoleCoefficient(double cutoffHz, double sampleRate);

// Clipping choices of the overdrive and distortion (labels in kClipChoiceLabels).
enum class ClipChoice : int { Stock = 0, Silicon, Asymmetric, Led, Germanium, Mosfet, Open };

struct ResolvedClip {
    ClipShape shape;
    // Stock clipping window over the chosen one; the Designs turn it into makeup.
    double windowRatio = 1.0;
};

// Replaces the voicing's stock clipper by the chosen one; values below 0 are
// "Stock", above 6 "Open".
ResolvedClip ResolveClipChoice(int choice, const ClipShape& stock);

// The soft safety limiter of every pedal output: unchanged up to 0.92, then a
// tanh knee that never exceeds full scale.
inline float LimitOutput(float y) {
    const float a = std::fabs(y);
    if (a <= 0.92f) return y;
    const float limited = std::min(0.92f + 0.07999998f * std::tanh((a - 0.92f) * 12.500003f), 1.0f);
    return std::copysign(limited, y);
}

// Topology-preserving one-pole low-pass step; state s, coefficient g.
QM_DRIVE_INLINE double OnePoleLowPass(double x, double& s, double g) {
    const double v = (x - s) * g;
    const double lp = s + v;
    s = lp + v;
    return lp;
}

// Two memory values, one per lane.
QM_DRIVE_INLINE Double2 Lanes(double lane0, double lane1) { return Double2{lane0, lane1}; }

// Whether a pedal's render has an AVX-512 copy besides the plain and the
// AVX2/FMA one (Traits::kAvx512Copy).
template <typename Traits>
inline constexpr bool kAvx512Copy = requires { requires Traits::kAvx512Copy; };

template <typename Traits>
class DrivePedal : public EffectProcessor {
public:
    static constexpr std::size_t N = Traits::kParams.size();
    static_assert(N >= 2, "the last two rows are level and mix");
    static constexpr int kSubBlock = 16;

    DrivePedal() {
        for (std::size_t i = 0; i < N; ++i) {
            targets[i] = Traits::kParams[i].defaultValue;
            smoothed[i] = targets[i];
        }
    }

    void Prepare(double newSampleRate, int newMaxBlockSize) override {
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
        nominalLevelDbfs = NominalOperatingLevelStorage().load(std::memory_order_relaxed);
        voltsPerUnit = VoltsPerUnit(nominalLevelDbfs);
        coefficientsValid = false;
        Reset();
    }

    void Reset() override {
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

    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override {
        if (outputs == nullptr || numSamples <= 0) return;
        const float* in[2] = {inputs ? inputs[0] : nullptr, inputs ? inputs[1] : nullptr};
        float* out[2] = {outputs[0], outputs[1]};
        ProcessChannels<2>(in, out, numSamples);
    }

    bool SupportsMonoProcessing() const override { return true; }
    bool CanWiden() const override { return false; }
    bool KeepsChannelsSeparate() const override { return true; }

    void ProcessMono(float* input, float* output, int numSamples) QM_NONBLOCKING override {
        if (output == nullptr || numSamples <= 0) return;
        const float* in[1] = {input};
        float* out[1] = {output};
        ProcessChannels<1>(in, out, numSamples);
    }

    void SetParam(const std::string& key, double value) override {
        const int i = FindRow(key);
        if (i < 0 || !std::isfinite(value)) return;
        const EffectParamSpec& row = Traits::kParams[static_cast<std::size_t>(i)];
        double v = std::min(std::max(value, row.min), row.max);
        if (row.step > 0.0) v = row.min + row.step * std::round((v - row.min) / row.step);
        targets[static_cast<std::size_t>(i)] = v;
    }

    void SetConfig(const std::string&, const std::string&) override {}

    double GetParam(const std::string& key) const override {
        const int i = FindRow(key);
        return i < 0 ? 0.0 : targets[static_cast<std::size_t>(i)];
    }

    std::string GetType() const override { return Traits::kTypeName; }
    std::string GetCategory() const override { return "drive"; }

    // 8x below 60 kHz, 4x below 120 kHz, 2x above.
    static int OversamplingFactor(double rate) { return rate < 60000.0 ? 8 : rate < 120000.0 ? 4 : 2; }

    // State, in the order the frame documents; public so that the tests and
    // benchmarks can look at the designed values.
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

    // 10^(dB/20), remembered for the last level: the level sits still far
    // more often than it glides.
    double LevelGain(double db) {
        if (db != levelGainDb) {
            levelGainDb = db;
            levelGain = std::pow(10.0, db / 20.0);
        }
        return levelGain;
    }
    double levelGainDb = 0.0;
    double levelGain = 1.0;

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

    // One sub-block of m samples, both channels side by side: the input
    // stage, the upsampler, the circuit, the downsampler and the output stage
    // each run over the whole sub-block in turn. Every channel's values pass
    // each step in time order, as sample by sample. The one-channel form runs
    // channel 0 in both lanes and keeps lane 0; a channel without an output
    // pointer is computed but its memory is not stored.
    template <int Channels, int Stages>
    void RenderSubBlock(const float* const* in, float* const* out, int offset, int m, const double* wetGain,
                        const double* dryGain, bool* faulted) {
        constexpr int factor = 1 << Stages;
        constexpr int last = Channels - 1;
        const bool store[2] = {out[0] != nullptr, Channels == 2 && out[last] != nullptr};
        if (!store[0] && !store[1]) return;

        typename Traits::Kernel kernel(coefficients, channelState[0], channelState[last]);
        Double2 u[kSubBlock];
        Double2 wet[kSubBlock];
        Double2 buffer[kSubBlock * factor];
        for (int i = 0; i < m; ++i) {
            double x[2];
            for (int c = 0; c < 2; ++c) {
                const float* source = in[c < Channels ? c : 0];
                const double v = source ? static_cast<double>(source[offset + i]) : 0.0;
                x[c] = std::isfinite(v) ? v : 0.0;
            }
            u[i] = Lanes(x[0], x[1]) * voltsPerUnit;
            wet[i] = kernel.Input(u[i]);
        }
        if constexpr (Stages == 0) {
            for (int i = 0; i < m; ++i) buffer[i] = wet[i];
        } else {
            halfband::Oversampler::UpBlock<Stages>(wetOversampler[0], wetOversampler[last], store[0], store[1], wet,
                                                   m, buffer);
        }
        kernel.Circuit(buffer, m * factor);
        if constexpr (Stages == 0) {
            for (int i = 0; i < m; ++i) wet[i] = buffer[i];
        } else {
            halfband::Oversampler::DownBlock<Stages>(wetOversampler[0], wetOversampler[last], store[0], store[1],
                                                     buffer, m, wet);
        }
        Double2 dry[kSubBlock];
        if (dryPathActive) {
            if constexpr (Stages == 0) {
                for (int i = 0; i < m; ++i) dry[i] = u[i];
            } else {
                halfband::Oversampler::UpBlock<Stages>(dryOversampler[0], dryOversampler[last], store[0], store[1],
                                                       u, m, buffer);
                halfband::Oversampler::DownBlock<Stages>(dryOversampler[0], dryOversampler[last], store[0],
                                                         store[1], buffer, m, dry);
            }
        }

        // The output stage, level, mix, limiter and guard in one pass. Values
        // below 0.92 in magnitude (NaN is not) become floats no larger than
        // 0.92f, which the limiter passes unchanged: they are stored as they
        // are; the others take the limiter and the guard channel by channel.
        float* destination[2] = {out[0] ? out[0] + offset : nullptr, out[last] ? out[last] + offset : nullptr};
        for (int i = 0; i < m; ++i) {
            Double2 y = kernel.Output(wet[i]) * wetGain[i];
            if (dryPathActive) y += dry[i] * dryGain[i];
            if (!AnyLane(~(Abs(y) < Splat(0.92)))) {
                for (int c = 0; c < Channels; ++c) {
                    if (store[c]) destination[c][i] = static_cast<float>(y[c]);
                }
                continue;
            }
            for (int c = 0; c < Channels; ++c) {
                if (!store[c]) continue;
                if (!std::isfinite(y[c])) {
                    destination[c][i] = 0.0f;
                    faulted[c] = true;
                } else {
                    destination[c][i] = LimitOutput(static_cast<float>(y[c]));
                }
            }
        }
        for (int c = 0; c < Channels; ++c) {
            if (store[c]) kernel.Store(channelState[c], c);
        }
    }

    // The same sub-block compiled for AVX2 and FMA, with every step it calls
    // inlined into it, for processors that have them.
    template <int Channels, int Stages>
    [[gnu::target("avx2,fma"), gnu::flatten]] void RenderSubBlockAvx2(const float* const* in, float* const* out,
                                                                     int offset, int m, const double* wetGain,
                                                                     const double* dryGain, bool* faulted) {
        RenderSubBlock<Channels, Stages>(in, out, offset, m, wetGain, dryGain, faulted);
    }

    // And for AVX-512, where the traits ask for that copy.
    template <int Channels, int Stages>
    [[gnu::target("avx2,fma,avx512f,avx512vl,avx512dq"), gnu::flatten]] void RenderSubBlockAvx512(
        const float* const* in, float* const* out, int offset, int m, const double* wetGain, const double* dryGain,
        bool* faulted) {
        RenderSubBlock<Channels, Stages>(in, out, offset, m, wetGain, dryGain, faulted);
    }

    template <int Channels, int Stages>
    void RenderSubBlockFor(const float* const* in, float* const* out, int offset, int m, const double* wetGain,
                           const double* dryGain, bool* faulted) {
        if constexpr (kAvx512Copy<Traits>) {
            if (HasAvx512()) {
                RenderSubBlockAvx512<Channels, Stages>(in, out, offset, m, wetGain, dryGain, faulted);
                return;
            }
        }
        if (HasAvx2Fma()) {
            RenderSubBlockAvx2<Channels, Stages>(in, out, offset, m, wetGain, dryGain, faulted);
        } else {
            RenderSubBlock<Channels, Stages>(in, out, offset, m, wetGain, dryGain, faulted);
        }
    }

    template <int Channels>
    void ProcessChannels(const float* const* in, float* const* out, int numSamples) {
        // Audio thread: no allocation, no lock; everything lives in the object.
        const FlushDenormals flush;
        const double level = NominalOperatingLevelStorage().load(std::memory_order_relaxed);
        if (level != nominalLevelDbfs && !std::isnan(level)) {
            nominalLevelDbfs = level;
            voltsPerUnit = VoltsPerUnit(level);
        }
        const int stages = wetOversampler[0].StageCount();

        for (int offset = 0; offset < numSamples; offset += kSubBlock) {
            const int m = std::min(kSubBlock, numSamples - offset);
            const double levelStart = LevelGain(smoothed[N - 2]);
            const double mixStart = smoothed[N - 1];
            BeginSubBlock();
            const double levelEnd = LevelGain(smoothed[N - 2]);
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
            if (fadingOut ? fade <= 0.0 : fade >= 1.0) {
                // The fade rests at its end (0 or 1) through the sub-block.
                fade = fadingOut ? 0.0 : 1.0;
                for (int k = 1; k <= m; ++k) {
                    const double lv = levelStart + k * dL;
                    const double mx = mixStart + k * dM;
                    wetGain[k - 1] = lv * mx * fade * inverseVolts;
                    dryGain[k - 1] = (1.0 - mx) * inverseVolts;
                }
            } else {
                for (int k = 1; k <= m; ++k) {
                    fade = fadingOut ? std::max(fade - fadeStep, 0.0) : std::min(fade + fadeStep, 1.0);
                    const double lv = levelStart + k * dL;
                    const double mx = mixStart + k * dM;
                    wetGain[k - 1] = lv * mx * fade * inverseVolts;
                    dryGain[k - 1] = (1.0 - mx) * inverseVolts;
                }
            }
            fadeGain = fade;

            bool faulted[Channels] = {};
            switch (stages) {
                case 0: RenderSubBlockFor<Channels, 0>(in, out, offset, m, wetGain, dryGain, faulted); break;
                case 1: RenderSubBlockFor<Channels, 1>(in, out, offset, m, wetGain, dryGain, faulted); break;
                case 2: RenderSubBlockFor<Channels, 2>(in, out, offset, m, wetGain, dryGain, faulted); break;
                default: RenderSubBlockFor<Channels, 3>(in, out, offset, m, wetGain, dryGain, faulted); break;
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

}  // namespace raredazo::drive
