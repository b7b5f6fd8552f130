#pragma once

// Guitar-like test phrases made in code: plucked notes (a noise click, then a
// decaying harmonic tone), slides with continuous phase, swells and silence.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace raredazo::test {

class GuitarPhrase {
public:
    explicit GuitarPhrase(double sampleRate) : rate_(sampleRate) {}

    // A picked note held for `seconds`.
    GuitarPhrase& Pick(double hz, double seconds, double amplitude = 0.5) {
        amplitude_ = amplitude;
        sincePick_ = 0;
        click_ = static_cast<int>(0.002 * rate_);
        picks_.push_back(static_cast<int>(samples_.size()));
        return Glide(hz, hz, seconds);
    }
    // The sounding note moves from `fromHz` to `toHz` (exponentially) over `seconds`, no pick.
    GuitarPhrase& Glide(double fromHz, double toHz, double seconds) {
        const int n = static_cast<int>(std::lround(seconds * rate_));
        for (int i = 0; i < n; ++i) {
            const double f = fromHz * std::pow(toHz / fromHz, static_cast<double>(i) / n);
            Add(f);
        }
        return *this;
    }
    // A note that rises without a pick, at a constant rate in dB, from `from` to `peak` over `seconds`.
    GuitarPhrase& Swell(double hz, double seconds, double from, double peak) {
        const int n = static_cast<int>(std::lround(seconds * rate_));
        for (int i = 0; i < n; ++i) {
            amplitude_ = from * std::pow(peak / from, static_cast<double>(i) / n);
            sincePick_ = 0;
            Add(hz);
        }
        return *this;
    }
    GuitarPhrase& Silence(double seconds) {
        const int n = static_cast<int>(std::lround(seconds * rate_));
        for (int i = 0; i < n; ++i) samples_.push_back(0.0f);
        amplitude_ = 0.0;
        return *this;
    }

    const std::vector<float>& Samples() const { return samples_; }
    const std::vector<int>& Picks() const { return picks_; }
    int Length() const { return static_cast<int>(samples_.size()); }

private:
    void Add(double hz) {
        phase_ += hz / rate_;
        phase_ -= std::floor(phase_);
        double tone = 0.0;
        for (int k = 1; k <= 5; ++k) tone += std::sin(2.0 * std::numbers::pi * k * phase_) / k;
        const double decay = amplitude_ * std::exp(-static_cast<double>(sincePick_) / (1.2 * rate_));
        double x = 0.6 * decay * tone;
        if (click_ > 0) {
            --click_;
            seed_ = seed_ * 1664525u + 1013904223u;
            x += amplitude_ * 0.6 * (static_cast<double>(seed_ >> 8) / 8388608.0 - 1.0);
        }
        ++sincePick_;
        samples_.push_back(static_cast<float>(x));
    }

    double rate_;
    double phase_ = 0.0;
    double amplitude_ = 0.0;
    int sincePick_ = 0;
    int click_ = 0;
    std::uint32_t seed_ = 12345u;
    std::vector<float> samples_;
    std::vector<int> picks_;
};

// A plucked string rich in harmonics: `harmonics` partials at 1/k, a linear
// 2 ms attack and an exponential decay with time constant `decaySeconds`,
// appended to `x` for `seconds`. Each call starts a fresh pluck (the string's
// previous vibration is stopped).
inline void AppendHarmonicPluck(std::vector<float>& x, double sampleRate, double hz, double seconds,
                                double decaySeconds = 1.0, double amplitude = 0.3, int harmonics = 10) {
    const int n = static_cast<int>(std::lround(seconds * sampleRate));
    const double attack = 0.002 * sampleRate;
    for (int i = 0; i < n; ++i) {
        const double t = i / sampleRate;
        double tone = 0.0;
        for (int k = 1; k <= harmonics; ++k) tone += std::sin(2.0 * std::numbers::pi * k * hz * t) / k;
        const double rise = i < attack ? i / attack : 1.0;
        x.push_back(static_cast<float>(amplitude * rise * std::exp(-t / decaySeconds) * tone));
    }
}

}  // namespace raredazo::test
