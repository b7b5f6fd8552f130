#pragma once

#include <atomic>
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

} // namespace raredazo
