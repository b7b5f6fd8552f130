/*
 * Estimates how far one impulse must shift to line up with another, and measures smoothed spectra.
 * Analyse filters both inputs with BandLimit, correlates them over a range of lags, and uses the
 * raw onsets to choose which lags may win. The winning lag is refined to a fraction of a sample,
 * and its sign tells whether the second impulse is inverted. SmoothedMagnitudeDb is independent of
 * this path and keeps no state either.
 */
#include "engine/effects/cabinets/IrAlignment.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "engine/effects/framework/Biquad.h"

namespace raredazo {

namespace ir_alignment {

namespace {

// Index of the first sample that reaches a tenth of the absolute peak, or 0 for silence.
std::uint64_t Onset(std::span<const float> x) {
    float peak = 0.0f;
    for (float v : x) peak = std::max(peak, std::abs(v));
    if (peak == 0.0f) return 0;
    const float threshold = 0.1f * peak;
    for (std::uint64_t i = 0; i < x.size(); ++i)
        if (std::abs(x[i]) >= threshold) return i;
    return 0;
}

}  // namespace

std::vector<double> BandLimit(std::span<const float> samples, double fs, std::uint64_t length) {
    std::vector<double> out(length);
    if (length == 0) return out;
    biquad::Section high{biquad::HighPass(100.0, 0.7071067811865476, fs)};
    biquad::Section low{biquad::LowPass(6000.0, 0.7071067811865476, fs)};
    for (std::uint64_t i = 0; i < length; ++i) {
        // Zeros are fed in past the end, so the filters' ringing is kept in the extension.
        const double x = i < samples.size() ? static_cast<double>(samples[i]) : 0.0;
        out[i] = low.Process(high.Process(x));
    }
    return out;
}

AlignmentResult Analyse(std::span<const float> first, std::span<const float> second, double fs, double maxOffsetMs,
                        double windowMs) {
    AlignmentResult result;
    if (first.empty() || second.empty() || !(fs > 0.0)) return result;

    std::uint64_t n = 1;
    // Milliseconds times Hz is a thousand times the sample count, so n stays 1 unless the window
    // exceeds one sample; 50 ms at 48000 Hz gives 2400.
    if (windowMs * fs > 1000.0) n = static_cast<std::uint64_t>(windowMs * fs * 0.001);
    n = std::min<std::uint64_t>(n, std::max(first.size(), second.size()));
    const std::vector<double> a = BandLimit(first, fs, n);
    const std::vector<double> b = BandLimit(second, fs, n);
    double ea = 0.0, eb = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        ea += a[i] * a[i];
        eb += b[i] * b[i];
    }
    // Near-silent energy would make the normalisation below divide by almost zero.
    if (ea <= 1e-20 || eb <= 1e-20) return result;

    const auto lagLimit = std::max<std::int64_t>(1, std::llround(maxOffsetMs * 0.001 * fs));
    const double norm = 1.0 / std::sqrt(ea * eb);
    std::vector<double> correlation(static_cast<std::size_t>(2 * lagLimit + 1), 0.0);
    const auto length = static_cast<std::int64_t>(n);
    for (std::int64_t k = -lagLimit; k <= lagLimit; ++k) {
        if (std::abs(k) >= length) continue;
        double sum = 0.0;
        // These bounds keep both i and i + k inside 0..n-1. If a peaks at sample 100 and b at 130,
        // the sum peaks at k = -30.
        const std::int64_t begin = std::max<std::int64_t>(0, -k);
        const std::int64_t end = std::min(length, length - k);
        for (std::int64_t i = begin; i < end; ++i)
            sum += a[static_cast<std::size_t>(i + k)] * b[static_cast<std::size_t>(i)];
        correlation[static_cast<std::size_t>(k + lagLimit)] = sum * norm;
    }
    auto at = [&](std::int64_t k) { return correlation[static_cast<std::size_t>(k + lagLimit)]; };

