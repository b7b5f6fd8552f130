/*
 * Turns the samples pushed by the audio path into the smoothed band levels of a spectrum display.
 * Push stores samples in a ring and publishes a running count; Analyze compares that count with
 * the one it last handled and, if it has grown, transforms the newest block and reduces it to one
 * target level per band. The displayed levels then move towards the targets at a speed set by the
 * time between calls. The ring and its count are the state shared between the threads; the rest
 * belongs to the analysing side. Configure must have run before ComputeTarget, which Analyze sees
 * to.
 */
#include "engine/graph/SpectrumTap.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace raredazo {

// Radix-2 FFT tables for one fixed length, which must be a power of two. The work buffer is a
// member, so a transform needs no buffer of its own, but two transforms must not share one
// instance at the same time.
struct SpectrumTap::FftTables {
    int stages = 0;
    std::vector<std::vector<std::complex<float>>> twiddles;  // per stage s: 2^(s-1) factors
    std::vector<std::uint32_t> bitReverse;
    std::vector<std::complex<float>> work;

    explicit FftTables(int n) {
        while ((1 << stages) < n) ++stages;
        twiddles.resize(static_cast<std::size_t>(stages));
        for (int s = 1; s <= stages; ++s) {
            const int half = 1 << (s - 1);
            const int span = 1 << s;
            auto& table = twiddles[static_cast<std::size_t>(s - 1)];
            table.resize(static_cast<std::size_t>(half));
            table[0] = {1.0f, 0.0f};
            for (int k = 1; k < half; ++k) {
                const float angle =
                    -2.0f * std::numbers::pi_v<float> * static_cast<float>(k) / static_cast<float>(span);
                table[static_cast<std::size_t>(k)] = {std::cos(angle), std::sin(angle)};
            }
        }
        bitReverse.resize(static_cast<std::size_t>(n));
        // Reverses the lowest `stages` bits of each index: with n = 8, index 1 (001) maps to 4
        // (100).
        for (int i = 0; i < n; ++i) {
            std::uint32_t reversed = 0;
            for (int b = 0; b < stages; ++b)
                if (i & (1 << b)) reversed |= 1u << (stages - 1 - b);
            bitReverse[static_cast<std::size_t>(i)] = reversed;
        }
        work.resize(static_cast<std::size_t>(n));
    }

    void Transform(const std::vector<std::complex<float>>& in, std::vector<std::complex<float>>& out) {
        const std::size_t n = in.size();
        // Reordering the input first lets the butterflies below run in place; stage s joins pairs
        // of 2^(s-1)-point results into 2^s-point ones.
        for (std::size_t i = 0; i < n; ++i) work[bitReverse[i]] = in[i];
        for (int s = 1; s <= stages; ++s) {
            const std::size_t half = std::size_t{1} << (s - 1);
            const std::size_t span = half * 2;
            const auto& table = twiddles[static_cast<std::size_t>(s - 1)];
            for (std::size_t start = 0; start < n; start += span)
                for (std::size_t k = 0; k < half; ++k) {
                    const auto t = table[k] * work[start + k + half];
                    const auto u = work[start + k];
                    work[start + k] = u + t;
                    work[start + k + half] = u - t;
                }
        }
        out = work;
    }
};

SpectrumTap::SpectrumTap() : ring(new std::atomic<float>[kRingSize]) {
    for (std::size_t i = 0; i < kRingSize; ++i) ring[i].store(0.0f, std::memory_order_relaxed);
    target.fill(kFloorDb);
    display.fill(kFloorDb);
}

// Defined here because the unique_ptr member needs the complete FftTables type to delete it.
SpectrumTap::~SpectrumTap() = default;

