/*
 * Computes a voice's gains for one block and then moves its fade state forward. FillTailInput and
 * GetFadeGains read the countdowns as they stand at the block's start, so AdvanceRamps has to
 * follow them with the same n. The tail's input fade has its own countdown, separate from the
 * output fade.
 */
#include "engine/mixer/PresetInstance.h"

#include <algorithm>
#include <cmath>

namespace raredazo {

void PresetInstance::ResizeBuffers(int n) {
    const std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 0;
    for (auto* buffer : {&outL, &outR, &tailInL, &tailInR, &jobInL, &jobInR}) buffer->assign(size, 0.0f);
}

// Audio path: no allocation, no lock.
void PresetInstance::FillTailInput(const float* left, const float* right, int n) {
    if (n <= 0) return;
    const float length = static_cast<float>(std::max(tailInputLength, 1));
    const float remaining = static_cast<float>(tailInputRemaining);
    const float start = remaining / length;
    // A fade that ends inside the block is stretched to the block's end: with remaining 256,
    // length 1024 and n 512, the gain falls from 0.25 to 0 over all 512 samples.
    const float step =
        (std::max(remaining - static_cast<float>(n), 0.0f) - remaining) / (static_cast<float>(n) * length);
    float* outLeft = tailInL.data();
    float* outRight = tailInR.data();
    if (left != nullptr)
        for (int j = 0; j < n; ++j) outLeft[j] = (start + static_cast<float>(j) * step) * left[j];
    else
        std::fill_n(outLeft, n, 0.0f);
    if (right != nullptr)
        for (int j = 0; j < n; ++j) outRight[j] = (start + static_cast<float>(j) * step) * right[j];
    else
        std::fill_n(outRight, n, 0.0f);
}

void PresetInstance::GetFadeGains(int n, float& start, float& end) const {
    const FadeState state = State();
    if (state == FadeState::TailHold) {
        start = end = heldGain;
        return;
    }
    if (state == FadeState::None || fadeLength <= 0) {
        start = end = 1.0f;
        return;
    }
    const float length = static_cast<float>(fadeLength);
    const float a = static_cast<float>(fadeRemaining) / length;
    // Equals the next block's start gain once AdvanceRamps has run, so consecutive blocks join
    // without a step.
    const float b = static_cast<float>(std::max(fadeRemaining - n, 0)) / length;
    if (state == FadeState::FadingOut) {
        start = a;
        end = b;
    } else {
        start = 1.0f - a;
        end = 1.0f - b;
    }
}

void PresetInstance::AdvanceRamps(int n, int fadeOutSamples) {
    const FadeState state = State();
    if (state == FadeState::None) return;
    if (tailing) tailInputRemaining = std::max(tailInputRemaining - n, 0);
    if (state == FadeState::TailHold) {
        if (holdRemaining - n > 0) {
            holdRemaining -= n;
        } else {
            holdRemaining = 0;
            // Still in TailHold here, so the fade starts from heldGain: at 0.5 with 1000 samples,
            // 500 remain.
            BeginFadeOut(fadeOutSamples);
        }
        return;
    }
    fadeRemaining = std::max(fadeRemaining - n, 0);
    // A finished fade-out keeps its state at zero remaining, which is what IsFinished tests.
    if (state == FadeState::FadingIn && fadeRemaining == 0) {
        SetState(FadeState::None);
        fadeLength = 0;
    }
}

}  // namespace raredazo
