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
    return {{"input_size", spec.inputSize},   {"condition_size", spec.conditionSize},
            {"channels", spec.channels},      {"head_size", spec.headSize},
            {"kernel_size", spec.kernelSize}, {"dilations", spec.dilations},
            {"activation", "Tanh"},           {"gated", false},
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

// The WaveNet "config" of the fixed A2 shape with n (3 or 8) channels: one
// layer array of 23 leaky-ReLU layers, kernel sizes and dilations fixed, a
// biased kernel-16 head to one output.
inline nlohmann::json MakeA2WaveNetConfig(int n) {
    const std::vector<int> kernels{6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 15, 15, 6, 6, 6, 6, 6, 6, 6};
    const std::vector<int> dilations{1,   3,   7, 17, 41, 101, 239, 1,  3,  7,   17, 41,
                                     101, 239, 1, 13, 1,  3,   7,   17, 41, 101, 239};
    nlohmann::json activations = nlohmann::json::array();
    nlohmann::json gating = nlohmann::json::array();
    for (std::size_t i = 0; i < kernels.size(); ++i) {
        activations.push_back({{"type", "LeakyReLU"}, {"negative_slope", 0.01}});
        gating.push_back("none");
    }
    nlohmann::json array = {{"input_size", 1},
                            {"condition_size", 1},
                            {"channels", n},
                            {"bottleneck", n},
                            {"kernel_sizes", kernels},
                            {"dilations", dilations},
                            {"activation", activations},
                            {"gating_mode", gating},
                            {"head", {{"out_channels", 1}, {"kernel_size", 16}, {"bias", true}}},
                            {"layer1x1", {{"active", true}, {"groups", 1}}},
                            {"head1x1", {{"active", false}, {"out_channels", n}, {"groups", 1}}}};
    return {{"layers", nlohmann::json::array({array})}, {"head", nullptr}, {"head_scale", 0.02}};
}

// Weights an A2-shaped WaveNet of n channels reads (1871 for 3, 12146 for 8).
inline std::int64_t A2WeightCount(int n) {
    std::int64_t count = n;
    for (int k : {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 15, 15, 6, 6, 6, 6, 6, 6, 6}) {
        count += static_cast<std::int64_t>(n) * n * k + 3 * n + n * n;
    }
    return count + 16 * n + 2;
}

// A complete A2-shaped model document with random weights.
inline nlohmann::json MakeA2WaveNetModel(int n, std::uint32_t seed = 1, float scale = 0.12f,
                                         double sampleRate = 48000.0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> weights(static_cast<std::size_t>(A2WeightCount(n)));
    for (auto& w : weights) {
        w = dist(rng);
    }
    weights.back() = 0.5f;  // head scale
    return {{"version", "0.5.4"},
            {"architecture", "WaveNet"},
            {"config", MakeA2WaveNetConfig(n)},
            {"weights", weights},
            {"sample_rate", sampleRate}};
}

// A "Linear" model document: an FIR filter of the given impulse response (no
// bias) declared at `sampleRate`; {1} is the identity.
inline nlohmann::json MakeLinearModel(const std::vector<float>& impulse, double sampleRate = 48000.0) {
    return {{"version", "0.5.4"},
            {"architecture", "Linear"},
            {"config", {{"receptive_field", impulse.size()}, {"bias", false}}},
            {"weights", impulse},
            {"sample_rate", sampleRate}};
}

// The same model as .nam file text.
inline std::string MakeStandardWaveNetModelText(std::uint32_t seed = 1) {
    return MakeStandardWaveNetModel(seed).dump();
}

}  // namespace raredazo::test
