/*
 * Converts a sample stream between two rates by weighting 64 neighbouring inputs per output with a
 * tabulated windowed sinc. The constructor reduces the rates to integer steps, PushInput fills a
 * ring and advances the input counter, and PopOutput turns the gap between the two counters into a
 * ring position and a table row. InputSamplesRequiredFor works from the same gap, so both counters
 * must always be changed in the same units.
 */
#include "engine/effects/neural/LanczosResampler.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <mutex>
#include <numbers>

namespace dsp {

namespace {

// The extra row holds the kernel shifted by one whole tap; PopOutput reaches it when a position
// falls exactly on a sample.
constexpr int kRows = LanczosResampler::kTableRows + 1;
constexpr int kTaps = LanczosResampler::kTaps;

struct KernelTables {
    std::vector<double> table;  // kRows × kTaps
    std::vector<double> delta;  // kRows × kTaps: next row minus this one
};

// Filled once per process; resamplers may be built on several threads at once.
const KernelTables& Tables() {
    static KernelTables tables;
    static std::once_flag once;
    std::call_once(once, [] {
        tables.table.resize(static_cast<std::size_t>(kRows) * kTaps);
        tables.delta.resize(static_cast<std::size_t>(kRows) * kTaps);
        for (int r = 0; r < kRows; ++r) {
            for (int i = 0; i < kTaps; ++i) {
                const double x =
                    i + static_cast<double>(r) / LanczosResampler::kTableRows - LanczosResampler::kHalfWidth;
                tables.table[static_cast<std::size_t>(r) * kTaps + i] = LanczosResampler::Kernel(x);
            }
        }
        for (int r = 0; r + 1 < kRows; ++r) {
            for (int i = 0; i < kTaps; ++i) {
                const std::size_t at = static_cast<std::size_t>(r) * kTaps + i;
                tables.delta[at] = tables.table[at + kTaps] - tables.table[at];
            }
        }
        // The last row has no successor to subtract, so it takes row 0's differences; at u = 8192
        // the fraction f is 0 and they add nothing.
        for (int i = 0; i < kTaps; ++i) tables.delta[static_cast<std::size_t>(kRows - 1) * kTaps + i] = tables.delta[i];
    });
    return tables;
}

std::int64_t Gcd(std::int64_t a, std::int64_t b) {
    while (b != 0) {
        const std::int64_t t = a % b;
        a = b;
        b = t;
    }
    return a < 0 ? -a : a;
}

float StoreRate(double rate) {
    // Held within float's range first (NaN as 0), so the conversion is defined.
    const float stored = static_cast<float>(std::isnan(rate) ? 0.0 : std::clamp(rate, -1e30, 1e30));
    const double widened = static_cast<double>(stored);
    // This only warns: the fraction stays in the stored rate and the constructor drops it, so
    // 44100.5 runs as 44100.
    if (widened != std::trunc(widened)) {
        std::cerr << "Expected long-like sample rate; got " << widened << " instead! Truncating..." << std::endl;
    }
    return stored;
}

}  // namespace

double LanczosResampler::Kernel(double x) noexcept {
    // Avoids 0 / 0 at the centre, where the limit is 1.
    if (std::fabs(x) < 1e-7) return 1.0;
    constexpr double kScale = kHalfWidth / (std::numbers::pi * std::numbers::pi);
    return kScale * std::sin(std::numbers::pi * x) * std::sin(std::numbers::pi * x / kHalfWidth) / (x * x);
}

LanczosResampler::LanczosResampler(double inputRate, double outputRate)
    : mRing(2 * static_cast<std::size_t>(kRingSize), 0.0),
      mInputRate(StoreRate(inputRate)),
      mOutputRate(StoreRate(outputRate)) {
    // A rate that truncates to nothing would divide by zero below; it is run
    // as 1 Hz. One above 1e12 Hz is held there before it becomes an integer.
    const auto whole = [](float rate) -> std::int64_t {
        if (!(rate >= 1.0f)) return 1;
        return rate < 1e12f ? static_cast<std::int64_t>(rate) : std::int64_t{1000000000000};
    };
    const std::int64_t in = whole(mInputRate);
    const std::int64_t out = whole(mOutputRate);
    const std::int64_t g = Gcd(in, out);
    // For 48000 to 44100 Hz, g is 300: each output adds 160 units, each input 147, and 147 units
    // span one input sample.
    mPhaseOutIncr = in / g;
    mPhaseInIncr = out / g;
    mPhaseDenominator = out / g;
    (void)Tables();
}

void LanczosResampler::PushInput(const double* samples, int n) noexcept {
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
        mRing[static_cast<std::size_t>(mWritePos)] = samples[i];
        // The second copy lets PopOutput read its 64 samples as one contiguous run where the ring
        // wraps.
        mRing[static_cast<std::size_t>(mWritePos) + kRingSize] = samples[i];
        mWritePos = (mWritePos + 1) & (kRingSize - 1);
    }
    mPhaseIn += static_cast<std::int64_t>(n) * mPhaseInIncr;
}

