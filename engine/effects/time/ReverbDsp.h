#pragma once

// Small building blocks shared by the algorithmic reverbs: rings read with
// linear interpolation, the rational soft clipper and denormal hygiene.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/effects/framework/EffectMath.h"

namespace raredazo::reverb_dsp {

// A ring of past samples whose length need not be a power of two. The write
// index is the slot the next sample goes to; "n frames ago" is index - n.
struct Ring {
    std::vector<float> buffer;
    std::size_t writeIndex = 0;

    // At least four slots, so both taps of the longest linear read stay inside.
    void Resize(std::size_t length) {
        buffer.assign(std::max<std::size_t>(length, 4), 0.0f);
        writeIndex = 0;
    }
    void Clear() {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        writeIndex = 0;
    }
    std::size_t Length() const { return buffer.size(); }
    bool Empty() const { return buffer.empty(); }

    // Longest delay a linear read may ask for (both taps stay inside the ring).
    float MaxDelay() const { return static_cast<float>(buffer.size() - 2); }

    // The sample written n frames ago, 0 <= n < length.
    float Ago(std::size_t n) const {
        const std::size_t len = buffer.size();
        std::size_t index = writeIndex + len - n;
        if (index >= len) index -= len;
        return buffer[index];
    }

    // Linear interpolation between the samples written floor(d) and floor(d) + 1
    // frames ago; d must already be clamped to [1, MaxDelay()].
    float ReadLinear(float delay) const {
        // A signed conversion is one instruction; the delay is never negative.
        const auto whole = static_cast<std::int32_t>(delay);
        const float f = delay - static_cast<float>(whole);
        const std::size_t len = buffer.size();
        std::size_t index = writeIndex + len - static_cast<std::size_t>(whole);
        if (index >= len) index -= len;
        const float newer = buffer[index];
        index = index == 0 ? len - 1 : index - 1;
        return newer * (1.0f - f) + buffer[index] * f;
    }

    void Push(float value) {
        buffer[writeIndex] = value;
        if (++writeIndex == buffer.size()) writeIndex = 0;
    }
};

inline float ClampDelay(float delay, const Ring& ring) {
    const float hi = ring.MaxDelay();
    return delay < 1.0f ? 1.0f : (delay > hi ? hi : delay);
}

// x (27 + x^2) / (27 + 9 x^2) inside +-5.5, hard +-1 outside.
inline float Saturate(float x) {
    if (x > 5.5f) return 1.0f;
    if (x < -5.5f) return -1.0f;
    const float x2 = x * x;
    return x * (27.0f + x2) / (27.0f + 9.0f * x2);
}

// A tank's state below the floor (by default 1e-9, far above the denormals) set to 0.
inline float FlushTiny(float x, float floor = 1e-9f) {
    return std::fabs(x) < floor ? 0.0f : x;
}

// A non-finite input sample is heard as silence, so it never reaches the tank.
using effect_math::Finite;

// Clamps a parameter value; a value that is not a number takes the upper bound.
inline double ClampParam(double value, double lo, double hi) {
    if (std::isnan(value)) return hi;
    return std::clamp(value, lo, hi);
}

// The saturators' Pade tanh (EffectMath.h).
using effect_math::FastTanh;

// Samples of a time given in milliseconds, truncated, at least `floor`.
inline std::size_t MsToSamples(double ms, double sampleRate, std::size_t floor = 1) {
    const double samples = ms * sampleRate / 1000.0;
    return samples > static_cast<double>(floor) ? static_cast<std::size_t>(samples) : floor;
}

}  // namespace raredazo::reverb_dsp
