#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/graph/SignalGraphExecutor.h"

namespace raredazo {

// The configuration of one mixer slot.
struct PresetInstanceConfig {
    std::string id;
    std::string name;
    double mix = 1.0;  // 0..1
    bool mute = false;
    bool solo = false;
    double pan = 0.0;  // -1 left .. +1 right

    bool operator==(const PresetInstanceConfig&) const = default;
};

// One preset graph sounding inside the mixer: its slot configuration, its
// executor, its block buffers and the fade state machine (fade-in, tail hold,
// fade-out). It keeps state and computes gains; the voice pool decides when a
// voice starts and ends.
//
// Threads: changed on the audio thread inside the mixer's block and on the
// message thread under the engine mutex. `fadeState` is also read by readers
// inside the pool's read scope on other threads, so it is a relaxed atomic.
struct PresetInstance {
    enum class FadeState : std::int32_t { None = 0, FadingIn = 1, TailHold = 2, FadingOut = 3 };

    PresetInstanceConfig config;
    SignalGraphExecutor executor;
    std::vector<float> outL;
    std::vector<float> outR;
    std::vector<float> tailInL;
    std::vector<float> tailInR;
    // The voice's input when a pool worker runs it, its own so that a late
    // worker never reads the mixer's next block.
    std::vector<float> jobInL;
    std::vector<float> jobInR;
    // Audio thread: the task of the mixer's pool that still runs this voice
    // late, or -1. While one does, the voice is the worker's: it is neither
    // run, mixed nor collected.
    std::int32_t lateJob = -1;
    std::int32_t cost = 1;
    bool hasTail = false;
    std::atomic<FadeState> fadeState{FadeState::None};
    std::int32_t fadeRemaining = 0;
    std::int32_t fadeLength = 0;
    bool tailing = false;
    float heldGain = 1.0f;
    std::int32_t tailInputRemaining = 0;
    std::int32_t tailInputLength = 0;
    std::int32_t holdRemaining = 0;

    FadeState State() const { return fadeState.load(std::memory_order_relaxed); }
    // Retiring: in tail hold or fading out; live otherwise.
    bool IsRetiring() const;
    bool IsLive() const { return !IsRetiring(); }
    bool HeldByWorker() const { return lateJob >= 0; }
    // Finished: fading out with nothing left; never processed again.
    bool IsFinished() const;

    void ResizeBuffers(int n);
    float CurrentFadeGain() const;
    void BeginFadeIn(int samples);
    void BeginFadeOut(int samples);
    void BeginTail(int inputFadeSamples, int holdSamples);
    void FillTailInput(const float* left, const float* right, int n);
    void GetFadeGains(int n, float& start, float& end) const;
    void AdvanceRamps(int n, int fadeOutSamples);

private:
    void SetState(FadeState state) { fadeState.store(state, std::memory_order_relaxed); }
};

// The nearest integer to a finite value within the range of `long`, halves
// away from zero, as std::lround gives it. Written out because commits run it
// under the engine mutex, where a call into the maths library would first
// fetch that library's code (and its entry in the call table) after a pause.
inline long RoundHalfAwayFromZero(double x) {
    const double magnitude = std::fabs(x);
    const auto whole = static_cast<long>(magnitude);
    const long rounded = magnitude - static_cast<double>(whole) >= 0.5 ? whole + 1 : whole;
    return x < 0.0 ? -rounded : rounded;
}

// The fade starts and state tests are inline: a commit runs them for every
// voice under the engine mutex, and inline they are fetched with the commit's
// own code instead of from pages of their own.
inline bool PresetInstance::IsRetiring() const {
    const FadeState state = State();
    return state == FadeState::TailHold || state == FadeState::FadingOut;
}

inline bool PresetInstance::IsFinished() const {
    return State() == FadeState::FadingOut && fadeRemaining <= 0;
}

inline float PresetInstance::CurrentFadeGain() const {
    const FadeState state = State();
    if (state == FadeState::TailHold) return heldGain;
    if (state == FadeState::None || fadeLength <= 0) return 1.0f;
    const float r = static_cast<float>(fadeRemaining) / static_cast<float>(fadeLength);
    return state == FadeState::FadingOut ? r : 1.0f - r;
}

inline void PresetInstance::BeginFadeIn(int samples) {
    SetState(FadeState::FadingIn);
    fadeLength = samples;
    fadeRemaining = samples;
}

inline void PresetInstance::BeginFadeOut(int samples) {
    const float gain = CurrentFadeGain();
    const std::int32_t length = std::max(samples, 1);
    SetState(FadeState::FadingOut);
    fadeLength = length;
    const long remaining = RoundHalfAwayFromZero(static_cast<double>(length) * static_cast<double>(gain));
    fadeRemaining = static_cast<std::int32_t>(std::clamp<long>(remaining, 0, length));
}

inline void PresetInstance::BeginTail(int inputFadeSamples, int holdSamples) {
    const float gain = CurrentFadeGain();
    tailing = true;
    heldGain = gain;
    fadeLength = 0;
    fadeRemaining = 0;
    SetState(FadeState::TailHold);
    tailInputLength = std::max(inputFadeSamples, 1);
    tailInputRemaining = tailInputLength;
    holdRemaining = std::max(holdSamples, 0);
}

}  // namespace raredazo