// Doubling the length with the rate keeps bins at most 6 Hz apart up to 49152 Hz: 48000 / 8192 is
// about 5.9 Hz.
std::int32_t SpectrumTap::FftSizeFor(double sampleRate) {
    if (!std::isfinite(sampleRate) || sampleRate <= 0.0) return 8192;
    if (sampleRate <= 12288.0) return 2048;
    if (sampleRate <= 24576.0) return 4096;
    if (sampleRate <= 49152.0) return 8192;
    return 16384;
}

// Neighbouring bands differ by a constant ratio, 1000^(1/127) or about 1.056.
double SpectrumTap::BinFrequencyHz(int band) {
    return 20.0 * std::exp(band * (1.0 / 127.0) * std::log(1000.0));
}

// Audio path: no allocation, no lock.
void SpectrumTap::Push(const float* left, const float* right, int count) {
    if (left == nullptr || count < 1) return;
    // A block longer than the ring keeps only its newest samples, and the count grows by those
    // stored, not by `count`.
    const int taken = std::min<int>(count, static_cast<int>(kRingSize));
    const int first = count - taken;
    std::uint64_t position = writeCount.load(std::memory_order_relaxed);
    for (int i = first; i < count; ++i) {
        const float value = right != nullptr ? (left[i] + right[i]) * 0.5f : left[i];
        ring[position % kRingSize].store(value, std::memory_order_relaxed);
        ++position;
    }
    // The release store comes after the samples, so a reader that acquires this count also sees
    // the samples it covers.
    writeCount.store(position, std::memory_order_release);
}

void SpectrumTap::Restart() {
    // Samples pushed before this point are left out of later analyses, and the next Analyze jumps
    // straight to its target instead of gliding from the old display.
    readStart = analyzedCount = writeCount.load(std::memory_order_acquire);
    targetTime = Clock::time_point{};
    smoothingPrimed = false;
    target.fill(kFloorDb);
}

void SpectrumTap::Configure(double rate) {
    configuredRate = rate;
    const double r = (std::isfinite(rate) && rate > 0.0) ? rate : 48000.0;
    const std::int32_t n = FftSizeFor(r);
    if (n != fftSize || !fftPlan) {
        fftSize = n;
        fftPlan = std::make_unique<FftTables>(n);
        window.assign(static_cast<std::size_t>(n), 0.0f);
        for (int i = 1; i < n; ++i)
            window[static_cast<std::size_t>(i)] =
                static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / n)));
        fftInput.assign(static_cast<std::size_t>(n), {});
        fftOutput.assign(static_cast<std::size_t>(n), {});
        power.assign(static_cast<std::size_t>(n / 2), 0.0f);
    }
    constexpr double kLowerEdge = 0.9731705914572345;  // 1000^(-1/254)
    constexpr double kUpperEdge = 1.027569070395552;   // 1000^(1/254)
    const int halfN = fftSize / 2;
    for (int i = 0; i < kBands; ++i) {
        const double f = BinFrequencyHz(i);
        const double k = f * fftSize / r;
        auto& band = bands[static_cast<std::size_t>(i)];
        band.disabled = f >= 0.49 * r;
        // Bins from the lower edge up to, but not including, the upper edge belong to the band;
        // bin 0 (DC) is excluded. At 48000 Hz band 0 has k = 3.41 and edges 3.32 and 3.51, giving
        // loBin 4 and hiBin 3: an empty range, which ComputeTarget handles by interpolating.
        band.loBin = std::max(static_cast<std::int32_t>(std::ceil(k * kLowerEdge)), 1);
        const auto hi = static_cast<std::int32_t>(std::ceil(k * kUpperEdge));
        band.hiBin = hi >= halfN ? halfN - 1 : hi - 1;
        // Stopping at halfN - 2 keeps the interpolation's upper neighbour inside the power array.
        band.position = std::clamp(k, 0.0, static_cast<double>(halfN - 2));
        // Tilts by 3 dB per octave around 1 kHz, so 2 kHz gains 3 dB and 500 Hz loses 3 dB.
        band.tiltDb = static_cast<float>(3.0 * std::log2(f / 1000.0));
    }
}

