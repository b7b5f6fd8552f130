/*
 * Stores the arguments and counts of the calls it receives in public fields, so a test can hand it
 * to an effect as a nam::DSP and read afterwards how it was used.
 */
#pragma once

// A small neural-model stand-in for the effect tests: a memoryless gain (or
// a one-sample delay) that records how it was reset and driven.

#include <algorithm>
#include <vector>

#include "engine/effects/neural/NamModel.h"

namespace raredazo::test {

class FakeNamModel : public nam::DSP {
public:
    explicit FakeNamModel(double rate = 48000.0, double gain = 1.0) : nam::DSP(1, 1, rate), mGain(gain) {}

    void process(double** input, double** output, int n) QM_NONBLOCKING override {
        // The base is built with one input and one output, so channel 0 is all there is to fill.
        for (int i = 0; i < n; ++i) output[0][i] = mGain * input[0][i];
        ++processCalls;
        framesProcessed += n;
        largestBlock = std::max(largestBlock, n);
    }
    void Reset(double sampleRate, int maxBufferSize) override {
        resetRate = sampleRate;
        resetBlock = maxBufferSize;
        ++resets;
        // The base class is reset as well, so its own record of rate and block size stays in step.
        nam::DSP::Reset(sampleRate, maxBufferSize);
    }
    void SetTimeScale(int scale) override { timeScale = scale; }
    int PrewarmSamples() override { return prewarmSamples; }

    double mGain;
    int prewarmSamples = 0;
    double resetRate = 0.0;
    int resetBlock = 0;
    int resets = 0;
    int timeScale = 0;
    int processCalls = 0;
    long framesProcessed = 0;
    int largestBlock = 0;
};

class FakeSlimmableModel : public FakeNamModel, public nam::SlimmableModel {
public:
    void SetSlimmableSize(double size) override { slimmableSize = size; }
    // -1 until SetSlimmableSize is first called.
    double slimmableSize = -1.0;
};

}  // namespace raredazo::test
