/*
 * Turns a frequency, Q and, for shelves and peaks, a gain into second-order filter coefficients.
 * The frequency becomes an angle per sample, the design builds six raw terms from its sine and
 * cosine, and Normalised divides them by a0 to leave the five that Coeffs holds. Nothing here
 * keeps state, so the caller runs the section and owns its memory.
 */
#include "engine/effects/framework/Biquad.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace raredazo::biquad {
namespace {

double DesignW0(double frequencyHz, double sampleRate) {
    // The upper limit is applied last, so it wins if 0.49 of the rate is under 1 Hz. A request for
    // 30000 Hz at 48000 is designed at 23520 Hz, which keeps sin(w0), and so alpha, above zero.
    const double f = std::min(std::max(frequencyHz, 1.0), 0.49 * sampleRate);
    return 2.0 * std::numbers::pi * f / sampleRate;
}

// The cookbook terms the shelves and the peaking section share.
struct Terms {
    double c;      // cos(w0)
    double alpha;  // sin(w0) / (2 q)
    double A;      // 10^(gainDb / 40)
    double k;      // 2 sqrt(A) alpha
};

Terms DesignTerms(double frequencyHz, double q, double gainDb, double sampleRate) {
    const double w0 = DesignW0(frequencyHz, sampleRate);
    const double alpha = std::sin(w0) / (2.0 * q);
    // Halving the exponent of A gives its square root: at 6 dB A is about 1.413 and this about
    // 1.189.
    const double sqrtA = std::pow(10.0, gainDb / 80.0);
    return {std::cos(w0), alpha, std::exp(std::numbers::ln10 * gainDb * 0.025), 2.0 * sqrtA * alpha};
}

Coeffs Normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    return Coeffs{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

Coeffs LowPassW0(double w0, double q) {
    const double c = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * q);
    return Normalised((1.0 - c) / 2.0, 1.0 - c, (1.0 - c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

}  // namespace

Coeffs LowPass(double frequencyHz, double q, double sampleRate) {
    return LowPassW0(DesignW0(frequencyHz, sampleRate), q);
}

Coeffs LowPassAt(double cyclesPerSample, double q) {
    return LowPassW0(2.0 * std::numbers::pi * cyclesPerSample, q);
}

double ButterworthQ(int order, int k) {
    // Order 4 gives about 0.541 for k = 0 and 1.307 for k = 1, so the sections of a cascade need
    // different designs.
    return 1.0 / (2.0 * std::cos((2.0 * k + 1.0) * std::numbers::pi / (2.0 * order)));
}

std::complex<double> Response(const Coeffs& c, double frequencyHz, double sampleRate) {
    return Response(c, std::polar(1.0, -2.0 * std::numbers::pi * frequencyHz / sampleRate));
}

Coeffs HighPass(double frequencyHz, double q, double sampleRate) {
    const double w0 = DesignW0(frequencyHz, sampleRate);
    const double c = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * q);
    // The numerator sums to zero, so a constant input settles to silence.
    return Normalised((1.0 + c) / 2.0, -(1.0 + c), (1.0 + c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

Coeffs BandPass(double frequencyHz, double q, double sampleRate) {
    const double w0 = DesignW0(frequencyHz, sampleRate);
    const double c = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * q);
    return Normalised(alpha, 0.0, -alpha, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

Coeffs Notch(double frequencyHz, double q, double sampleRate) {
    const double w0 = DesignW0(frequencyHz, sampleRate);
    const double c = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * q);
    // The numerator's zeros lie on the unit circle at w0, removing that frequency, while the gain
    // at 0 Hz and at Nyquist is 1.
    return Normalised(1.0, -2.0 * c, 1.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

Coeffs AllPass(double frequencyHz, double q, double sampleRate) {
    const double w0 = DesignW0(frequencyHz, sampleRate);
    const double c = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * q);
    // The numerator is the denominator in reverse order, which holds the magnitude at 1 and
    // changes only the phase.
    return Normalised(1.0 - alpha, -2.0 * c, 1.0 + alpha, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

Coeffs LowShelf(double frequencyHz, double q, double gainDb, double sampleRate) {
    if (gainDb == 0.0) return Coeffs{};
    const auto [c, alpha, A, k] = DesignTerms(frequencyHz, q, gainDb, sampleRate);
    // At 0 Hz these terms reduce to a gain of A^2, which is gainDb, and at Nyquist to 1: +6 dB
    // multiplies the lows by about 1.995.
    return Normalised(A * ((A + 1.0) - (A - 1.0) * c + k), 2.0 * A * ((A - 1.0) - (A + 1.0) * c),
                      A * ((A + 1.0) - (A - 1.0) * c - k), (A + 1.0) + (A - 1.0) * c + k,
                      -2.0 * ((A - 1.0) + (A + 1.0) * c), (A + 1.0) + (A - 1.0) * c - k);
}

Coeffs HighShelf(double frequencyHz, double q, double gainDb, double sampleRate) {
    if (gainDb == 0.0) return Coeffs{};
    const auto [c, alpha, A, k] = DesignTerms(frequencyHz, q, gainDb, sampleRate);
    // The low shelf with c negated and then b1 and a1 negated, which moves the gain of A^2 to
    // Nyquist.
    return Normalised(A * ((A + 1.0) + (A - 1.0) * c + k), -2.0 * A * ((A - 1.0) + (A + 1.0) * c),
                      A * ((A + 1.0) + (A - 1.0) * c - k), (A + 1.0) - (A - 1.0) * c + k,
                      2.0 * ((A - 1.0) - (A + 1.0) * c), (A + 1.0) - (A - 1.0) * c - k);
}

double ShelfQ(double slope, double gainDb) {
    const double a = std::pow(10.0, gainDb / 40.0);
    // A slope of 1 cancels the gain term and gives 0.707 at any gain; a slope of 0.5 at 0 dB gives
    // 1 / sqrt(2 + 2) = 0.5.
    return 1.0 / std::sqrt((a + 1.0 / a) * (1.0 / slope - 1.0) + 2.0);
}

Coeffs Peaking(double frequencyHz, double q, double gainDb, double sampleRate) {
    if (gainDb == 0.0) return Coeffs{};
    const Terms t = DesignTerms(frequencyHz, q, gainDb, sampleRate);
    // The gain at the centre is (alpha A) / (alpha / A) = A^2. Negating gainDb swaps numerator and
    // denominator, so a cut undoes an equal boost.
    return Normalised(1.0 + t.alpha * t.A, -2.0 * t.c, 1.0 - t.alpha * t.A, 1.0 + t.alpha / t.A, -2.0 * t.c,
                      1.0 - t.alpha / t.A);
}

}  // namespace raredazo::biquad
