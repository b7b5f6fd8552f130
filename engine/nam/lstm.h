#pragma once

// Stacked LSTM cells with a linear head, run frame by frame.

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

#include "engine/nam/dsp.h"

namespace nam::lstm {

class LSTMCell {
public:
    LSTMCell(int input_size, int hidden_size, WeightCursor& weights);

    // One step on the first input-size entries of x.
    void process_(const Eigen::Ref<const Eigen::VectorXf>& x);
    Eigen::Ref<const Eigen::VectorXf> get_hidden_state() const { return _xh.tail(_hidden_size); }
    const Eigen::VectorXf& get_cell_state() const { return _c; }
    const Eigen::VectorXf& get_gates() const { return _ifgo; }
    bool SameWeights(const LSTMCell& other) const noexcept;
    // The hidden and cell state of a cell with the same weights.
    void TakeState(const LSTMCell& other) noexcept;

private:
    Eigen::MatrixXf _w;
    Eigen::VectorXf _b;
    Eigen::VectorXf _xh;
    Eigen::VectorXf _ifgo;
    Eigen::VectorXf _c;
    // The gates after their activations (sigmoid, sigmoid, tanh, sigmoid),
    // then tanh of the cell state.
    Eigen::VectorXf _act;
    int _input_size;
    int _hidden_size;
};

class LSTM : public DSP {
public:
    LSTM(int in_channels, int out_channels, int num_layers, int input_size, int hidden_size,
         const std::vector<float>& weights, double expected_sample_rate);
    ~LSTM() override = default;

    void process(double** input, double** output, int num_frames) QM_NONBLOCKING override;
    int PrewarmSamples() override;
    bool CopyStateFrom(const DSP& other) noexcept override;

protected:
    void _process_sample();

    Eigen::MatrixXf _head_weight;
    Eigen::VectorXf _head_bias;
    std::vector<LSTMCell> _layers;
    Eigen::VectorXf _input;
    Eigen::VectorXf _output;
};

class LSTMConfig : public ModelConfig {
public:
    int num_layers = 0;
    int input_size = 0;
    int hidden_size = 0;
    int in_channels = 1;
    int out_channels = 1;

    std::unique_ptr<DSP> create(std::vector<float> weights, double sampleRate) override;
};

LSTMConfig parse_config_json(const nlohmann::json& config);
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double sampleRate);

}  // namespace nam::lstm
