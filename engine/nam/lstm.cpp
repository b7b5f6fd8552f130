/*
 * Runs audio one frame at a time through a stack of recurrent cells and a linear head, and builds
 * that model from JSON and a flat weight list. The constructor checks the counts before it sizes
 * anything, then reads the weights through one cursor: the cells in stack order, the head matrix,
 * the head bias. For each frame, a cell reads the hidden state that the cell before it has just
 * written. The cells keep their state between calls, so frames must arrive in order; CopyStateFrom
 * carries that state to a model with equal weights.
 */
#include "engine/nam/lstm.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <typeinfo>

#include "engine/nam/activations.h"
#include "engine/nam/get_dsp.h"
#include "engine/nam/kernels.h"
#include "engine/nam/limits.h"

namespace nam::lstm {

namespace {

// Weights one model of this shape needs, counted in 64 bits.
std::int64_t ExpectedWeightCount(int out_channels, int num_layers, int input_size, int hidden_size) {
    const std::int64_t h = hidden_size;
    std::int64_t total = 0;
    for (int layer = 0; layer < num_layers; ++layer) {
        const std::int64_t i = layer == 0 ? input_size : hidden_size;
        // A matrix of 4h x (i + h), 4h biases, then h starting values each for the hidden and cell
        // state. With i = 1 and h = 3 that is 48 + 12 + 6 = 66 floats, just what the cell's
        // constructor takes.
        total += 4 * h * (i + h) + 4 * h + 2 * h;
    }
    return total + static_cast<std::int64_t>(out_channels) * h + out_channels;
}

// Checked before anything is sized from the counts.
int CheckedInChannels(int in_channels, int out_channels, int num_layers, int input_size, int hidden_size,
                      const std::vector<float>& weights) {
    if (in_channels <= 0 || out_channels <= 0) {
        throw std::runtime_error("Channel counts must be positive");
    }
    limits::CheckRange(input_size, 1, limits::kMaxChannels, "LSTM input_size");
    limits::CheckRange(hidden_size, 1, limits::kMaxChannels, "LSTM hidden_size");
    // A negative layer count is taken as 0 here and in the constructor, which gives a model
    // without cells.
    limits::CheckRange(std::max(num_layers, 0), 0, limits::kMaxLstmLayers, "LSTM num_layers");
    // process writes one entry of _input per channel, and _input has input_size entries, so more
    // channels would write past its end.
    if (in_channels > input_size) {
        throw std::invalid_argument("LSTM in_channels (" + std::to_string(in_channels) +
                                    ") must not exceed input_size (" + std::to_string(input_size) + ")");
    }
    if (static_cast<std::int64_t>(weights.size()) !=
        ExpectedWeightCount(out_channels, std::max(num_layers, 0), input_size, hidden_size)) {
        throw std::runtime_error("Params vector does not match expected size based on architecture parameters");
    }
    // Handing the count back lets the checks run inside the base-class initialiser, ahead of every
    // member.
    return in_channels;
}

}  // namespace

LSTMCell::LSTMCell(int input_size, int hidden_size, WeightCursor& weights)
    : _input_size(input_size), _hidden_size(hidden_size) {
    const int rows = 4 * hidden_size;
    const int cols = input_size + hidden_size;
    _w.resize(rows, cols);
    const float* w = weights.take(static_cast<std::int64_t>(rows) * cols);
    // The list holds the matrix row by row while Eigen stores it by columns, so it is copied entry
    // by entry instead of mapped.
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            _w(r, c) = *w++;
        }
    }
    _b = Eigen::Map<const Eigen::VectorXf>(weights.take(rows), rows);
    _xh = Eigen::VectorXf::Zero(cols);
    // Input and hidden state share one vector, so a single product covers both. The state starts
    // from values in the weight list, not from zero.
    _xh.tail(hidden_size) = Eigen::Map<const Eigen::VectorXf>(weights.take(hidden_size), hidden_size);
    _c = Eigen::Map<const Eigen::VectorXf>(weights.take(hidden_size), hidden_size);
    _ifgo = Eigen::VectorXf::Zero(rows);
    _act = Eigen::VectorXf::Zero(rows + hidden_size);
}

void LSTMCell::process_(const Eigen::Ref<const Eigen::VectorXf>& x) {
    const int h = _hidden_size;
    // The tail still holds the previous step's hidden state; it must stay untouched until the
    // product below has read it.
    _xh.head(_input_size) = x.head(_input_size);
    _ifgo.noalias() = _w * _xh;
    _ifgo += _b;
    const bool fast = activations::Activation::using_fast_tanh;
    // The activations over whole gate vectors at once; with the fast tanh,
    // sigmoid(u) = (fast_tanh(u / 2) + 1) / 2.
    float* a = _act.data();
    const float* g = _ifgo.data();
    if (fast) {
        for (int j = 0; j < 4 * h; ++j) {
            // Entries 2h to 3h - 1 are the tanh part and go in unhalved; the others are sigmoids
            // and need u / 2. With h = 2, entries 4 and 5 are the unhalved ones.
            a[j] = j >= 2 * h && j < 3 * h ? g[j] : 0.5f * g[j];
        }
        kernels::FastTanh(a, 4 * h);
        for (int j = 0; j < 4 * h; ++j) {
            a[j] = j >= 2 * h && j < 3 * h ? a[j] : 0.5f * (a[j] + 1.0f);
        }
    } else {
        std::copy(g, g + 4 * h, a);
        kernels::Sigmoid(a, 2 * h);
        kernels::Tanh(a + 2 * h, h);
        kernels::Sigmoid(a + 3 * h, h);
    }
    float* tanhC = a + 4 * h;
    for (int j = 0; j < h; ++j) {
        // The second gate scales the old cell value and the first scales the new candidate. The
        // sum is also copied to tanhC, because the activation works in place and _c must keep the
        // value before tanh.
        _c(j) = a[h + j] * _c(j) + a[j] * a[2 * h + j];
        tanhC[j] = _c(j);
    }
    if (fast) {
        kernels::FastTanh(tanhC, h);
    } else {
        kernels::Tanh(tanhC, h);
    }
    for (int j = 0; j < h; ++j) {
        _xh(_input_size + j) = a[3 * h + j] * tanhC[j];
    }
}

