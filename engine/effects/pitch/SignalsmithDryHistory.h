#pragma once

#include <cstddef>
#include <vector>

#include "engine/effects/pitch/PhaseVocoderStretcher.h"

namespace raredazo {

// Rings of the most recent dry input: they prime a phase-vocoder stretcher
// when it starts again, and give the dry signal aligned with its latency.
struct SignalsmithDryHistory {
    std::vector<float> historyLeft;
    std::vector<float> historyRight;
    std::vector<float> primeLeft;
    std::vector<float> primeRight;
    const float* primeChannels[2] = {nullptr, nullptr};
    std::size_t writeIndex = 0;
    int primeLength = 0;

    // Sizes the rings (allocates): primeLength frames for priming, a ring of
    // max(latency, primeLength) + max(block, 1) + 8 frames.
    void Prepare(int primeFrames, int latency, int maxBlock);
    void Clear();
    bool Empty() const { return historyLeft.empty(); }
    std::size_t Length() const { return historyLeft.size(); }

    // Stores one frame and returns the frame `delay` frames older (this frame
    // when delay < 1).
    void Record(float left, float right, int delay, float& alignedLeft, float& alignedRight);
    // Stores a block of frames (with no aligned output).
    void RecordBlock(const float* left, const float* right, int n);
    void Record(float left, float right) {
        float l, r;
        Record(left, right, 0, l, r);
    }
};

// Restarts the stretcher and primes it with the newest primeLength dry frames.
void EngageSignalsmith(PhaseVocoderStretcher& stretcher, SignalsmithDryHistory& history);

}  // namespace raredazo
