#pragma once

// The general WaveNet: parameter records, layers, layer arrays, the
// post-stack head, the model and its configuration reader, each class in a
// unit of its own (wavenet_layer.cpp, wavenet_layer_array.cpp,
// wavenet_head.cpp, wavenet.cpp, wavenet_config.cpp).

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/nam/activations.h"
#include "engine/nam/conv1d.h"
#include "engine/nam/dsp.h"
#include "engine/nam/kernels.h"

namespace nam::wavenet {

enum class GatingMode : std::int32_t { NONE = 0, GATED = 1, BLENDED = 2 };

struct _FiLMParams {
    bool active = false;
    bool shift = false;
    int groups = 1;
    bool operator==(const _FiLMParams&) const = default;
};

struct Layer1x1Params {
    bool active = true;
    int groups = 1;
    bool operator==(const Layer1x1Params&) const = default;
};

struct Head1x1Params {
    bool active = false;
    int out_channels = 0;
    int groups = 1;
    bool operator==(const Head1x1Params&) const = default;
};

struct LayerArrayParams {
    LayerArrayParams(int input_size_, int condition_size_, int head_size_, int head_kernel_size_, int channels_,
                     int bottleneck_, std::vector<int> kernel_sizes_, std::vector<int> dilations_,
                     std::vector<activations::ActivationConfig> activation_configs_,
                     std::vector<GatingMode> gating_modes_, bool head_bias_, int groups_input_, int groups_input_mixin_,
                     Layer1x1Params layer1x1_params_, Head1x1Params head1x1_params_,
                     std::vector<activations::ActivationConfig> secondary_activation_configs_,
                     _FiLMParams conv_pre_film_params_, _FiLMParams conv_post_film_params_,
                     _FiLMParams input_mixin_pre_film_params_, _FiLMParams input_mixin_post_film_params_,
                     _FiLMParams activation_pre_film_params_, _FiLMParams activation_post_film_params_,
                     _FiLMParams layer1x1_post_film_params_, _FiLMParams head1x1_post_film_params_);

    int input_size;
    int condition_size;
    int head_size;
    int head_kernel_size;
    int channels;
    int bottleneck;
    std::vector<int> kernel_sizes;
    std::vector<int> dilations;
    std::vector<activations::ActivationConfig> activation_configs;
    std::vector<GatingMode> gating_modes;
    bool head_bias;
    int groups_input;
    int groups_input_mixin;
    Layer1x1Params layer1x1_params;
    Head1x1Params head1x1_params;
    std::vector<activations::ActivationConfig> secondary_activation_configs;
    _FiLMParams conv_pre_film_params;
    _FiLMParams conv_post_film_params;
    _FiLMParams input_mixin_pre_film_params;
    _FiLMParams input_mixin_post_film_params;
    _FiLMParams activation_pre_film_params;
    _FiLMParams activation_post_film_params;
    _FiLMParams layer1x1_post_film_params;
    _FiLMParams head1x1_post_film_params;
};

struct LayerParams {
    int condition_size;
    int channels;
    int bottleneck;
    int kernel_size;
    int dilation;
    activations::ActivationConfig activation_config;
    GatingMode gating_mode;
    int groups_input;
    int groups_input_mixin;
    Layer1x1Params layer1x1_params;
    Head1x1Params head1x1_params;
    activations::ActivationConfig secondary_activation_config;
    _FiLMParams conv_pre_film_params;
    _FiLMParams conv_post_film_params;
    _FiLMParams input_mixin_pre_film_params;
    _FiLMParams input_mixin_post_film_params;
    _FiLMParams activation_pre_film_params;
    _FiLMParams activation_post_film_params;
    _FiLMParams layer1x1_post_film_params;
    _FiLMParams head1x1_post_film_params;
};

struct HeadParams {
    int in_channels = 0;
    int channels = 0;
    int out_channels = 0;
    std::vector<int> kernel_sizes;
    activations::ActivationConfig activation_config;
};

namespace detail {

// A layer's weights as the planar and fused layer kernels take them (kernels.h).
struct PlanarLayerWeights {
    int channels = 0;
    int width = 0;
    int kernel_size = 0;
    int cond_channels = 0;
    std::vector<float> conv_w;
    std::vector<float> conv_b;  // empty: no bias
    std::vector<float> mixin;
    std::vector<float> w1;
    std::vector<float> b1;  // empty: no bias
    kernels::LayerActivation activation = kernels::LayerActivation::kFastTanh;
    float slope = 0.0f;

    // These weights as the kernels take them, at the given dilation.
    kernels::LayerShape Shape(int dilation) const;
};

class Layer {
public:
    explicit Layer(const LayerParams& params);

    // Rows of a layer's head output, which its array sums: the head 1x1's
    // width where it has one, else the bottleneck.
    static int HeadWidth(const Head1x1Params& head1x1, int bottleneck) {
        return head1x1.active ? head1x1.out_channels : bottleneck;
    }

