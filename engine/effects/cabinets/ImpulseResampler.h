#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace raredazo {

// Longest impulse the resampler will produce (about 87 s at 48 kHz). A request
// for more, which only a corrupt or hostile sample rate can cause, is refused.
inline constexpr std::uint64_t kMaxResampledImpulseLength = std::uint64_t{1} << 22;

// Converts an impulse response from fromRate to toRate in place with 128-tap
// Blackman-windowed sinc interpolation (double precision) and scales it by
// fromRate / toRate. The impulse is left untouched when it is empty, a rate is
// not finite or not positive, or the rates lie within 1 Hz of each other.
// Returns false, with the impulse untouched, when the result would be longer
// than kMaxResampledImpulseLength or cannot be allocated. Off the audio thread.
bool ResampleImpulseForConvolution(std::vector<float>& impulse, double fromRate, double toRate);

namespace impulse_resampler_detail {

inline constexpr int kTaps = 128;

// Tables of the angle-addition form of the kernel, so that a whole kernel at
// any fractional position costs no trigonometric call per tap.
struct KernelBuilder {
    explicit KernelBuilder(double cutoff);

    // Tap k of the kernel for the fractional position f (0 <= f < 1).
    void Build(double f, double* out) const;

    double cutoff = 1.0;
    std::array<double, kTaps> cosCut{};
    std::array<double, kTaps> sinCut{};
    std::array<double, kTaps> cosWin1{};
    std::array<double, kTaps> sinWin1{};
    std::array<double, kTaps> cosWin2{};
    std::array<double, kTaps> sinWin2{};
};

}  // namespace impulse_resampler_detail
}  // namespace raredazo
