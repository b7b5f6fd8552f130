/*
 * Holds the non-template helpers behind the drive pedals. The render asks once per process call
 * whether it may take the AVX2 path and rescales when the nominal level changes; clip choices
 * become a shape plus a window ratio.
 */
#include "engine/effects/amps/DrivePedal.h"

#include <atomic>

namespace raredazo::drive {

namespace {
// Asked when the program starts, so that the audio thread only reads it.
const bool gHasAvx2Fma = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}();
std::atomic<bool> gAvx2FmaAllowed{true};
}  // namespace

bool HasAvx2Fma() {
    return gHasAvx2Fma && gAvx2FmaAllowed.load(std::memory_order_relaxed);
}

// Permission cannot add support: passing true on a CPU without both features leaves HasAvx2Fma
// false.
void AllowAvx2Fma(bool allowed) {
    gAvx2FmaAllowed.store(allowed, std::memory_order_relaxed);
}

double VoltsPerUnit(double levelDbfs) {
    // NaN would pass through the clamp below, so it is replaced first.
    double level = std::isfinite(levelDbfs) ? levelDbfs : -18.0;
    level = std::min(std::max(level, -30.0), -6.0);
    // For example, -18 gives 0.25 * 10^0.9, about 1.986.
    return 0.25 * std::pow(10.0, -level / 20.0);
}

double OnePoleCoefficient(double cutoffHz, double sampleRate) {
    return TptOnePole<double>::Coefficient(cutoffHz, sampleRate);
}

ResolvedClip ResolveClipChoice(int choice, const ClipShape& stock) {
    // Each factor below is one over the chosen thresholds' sum: 1.2 and 0.6 give 1 / 1.8 = 0.5556.
    const double s = stock.positiveThreshold + stock.negativeThreshold;
    auto make = [](ClipCurve curve, double positive, double negative, double ratio) {
        return ResolvedClip{ClipShape{positive, curve, negative, curve}, ratio};
    };
    if (choice <= 0) return ResolvedClip{stock, 1.0};
    switch (choice) {
        case 1:
            return make(ClipCurve::Algebraic, 0.6, 0.6, s * 0.8333333333333334);
        case 2:
            return make(ClipCurve::Algebraic, 1.2, 0.6, s * 0.5555555555555556);
        case 3:
            return make(ClipCurve::Algebraic, 1.7, 1.7, s * 0.29411764705882354);
        case 4:
            return make(ClipCurve::Arctangent, 0.32, 0.32, s * 1.5625);
        case 5:
            return make(ClipCurve::Arctangent, 0.85, 0.85, s * 0.5882352941176471);
        default:
            return make(ClipCurve::Hard, 4.0, 4.0, s * 0.125);
    }
}

}  // namespace raredazo::drive
