#pragma once

// The WaveNet of one fixed layout ("A2"): one input channel, one layer array of
// 23 leaky-ReLU layers with three channels and fixed kernel sizes and
// dilations, no gating, FiLM or post-stack head. Files of this shape run on a
// model with every size fixed at compile time instead of the general WaveNet.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/nam/dsp.h"

namespace nam::wavenet::a2_fast {

inline constexpr int kNumLayers = 23;
inline constexpr std::array<int, kNumLayers> kKernelSizes = {6, 6, 6,  6,  6, 6, 6, 6, 6, 6, 6, 6,
                                                             6, 6, 15, 15, 6, 6, 6, 6, 6, 6, 6};
inline constexpr std::array<int, kNumLayers> kDilations = {1,   3,   7, 17, 41, 101, 239, 1,  3,  7,   17, 41,
                                                           101, 239, 1, 13, 1,  3,   7,   17, 41, 101, 239};

// The channel count of the A2 shape. The layout also comes with eight
// channels; those files stay with the general WaveNet, whose kernels run them
// about twice as fast as the fixed-shape model did, while at three channels the
// fixed-shape model takes about a quarter less time than the general WaveNet
// (bench_nam: BM_A2Fast against BM_A2General, paired rounds on one core).
inline constexpr int kChannels = 3;

// True when the WaveNet "config" object has the A2 shape; then its channel
// count (kChannels) is stored through channels when that is not null. Values of
// the wrong JSON type raise the library's type error.
bool is_a2_shape(const nlohmann::json& config, int* channels = nullptr);

// The configuration that builds the fixed-shape model; fails when the
// configuration is not of the A2 shape.
std::unique_ptr<ModelConfig> create_a2_fast_config(const nlohmann::json& config, double expected_sample_rate);

// True for a model built by the fixed-shape configuration.
bool is_a2_fast_dsp(const DSP* model);

// Kept for callers that tune per-frame threading; this engine runs a model on
// one thread, so it does nothing.
void SetFrameOMPRuntimeConfig(bool enabled, int a, int b, int c);

class A2FastConfig : public ModelConfig {
public:
    explicit A2FastConfig(int channels_) : channels(channels_) {}
    std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;

    int channels;
};

}  // namespace nam::wavenet::a2_fast