bool LSTMCell::SameWeights(const LSTMCell& other) const noexcept {
    // Sizes are compared first because Eigen's comparison needs equal dimensions.
    return other._input_size == _input_size && other._hidden_size == _hidden_size && other._w == _w && other._b == _b;
}

void LSTMCell::TakeState(const LSTMCell& other) noexcept {
    _xh = other._xh;
    _c = other._c;
}

LSTM::LSTM(int in_channels, int out_channels, int num_layers, int input_size, int hidden_size,
           const std::vector<float>& weights, double expected_sample_rate)
    : DSP(CheckedInChannels(in_channels, out_channels, num_layers, input_size, hidden_size, weights), out_channels,
          expected_sample_rate) {
    WeightCursor cursor(weights);
    const int layers = std::max(num_layers, 0);
    _layers.reserve(static_cast<std::size_t>(layers));
    for (int i = 0; i < layers; ++i) {
        _layers.emplace_back(i == 0 ? input_size : hidden_size, hidden_size, cursor);
    }
    _head_weight.resize(out_channels, hidden_size);
    const float* w = cursor.take(static_cast<std::int64_t>(out_channels) * hidden_size);
    for (int r = 0; r < out_channels; ++r) {
        for (int j = 0; j < hidden_size; ++j) {
            _head_weight(r, j) = *w++;
        }
    }
    _head_bias = Eigen::Map<const Eigen::VectorXf>(cursor.take(out_channels), out_channels);
    _input = Eigen::VectorXf::Zero(input_size);
    _output = Eigen::VectorXf::Zero(out_channels);
}

void LSTM::_process_sample() {
    if (_layers.empty()) {
        const int shared = std::min(mInputChannels, mOutputChannels);
        // Without cells the input passes straight through; output channels beyond the input's
        // count stay zero.
        _output.setZero();
        _output.head(shared) = _input.head(shared);
        return;
    }
    _layers.front().process_(_input);
    for (std::size_t i = 1; i < _layers.size(); ++i) {
        _layers[i].process_(_layers[i - 1].get_hidden_state());
    }
    _output.noalias() = _head_weight * _layers.back().get_hidden_state();
    _output += _head_bias;
}

void LSTM::process(double** input, double** output, int num_frames) QM_NONBLOCKING {
    for (int t = 0; t < num_frames; ++t) {
        for (int ch = 0; ch < mInputChannels; ++ch) {
            _input(ch) = static_cast<float>(input[ch][t]);
        }
        _process_sample();
        for (int ch = 0; ch < mOutputChannels; ++ch) {
            output[ch][t] = static_cast<double>(_output(ch));
        }
    }
}

bool LSTM::CopyStateFrom(const DSP& other) noexcept {
    if (typeid(*this) != typeid(LSTM) || typeid(other) != typeid(LSTM)) {
        return false;
    }
    const auto& o = static_cast<const LSTM&>(other);
    if (o.mInputChannels != mInputChannels || o.mOutputChannels != mOutputChannels ||
        o._layers.size() != _layers.size() || o._head_weight.rows() != _head_weight.rows() ||
        o._head_weight.cols() != _head_weight.cols() || o._head_weight != _head_weight || o._head_bias != _head_bias) {
        return false;
    }
    // All cells are compared before any state is taken, so a false return leaves this model as it
    // was.
    for (std::size_t i = 0; i < _layers.size(); ++i) {
        if (!_layers[i].SameWeights(o._layers[i])) {
            return false;
        }
    }
    for (std::size_t i = 0; i < _layers.size(); ++i) {
        _layers[i].TakeState(o._layers[i]);
    }
    return true;
}

int LSTM::PrewarmSamples() {
    // Half a second at the model's rate; bounded so that a file with an absurd
    // rate cannot make loading run for ever.
    constexpr double kMaxPrewarm = 1 << 20;
    const double samples = std::min(mExpectedSampleRate * 0.5, kMaxPrewarm);
    // At 48000 Hz this gives 24000 frames. A zero, negative or NaN rate fails the comparison and
    // gives 1.
    return std::max(1, static_cast<int>(samples > 1.0 ? samples : 1.0));
}

std::unique_ptr<DSP> LSTMConfig::create(std::vector<float> weights, double sampleRate) {
    return std::make_unique<LSTM>(in_channels, out_channels, num_layers, input_size, hidden_size, weights, sampleRate);
}

LSTMConfig parse_config_json(const nlohmann::json& config) {
    LSTMConfig result;
    result.num_layers = nam::detail::ReadIntKey(config, "num_layers");
    result.input_size = nam::detail::ReadIntKey(config, "input_size");
    result.hidden_size = nam::detail::ReadIntKey(config, "hidden_size");
    result.in_channels = nam::detail::ReadIntOr(config, "in_channels", 1);
    result.out_channels = nam::detail::ReadIntOr(config, "out_channels", 1);
    return result;
}

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double) {
    return std::make_unique<LSTMConfig>(parse_config_json(config));
}

namespace {
// Constructed during static initialisation, which makes the reader known under this name before
// any model is loaded.
const ConfigParserHelper _register_LSTM("LSTM", create_config);
}  // namespace

}  // namespace nam::lstm
