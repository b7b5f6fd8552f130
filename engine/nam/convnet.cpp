/*
 * Builds a convolutional network from a flat weight list and runs it on audio. The constructor
 * reads the list in one pass, the blocks in order and then the head, so the order of reads is the
 * layout of the list. process and process_strided cut a call into pieces of at most the prepared
 * size. ProcessBlock stores a piece in the input history, copies it into a matrix with one column
 * per frame, hands it from block to block and writes the head's result back as double.
 * SetMaxBufferSize has to run before there is any sound.
 */
#include "engine/nam/convnet.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/nam/get_dsp.h"
#include "engine/nam/kernels.h"
#include "engine/nam/limits.h"

namespace nam::convnet {

// ---------------------------------------------------------------- BatchNorm

BatchNorm::BatchNorm(int channels, WeightCursor& weights) {
    // The order of these reads is the file layout. They consume 4 * channels + 1 values, the same
    // count that CheckWeightListCoversLayout adds for a normalised block, so the two must change
    // together.
    const float* mean = weights.take(channels);
    const float* variance = weights.take(channels);
    const float* weight = weights.take(channels);
    const float* bias = weights.take(channels);
    const float eps = weights.next();
    _scale.resize(channels);
    _offset.resize(channels);
    for (int c = 0; c < channels; ++c) {
        // The sum in float, the root and the quotient in double, rounded once.
        const float denominator = eps + variance[c];
        // Normalising is weight * (x - mean) / sqrt(variance + eps) + bias, which rearranges to
        // scale * x + offset. With weight 2, variance + eps 4, mean 3 and bias 1, the scale is 1
        // and the offset -2; x = 5 then gives 3 either way.
        _scale(c) = static_cast<float>(static_cast<double>(weight[c]) / std::sqrt(static_cast<double>(denominator)));
        const float shifted = mean[c] * _scale(c);
        _offset(c) = bias[c] - shifted;
    }
}

void BatchNorm::process_(Eigen::MatrixXf& x, Eigen::Index i_start, Eigen::Index i_end) const {
    for (Eigen::Index t = i_start; t < i_end; ++t) {
        for (Eigen::Index c = 0; c < x.rows(); ++c) {
            const float scaled = x(c, t) * _scale(c);
            x(c, t) = scaled + _offset(c);
        }
    }
}

// ---------------------------------------------------------------- ConvNetBlock

void ConvNetBlock::set_weights_(int in_channels, int out_channels, int dilation, bool batchnorm,
                                const activations::ActivationConfig& activation, int groups, WeightCursor& weights) {
    _has_norm = batchnorm;
    // The kernel size is fixed at 2. The convolution carries a bias only without normalisation,
    // because the norm's offset takes that place. Dilation comes before the bias flag here, while
    // Conv1D::set_size_ has them the other way round, and int and bool convert silently if
    // swapped.
    _dilated_conv.set_size_and_weights_(in_channels, out_channels, 2, dilation, !batchnorm, groups, weights);
    if (batchnorm) {
        // The norm's values directly follow the convolution's in the list, so this read has to
        // stay after the one above.
        _norm = BatchNorm(out_channels, weights);
    }
    _act = activations::Activation::get_activation(activation);
    // A missing activation is refused at load, which lets Process dereference _act without a test.
    if (!_act) {
        throw std::invalid_argument("Unsupported activation in ConvNet");
    }
}

void ConvNetBlock::SetMaxBufferSize(int max_buffer_size) {
    _dilated_conv.SetMaxBufferSize(max_buffer_size);
}

void ConvNetBlock::SetTimeScale(int time_scale) {
    _dilated_conv.SetDilationScale(time_scale);
}

void ConvNetBlock::Process(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input, int num_frames) {
    // Audio thread: the convolution's output is the block's output, normalised
    // and activated in place.
    _dilated_conv.Process(input, num_frames);
    // The reference is deliberately mutable: GetOutput of the block returns this same matrix, so
    // the changes below are what the next block or the head reads.
    Eigen::MatrixXf& out = _dilated_conv.GetOutput();
    if (_has_norm) {
        _norm.process_(out, 0, num_frames);
    }
    _act->apply(out.leftCols(num_frames));
}

// ---------------------------------------------------------------- _Head

_Head::_Head(int channels, int out_channels, WeightCursor& weights) {
    _head_weight.resize(out_channels, channels);
    for (int r = 0; r < out_channels; ++r) {
        for (int c = 0; c < channels; ++c) {
            // The list holds the matrix row by row, whereas Eigen stores it column by column,
            // hence the element-wise fill. With 2 outputs and 3 channels, values 0 to 2 form row
            // 0, values 3 to 5 row 1, and two biases follow.
            _head_weight(r, c) = weights.next();
        }
    }
    _head_bias.resize(out_channels);
    for (int r = 0; r < out_channels; ++r) {
        _head_bias(r) = weights.next();
    }
}

void _Head::process_(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, int num_frames) const {
    const float* w = _head_weight.data();
    const float* x = input.data();
    // A product with a single term, so the kernel gets the addresses of one weight pointer and one
    // input pointer. The row counts serve as column strides, and the null argument means there is
    // no starting value to add to.
    kernels::MatMulTerms(static_cast<int>(_head_weight.rows()), static_cast<int>(_head_weight.cols()), 1, &w, &x,
                         input.rows(), _head_bias.data(), nullptr, output.data(), output.rows(), num_frames);
}

// ---------------------------------------------------------------- ConvNet

namespace {

// Checked before the input history is sized from the largest dilation.
int CheckedReceptiveField(int in_channels, int out_channels, int channels, const std::vector<int>& dilations) {
    // This runs while the base class arguments are evaluated, so it comes before the checks in the
    // DSP constructor. The upper limit on out_channels is left to that constructor.
    if (in_channels <= 0 || out_channels <= 0) {
        throw std::runtime_error("Channel counts must be positive");
    }
    limits::CheckRange(in_channels, 1, limits::kMaxChannels, "ConvNet in_channels");
    limits::CheckRange(channels, 1, limits::kMaxChannels, "ConvNet channels");
    // ProcessBlock uses the first and the last block without a test, so an empty stack must not
    // get through.
    if (dilations.empty()) {
        throw std::invalid_argument("ConvNet: dilations must not be empty");
    }
    limits::CheckRange(static_cast<std::int64_t>(dilations.size()), 1, limits::kMaxLayersPerArray,
                       "Number of ConvNet blocks");
    // The result is the largest dilation and not the sum, as the convolutions keep input histories
    // of their own: {1, 2, 4} gives 4.
    int largest = 1;
    for (const int d : dilations) {
        // Below 1 the convolution uses 1; only the upper bound matters here.
        limits::CheckRange(d, std::numeric_limits<int>::min(), limits::kMaxDilation, "ConvNet dilation");
        largest = std::max(largest, d);
    }
    return largest;
}

// Before the blocks allocate anything, a list too short for the layout is
// refused, so that a small file cannot make the loader allocate a large
// model. Shapes the convolutions refuse are left to them and their messages.
void CheckWeightListCoversLayout(int in_channels, int out_channels, int channels, const std::vector<int>& dilations,
                                 bool batchnorm, int groups, std::size_t weight_count) {
    // Leaving early here also keeps a group count of zero away from the remainders and the
    // division below.
    if (groups < 1 || in_channels % groups != 0 || channels % groups != 0) {
        return;
    }
    // The head's matrix and bias come first in the sum. For 1 input, 1 output, 8 channels,
    // dilations {1, 2}, one group and no normalisation, the head needs 9, the first block 2 * 1 *
    // 8 + 8 = 24 and the second 2 * 8 * 8 + 8 = 136, together 169.
    std::int64_t needed = static_cast<std::int64_t>(out_channels) * channels + out_channels;
    for (std::size_t b = 0; b < dilations.size(); ++b) {
        const std::int64_t in = b == 0 ? in_channels : channels;
        needed += 2 * in * channels / groups + (batchnorm ? 4 * std::int64_t{channels} + 1 : channels);
    }
    // Only a shortage is reported here; a surplus shows up in the constructor as values left in
    // the cursor.
    if (static_cast<std::int64_t>(weight_count) < needed) {
        throw std::runtime_error("Weight mismatch: provided " + std::to_string(weight_count) +
                                 " weights, but the model expects more.");
    }
}

}  // namespace

ConvNet::ConvNet(int in_channels, int out_channels, int channels, const std::vector<int>& dilations, bool batchnorm,
                 const activations::ActivationConfig& activation, std::vector<float>& weights,
                 double expected_sample_rate, int groups)
    : Buffer(in_channels, out_channels, CheckedReceptiveField(in_channels, out_channels, channels, dilations),
             expected_sample_rate) {
    _verify_weights(channels, dilations, batchnorm, weights.size());
    CheckWeightListCoversLayout(in_channels, out_channels, channels, dilations, batchnorm, groups, weights.size());
    WeightCursor cursor(weights);
    _conv_blocks.resize(dilations.size());
    for (std::size_t b = 0; b < dilations.size(); ++b) {
        // The first block widens the input to the internal channel count, and later blocks keep
        // that count.
        _conv_blocks[b].set_weights_(b == 0 ? in_channels : channels, channels, dilations[b], batchnorm, activation,
                                     groups, cursor);
    }
    _head_layer = _Head(channels, out_channels, cursor);
    // Leftover values mean that the configuration and the list describe different models, so
    // loading fails instead of running with misplaced weights.
    if (cursor.remaining() > 0) {
        throw std::runtime_error("Didn't touch all the weights when initializing ConvNet");
    }
    _piece_inputs.resize(static_cast<std::size_t>(in_channels));
    _piece_outputs.resize(static_cast<std::size_t>(out_channels));
    // A kernel of 2 reaches one dilation back, so the stack reaches back by the sum of them, plus
    // the current frame. Dilations {1, 2, 4, 8} give 16.
    _prewarm_count = 1;
    for (const int d : dilations) {
        _prewarm_count += d;
    }
}

void ConvNet::_verify_weights(int, const std::vector<int>&, bool, std::size_t) {}

void ConvNet::SetMaxBufferSize(int max_buffer_size) {
    Buffer::SetMaxBufferSize(max_buffer_size);
    // A negative size counts as zero for the matrices. The base keeps the value as given, and
    // process answers anything below 1 with silence.
    const int m = std::max(max_buffer_size, 0);
    for (auto& block : _conv_blocks) {
        block.SetMaxBufferSize(m);
    }
    _block_input.setZero(mInputChannels, m);
    _head_result.setZero(mOutputChannels, m);
    _strided_input.assign(static_cast<std::size_t>(m), 0.0);
    _strided_output.assign(static_cast<std::size_t>(m), 0.0);
}

void ConvNet::SetTimeScale(int time_scale) {
    _prewarm_count = 1;
    int largest = 1;
    for (auto& block : _conv_blocks) {
        // The scale must be applied before get_receptive_field is read, since that returns the
        // effective dilation. If the blocks then report 2, 4 and 8, the prewarm count becomes 15
        // and the history field 8.
        block.SetTimeScale(time_scale);
        const int rf = block.get_receptive_field();
        _prewarm_count += rf;
        largest = std::max(largest, rf);
    }
    _set_receptive_field(largest);
    // The history was cleared; keep it large enough for the prepared blocks so
    // that process never has to grow it.
    if (mMaxBufferSize > 0) {
        _grow_input_buffers_(mMaxBufferSize);
    }
}

void ConvNet::ProcessBlock(double** input, double** output, int n) {
    // Growing or rewinding in here can move both the storage and the offset, so the history
    // pointers below are taken afterwards.
    _update_buffers_(input, n);
    for (int c = 0; c < mInputChannels; ++c) {
        const float* history = mInputBuffers[static_cast<std::size_t>(c)].data() + mInputBufferOffset;
        for (int t = 0; t < n; ++t) {
            _block_input(c, t) = history[t];
        }
    }
    _conv_blocks.front().Process(_block_input, n);
    for (std::size_t b = 1; b < _conv_blocks.size(); ++b) {
        _conv_blocks[b].Process(_conv_blocks[b - 1].GetOutput(), n);
    }
    _head_layer.process_(_conv_blocks.back().GetOutput(), _head_result, n);
    for (int c = 0; c < mOutputChannels; ++c) {
        for (int t = 0; t < n; ++t) {
            output[c][t] = static_cast<double>(_head_result(c, t));
        }
    }
    // The offset moves last, because the copy above reads the piece at the offset where it was
    // stored.
    _advance_input_buffer_(n);
}

void ConvNet::process(double** input, double** output, int num_frames) QM_NONBLOCKING {
    // Audio thread: blocks longer than the prepared size run in pieces; before
    // any size was given there are no buffers and the output is silent.
    if (num_frames < 1) {
        return;
    }
    if (mMaxBufferSize < 1) {
        for (int c = 0; c < mOutputChannels; ++c) {
            std::fill(output[c], output[c] + num_frames, 0.0);
        }
        return;
    }
    // With a prepared size of 64, a call of 150 frames runs as pieces of 64, 64 and 22. The block
    // matrices have no more columns than the prepared size, so a longer piece would write past
    // them.
    for (int start = 0; start < num_frames; start += mMaxBufferSize) {
        const int n = std::min(mMaxBufferSize, num_frames - start);
        for (int c = 0; c < mInputChannels; ++c) {
            _piece_inputs[static_cast<std::size_t>(c)] = input[c] + start;
        }
        for (int c = 0; c < mOutputChannels; ++c) {
            _piece_outputs[static_cast<std::size_t>(c)] = output[c] + start;
        }
        ProcessBlock(_piece_inputs.data(), _piece_outputs.data(), n);
    }
}

void ConvNet::process_strided(const double* input, int input_stride, double* output, int output_stride,
                              int num_frames) QM_NONBLOCKING {
    if (mInputChannels != 1 || mOutputChannels != 1) {
        throw std::runtime_error("ConvNet::process_strided supports mono models only.");
    }
    if (num_frames < 1) {
        return;
    }
    if (mMaxBufferSize < 1) {
        for (int t = 0; t < num_frames; ++t) {
            // The index is formed in 64 bits, as frames times stride can exceed an int.
            output[static_cast<std::int64_t>(t) * output_stride] = 0.0;
        }
        return;
    }
    for (int start = 0; start < num_frames; start += mMaxBufferSize) {
        const int n = std::min(mMaxBufferSize, num_frames - start);
        for (int t = 0; t < n; ++t) {
            // A piece is gathered in full before its results are scattered, so input and output
            // may be the same memory when their strides match.
            _strided_input[static_cast<std::size_t>(t)] = input[static_cast<std::int64_t>(start + t) * input_stride];
        }
        double* in = _strided_input.data();
        double* out = _strided_output.data();
        ProcessBlock(&in, &out, n);
        for (int t = 0; t < n; ++t) {
            output[static_cast<std::int64_t>(start + t) * output_stride] = _strided_output[static_cast<std::size_t>(t)];
        }
    }
}

// ---------------------------------------------------------------- configuration

std::unique_ptr<DSP> ConvNetConfig::create(std::vector<float> weights, double sampleRate) {
    return std::make_unique<ConvNet>(in_channels, out_channels, channels, dilations, batchnorm, activation, weights,
                                     sampleRate, groups);
}

ConvNetConfig parse_config_json(const nlohmann::json& config) {
    ConvNetConfig result;
    // at() rejects a missing required key with the library's key error.
    result.channels = nam::detail::ReadIntKey(config, "channels");
    result.dilations = nam::detail::ReadIntArray(config.at("dilations"));
    result.batchnorm = config.at("batchnorm").get<bool>();
    result.activation = activations::ActivationConfig::from_json(config.at("activation"));
    result.groups = nam::detail::ReadIntOr(config, "groups", 1);
    // Channel counts and groups are optional and default to 1, which gives an ungrouped mono
    // model.
    result.in_channels = nam::detail::ReadIntOr(config, "in_channels", 1);
    result.out_channels = nam::detail::ReadIntOr(config, "out_channels", 1);
    return result;
}

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double) {
    return std::make_unique<ConvNetConfig>(parse_config_json(config));
}

namespace {
// The constructor of this object gets the name and the parser during static initialisation. No
// other code refers to it, so a static library build must make sure this object file is linked.
const ConfigParserHelper _register_ConvNet("ConvNet", create_config);
}  // namespace

}  // namespace nam::convnet
