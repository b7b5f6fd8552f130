#pragma once

// Signals and measurements shared by the practice tool tests: click tracks,
// onsets, tone frequency by zero crossings, level, loop checks, polling of the
// render thread.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <thread>
#include <vector>

#include "engine/foundation/Wav.h"
#include "tests/support/Mp3FrameWriter.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo::test {

// `seconds` of 2 kHz clicks, 5 ms long, one per beat at `bpm`.
inline std::vector<float> ClickTrack(double bpm, double sampleRate, double seconds) {
    std::vector<float> out(static_cast<std::size_t>(seconds * sampleRate), 0.0f);
    const double beat = 60.0 / bpm * sampleRate;
    const auto clickLength = static_cast<std::size_t>(0.005 * sampleRate);
    for (double start = 0.0; start < static_cast<double>(out.size()); start += beat) {
        const auto first = static_cast<std::size_t>(std::llround(start));
        for (std::size_t j = 0; j < clickLength && first + j < out.size(); ++j)
            out[first + j] = static_cast<float>(0.8 * std::sin(2.0 * std::numbers::pi * 2000.0 * j / sampleRate));
    }
    return out;
}

// MP3 bursts: one tone frame, then `silentFrames` silent ones, `beats` times
// (48 kHz; a beat is (1 + silentFrames) x 1152 frames).
inline std::vector<std::uint8_t> Mp3BurstTrack(int silentFrames, int beats) {
    Mp3Spectrum tone{};
    tone[40] = 1;
    tone[41] = -1;
    const Mp3Spectrum silence{};
    Mp3FrameWriter writer(2);
    for (int b = 0; b < beats; ++b) {
        writer.AddFrame({tone, tone, tone, tone});
        for (int s = 0; s < silentFrames; ++s) writer.AddFrame({silence, silence, silence, silence});
    }
    return writer.Bytes();
}

// Indexes where |x| first rises above `fraction` of the peak, at least
// `refractory` samples after the previous onset.
inline std::vector<std::size_t> Onsets(const std::vector<float>& x, double fraction, std::size_t refractory) {
    float peak = 0.0f;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    std::vector<std::size_t> onsets;
    const float threshold = static_cast<float>(fraction) * peak;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > threshold && (onsets.empty() || i - onsets.back() >= refractory)) onsets.push_back(i);
    }
    return onsets;
}

// Beats per minute from the mean onset interval.
inline double TempoFromOnsets(const std::vector<std::size_t>& onsets, double sampleRate) {
    if (onsets.size() < 3) return 0.0;
    const double interval =
        static_cast<double>(onsets.back() - onsets.front()) / static_cast<double>(onsets.size() - 1);
    return 60.0 * sampleRate / interval;
}

// Frequency of a steady tone from its rising zero crossings (interpolated).
inline double ZeroCrossingFrequency(const std::vector<float>& x, std::size_t from, std::size_t to, double sampleRate) {
    double first = -1.0, last = -1.0;
    int count = 0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, x.size()); ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0.0) first = t;
            last = t;
            ++count;
        }
    }
    return count > 1 ? (count - 1) * sampleRate / (last - first) : 0.0;
}

inline double Cents(double measured, double expected) {
    return 1200.0 * std::log2(measured / expected);
}

// Root mean square of x[from, to).
inline double Rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double sum = 0.0;
    to = std::min(to, x.size());
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

inline double Decibels(double ratio) {
    return 20.0 * std::log10(ratio);
}

// A steady sum of sines, each of peak `amplitude`, starting in sine phase.
inline std::vector<float> SineSum(const std::vector<double>& frequencies, const std::vector<double>& amplitudes,
                                  double sampleRate, std::size_t frames) {
    std::vector<float> out(frames, 0.0f);
    for (std::size_t k = 0; k < frequencies.size(); ++k) {
        const std::vector<float> partial = Sine<float>(frequencies[k], sampleRate, frames, amplitudes[k]);
        for (std::size_t i = 0; i < frames; ++i) out[i] += partial[i];
    }
    return out;
}

// The first index of `heard` that is not `clip` repeated (loop after loop,
// `heard` starting at clip frame `first`), or heard.size() when all of it is.
inline std::size_t FirstFrameOffTheLoop(const std::vector<float>& heard, const std::vector<float>& clip,
                                        std::size_t first = 0) {
    for (std::size_t i = 0; i < heard.size(); ++i)
        if (clip.empty() || heard[i] != clip[(first + i) % clip.size()]) return i;
    return heard.size();
}

// Polls until `done` holds or `seconds` have passed.
inline bool WaitUntil(const std::function<bool()>& done, double seconds = 5.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::vector<std::uint8_t> MonoWav(const std::vector<float>& x, int rate) {
    const std::vector<float>* channels[1] = {&x};
    return util::Encode16BitWav(channels, rate);
}

}  // namespace raredazo::test
