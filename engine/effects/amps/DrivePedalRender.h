#pragma once

// The render of the drive pedal frame (DrivePedal.h). Included by each
// pedal's own unit, which instantiates the frame for its traits; every other
// unit sees the pedal's `extern template` and links to that one instance.

#include "engine/effects/amps/DrivePedal.h"

namespace raredazo::drive {

template <typename Traits>
void DrivePedal<Traits>::Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING {
    if (outputs == nullptr || numSamples <= 0) return;
    const float* in[2] = {inputs ? inputs[0] : nullptr, inputs ? inputs[1] : nullptr};
    float* out[2] = {outputs[0], outputs[1]};
    ProcessChannels<2>(in, out, numSamples);
}

template <typename Traits>
void DrivePedal<Traits>::ProcessMono(float* input, float* output, int numSamples) QM_NONBLOCKING {
    if (output == nullptr || numSamples <= 0) return;
    const float* in[1] = {input};
    float* out[1] = {output};
    ProcessChannels<1>(in, out, numSamples);
}

// Smoothing, switching decisions and redesign for one sub-block.
template <typename Traits>
void DrivePedal<Traits>::BeginSubBlock() {
    bool redesign = false;
    bool steppedPending = false;
    for (std::size_t i = 0; i < N; ++i) {
        if (targets[i] == smoothed[i]) continue;
        const EffectParamSpec& row = Traits::kParams[i];
        if (row.step > 0.0) {
            steppedPending = true;
            continue;
        }
        double next = smoothingPrimed ? smoothed[i] + (targets[i] - smoothed[i]) * smoothingCoefficient : targets[i];
        if (std::abs(targets[i] - next) <= (row.max - row.min) * 1e-6) next = targets[i];
        smoothed[i] = next;
        if (i != kLevelRow && i != kMixRow) redesign = true;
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

// One sub-block of m samples, both channels side by side: the input stage,
// the upsampler, the circuit, the downsampler and the output stage each run
// over the whole sub-block in turn. Every channel's values pass each step in
// time order, as sample by sample. The one-channel form runs channel 0 in
// both lanes and keeps lane 0; a channel without an output pointer is
// computed but its memory is not stored.
template <typename Traits>
template <int Channels, int Stages>
void DrivePedal<Traits>::RenderSubBlock(const float* const* in, float* const* out, int offset, int m,
                                        const double* wetGain, const double* dryGain, bool* faulted) {
    constexpr int factor = 1 << Stages;
    static_assert(factor <= kMaxOversampling);
    constexpr int last = Channels - 1;
    const bool store[2] = {out[0] != nullptr, Channels == 2 && out[last] != nullptr};
    if (!store[0] && !store[1]) return;

    typename Traits::Kernel kernel(coefficients, channelState[0], channelState[last]);
    Double2 u[kSubBlock];
    Double2 wet[kSubBlock];
    Double2 buffer[kMaxBatch];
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
        halfband::Oversampler::UpBlock<Stages>(wetOversampler[0], wetOversampler[last], store[0], store[1], wet, m,
                                               buffer);
    }
    kernel.Circuit(buffer, m * factor);
    if constexpr (Stages == 0) {
        for (int i = 0; i < m; ++i) wet[i] = buffer[i];
    } else {
        halfband::Oversampler::DownBlock<Stages>(wetOversampler[0], wetOversampler[last], store[0], store[1], buffer, m,
                                                 wet);
    }
    Double2 dry[kSubBlock];
    if (dryPathActive) {
        if constexpr (Stages == 0) {
            for (int i = 0; i < m; ++i) dry[i] = u[i];
        } else {
            halfband::Oversampler::UpBlock<Stages>(dryOversampler[0], dryOversampler[last], store[0], store[1], u, m,
                                                   buffer);
            halfband::Oversampler::DownBlock<Stages>(dryOversampler[0], dryOversampler[last], store[0], store[1],
                                                     buffer, m, dry);
        }
    }

    // The output stage, level, mix, limiter and guard in one pass. Values
    // below 0.92 in magnitude (NaN is not) become floats no larger than
    // 0.92f, which the limiter passes unchanged: they are stored as they are;
    // the others take the limiter and the guard channel by channel.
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

// The frame's part of a sub-block (conversion, oversamplers, input and
// output stages) compiled for AVX2 and FMA. The circuit is not inlined into
// it: each kernel chooses its own copy (Traits::Kernel::Circuit).
template <typename Traits>
template <int Channels, int Stages>
[[gnu::target("avx2,fma"), gnu::flatten]] void DrivePedal<Traits>::RenderSubBlockAvx2(const float* const* in,
                                                                                      float* const* out, int offset,
                                                                                      int m, const double* wetGain,
                                                                                      const double* dryGain,
                                                                                      bool* faulted) {
    RenderSubBlock<Channels, Stages>(in, out, offset, m, wetGain, dryGain, faulted);
}

template <typename Traits>
template <int Channels>
void DrivePedal<Traits>::ProcessChannels(const float* const* in, float* const* out, int numSamples) {
    // Audio thread: no allocation, no lock; everything lives in the object.
    const FlushDenormals flush;
    const double level = NominalOperatingLevelStorage().load(std::memory_order_relaxed);
    if (level != nominalLevelDbfs && !std::isnan(level)) {
        nominalLevelDbfs = level;
        voltsPerUnit = VoltsPerUnit(level);
    }
    const int stages = wetOversampler[0].StageCount();
    const bool avx2 = HasAvx2Fma();

    for (int offset = 0; offset < numSamples; offset += kSubBlock) {
        const int m = std::min(kSubBlock, numSamples - offset);
        const double levelStart = LevelGain(smoothed[kLevelRow]);
        const double mixStart = smoothed[kMixRow];
        BeginSubBlock();
        const double levelEnd = LevelGain(smoothed[kLevelRow]);
        const double mixEnd = smoothed[kMixRow];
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
        auto render = [&]<int Stages>() {
            if (avx2) {
                RenderSubBlockAvx2<Channels, Stages>(in, out, offset, m, wetGain, dryGain, faulted);
            } else {
                RenderSubBlock<Channels, Stages>(in, out, offset, m, wetGain, dryGain, faulted);
            }
        };
        switch (stages) {
            case 0:
                render.template operator()<0>();
                break;
            case 1:
                render.template operator()<1>();
                break;
            case 2:
                render.template operator()<2>();
                break;
            default:
                render.template operator()<3>();
                break;
        }
        for (int c = 0; c < Channels; ++c) {
            if (!faulted[c]) continue;
            channelState[c] = {};
            wetOversampler[c].Reset();
            dryOversampler[c].Reset();
        }
    }
}

}  // namespace raredazo::drive