int LanczosResampler::PopOutput(double* destination, int maxOutputs) noexcept {
    const KernelTables& tables = Tables();
    const double invDen = 1.0 / static_cast<double>(mPhaseDenominator);
    // With a lag above 33 input samples, k is at most mWritePos - 34, so the newest tap, k + 31,
    // has already been written.
    const auto threshold = static_cast<std::uint64_t>(33 * mPhaseDenominator);
    int written = 0;
    while (written<maxOutputs&& static_cast<std::uint64_t>(mPhaseIn - mPhaseOut)> threshold) {
        const double lag = static_cast<double>(mPhaseIn - mPhaseOut) * invDen;
        const double p = static_cast<double>(mWritePos) - lag;
        const double k = std::floor(p);
        // With mWritePos 100 and lag 33.25, p is 66.75, k is 66 and u is 0.25 × 8192 = 2048: row
        // 2048, f = 0.
        const double u = (k + lag + (1.0 - static_cast<double>(mWritePos))) * kTableRows;
        const double rowPart = std::trunc(u);
        int row = static_cast<int>(rowPart);
        if (row > kTableRows) row = kTableRows;
        if (row < 0) row = 0;
        const double f = u - rowPart;
        std::int64_t j = static_cast<std::int64_t>(k) & (kRingSize - 1);
        // Moving a low j to the second copy keeps j - 32 from going below the start: 5 becomes
        // 131077.
        if (j <= kHalfWidth) j += kRingSize;
        const double* x = mRing.data() + (j - kHalfWidth);
        const double* t = tables.table.data() + static_cast<std::size_t>(row) * kTaps;
        const double* d = tables.delta.data() + static_cast<std::size_t>(row) * kTaps;
        double sum = 0.0;
        for (int i = 0; i < kTaps; ++i) sum += x[i] * (t[i] + f * d[i]);
        destination[written++] = sum;
        mPhaseOut += mPhaseOutIncr;
    }
    return written;
}

std::size_t LanczosResampler::InputSamplesRequiredFor(int n) const noexcept {
    const double x = static_cast<double>(mPhaseIn - mPhaseOut - static_cast<std::int64_t>(n) * mPhaseOutIncr) /
                     static_cast<double>(mPhaseDenominator);
    // x is the lag left after n outputs. Returning early keeps a negative value out of the
    // unsigned conversion; otherwise x = 30.5 gives 3, which lifts the lag to 33.5.
    if (x > 34.0) return 0;
    return static_cast<std::size_t>(34.0 - x);
}

void LanczosResampler::RenormalizePhases() noexcept {
    // Must come before mPhaseOut is zeroed, or the lag would be lost.
    mPhaseIn -= mPhaseOut;
    mPhaseOut = 0;
}

void LanczosResampler::ClearRing() noexcept {
    std::fill(mRing.begin(), mRing.end(), 0.0);
}

}  // namespace dsp
