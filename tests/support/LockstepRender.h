#pragma once

// A fast effect against its slow reference (the same circuit as written):
// both rendered in lockstep over one random input, the largest difference
// of any output sample. Header-only.

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"

namespace raredazo::test {

using ParamSettings = std::vector<std::pair<std::string, double>>;

// What the two effects are driven with: stereo noise over a sine, different
// per channel, in blocks of random length, with a parameter change half way.
struct LockstepRun {
    double rate = 48000.0;
    ParamSettings settings;  // before Prepare
    ParamSettings changes;   // before the block half way through
    unsigned seed = 1;
    int blocks = 50;
    int longestBlock = 150;  // block lengths are uniform in 1 .. longestBlock
    float noise = 0.2f;      // peak of the uniform noise on each channel
    float leftPeak = 0.6f;   // the sines: peak and step of the phase per sample
    double leftStep = 0.023;
    float rightPeak = 0.4f;
    double rightStep = 0.041;
    // The blocks that go through ProcessMono (the left channel only).
    std::function<bool(int block)> monoBlock = [](int) { return false; };
};

// Both effects take the settings, are prepared for blocks of up to 256 and
// render the run; the largest output difference, both channels.
inline double LargestDifferenceInLockstep(EffectProcessor& fast, EffectProcessor& slow, const LockstepRun& run) {
    for (const auto& [key, value] : run.settings) {
        fast.SetParam(key, value);
        slow.SetParam(key, value);
    }
    fast.Prepare(run.rate, 256);
    slow.Prepare(run.rate, 256);
    std::mt19937 random(run.seed);
    std::uniform_real_distribution<float> noise(-run.noise, run.noise);
    std::uniform_int_distribution<int> length(1, run.longestBlock);
    double largest = 0.0;
    long long t = 0;
    for (int block = 0; block < run.blocks; ++block) {
        if (block == run.blocks / 2) {
            for (const auto& [key, value] : run.changes) {
                fast.SetParam(key, value);
                slow.SetParam(key, value);
            }
        }
        const int n = length(random);
        std::vector<float> left(n), right(n), fastLeft(n), fastRight(n), slowLeft(n), slowRight(n);
        for (int i = 0; i < n; ++i, ++t) {
            left[i] = run.leftPeak * static_cast<float>(std::sin(run.leftStep * t)) + noise(random);
            right[i] = run.rightPeak * static_cast<float>(std::sin(run.rightStep * t)) + noise(random);
        }
        if (run.monoBlock(block)) {
            fast.ProcessMono(left.data(), fastLeft.data(), n);
            slow.ProcessMono(left.data(), slowLeft.data(), n);
        } else {
            float* in[2] = {left.data(), right.data()};
            float* fastOut[2] = {fastLeft.data(), fastRight.data()};
            float* slowOut[2] = {slowLeft.data(), slowRight.data()};
            fast.Process(in, fastOut, n);
            slow.Process(in, slowOut, n);
        }
        for (int i = 0; i < n; ++i) {
            largest = std::max(largest, static_cast<double>(std::fabs(fastLeft[i] - slowLeft[i])));
            largest = std::max(largest, static_cast<double>(std::fabs(fastRight[i] - slowRight[i])));
        }
    }
    return largest;
}

}  // namespace raredazo::test
