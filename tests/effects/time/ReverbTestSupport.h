#pragma once

// Rendering and measuring helpers for the reverb tests: impulse responses,
// an independent band filter, Schroeder decay fits and single-bin DFTs.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"
#include "tests/support/EffectRender.h"

namespace raredazo::test {

// Runs `input` (mono, fed to both channels) through the effect in blocks.
inline StereoSignal RenderStereo(EffectProcessor& effect, const std::vector<float>& input, int block = 256) {
    StereoSignal result{std::vector<float>(input.size()), std::vector<float>(input.size())};
    std::vector<float> inL(static_cast<std::size_t>(block)), inR(static_cast<std::size_t>(block));
    for (std::size_t start = 0; start < input.size(); start += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), input.size() - start));
        for (int i = 0; i < n; ++i)
            inL[static_cast<std::size_t>(i)] = inR[static_cast<std::size_t>(i)] =
                input[start + static_cast<std::size_t>(i)];
        float* in[2] = {inL.data(), inR.data()};
        float* out[2] = {result.left.data() + start, result.right.data() + start};
        effect.Process(in, out, n);
    }
    return result;
}

inline std::vector<float> Noise(std::size_t frames, float amplitude, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> x(frames);
    for (float& v : x) v = dist(rng);
    return x;
}

// Cookbook second-order low- or high-pass in double precision, direct form I.
inline std::vector<double> Filter2(const std::vector<double>& x, double fc, double fs, bool highPass) {
    const double w = 2.0 * std::numbers::pi * fc / fs;
    const double alpha = std::sin(w) / std::numbers::sqrt2;  // Q = 1/sqrt(2)
    const double cw = std::cos(w);
    double b0, b1, b2;
    if (highPass) {
        b0 = (1 + cw) / 2;
        b1 = -(1 + cw);
        b2 = b0;
    } else {
        b0 = (1 - cw) / 2;
        b1 = 1 - cw;
        b2 = b0;
    }
    const double a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha;
    std::vector<double> y(x.size());
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = (b0 * x[i] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2) / a0;
        x2 = x1;
        x1 = x[i];
        y2 = y1;
        y1 = v;
        y[i] = v;
    }
    return y;
}

// The signal limited to lo..hi Hz by two high-pass and two low-pass sections.
inline std::vector<double> Band(const std::vector<double>& x, double lo, double hi, double fs) {
    auto y = Filter2(Filter2(x, lo, fs, true), lo, fs, true);
    return Filter2(Filter2(y, hi, fs, false), hi, fs, false);
}

// Reverberation time from the Schroeder energy decay curve of h, by a least
// squares line through the part between `fromDb` and `toDb` (both negative).
inline double SchroederRt60(const std::vector<double>& h, double fs, double fromDb, double toDb) {
    std::vector<double> edc(h.size());
    double acc = 0.0;
    for (std::size_t i = h.size(); i-- > 0;) {
        acc += h[i] * h[i];
        edc[i] = acc;
    }
    const double total = edc.front();
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < edc.size(); ++i) {
        const double db = 10.0 * std::log10(edc[i] / total + 1e-300);
        if (db > fromDb || db < toDb) continue;
        const double t = static_cast<double>(i) / fs;
        sx += t;
        sy += db;
        sxx += t * t;
        sxy += t * db;
        ++count;
    }
    if (count < 2) return 0.0;
    const double slope = (static_cast<double>(count) * sxy - sx * sy) / (static_cast<double>(count) * sxx - sx * sx);
    return -60.0 / slope;
}

// Magnitude of one DFT bin at `frequency` over x (Goertzel).
inline double ToneMagnitude(const std::vector<double>& x, double frequency, double fs) {
    const double w = 2.0 * std::numbers::pi * frequency / fs;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (double v : x) {
        const double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2)) / static_cast<double>(x.size());
}

inline double Rms(const std::vector<double>& x, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += x[i] * x[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

}  // namespace raredazo::test
