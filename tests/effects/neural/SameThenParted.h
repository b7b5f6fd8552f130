#pragma once

// A stereo node fed the same samples on both channels for a stretch, then
// different ones: the check that it runs one model for both while the
// channels are alike and that each channel's output is, throughout, that of a
// mono node fed that channel alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "tests/support/SignalGenerators.h"

namespace raredazo::test {

// make(stereo) gives a node prepared for 128-frame blocks, with a
// right model, or without one for the mono references; atBlock, when given,
// runs before each block on every node.
template <class Node>
void ExpectOneModelUntilTheChannelsPart(const std::function<std::unique_ptr<Node>(bool stereo)>& make,
                                        const std::function<void(Node&, std::size_t block)>& atBlock = {}) {
    constexpr int kBlock = 128;
    constexpr int kShared = 24;  // blocks with the same input on both channels
    const auto left = Sine<float>(220.0, 48000.0, kBlock * 48, 0.5);
    auto right = left;
    const auto other = Sine<float>(331.0, 48000.0, right.size(), 0.3);
    std::copy(other.begin() + kShared * kBlock, other.end(), right.begin() + kShared * kBlock);
    auto before = [&](Node& fx, std::size_t at) {
        if (atBlock) atBlock(fx, at / kBlock);
    };

    auto mono = [&](std::vector<float> in) {
        auto fx = make(false);
        std::vector<float> out(in.size());
        for (std::size_t at = 0; at < in.size(); at += kBlock) {
            before(*fx, at);
            fx->ProcessMono(in.data() + at, out.data() + at, kBlock);
        }
        return out;
    };
    auto fx = make(true);
    std::vector<float> outL(left.size()), outR(left.size());
    std::vector<bool> oneModel;
    for (std::size_t at = 0; at < left.size(); at += kBlock) {
        before(*fx, at);
        float* in[2] = {const_cast<float*>(left.data() + at), right.data() + at};
        float* out[2] = {outL.data() + at, outR.data() + at};
        fx->Process(in, out, kBlock);
        oneModel.push_back(fx->RunsOneModelForBoth());
    }
    EXPECT_EQ(outL, mono(left));
    EXPECT_EQ(outR, mono(right));
    EXPECT_TRUE(oneModel[kShared - 1]);
    EXPECT_FALSE(oneModel[kShared]);
    EXPECT_FALSE(oneModel.back());  // parted channels stay apart
    fx->Reset();
    EXPECT_TRUE(fx->RunsOneModelForBoth());
}

}  // namespace raredazo::test
