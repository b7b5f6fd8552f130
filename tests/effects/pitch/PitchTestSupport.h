#pragma once

// Signals and measurements shared by the pitch effect tests: sines, a
// planar renderer, cents and the frequency of the strongest component found
// by single-bin DFTs under a Hann window.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"

namespace raredazo::test {

struct StereoOut {
    std::vector<float> left, right;
};

inline std::vector<float> PitchSine(double hz, std::size_t n, double rate = 48000.0, double amplitude = 0.5) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
    return x;
}

// The same mono signal on both inputs, run in blocks.
inline StereoOut RenderBoth(EffectProcessor& e, const std::vector<float>& x, int block = 128) {
    StereoOut out{std::vector<float>(x.size()), std::vector<float>(x.size())};
    std::vector<float> l(static_cast<std::size_t>(block)), r(static_cast<std::size_t>(block));
    for (std::size_t s = 0; s < x.size(); s += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), x.size() - s));
        std::copy_n(x.begin() + long(s), n, l.begin());
        std::copy_n(x.begin() + long(s), n, r.begin());
        float* in[2] = {l.data(), r.data()};
        float* o[2] = {out.left.data() + s, out.right.data() + s};
        e.Process(in, o, n);
    }
    return out;
}

inline double Cents(double f, double reference) {
    return 1200.0 * std::log2(f / reference);
}

inline double PeakFrequency(const std::vector<float>& x, double rate, double lo, double hi) {
    double best = 0, bestHz = lo;
    for (double f = lo; f <= hi; f += 0.05) {
        const double w = 2 * std::numbers::pi * f / rate;
        double re = 0, im = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double win = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(x.size()));
            re += win * x[i] * std::cos(w * double(i));
            im -= win * x[i] * std::sin(w * double(i));
        }
        if (re * re + im * im > best) {
            best = re * re + im * im;
            bestHz = f;
        }
    }
    return bestHz;
}

// The mean frequency of a clean tone over x[from, to), from its upward
// crossings of zero placed by linear interpolation: the span between the first
// and the last over the number of periods between them. 0 with fewer than two.
inline double ZeroCrossingFrequency(const std::vector<float>& x, std::size_t from, std::size_t to, double rate) {
    double first = -1.0, last = -1.0;
    int periods = -1;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, x.size()); ++i) {
        if (!(x[i - 1] < 0.0f && x[i] >= 0.0f)) continue;
        const double at = double(i - 1) + double(x[i - 1]) / (double(x[i - 1]) - double(x[i]));
        if (first < 0.0) first = at;
        last = at;
        ++periods;
    }
    return periods > 0 ? rate * periods / (last - first) : 0.0;
}

}  // namespace raredazo::test
