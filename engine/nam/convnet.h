#pragma once

// The ConvNet: a stack of kernel-2 dilated causal convolutions, each with an
// optional (folded) batch normalisation and an activation, then a pointwise head.

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

#include "engine/nam/activations.h"
#include "engine/nam/conv1d.h"
#include "engine/nam/dsp.h"

namespace nam::convnet {

// Batch normalisation folded at load into one scale and offset per channel.
class BatchNorm {
public:
    BatchNorm() = default;
    // Reads running mean, running variance, weight and bias (channels values
    // each), then epsilon.
    BatchNorm(int channels, WeightCursor& weights);
    // Columns [i_start, i_end) of x, in place.
    void process_(Eigen::MatrixXf& x, Eigen::Index i_start, Eigen::Index i_end) const;
    const Eigen::VectorXf& scale() const { return _scale; }
    const Eigen::VectorXf& offset() const { return _offset; }

private:
    Eigen::VectorXf _scale;
    Eigen::VectorXf _offset;
};

class ConvNetBlock {
public:
    void set_weights_(int in_channels, int out_channels, int dilation, bool batchnorm,
                      const activations::ActivationConfig& activation, int groups, WeightCursor& weights);
    void SetMaxBufferSize(int max_buffer_size);
    void SetTimeScale(int time_scale);
    // Runs the block on the first num_frames columns of input; the result is
    // in the first num_frames columns of GetOutput().
    void Process(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input, int num_frames);
    const Eigen::MatrixXf& GetOutput() const { return _dilated_conv.GetOutput(); }
    long get_out_channels() const { return _dilated_conv.get_out_channels(); }
    int get_receptive_field() const { return _dilated_conv.get_dilation(); }

private:
    Conv1D _dilated_conv;
    BatchNorm _norm;
    bool _has_norm = false;
    std::shared_ptr<activations::Activation> _act;
};

class _Head {
public:
    _Head() = default;
    _Head(int channels, int out_channels, WeightCursor& weights);
    // output(:, j) = weight * input(:, j) + bias for the first num_frames columns.
    void process_(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, int num_frames) const;

private:
    Eigen::MatrixXf _head_weight;
    Eigen::VectorXf _head_bias;
};

class ConvNet : public Buffer {
public:
    ConvNet(int in_channels, int out_channels, int channels, const std::vector<int>& dilations, bool batchnorm,
            const activations::ActivationConfig& activation, std::vector<float>& weights, double expected_sample_rate,
            int groups);
    ~ConvNet() override = default;

    void process(double** input, double** output, int num_frames) QM_NONBLOCKING override;
    bool SupportsStridedProcess() const override { return mInputChannels == 1 && mOutputChannels == 1; }
    void process_strided(const double* input, int input_stride, double* output, int output_stride,
                         int num_frames) QM_NONBLOCKING override;
    void SetTimeScale(int time_scale) override;
    int PrewarmSamples() override { return _prewarm_count; }
    void SetMaxBufferSize(int max_buffer_size) override;

protected:
    void _verify_weights(int channels, const std::vector<int>& dilations, bool batchnorm, std::size_t weight_count);

private:
    // One block of at most the prepared size; inputs and outputs per channel.
    void ProcessBlock(double** input, double** output, int num_frames);

    std::vector<ConvNetBlock> _conv_blocks;
    Eigen::MatrixXf _block_input;
    Eigen::MatrixXf _head_result;
    _Head _head_layer;
    int _prewarm_count = 1;
    // Per-channel pointers of the piece being processed.
    std::vector<double*> _piece_inputs;
    std::vector<double*> _piece_outputs;
    // The one channel of a strided call, gathered.
    std::vector<double> _strided_input;
    std::vector<double> _strided_output;
};

class ConvNetConfig : public ModelConfig {
public:
    int channels = 0;
    std::vector<int> dilations;
    bool batchnorm = false;
    activations::ActivationConfig activation;
    int groups = 1;
    int in_channels = 1;
    int out_channels = 1;

    std::unique_ptr<DSP> create(std::vector<float> weights, double sampleRate) override;
};

ConvNetConfig parse_config_json(const nlohmann::json& config);
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double sampleRate);

}  // namespace nam::convnet
