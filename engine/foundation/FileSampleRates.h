#pragma once

// The sample rates the engine takes from a file: the rate a neural model was
// trained at, an impulse response's and a click sample's. Between such a rate
// and the host's, every buffer, ratio and delay is sized from the rate (a
// 100-byte impulse at 1 Hz becomes a million samples at 48 kHz), so a rate
// outside this range is taken for a corrupt or hostile header and the file is
// refused as it is read.

#include <cstdio>
#include <string>

namespace raredazo::util {

inline constexpr double kMinFileSampleRate = 8000.0;
inline constexpr double kMaxFileSampleRate = 1e6;
inline constexpr const char* kFileSampleRateRange = "8 kHz to 1 MHz";

// False for NaN, which fails both comparisons.
constexpr bool IsFileSampleRate(double rate) {
    return rate >= kMinFileSampleRate && rate <= kMaxFileSampleRate;
}

// "sample rate <rate> Hz is outside 8 kHz to 1 MHz", the rate in up to ten
// digits, so that every whole rate a WAV header can hold is shown as it is.
inline std::string FileSampleRateRefusal(double rate) {
    char text[96];
    std::snprintf(text, sizeof text, "sample rate %.10g Hz is outside %s", rate, kFileSampleRateRange);
    return text;
}

}  // namespace raredazo::util
