/*
 * Builds the half-band taps and loads them into stages whose per-sample filtering is inline in the
 * header. SetTaps must run before audio, since a stage's taps start at zero; Clear wipes only
 * histories and write positions, so a stream can restart without a new design.
 */
#include "engine/effects/amps/HalfBandFir.h"

#include <cmath>
#include <numbers>

namespace raredazo::builtin_amp {

std::array<float, kHalfBandTaps> DesignHalfBandTaps() {
    constexpr double pi = std::numbers::pi;
    std::array<float, kHalfBandTaps> taps{};
    double sum = 0.0;
    for (int j = 0; j < kHalfBandTaps; ++j) {
        const int n = j - 32;
        // The centre would divide by zero; at other even offsets the sinc is zero, which a rounded
        // pi would miss slightly.
        if (n == 0 || n % 2 == 0) continue;
        const double window = 0.42 + 0.5 * std::cos(pi * n / 32.0) + 0.08 * std::cos(pi * n / 16.0);
        taps[j] = static_cast<float>(window * std::sin(pi * n / 2.0) / (pi * n));
        sum += taps[j];
    }
    // With the odd taps summing to 0.5, the doubling in Interpolate gives both output phases unity
    // gain at DC.
    for (int j = 1; j < kHalfBandTaps; j += 2) taps[j] = static_cast<float>(taps[j] * 0.5 / sum);
    taps[32] = 0.5f;
    return taps;
}

void HalfBandFir::SetTaps(const std::array<float, kHalfBandTaps>& designed) {
    taps = designed;
    // Window index k holds x[n - 31 + k]: tap 2m + 1 weighs x[n - m].
    for (int k = 0; k < 32; ++k) oddTaps[k] = taps[2 * (31 - k) + 1];
}

void HalfBandFir::Clear() {
    upHistory.fill(0.0f);
    downFirstHistory.fill(0.0f);
    downSecondHistory.fill(0.0f);
    upIndex = 0;
    downIndex = 0;
}

void FirOversampler::SetTaps(const std::array<float, kHalfBandTaps>& taps) {
    interpolator2x.SetTaps(taps);
    decimator2x.SetTaps(taps);
    interpolator4x.SetTaps(taps);
    decimator4x.SetTaps(taps);
}

void FirOversampler::Clear() {
    interpolator2x.Clear();
    decimator2x.Clear();
    interpolator4x.Clear();
    decimator4x.Clear();
}

}  // namespace raredazo::builtin_amp
