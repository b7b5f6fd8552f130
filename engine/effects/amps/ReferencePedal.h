#pragma once

// The drive pedal frame written the plain way: one channel and one sample at
// a time through the scalar oversampler and the traits' scalar circuit
// (Traits::InputStage, Circuit and OutputStage), with the frame's smoothing,
// fades, dry path, level, mix and limiter as DrivePedal has them. It is not
// an effect of the catalogue: the tests hold each pedal's two-channel render
// against it, and the benchmarks time it beside the render.

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "engine/effects/amps/DrivePedal.h"

namespace raredazo::drive {

template <typename Traits>
class ReferencePedal {
public:
    static constexpr std::size_t N = Traits::kParams.size();
    static_assert(N >= 2, "the last two rows are level and mix");
    static constexpr int kSubBlock = drive::kSubBlock;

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
        nominalLevelDbfs = NominalOperatingLevelStorage().load(std::memory_order_relaxed);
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

    void Process(float** inputs, float** outputs, int numSamples) {
        if (outputs == nullptr || numSamples <= 0) return;
        const float* in[2] = {inputs ? inputs[0] : nullptr, inputs ? inputs[1] : nullptr};
        float* out[2] = {outputs[0], outputs[1]};
        ProcessChannels<2>(in, out, numSamples);
    }

    void ProcessMono(float* input, float* output, int numSamples) {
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
    std::array<iir_halfband::Oversampler, 2> wetOversampler{};
    std::array<iir_halfband::Oversampler, 2> dryOversampler{};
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
                const double v = Traits::InputStage(k, channelState[c], u[c]);
                if constexpr (Stages == 0) {
                    buffer[c][0] = v;
                } else {
                    wetOversampler[c].Up(v, buffer[c]);
                }
            }
            for (int j = 0; j < factor; ++j) {
                for (int c = 0; c < Channels; ++c) {
                    if (out[c] != nullptr) buffer[c][j] = Traits::Circuit(k, channelState[c], buffer[c][j]);
                }
            }
            for (int c = 0; c < Channels; ++c) {
                if (out[c] == nullptr) continue;
                double y;
                if constexpr (Stages == 0) {
                    y = buffer[c][0];
                } else {
                    y = wetOversampler[c].Down(buffer[c]);
                }
                y = Traits::OutputStage(k, channelState[c], y) * wetGain[i];
                if (dryPathActive) {
                    double dry[factor];
                    if constexpr (Stages == 0) {
                        y += u[c] * dryGain[i];
                    } else {
                        dryOversampler[c].Up(u[c], dry);
                        y += dryOversampler[c].Down(dry) * dryGain[i];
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
        const FlushDenormals flush;
        const double level = NominalOperatingLevelStorage().load(std::memory_order_relaxed);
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
                    for (iir_halfband::Stage2x& stage : dryOversampler[c].stages) stage.Reset();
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

}  // namespace raredazo::drive
