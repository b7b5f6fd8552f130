#pragma once

// The short fade with which an effect cuts a sound it is done with: a reverb
// tank about to be cleared, or convolvers that new ones have replaced, go on
// for a few milliseconds under a falling half-cosine gain instead of stopping
// on a step, which would click. Sized by Prepare; on the audio thread it only
// counts.

#include <algorithm>
#include <cmath>
#include <numbers>

namespace raredazo {

class TailFade {
public:
    static constexpr double kMilliseconds = 5.0;

    // The fade's length at the rate, at least one sample; a fade under way ends.
    void Prepare(double sampleRate) {
        const double samples = kMilliseconds * 0.001 * sampleRate;
        length_ = std::isfinite(samples) ? static_cast<int>(std::lround(std::clamp(samples, 1.0, 1e6))) : 1;
        remaining_ = 0;
    }

    void Start() { remaining_ = length_; }
    void Stop() { remaining_ = 0; }
    bool Active() const { return remaining_ > 0; }
    int Length() const { return length_; }
    int Remaining() const { return remaining_; }

    // The gain for the outgoing sound's next sample: 0.5 (1 + cos(pi k / N))
    // at the k-th of N samples, so it leaves 1 without a corner and is exactly
    // 0 on the last sample and after. Audio thread: no allocation.
    float Next() {
        if (remaining_ <= 0) return 0.0f;
        if (--remaining_ == 0) return 0.0f;
        const double k = static_cast<double>(length_ - remaining_);
        return static_cast<float>(0.5 * (1.0 + std::cos(std::numbers::pi * k / static_cast<double>(length_))));
    }

private:
    int length_ = 240;
    int remaining_ = 0;
};

}  // namespace raredazo
