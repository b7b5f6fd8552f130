/*
 * Resamples an impulse by evaluating a windowed-sinc kernel at the fractional input position of
 * each output sample. KernelBuilder holds tables that depend only on the tap and the cutoff, and
 * Build combines them with the fraction to fill 128 taps. The resampling function then uses either
 * one stored kernel per repeating phase or a fresh kernel per sample. The result grows in a
 * separate vector that replaces the impulse last, so a failed allocation leaves the input intact.
 */
#include "engine/effects/cabinets/ImpulseResampler.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>
#include <numeric>

namespace raredazo {

namespace impulse_resampler_detail {

namespace {
constexpr double kPi = std::numbers::pi;

// Blackman window of half-width 64. The explicit cut is needed because the cosine sum rises again
// beyond 64.
double Window(double x) {
    if (std::abs(x) >= 64.0) return 0.0;
    return 0.42 + 0.5 * std::cos(kPi * x / 64.0) + 0.08 * std::cos(2.0 * kPi * x / 64.0);
}
}  // namespace

KernelBuilder::KernelBuilder(double fc) : cutoff(fc) {
    for (int j = 0; j < kTaps; ++j) {
        const double m = static_cast<double>(j - 63);
        cosCut[j] = std::cos(kPi * fc * m);
        sinCut[j] = std::sin(kPi * fc * m);
        cosWin1[j] = std::cos(kPi * m / 64.0);
        sinWin1[j] = std::sin(kPi * m / 64.0);
        cosWin2[j] = std::cos(2.0 * kPi * m / 64.0);
        sinWin2[j] = std::sin(2.0 * kPi * m / 64.0);
    }
}

void KernelBuilder::Build(double f, double* out) const {
    // S and C with the cutoff tables give sin(pi * cutoff * (f - m)) by the angle-difference
    // identity; c2 and s2 are the doubled angle for the window's second cosine.
    const double a = kPi * cutoff * f;
    const double S = std::sin(a);
    const double C = std::cos(a);
    const double b = kPi * f / 64.0;
    const double c1 = std::cos(b);
    const double s1 = std::sin(b);
    const double c2 = 1.0 - 2.0 * s1 * s1;
    const double s2 = 2.0 * s1 * c1;
    for (int j = 0; j < kTaps; ++j) {
        // Taps 63 and 64 sit at m = 0 and m = 1, where f - m can be zero or tiny and the division
        // below would break down, so the second loop computes them directly.
        if (j == 63 || j == 64) continue;
        const double m = static_cast<double>(j - 63);
        const double window =
            0.42 + 0.5 * (c1 * cosWin1[j] + s1 * sinWin1[j]) + 0.08 * (c2 * cosWin2[j] + s2 * sinWin2[j]);
        out[j] = window * (S * cosCut[j] - C * sinCut[j]) * (1.0 / kPi) / (f - m);
    }
    for (int j = 63; j <= 64; ++j) {
        const double x = f - static_cast<double>(j - 63);
        const double s =
            std::abs(cutoff * x) < 1e-9 ? cutoff : cutoff * std::sin(kPi * cutoff * x) / (kPi * cutoff * x);
        out[j] = Window(x) * s;
    }
    // At f = 0 the last tap lies exactly 64 away, at the window's edge; this removes any rounding
    // residue there.
    if (f <= 0.0) out[127] = 0.0;
}

}  // namespace impulse_resampler_detail

bool ResampleImpulseForConvolution(std::vector<float>& impulse, double fromRate, double toRate) {
    using impulse_resampler_detail::KernelBuilder;
    using impulse_resampler_detail::kTaps;
    if (impulse.empty() || !std::isfinite(fromRate) || !std::isfinite(toRate) || fromRate <= 0.0 || toRate <= 0.0 ||
        std::abs(fromRate - toRate) <= 1.0) {
        return true;
    }
    const double ratio = toRate / fromRate;
    const std::uint64_t n = impulse.size();
    const double wanted = std::ceil(static_cast<double>(n) * ratio);
    // The negated comparison also refuses NaN and infinity before the cast to an integer.
    if (!(wanted <= static_cast<double>(kMaxResampledImpulseLength))) return false;
    const std::uint64_t outLen = static_cast<std::uint64_t>(wanted);
    if (outLen == 0) {
        impulse.clear();
        return true;
    }

    try {
        // When the rate falls, the cutoff drops to the new Nyquist limit (0.5 for 96000 to 48000)
        // to suppress aliasing.
        const KernelBuilder builder(std::min(1.0, ratio));
        const double gain = fromRate / toRate;
        std::vector<float> out(outLen);

        auto convolveAt = [&](std::int64_t q, const double* h) {
            double y = 0.0;
            // Tap 63 falls on sample q. Taps outside the impulse are skipped, which treats it as
            // zero there: at q = 0 the loop starts at k = 63.
            const std::int64_t first = q - 63;
            const std::int64_t kBegin = std::max<std::int64_t>(0, -first);
            const std::int64_t kEnd = std::min<std::int64_t>(kTaps, static_cast<std::int64_t>(n) - first);
            for (std::int64_t k = kBegin; k < kEnd; ++k)
                y += static_cast<double>(impulse[static_cast<std::size_t>(first + k)]) * h[k];
            return y;
        };

        bool perPhase = false;
        std::uint64_t phases = 0, step = 0;
        if (std::floor(fromRate) == fromRate && std::floor(toRate) == toRate && fromRate <= 1e7 && toRate <= 1e7) {
            const auto from = static_cast<std::uint64_t>(fromRate);
            const auto to = static_cast<std::uint64_t>(toRate);
            const std::uint64_t d = std::gcd(from, to);
            phases = to / d;
            step = from / d;
            // For 44100 to 48000 the divisor is 300, giving 160 phases and a step of 147, so
            // output 1 reads at position 147/160. The limits bound the table and keep it from
            // holding more kernels than there are outputs.
            perPhase = phases >= 1 && phases <= 4096 && outLen >= phases;
        }

        if (perPhase) {
            std::vector<double> kernels(phases * kTaps);
            const double inverse = 1.0 / static_cast<double>(phases);
            for (std::uint64_t r = 0; r < phases; ++r)
                builder.Build(static_cast<double>(r) * inverse, kernels.data() + r * kTaps);
            for (std::uint64_t i = 0; i < outLen; ++i) {
                const std::uint64_t position = i * step;
                const auto q = static_cast<std::int64_t>(position / phases);
                const std::uint64_t r = position % phases;
                out[i] = static_cast<float>(convolveAt(q, kernels.data() + r * kTaps) * gain);
            }
        } else {
            double h[kTaps];
            const double stepSize = 1.0 / ratio;
            for (std::uint64_t i = 0; i < outLen; ++i) {
                const double p = static_cast<double>(i) * stepSize;
                const double q = std::floor(p);
                builder.Build(p - q, h);
                out[i] = static_cast<float>(convolveAt(static_cast<std::int64_t>(q), h) * gain);
            }
        }
        impulse = std::move(out);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace raredazo
