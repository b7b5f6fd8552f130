/*
 * Adds level-dependent colour to the cabinet's input and reads delayed samples from rings for
 * lining up two impulse slots. Both parts need Prepare before use, since it derives the
 * coefficients from the sample rate and sizes the rings. The caller runs Process for both channels
 * of a frame and then Glide once, so the channels share one drive value.
 */
#include "engine/effects/cabinets/CabinetFilters.h"

#include <algorithm>
#include <cmath>

#include "engine/effects/framework/OnePole.h"

namespace raredazo {

void SpeakerDrive::Prepare(double fs) {
    sampleRate = fs;
    lowpassCoeff = OnePole<double>::Coefficient(std::min(fs / 4.0, cutoffHz), fs);
    attackCoeff = OnePoleSmoothingCoefficient(20.0, fs);
    releaseCoeff = OnePoleSmoothingCoefficient(2.5, fs);
    smoothingCoeff = OnePoleSmoothingCoefficient(50.0, fs);
    ResetState();
}

void SpeakerDrive::SetCutoff(double hz) {
    cutoffHz = hz;
    lowpassCoeff = OnePole<double>::Coefficient(std::min(sampleRate / 4.0, cutoffHz), sampleRate);
}

void SpeakerDrive::ResetState() {
    lowpass[0] = lowpass[1] = 0.0;
    envelope[0] = envelope[1] = 0.0;
    currentDrive = targetDrive;
    driveGain = std::pow(10.0, 0.9 * currentDrive);
}

double SpeakerDrive::Process(double x, int ch) {
    const double d = currentDrive;
    if (d <= 1e-6) {
        lowpass[ch] = 0.0;
        envelope[ch] = 0.0;
        return x;
    }
    // A NaN let into the low-pass or envelope would stay there for good.
    if (!std::isfinite(x)) x = 0.0;
    lowpass[ch] += (x - lowpass[ch]) * lowpassCoeff;
    const double g = driveGain;
    const double p = (x * g) * (x * g);
    envelope[ch] += (p - envelope[ch]) * (p > envelope[ch] ? attackCoeff : releaseCoeff);
    const double h = std::clamp(lowpass[ch] * g, -1.5, 1.5);
    // Only the difference between shaped and plain low band is added. At the clamp the cubic is
    // flat: 1.5 - 0.148148 * 3.375 = 1.0.
    double y = x + d * ((h - 0.14814814814814814 * h * h * h) / g - lowpass[ch]);
    if (envelope[ch] > 0.0158) {
        // The envelope holds power, so the fourth root halves the excess in dB: four times the
        // threshold (+6 dB) gives 0.707 (-3 dB). The floor stops reduction near 6 dB.
        const double reduction = std::max(std::pow(0.0158 / envelope[ch], 0.25), 0.50118723362727);
        y *= 1.0 + d * (reduction - 1.0);
    }
    return y;
}

void SpeakerDrive::Glide() {
    if (currentDrive == targetDrive) return;
    currentDrive += (targetDrive - currentDrive) * smoothingCoeff;
    if (std::abs(currentDrive - targetDrive) < 1e-6) currentDrive = targetDrive;
    driveGain = std::pow(10.0, 0.9 * currentDrive);
}

void IrSlotAlignment::Prepare(double fs, int block) {
    maxBlock = std::max(1, block);
    std::uint64_t wanted;
    if (fs > 0.0) {
        sampleRate = fs;
        smoothingCoeff = std::exp(-50.0 / fs);
        wanted = static_cast<std::uint64_t>(std::ceil(0.01 * fs)) + static_cast<std::uint64_t>(maxBlock) + 4;
    } else {
        sampleRate = 48000.0;
        smoothingCoeff = 0.9989588756797245;
        wanted = static_cast<std::uint64_t>(maxBlock) + 484;
    }
    // A power of two lets the mask wrap indices, even when an unsigned subtraction passes below
    // zero. At 48 kHz with blocks of 512, 996 wanted samples become 1024.
    std::uint64_t capacity = 1;
    while (capacity < wanted) capacity <<= 1;
    ringLeft.assign(capacity, 0.0f);
    ringRight.assign(capacity, 0.0f);
    mask = capacity - 1;
    const auto frames = static_cast<std::size_t>(maxBlock);
    alignedALeft.assign(frames, 0.0f);
    alignedARight.assign(frames, 0.0f);
    alignedBLeft.assign(frames, 0.0f);
    alignedBRight.assign(frames, 0.0f);
    writePosition = 0;
    currentDelay = active ? TargetDelaySamples() : 0.0;
}

void IrSlotAlignment::ResetState() {
    std::fill(ringLeft.begin(), ringLeft.end(), 0.0f);
    std::fill(ringRight.begin(), ringRight.end(), 0.0f);
    writePosition = 0;
    currentDelay = active ? TargetDelaySamples() : 0.0;
}

float IrSlotAlignment::Read(int channel, std::uint64_t i, double delay) const {
    const std::vector<float>& ring = channel == 0 ? ringLeft : ringRight;
    const auto n = static_cast<std::uint64_t>(delay);
    const double f = delay - static_cast<double>(n);
    // Below one sample of delay the four-point formula would need the sample after i, so two
    // points are blended linearly. A delay of 2.25 gives n = 2, f = 0.25 and reads i-1 to i-4.
    if (n == 0) {
        const double y0 = ring[i & mask];
        const double y1 = ring[(i - 1) & mask];
        return static_cast<float>(y0 + (y1 - y0) * f);
    }
    const std::uint64_t b = i - n;
    const double ym1 = ring[(b + 1) & mask];
    const double y0 = ring[b & mask];
    const double y1 = ring[(b - 1) & mask];
    const double y2 = ring[(b - 2) & mask];
    return static_cast<float>(ym1 * (-f * (f - 1.0) * (f - 2.0) / 6.0) +
                              y0 * ((f + 1.0) * (f - 1.0) * (f - 2.0) / 2.0) + y1 * (-(f + 1.0) * f * (f - 2.0) / 2.0) +
                              y2 * ((f + 1.0) * f * (f - 1.0) / 6.0));
}

}  // namespace raredazo
