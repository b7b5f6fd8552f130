#pragma once

// Element-wise activation functions of the model architectures, the shared
// registry of parameterless ones, the fast-tanh and lookup-table switches, and
// the gating and blending activations of WaveNet layers.

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nam::activations {

enum class ActivationType : std::int32_t {
    Tanh = 0,
    Hardtanh = 1,
    Fasttanh = 2,
    ReLU = 3,
    LeakyReLU = 4,
    PReLU = 5,
    Sigmoid = 6,
    SiLU = 7,
    Hardswish = 8,
    LeakyHardtanh = 9,
    Softsign = 10,
};

// An activation as a model file names it: a type and the optional parameters
// the file gave.
struct ActivationConfig {
    ActivationType type = ActivationType::Tanh;
    std::optional<float> negative_slope;
    std::optional<std::vector<float>> negative_slopes;
    std::optional<float> min_val;
    std::optional<float> max_val;
    std::optional<float> min_slope;
    std::optional<float> max_slope;

    static ActivationConfig simple(ActivationType type);
    static ActivationConfig from_json(const nlohmann::json& j);

    bool operator==(const ActivationConfig&) const = default;
};

float fast_tanh(float x);
float sigmoid(float x);
float swish(float x);

class Activation {
public:
    virtual ~Activation() = default;

    virtual void apply(Eigen::MatrixXf& matrix) { apply(matrix.data(), static_cast<long>(matrix.size())); }
    virtual void apply(Eigen::Block<Eigen::MatrixXf, -1, -1, false> block) {
        apply(block.data(), static_cast<long>(block.rows() * block.cols()));
    }
    virtual void apply(Eigen::Block<Eigen::MatrixXf, -1, -1, true> block) {
        apply(block.data(), static_cast<long>(block.rows() * block.cols()));
    }
    virtual void apply(float* data, long size) = 0;

    static std::shared_ptr<Activation> get_activation(std::string name);
    static std::shared_ptr<Activation> get_activation(const ActivationConfig& config);

    static void enable_fast_tanh();
    static void disable_fast_tanh();
    static void enable_lut(std::string function_name, float min_x, float max_x, std::size_t size);
    static void disable_lut(std::string function_name);

    static bool using_fast_tanh;
    static std::unordered_map<std::string, std::shared_ptr<Activation>> _activations;
    static std::shared_ptr<Activation> tanh_bak;
    static std::shared_ptr<Activation> sigmoid_bak;
    static std::shared_ptr<Activation> silu_bak;
};

class ActivationTanh : public Activation {
public:
    using Activation::apply;
    void apply(float* data, long size) override;
};

class ActivationHardTanh : public Activation {
public:
    using Activation::apply;
    void apply(float* data, long size) override;
};

class ActivationFastTanh : public Activation {
public:
    using Activation::apply;
    void apply(float* data, long size) override;
};

class ActivationReLU : public Activation {
public:
    using Activation::apply;
    void apply(float* data, long size) override;
};

class ActivationLeakyReLU : public Activation {
public:
    explicit ActivationLeakyReLU(float slope) : negative_slope(slope) {}
    using Activation::apply;
    void apply(float* data, long size) override;

    float negative_slope;
};

// One slope per channel (row). Rows beyond the slope list wrap around it, so a
// model whose channel count does not match its slope list never reads outside it.
class ActivationPReLU : public Activation {
public:
    explicit ActivationPReLU(float slope);
    explicit ActivationPReLU(const std::vector<float>& slopes);
    using Activation::apply;
    void apply(Eigen::MatrixXf& matrix) override;
    void apply(Eigen::Block<Eigen::MatrixXf, -1, -1, false> block) override;
    void apply(Eigen::Block<Eigen::MatrixXf, -1, -1, true> block) override;
    void apply(float* data, long size) override;

    std::vector<float> negative_slopes;

private:
    template <typename M>
    void ApplyByRow(M& matrix) const;
};

class ActivationSigmoid : public Activation {
public:
    using Activation::apply;
    void apply(float* data, long size) override;
};

class ActivationSwish : public Activation {
public:
    using Activation::apply;
    void apply(float* data, long size) override;
};

class ActivationHardSwish : public Activation {
public:
    using Activation::apply;
    void apply(float* data, long size) override;
};

class ActivationLeakyHardTanh : public Activation {
public:
    ActivationLeakyHardTanh(float min_val_, float max_val_, float min_slope_, float max_slope_)
        : min_val(min_val_), max_val(max_val_), min_slope(min_slope_), max_slope(max_slope_) {}
    using Activation::apply;
    void apply(float* data, long size) override;

    float min_val;
    float max_val;
    float min_slope;
    float max_slope;
};

class ActivationSoftsign : public Activation {
public:
    using Activation::apply;
    void apply(float* data, long size) override;
};

// Linear interpolation in a table of a function sampled over [min_x, max_x].
class FastLUTActivation : public Activation {
public:
    FastLUTActivation(float min_x_, float max_x_, std::size_t size_, float (*function)(float));
    using Activation::apply;
    void apply(float* data, long size) override;
    float lookup(float x) const;

    float min_x;
    float max_x;
    float step;
    float inv_step;
    std::size_t size;
    std::vector<float> table;
};

}  // namespace nam::activations

namespace nam::gating_activations {

// Folds a 2n-row block into n rows: activation(top half) * gate activation(bottom half).
class GatingActivation {
public:
    GatingActivation(std::shared_ptr<activations::Activation> input_activation,
                     std::shared_ptr<activations::Activation> gate_activation, int num_channels);

    // input: at least 2n rows; output: at least n rows and input's columns. The
    // output may be the top n rows of the input's own matrix.
    void apply(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input,
               Eigen::Ref<Eigen::MatrixXf, 0, Eigen::OuterStride<>> output);

private:
    std::shared_ptr<activations::Activation> input_activation;
    std::shared_ptr<activations::Activation> gate_activation;
    int num_channels;
    // Scratch for a run of columns of each half.
    Eigen::MatrixXf input_buffer;
    Eigen::MatrixXf gate_buffer;
};

// Cross-fades per element between the raw top half and its activation, the
// weight being the blend activation of the bottom half.
class BlendingActivation {
public:
    BlendingActivation(std::shared_ptr<activations::Activation> input_activation,
                       std::shared_ptr<activations::Activation> blend_activation, int num_channels);

    void apply(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input,
               Eigen::Ref<Eigen::MatrixXf, 0, Eigen::OuterStride<>> output);

private:
    std::shared_ptr<activations::Activation> input_activation;
    std::shared_ptr<activations::Activation> blend_activation;
    int num_channels;
    Eigen::MatrixXf input_buffer;
    Eigen::MatrixXf activated_buffer;
    Eigen::MatrixXf blend_buffer;
};

}  // namespace nam::gating_activations