    const std::uint64_t onsetA = Onset(first);
    const std::uint64_t onsetB = Onset(second);
    const std::int64_t centre =
        std::clamp(static_cast<std::int64_t>(onsetA) - static_cast<std::int64_t>(onsetB), -lagLimit, lagLimit);
    // Only lags within 2 ms of the onset difference compete (96 samples either side at 48 kHz), so
    // a similar peak one period away but outside that range cannot win.
    const std::int64_t halfWidth = std::llround(0.002 * fs);
    std::int64_t best = std::max(centre - halfWidth, -lagLimit);
    double bestMagnitude = -1.0;
    for (std::int64_t k = best; k <= std::min(centre + halfWidth, lagLimit); ++k) {
        // Magnitudes are compared so that an inverted match counts too; on a tie the lowest lag
        // stays.
        if (std::abs(at(k)) > bestMagnitude) {
            bestMagnitude = std::abs(at(k));
            best = k;
        }
    }
    double delta = 0.0;
    double magnitude = bestMagnitude;
    if (best > -lagLimit && best < lagLimit) {
        // Fits a parabola through the peak and its neighbours. With 0.6, 0.9 and 0.8, q is -0.4,
        // delta is 0.25 and the magnitude becomes 0.9125. A q of zero or more has no maximum, so
        // the whole-sample lag is kept.
        const double y0 = std::abs(at(best - 1));
        const double y1 = bestMagnitude;
        const double y2 = std::abs(at(best + 1));
        const double q = y0 + y2 - 2.0 * y1;
        if (q < 0.0) {
            delta = std::clamp((y0 - y2) * 0.5 / q, -0.5, 0.5);
            magnitude = y1 + (y2 - y0) * 0.25 * delta;
        }
    }

    result.valid = true;
    result.alignedOffsetMs = (static_cast<double>(best) + delta) * 1000.0 / fs;
    // The lambda reads the correlation vector, so this must come before that vector is moved into
    // the result.
    result.invertB = at(best) < 0.0;
    result.match = std::clamp(magnitude, 0.0, 1.0);
    result.onsetAMs = static_cast<double>(onsetA) * 1000.0 / fs;
    result.onsetBMs = static_cast<double>(onsetB) * 1000.0 / fs;
    result.matchByOffset = std::move(correlation);
    result.maxOffsetSamples = static_cast<std::int32_t>(lagLimit);
    return result;
}

}  // namespace ir_alignment

std::vector<double> SmoothedMagnitudeDb(std::span<const float> samples, double fs, std::span<const double> frequencies,
                                        double widthOctaves, double windowSeconds) {
    if (!(fs > 0.0) || samples.empty()) return {};
    const auto window = static_cast<std::uint64_t>(std::max(windowSeconds * fs, 1.0));
    const std::uint64_t n = std::min<std::uint64_t>(samples.size(), window);
    std::vector<double> buffer(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
    // Under five samples there is no fade, which also avoids a division by zero.
    const std::uint64_t fade = n / 5;
    if (fade > 0) {
        const std::uint64_t start = n - fade;
        for (std::uint64_t j = start; j < n; ++j)
            buffer[j] *= 0.5 * (1.0 + std::cos(std::numbers::pi * static_cast<double>(j - start) / fade));
    }
    std::vector<double> out;
    out.reserve(frequencies.size());
    for (double f : frequencies) {
        double power = 0.0;
        for (int m = 0; m < 7; ++m) {
            // The seven points run from half the width below f to half above, evenly spaced in
            // octaves; those above Nyquist are held at Nyquist.
            const double fm = std::min(f * std::pow(2.0, (m / 6.0 - 0.5) * widthOctaves), 0.5 * fs);
            const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi * fm / fs);
            std::complex<double> phasor = 1.0;
            std::complex<double> sum = 0.0;
            for (double v : buffer) {
                sum += v * phasor;
                phasor *= step;
            }
            power += std::norm(sum);
        }
        // The sum of seven powers is compared with 7e-20, a mean of 1e-20, which is exactly where
        // the formula reaches -200 dB.
        out.push_back(power < 7e-20 ? -200.0 : 10.0 * std::log10(power / 7.0));
    }
    return out;
}

}  // namespace raredazo