    void set_weights_(WeightCursor& weights);
    void SetMaxBufferSize(int max_buffer_size);
    void Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int num_frames);

    const Eigen::MatrixXf& GetOutput() const { return output; }
    // Rows: the head input width of the array.
    const Eigen::MatrixXf& GetHeadOutput() const { return head_output_is_z ? Z() : head_output; }
    Conv1D& GetConv() { return conv; }
    const Conv1D& GetConv() const { return conv; }
    // Takes the input history of the same layer in another instance of the model.
    bool CopyStateFrom(const Layer& other) noexcept { return conv.CopyStateFrom(other.conv); }
    // Whether the planar and fused kernels compute this layer: ungated, no FiLM, a layer
    // 1x1 and no head 1x1, an activation the kernel has.
    bool HasPlanarForm() const;
    // Its weights for that kernel (after set_weights_; only with HasPlanarForm).
    PlanarLayerWeights PlanarWeights() const;

private:
    // Checks the layer's counts and shapes the dilated convolution; returns the
    // condition size for the input mixin that is built next.
    int InitConv(const LayerParams& params);
    // The pre-activation sum: the convolution's own output when the mixin is
    // added into it directly (no FiLM between them), else z.
    Eigen::MatrixXf& Z() { return mix_into_conv ? conv.GetOutput() : z; }
    const Eigen::MatrixXf& Z() const { return mix_into_conv ? conv.GetOutput() : z; }

    Conv1D conv;
    Conv1x1 input_mixin;
    std::unique_ptr<Conv1x1> layer1x1;
    std::unique_ptr<Conv1x1> head1x1;
    Eigen::MatrixXf z;
    Eigen::MatrixXf output;
    Eigen::MatrixXf head_output;
    std::shared_ptr<activations::Activation> activation;
    GatingMode gating_mode;
    int bottleneck;
    bool head_output_is_z;
    std::unique_ptr<gating_activations::GatingActivation> gating_activation;
    std::unique_ptr<gating_activations::BlendingActivation> blending_activation;
    std::unique_ptr<FiLM> conv_pre_film;
    std::unique_ptr<FiLM> conv_post_film;
    std::unique_ptr<FiLM> input_mixin_pre_film;
    std::unique_ptr<FiLM> input_mixin_post_film;
    std::unique_ptr<FiLM> activation_pre_film;
    std::unique_ptr<FiLM> activation_post_film;
    std::unique_ptr<FiLM> layer1x1_post_film;
    std::unique_ptr<FiLM> head1x1_post_film;
    bool mix_into_conv = false;
};

class LayerArray {
public:
    explicit LayerArray(const LayerArrayParams& params);

    void set_weights_(WeightCursor& weights);
    void SetMaxBufferSize(int max_buffer_size);
    void SetTimeScale(int scale);
    std::int64_t get_receptive_field() const;
    long _get_channels() const;
    int GetHeadInputChannels() const { return head_input_channels; }
    Eigen::MatrixXf& GetHeadOutputs() { return head_rechannel.GetOutput(); }
    const Eigen::MatrixXf& GetHeadOutputs() const { return head_rechannel.GetOutput(); }
    const Eigen::MatrixXf& GetLayerOutputs() const { return layer_outputs; }

    void Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int num_frames);
    void Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, const Eigen::MatrixXf& head_inputs_in,
                 int num_frames);
    void ProcessInner(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int num_frames);
    // The model's wiring of planar arrays, set once after they are built:
    // hands_off, this array leaves its residual and head sum planar for the
    // next one (ProcessAfter) instead of filling its outputs; outputs_read,
    // whether anything reads GetLayerOutputs.
    bool CanHandOffTo(const LayerArray& next) const;
    void SetPlanarWiring(bool hands_off, bool outputs_read);
    bool HandsOff() const { return planar_hands_off; }
    // Runs after an array that hands off, from its planar state.
    void ProcessAfter(const LayerArray& previous, const Eigen::MatrixXf& condition, int num_frames);
    // Takes the histories of the same array in another instance of the model
    // (false: not laid out alike).
    bool CopyStateFrom(const LayerArray& other) noexcept;