void SpectrumTap::ComputeTarget() {
    const std::uint64_t n = static_cast<std::uint64_t>(fftSize);
    // Shortly after a restart the block is padded with zeros at its old end: 1000 samples in an
    // 8192-point block leave the first 7192 zero.
    const std::uint64_t available = std::min(n, analyzedCount - readStart);
    for (std::uint64_t j = 0; j < n; ++j) {
        // Sample number analyzedCount - n + j; only the newest `available` count.
        const bool valid = j >= n - available;
        const float sample = valid ? ring[(analyzedCount - n + j) % kRingSize].load(std::memory_order_relaxed) : 0.0f;
        fftInput[j] = {sample * window[j], 0.0f};
    }
    fftPlan->Transform(fftInput, fftOutput);
    // The window halves a sine's amplitude and the real input splits it between two mirrored bins,
    // so 4 / n brings a full-scale sine on a bin centre to power 1, or 0 dB.
    const float scale = 4.0f / static_cast<float>(n);
    const float scale2 = scale * scale;
    for (std::size_t k = 0; k < power.size(); ++k) power[k] = std::norm(fftOutput[k]) * scale2;

    for (int i = 0; i < kBands; ++i) {
        const auto& band = bands[static_cast<std::size_t>(i)];
        if (band.disabled) {
            target[static_cast<std::size_t>(i)] = kFloorDb;
            continue;
        }
        float p = 0.0f;
        if (band.hiBin < band.loBin) {
            const auto lo = static_cast<std::size_t>(std::floor(band.position));
            const double frac = band.position - static_cast<double>(lo);
            p = static_cast<float>(power[lo] + (power[lo + 1] - power[lo]) * frac);
        } else {
            // Takes the strongest bin rather than the sum, so a steady tone does not read higher
            // merely because its band is wider.
            for (int b = band.loBin; b <= band.hiBin; ++b) p = std::max(p, power[static_cast<std::size_t>(b)]);
        }
        // The lower limit keeps log10 away from zero; it gives -120 dB, which stays under the
        // floor even with the largest tilt of about +13 dB.
        float level = static_cast<float>(10.0 * std::log10(std::max(static_cast<double>(p), 1e-12))) + band.tiltDb;
        if (!std::isfinite(level) || level < kFloorDb)
            level = kFloorDb;
        else if (level > 0.0f)
            level = 0.0f;
        target[static_cast<std::size_t>(i)] = level;
    }
}

void SpectrumTap::Analyze(double rate, std::array<float, kBands>& out, Clock::time_point now) {
    if (!fftPlan || rate != configuredRate) Configure(rate);
    const std::uint64_t written = writeCount.load(std::memory_order_acquire);
    if (written == analyzedCount || readStart >= written) {
        // Without new samples the last target holds for 300 ms, so gaps between audio blocks do
        // not make the display drop.
        if (now - targetTime > std::chrono::nanoseconds(300'000'000)) target.fill(kFloorDb);
    } else {
        analyzedCount = written;
        targetTime = now;
        ComputeTarget();
    }
    if (smoothingPrimed) {
        const double dt = std::clamp(std::chrono::duration<double>(now - analyzeTime).count(), 0.0, 1.0);
        // Time constants are 20 ms upwards and 300 ms downwards. At 60 calls per second a level
        // covers about 57% of a rise per call but only 5% of a fall.
        const auto rise = static_cast<float>(1.0 - std::exp(-50.0 * dt));
        const auto fall = static_cast<float>(1.0 - std::exp(-dt / 0.3));
        for (int i = 0; i < kBands; ++i) {
            auto& d = display[static_cast<std::size_t>(i)];
            const float t = target[static_cast<std::size_t>(i)];
            d += (t - d) * (d < t ? rise : fall);
        }
    } else {
        display = target;
        smoothingPrimed = true;
    }
    analyzeTime = now;
    out = display;
}

}  // namespace raredazo
