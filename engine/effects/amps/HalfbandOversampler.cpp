/*
 * Designs the allpass coefficients of each 2x stage and deals them out to the two branches that
 * the inline up and down paths run. Prepare must come first, because until then the stage count is
 * zero and Up and Down pass samples through unfiltered. It ends in Reset, which can also be called
 * alone to restart a stream with the same filters.
 */
#include "engine/effects/amps/HalfbandOversampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace raredazo::halfband {

void Stage2x::Reset() {
    interpolatorA.ClearMemory();
    interpolatorB.ClearMemory();
    decimatorA.ClearMemory();
    decimatorB.ClearMemory();
    decimatorDelay = 0.0;
}

std::array<double, 12> DesignHalfBandCoefficients(int sections, double transition) {
    constexpr double pi = std::numbers::pi;
    const int n = std::clamp(sections, 1, 12);
    // Needs a transition strictly between 0 and 0.5: at 0.5, k would be 0 and w2 / k below would
    // divide by zero.
    const double kRoot = std::tan((1.0 - 2.0 * transition) * pi / 4.0);
    const double k = kRoot * kRoot;
    const double r = std::pow(1.0 - k * k, 0.25);
    const double h = (1.0 - r) / (2.0 * (1.0 + r));
    const double h4 = h * h * h * h;
    const double q = h * (1.0 + h4 * (2.0 + h4 * (15.0 + 150.0 * h4)));
    const int order = 2 * n + 1;

    std::array<double, 12> out{};
    for (int c = 1; c <= n; ++c) {
        double num = 0.0;
        for (int i = 0; i < 64; ++i) {
            const double term = (i % 2 == 0 ? 1.0 : -1.0) * std::pow(q, static_cast<double>(i * (i + 1))) *
                                std::sin((2 * i + 1) * c * pi / order);
            num += term;
            if (std::abs(term) < 1e-100) break;
        }
        num *= std::pow(q, 0.25);
        // Numerator and denominator both omit a factor of 2, so the leading 1 becomes 0.5 and the
        // ratio is unchanged.
        double den = 0.5;
        for (int i = 1; i <= 63; ++i) {
            const double term = (i % 2 == 0 ? 1.0 : -1.0) * std::pow(q, static_cast<double>(i * i)) *
                                std::cos(2.0 * i * c * pi / order);
            den += term;
            if (std::abs(term) < 1e-100) break;
        }
        const double w = num / den;
        const double w2 = w * w;
        const double x = std::sqrt((1.0 - w2 * k) * (1.0 - w2 / k)) / (1.0 + w2);
        out[c - 1] = (1.0 - x) / (1.0 + x);
    }
    return out;
}

void Oversampler::Prepare(int factor) {
    stageCount = factor > 7 ? 3 : factor >= 4 ? 2 : factor >= 2 ? 1 : 0;
    for (int s = 0; s < 3; ++s) {
        const int n = std::clamp(kSections[s], 1, 12);
        // Stage 0 gets edge 0.22675 and transition 0.02325, stage 2 gets 0.0566875 and 0.1933125;
        // the wider transition lets later stages use fewer sections.
        const double edge = 0.4535 / static_cast<double>(1 << (s + 1));
        const double transition = std::min(0.25 - edge, 0.4999);
        const std::array<double, 12> c = DesignHalfBandCoefficients(n, transition);
        Stage2x& stage = stages[s];
        AllpassChain a{};
        AllpassChain b{};
        for (int i = 0; i < n; ++i) {
            // Ten coefficients split 5 and 5, three split 2 and 1; BranchPair relies on A having
            // at most one more than B.
            if (i % 2 == 0) {
                a.coefficients[a.count++] = c[i];
            } else {
                b.coefficients[b.count++] = c[i];
            }
        }
        stage.interpolatorA = a;
        stage.interpolatorB = b;
        stage.decimatorA = a;
        stage.decimatorB = b;
    }
    // The new chains already hold zeros, but decimatorDelay was not replaced and still needs
    // clearing.
    Reset();
}

void Oversampler::Reset() {
    for (Stage2x& stage : stages) stage.Reset();
}

}  // namespace raredazo::halfband
