#pragma once

// Neural model files (.nam) made in code, for tests and benchmarks. Header-only
// so that benchmarks, which do not link the test support library, can use it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace raredazo::test {

// One plain WaveNet layer array: Tanh, ungated, active ungrouped layer 1x1,
// no FiLM, head kernel 1.
struct NamLayerArraySpec {
    int inputSize = 1;
    int conditionSize = 1;
    int channels = 16;
    int headSize = 8;
    int kernelSize = 3;
    bool headBias = false;
    std::vector<int> dilations{1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
};

inline nlohmann::json NamLayerArrayConfig(const NamLayerArraySpec& spec) {
    return {{"input_size", spec.inputSize},
            {"condition_size", spec.conditionSize},
            {"channels", spec.channels},
            {"head_size", spec.headSize},
            {"kernel_size", spec.kernelSize},
            {"dilations", spec.dilations},
            {"activation", "Tanh"},
            {"gated", false},
            {"head_bias", spec.headBias}};
}

// Weights such an array consumes, in the model's order: rechannel, per layer
// convolution (taps and bias), condition mix-in, layer 1x1 (weights and bias),
// then the array's head convolution.
inline std::int64_t NamLayerArrayWeightCount(const NamLayerArraySpec& spec) {
    const std::int64_t c = spec.channels;
    std::int64_t count = spec.inputSize * c;
    for (std::size_t i = 0; i < spec.dilations.size(); ++i) {
        count += c * c * spec.kernelSize + c;  // dilated convolution
        count += spec.conditionSize * c;       // condition mix-in
        count += c * c + c;                    // layer 1x1
    }
    count += c * spec.headSize + (spec.headBias ? spec.headSize : 0);
    return count;
}

// A complete "WaveNet" model document from layer arrays, with random weights
// (uniform in +-scale, fixed by seed) and a head scale of 0.02.
inline nlohmann::json MakeWaveNetModel(const std::vector<NamLayerArraySpec>& arrays, std::uint32_t seed = 1,
                                       float scale = 0.15f, double sampleRate = 48000.0) {
    nlohmann::json layers = nlohmann::json::array();
    std::int64_t count = 1;  // head scale
    for (const auto& spec : arrays) {
        layers.push_back(NamLayerArrayConfig(spec));
        count += NamLayerArrayWeightCount(spec);
    }
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> weights(static_cast<std::size_t>(count));
    for (auto& w : weights) {
        w = dist(rng);
    }
    weights.back() = 0.02f;
    return {{"version", "0.5.4"},
            {"architecture", "WaveNet"},
            {"config", {{"layers", layers}, {"head", nullptr}, {"head_scale", 0.02}}},
            {"weights", weights},
            {"sample_rate", sampleRate},
            {"metadata", {{"loudness", -18.0}}}};
}

// The common "standard" WaveNet: two layer arrays of ten layers (dilations
// 1 to 512), 16 then 8 channels, kernel size 3, random weights.
inline nlohmann::json MakeStandardWaveNetModel(std::uint32_t seed = 1) {
    NamLayerArraySpec first;
    NamLayerArraySpec second;
    second.inputSize = 16;
    second.channels = 8;
    second.headSize = 1;
    second.headBias = true;
    return MakeWaveNetModel({first, second}, seed);
}

// The same model as .nam file text.
inline std::string MakeStandardWaveNetModelText(std::uint32_t seed = 1) { return MakeStandardWaveNetModel(seed).dump(); }

}  // namespace raredazo::test
