#pragma once

// Helpers of the hosted plug-in node's tests: the test thread is JUCE's
// message thread, plug-ins come from the bundles built in fixtures/, and
// blocks are driven through the node as an executor would.

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/hosted/juce/JuceHostedPluginNode.h"
#include "tests/host/HostTestSupport.h"

namespace raredazo::test {

inline std::filesystem::path FixtureBundle(const std::string& name) {
    return std::filesystem::path(QM_HOSTED_FIXTURES_DIR) / (name + ".lv2");
}

// A stereo block of the node: input, output, and one Process call.
struct StereoBlock {
    explicit StereoBlock(int frames) : inL(frames), inR(frames), outL(frames, -7.0f), outR(frames, -7.0f) {}

    void Fill(float left, float right) {
        for (std::size_t i = 0; i < inL.size(); ++i) {
            inL[i] = left * std::sin(0.05f * static_cast<float>(i + 1));
            inR[i] = right * std::cos(0.07f * static_cast<float>(i + 1));
        }
    }

    void Run(EffectProcessor& node) {
        float* in[2] = {inL.data(), inR.data()};
        float* out[2] = {outL.data(), outR.data()};
        node.Process(in, out, static_cast<int>(inL.size()));
    }

    std::vector<float> inL, inR, outL, outR;
};

// Runs blocks until the node's plug-in has answered one (its instance lock
// may be held by a message-thread operation for a moment).
inline void RunBlocks(EffectProcessor& node, StereoBlock& block, int count = 2) {
    for (int i = 0; i < count; ++i) block.Run(node);
}

}  // namespace raredazo::test