private:
    // Every layer through the planar kernel: the layers' inputs kept in one
    // planar history per layer, each layer writing its output straight into
    // the next one's history.
    void SizePlanar(int max_buffer_size);
    void RewindPlanar();
    void ProcessPlanar(const float* input, std::int64_t input_stride, const Eigen::MatrixXf& condition, int num_frames);
    // The fused form: the same buffers column-major (history frame t of layer l
    // at (l * planar_stride + t) * C), for arrays whose channels and width are
    // multiples of kernels::kFusedRows.
    void ProcessFused(const float* input, std::int64_t input_ld, const Eigen::MatrixXf& condition, int num_frames);

    Conv1x1 rechannel;
    std::vector<Layer> layers;
    Eigen::MatrixXf layer_outputs;
    Eigen::MatrixXf head_inputs;
    Conv1D head_rechannel;
    int head_input_channels;
    // Planar form (empty planar_layers: the layer-by-layer path), and whether
    // it is laid out fused.
    bool planar = false;
    bool fused = false;
    std::vector<PlanarLayerWeights> planar_layers;
    Eigen::MatrixXf planar_rechannel;   // C x input_size
    std::vector<float> planar_history;  // per layer C rows of planar_stride frames
    std::int64_t planar_stride = 0;
    std::int64_t planar_position = 0;  // frame where the next block is written
    std::int64_t planar_lookback = 0;  // the largest lookback of the layers
    int planar_max_frames = 0;         // the largest block, rounded up
    std::vector<float> planar_input;   // input_size x planar_max_frames
    std::vector<float> planar_condition;
    std::vector<float> planar_head;
    std::vector<float> planar_output;
    std::vector<float> planar_z;  // width x kPlanarChunk
    int planar_input_size = 0;
    int planar_condition_size = 0;
    bool planar_hands_off = false;
    bool planar_outputs_read = true;
    Eigen::MatrixXf planar_head_rechannel;  // head_size x head width, kernel 1 only
};

class Head {
public:
    explicit Head(const HeadParams& params);

    void set_weights_(WeightCursor& weights);
    void SetMaxBufferSize(int max_buffer_size);
    void SetTimeScale(int scale);
    std::int64_t receptive_field() const;
    int GetInChannels() const { return in_channels; }
    int GetOutChannels() const { return out_channels; }
    // Runs the chain on the first num_frames columns; the first activation
    // works in place on input. Returns the last convolution's output.
    const Eigen::MatrixXf& process(Eigen::MatrixXf& input, int num_frames);
    bool CopyStateFrom(const Head& other) noexcept;

private:
    std::vector<Conv1D> convs;
    std::vector<std::shared_ptr<activations::Activation>> activations_;
    int in_channels;
    int out_channels;
};

}  // namespace detail

class WaveNet : public DSP {
public:
    WaveNet(int in_channels, const std::vector<LayerArrayParams>& layer_array_params, float head_scale, bool with_head,
            std::optional<HeadParams> head_params, std::vector<float> weights, std::unique_ptr<DSP> condition_dsp,
            double expected_sample_rate, nlohmann::json config_json);
    ~WaveNet() override = default;

    void set_weights_(std::vector<float>& weights);
    void process(double** input, double** output, int num_frames) QM_NONBLOCKING override;
    bool SupportsStridedProcess() const override { return mInputChannels == 1 && mOutputChannels == 1; }
    void process_strided(const double* input, int input_stride, double* output, int output_stride,
                         int num_frames) QM_NONBLOCKING override;
    void SetMaxBufferSize(int max_buffer_size) override;
    void SetTimeScale(int time_scale) override;
    std::unique_ptr<DSP> CloneForPhase() const override;
    int PrewarmSamples() override { return prewarm_samples; }
    // Models with a conditioning model of their own say false.
    bool CopyStateFrom(const DSP& other) noexcept override;
    float GetHeadScale() const { return head_scale; }

protected:
    virtual void _process_condition(int num_frames);
    virtual void _set_condition_array(double** input, int num_frames);
    virtual int _get_condition_dim() const { return mInputChannels; }

private:
    void ComputePrewarmSamples();
    void RunArraysAndWrite(int num_frames);
    // Writes output frame t of channel c through the given writer after the arrays ran.
    template <typename Write>
    void WriteOutput(int num_frames, Write&& write);

    Eigen::MatrixXf condition_input;
    Eigen::MatrixXf condition;
    std::unique_ptr<DSP> condition_dsp;
    std::vector<std::vector<double>> condition_dsp_inputs;
    std::vector<std::vector<double>> condition_dsp_outputs;
    std::vector<double*> condition_dsp_input_pointers;
    std::vector<double*> condition_dsp_output_pointers;
    nlohmann::json config_json;
    std::vector<float> weights;
    int time_scale = 1;
    std::vector<detail::LayerArray> layer_arrays;
    float head_scale;
    int prewarm_samples = 0;
    std::unique_ptr<detail::Head> head;
    Eigen::MatrixXf head_input;
};

class WaveNetConfig : public ModelConfig {
public:
    int in_channels = 1;
    std::vector<LayerArrayParams> layer_array_params;
    float head_scale = 1.0f;
    bool with_head = false;
    std::optional<HeadParams> head_params;
    std::unique_ptr<DSP> condition_dsp;
    nlohmann::json config_json;

    std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;
};

WaveNetConfig parse_config_json(const nlohmann::json& config, double expected_sample_rate);
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double expected_sample_rate);

}  // namespace nam::wavenet
