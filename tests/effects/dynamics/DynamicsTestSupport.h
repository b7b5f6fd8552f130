#pragma once

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"

namespace raredazo::test {

// Runs the same mono signal through both channels in blocks; returns the left output.
inline std::vector<float> RenderLeft(EffectProcessor& effect, const std::vector<float>& x, int block = 128) {
    std::vector<float> l(x), r(x), outL(x.size()), outR(x.size());
    for (std::size_t s = 0; s < x.size(); s += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), x.size() - s));
        float* in[2] = {l.data() + s, r.data() + s};
        float* out[2] = {outL.data() + s, outR.data() + s};
        effect.Process(in, out, n);
    }
    return outL;
}

// Gain in dB of the effect for a steady sine, from the RMS of the second half.
inline double SineGainDb(EffectProcessor& effect, double hz, double rate) {
    const std::size_t n = static_cast<std::size_t>(rate);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
    effect.Reset();
    const auto y = RenderLeft(effect, x, 256);
    double ex = 0, ey = 0;
    for (std::size_t i = n / 2; i < n; ++i) {
        ex += double(x[i]) * x[i];
        ey += double(y[i]) * y[i];
    }
    return 10.0 * std::log10(ey / ex);
}

}  // namespace raredazo::test
