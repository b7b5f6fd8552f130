// The general WaveNet: its layer arrays and head built and checked from the
// records, their weights, and the block processing.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "engine/nam/limits.h"
#include "engine/nam/model.h"

namespace nam::wavenet {

namespace {

// Runs while the base class is initialised, before the constructor body has checked anything, so
// it must refuse an empty list itself before calling back(). With with_head set but no head record
// it falls through to the last head size, and the constructor body then throws.
int OutputChannels(const std::vector<LayerArrayParams>& arrays, bool with_head,
                   const std::optional<HeadParams>& head_params) {
    if (arrays.empty()) {
        throw std::runtime_error("WaveNet requires at least one layer array");
    }
    if (with_head && head_params) {
        return head_params->out_channels;
    }
    return arrays.back().head_size;
}

// What a WaveNet of these records needs, counted before anything is built.
struct Footprint {
    std::int64_t weights = 0;    // floats the weight list must hold
    std::int64_t allocated = 0;  // floats of weight storage (grouped blocks store full matrices)
    std::int64_t history = 0;    // floats of convolution history at a 4096-frame block
    bool withinCaps = true;      // false: a block will refuse a count, with its own message
};

// Counts one block in two ways, since a grouped block reads fewer weights than it stores. With 8
// in, 8 out, kernel 3, 4 groups and a bias, the list supplies 3 * 64 / 4 + 8 = 56 floats, while
// storage takes 3 * 64 + 8 = 200. Storage counts a bias even where there is none, which only
// raises the estimate.
void AddBlock(Footprint& f, std::int64_t in, std::int64_t out, std::int64_t kernel, bool bias, std::int64_t groups) {
    // Keeps a group count of zero or less out of the division.
    const std::int64_t g = std::max<std::int64_t>(groups, 1);
    f.weights += kernel * out * in / g + (bias ? out : 0);
    f.allocated += kernel * out * in + out;
}

// Walks the same blocks that the constructor is about to build, without allocating any. The
// weights total must equal what set_weights_ consumes, because the constructor compares the two
// and throws on a difference; a block added to the layers therefore has to be added here as well.
// Counts are clamped before they are multiplied, so absurd values in a record do not run away in
// the products.
Footprint MeasureWaveNet(const std::vector<LayerArrayParams>& arrays, const std::optional<HeadParams>& head) {
    Footprint f;
    for (const auto& p : arrays) {
        // Counts outside the caps are reported by the blocks themselves.
        const auto clampCount = [&f](std::int64_t v) {
            // One count outside the range clears the flag for good, because totals made from
            // clamped values no longer describe the record.
            f.withinCaps = f.withinCaps && v >= 1 && v <= limits::kMaxChannels;
            return std::clamp<std::int64_t>(v, 0, limits::kMaxChannels);
        };
        const std::int64_t c = clampCount(p.channels);
        const std::int64_t b = clampCount(p.bottleneck);
        const std::int64_t k = clampCount(p.condition_size);
        // Width that the head rechannel reads: the head1x1 output if active, otherwise the
        // bottleneck.
        const std::int64_t h = clampCount(p.head1x1_params.active ? p.head1x1_params.out_channels : p.bottleneck);
        AddBlock(f, clampCount(p.input_size), c, 1, false, 1);
        // Stops at the shortest of the three lists, so lists of unequal length are not read past
        // their end.
        for (std::size_t j = 0; j < p.dilations.size() && j < p.kernel_sizes.size() && j < p.gating_modes.size(); ++j) {
            // A gating mode other than NONE doubles the rows of the convolution and of the input
            // mixin.
            const std::int64_t w = p.gating_modes[j] == GatingMode::NONE ? b : 2 * b;
            const std::int64_t kernel = std::clamp<std::int64_t>(p.kernel_sizes[j], 0, limits::kMaxKernelSize);
            const std::int64_t dilation = std::clamp<std::int64_t>(p.dilations[j], 1, limits::kMaxDilation);
            f.withinCaps = f.withinCaps && kernel == p.kernel_sizes[j] && p.dilations[j] <= limits::kMaxDilation;
            AddBlock(f, c, w, kernel, true, p.groups_input);
            // With 16 channels, kernel 3 and dilation 512 this adds 16 * (2 * 512 * 2 + 4096) =
            // 98304 floats.
            f.history += c * (2 * dilation * std::max<std::int64_t>(kernel - 1, 0) + 4096);
            AddBlock(f, k, w, 1, false, p.groups_input_mixin);
            if (p.layer1x1_params.active) {
                AddBlock(f, b, c, 1, true, p.layer1x1_params.groups);
            }
            if (p.head1x1_params.active) {
                AddBlock(f, b, h, 1, true, p.head1x1_params.groups);
            }
            // Pairs each FiLM block with the width it acts on. A width of 0 marks a block whose
            // 1x1 convolution is off; the loop below skips it, just as extract_slimmed_weights
            // does with its present flag.
            const std::pair<const _FiLMParams*, std::int64_t> films[] = {
                {&p.conv_pre_film_params, c},
                {&p.conv_post_film_params, w},
                {&p.input_mixin_pre_film_params, k},
                {&p.input_mixin_post_film_params, w},
                {&p.activation_pre_film_params, w},
                {&p.activation_post_film_params, b},
                {&p.layer1x1_post_film_params, p.layer1x1_params.active ? c : 0},
                {&p.head1x1_post_film_params, p.head1x1_params.active ? h : 0}};
            for (const auto& [film, dim] : films) {
                if (film->active && dim > 0) {
                    // A shift doubles the outputs: width 16 with one condition channel and one
                    // group gives 32 weights and 32 biases.
                    AddBlock(f, k, (film->shift ? 2 : 1) * dim, 1, true, film->groups);
                }
            }
        }
        const std::int64_t headKernel = std::clamp<std::int64_t>(p.head_kernel_size, 0, limits::kMaxKernelSize);
        AddBlock(f, h, clampCount(p.head_size), headKernel, p.head_bias, 1);
        f.history += h * (2 * std::max<std::int64_t>(headKernel - 1, 0) + 4096);
    }
    if (head) {
        std::int64_t in = std::clamp<std::int64_t>(head->in_channels, 0, limits::kMaxChannels);
        for (std::size_t i = 0; i < head->kernel_sizes.size(); ++i) {
            // Only the last convolution of the head puts out out_channels; those before it put out
            // channels. Two kernel sizes thus give in_channels to channels, then channels to
            // out_channels.
            const std::int64_t out = std::clamp<std::int64_t>(
                i + 1 == head->kernel_sizes.size() ? head->out_channels : head->channels, 0, limits::kMaxChannels);
            const std::int64_t kernel = std::clamp<std::int64_t>(head->kernel_sizes[i], 0, limits::kMaxKernelSize);
            AddBlock(f, in, out, kernel, true, 1);
            f.history += in * (2 * std::max<std::int64_t>(kernel - 1, 0) + 4096);
            in = out;
        }
    }
    f.weights += 1;  // head scale
    return f;
}

// Above this much weight storage a model is not built before its weight list
// is known to fit, so that a small file cannot make the loader allocate it.
constexpr std::int64_t kEagerAllocationFloats = std::int64_t{1} << 22;
// Upper limit applied to weight storage and to history separately: 67108864 floats, or 256 MiB at
// four bytes each.
constexpr std::int64_t kMaxModelFloats = std::int64_t{1} << 26;

}  // namespace

// Goes from cheap checks to costly steps: the records are compared with each other, the size is
// estimated, then the layer arrays are built one at a time, wired together and given their
// weights. An exception at any point means that no model is made.
WaveNet::WaveNet(int in_channels, const std::vector<LayerArrayParams>& layer_array_params, float head_scale_,
                 bool with_head, std::optional<HeadParams> head_params, std::vector<float> weights_,
                 std::unique_ptr<DSP> condition_dsp_, double expected_sample_rate, nlohmann::json config_json_)
    : DSP(in_channels, OutputChannels(layer_array_params, with_head, head_params), expected_sample_rate),
      condition_dsp(std::move(condition_dsp_)),
      config_json(std::move(config_json_)),
      weights(weights_),
      head_scale(head_scale_) {
    // _process_condition feeds the condition DSP one buffer per input channel of this model, so
    // the two counts must agree.
    if (condition_dsp && condition_dsp->NumInputChannels() != mInputChannels) {
        throw std::runtime_error("input channels of WaveNet (" + std::to_string(mInputChannels) +
                                 ") don't match input channels of condition DSP (" +
                                 std::to_string(condition_dsp->NumInputChannels()) + "!\n");
    }
    if (with_head) {
        if (!head_params) {
            throw std::runtime_error("WaveNet: with_head is true but head configuration is missing");
        }
        // The post-stack head reads the head output of the last layer array, row for row.
        if (head_params->in_channels != layer_array_params.back().head_size) {
            throw std::runtime_error("WaveNet head in_channels (" + std::to_string(head_params->in_channels) +
                                     ") must match last layer array head_size (" +
                                     std::to_string(layer_array_params.back().head_size) + ")");
        }
        // Settled before Head is built from the record; MeasureWaveNet clamps the head's counts
        // without clearing withinCaps.
        limits::CheckRange(head_params->channels, 1, limits::kMaxChannels, "head.channels");
        head = std::make_unique<detail::Head>(*head_params);
    } else if (head_params) {
        throw std::runtime_error("WaveNet: head configuration provided but with_head is false");
    }
    limits::CheckRange(static_cast<std::int64_t>(layer_array_params.size()), 1, limits::kMaxLayerArrays,
                       "Number of layer arrays");
    const Footprint footprint = MeasureWaveNet(layer_array_params, head_params);
    // Skipped when a count was out of range, so that the block concerned can report it by name
    // instead of a vague size message.
    if (footprint.withinCaps && (footprint.allocated > kMaxModelFloats || footprint.history > kMaxModelFloats)) {
        throw std::runtime_error("WaveNet is too large to load (more than " + std::to_string(kMaxModelFloats) +
                                 " values of weights or history)");
    }
    // A large model compares the length of its weight list with the estimate before any layer
    // array is allocated. One with 5000000 floats of storage is over the limit of 4194304 and is
    // checked here; a smaller one is built first, and a mismatch shows up in set_weights_.
    if (footprint.withinCaps && footprint.allocated > kEagerAllocationFloats) {
        const auto provided = static_cast<std::int64_t>(weights.size());
        if (provided < footprint.weights) {
            throw std::runtime_error("Weight mismatch: provided " + std::to_string(provided) +
                                     " weights, but the model expects more.");
        }
        if (provided > footprint.weights) {
            throw std::runtime_error("Weight mismatch: assigned " + std::to_string(footprint.weights) +
                                     " weights, but " + std::to_string(provided) + " were provided.");
        }
    }
    // Without a condition DSP the input itself is the condition, so its width is the number of
    // input channels.
    const int condition_dim = condition_dsp ? condition_dsp->NumOutputChannels() : mInputChannels;
    layer_arrays.reserve(layer_array_params.size());
    for (std::size_t i = 0; i < layer_array_params.size(); ++i) {
        const auto& p = layer_array_params[i];
        const auto index = std::to_string(i);
        // With a condition DSP this tests the same as the check after it, but the message names
        // the DSP. The later check therefore fires only for models without one.
        if (condition_dsp && p.condition_size != condition_dsp->NumOutputChannels()) {
            throw std::runtime_error("condition_size of layer " + index + " (" + std::to_string(p.condition_size) +
                                     ") doesn't match output channels of condition DSP (" +
                                     std::to_string(condition_dsp->NumOutputChannels()) + "!\n");
        }
        // Shapes that block processing relies on; a model breaking one would
        // read matrices with the wrong row count.
        if (p.condition_size != condition_dim) {
            throw std::runtime_error("condition_size of layer " + index + " (" + std::to_string(p.condition_size) +
                                     ") doesn't match the condition's channel count (" + std::to_string(condition_dim) +
                                     ")");
        }
        // The first array is fed condition_input, which has one row per input channel.
        if (i == 0 && p.input_size != mInputChannels) {
            throw std::runtime_error("input_size of layer 0 (" + std::to_string(p.input_size) +
                                     ") doesn't match the WaveNet's input channels (" + std::to_string(mInputChannels) +
                                     ")");
        }
        // Each later array is fed the layer outputs of the one before it.
        if (i > 0 && p.input_size != layer_array_params[i - 1].channels) {
            throw std::runtime_error("input_size of layer " + index + " (" + std::to_string(p.input_size) +
                                     ") doesn't match channels of preceding layer (" +
                                     std::to_string(layer_array_params[i - 1].channels) + ")");
        }
        layer_arrays.emplace_back(p);
        if (i > 0) {
            const auto& previous = layer_array_params[i - 1];
            // WriteOutput passes the head output of one array into the next, so the widths have to
            // chain. With 16 channels followed by 8, the first array needs head size 8, and the
            // second needs input size 16 and a head input 8 wide.
            if (p.channels != previous.head_size) {
                throw std::runtime_error("channels of layer " + index + " (" + std::to_string(p.channels) +
                                         ") doesn't match head_size of preceding layer (" +
                                         std::to_string(previous.head_size) + "!\n");
            }
            if (layer_arrays.back().GetHeadInputChannels() != previous.head_size) {
                throw std::runtime_error("head input width of layer " + index + " (" +
                                         std::to_string(layer_arrays.back().GetHeadInputChannels()) +
                                         ") doesn't match head_size of preceding layer (" +
                                         std::to_string(previous.head_size) + ")");
            }
        }
    }
    // A second pass, because CanHandOffTo looks at the following array, which must already exist.
    // The last array has no successor and gets false for both arguments.
    for (std::size_t i = 0; i < layer_arrays.size(); ++i) {
        const bool last = i + 1 == layer_arrays.size();
        layer_arrays[i].SetPlanarWiring(!last && layer_arrays[i].CanHandOffTo(layer_arrays[i + 1]), !last);
    }
    // Summed in 64 bits, so that many long arrays cannot wrap around before the range check sees
    // the total.
    std::int64_t receptive = 0;
    for (const auto& array : layer_arrays) {
        receptive += array.get_receptive_field();
    }
    if (head) {
        receptive += head->receptive_field();
    }
    limits::CheckRange(receptive, 0, limits::kMaxReceptiveField, "WaveNet receptive field");
    set_weights_(weights);
    // The early count above must agree with what the blocks read.
    if (footprint.weights != static_cast<std::int64_t>(weights.size())) {
        throw std::logic_error("WaveNet weight count estimate disagrees with the blocks");
    }
    ComputePrewarmSamples();
}

// This order is the weight format: the layer arrays in turn, then the head, then one scale.
// extract_slimmed_weights writes its shortened list in the same order, so a change here has to be
// made there too.
void WaveNet::set_weights_(std::vector<float>& weights_) {
    WeightCursor cursor(weights_);
    for (auto& array : layer_arrays) {
        array.set_weights_(cursor);
    }
    if (head) {
        head->set_weights_(cursor);
    }
    // Overwrites the head_scale given to the constructor; the value in the weight list is the one
    // that counts.
    head_scale = cursor.next();
    // A surplus means that the list belongs to a different shape, even though every block could be
    // filled.
    if (cursor.remaining() > 0) {
        throw std::runtime_error("Weight mismatch: assigned " + std::to_string(cursor.consumed()) + " weights, but " +
                                 std::to_string(cursor.size()) + " were provided.");
    }
}

// Adds up how many samples must pass before the output no longer depends on what came first.
// Without a condition DSP, arrays with receptive fields of 100 and 50 give 1 + 100 + 50 = 151; a
// head with a field of 9 adds 8 more, for 159. The sum is held to INT_MAX before it is narrowed.
void WaveNet::ComputePrewarmSamples() {
    std::int64_t total = condition_dsp ? condition_dsp->PrewarmSamples() : 1;
    for (const auto& array : layer_arrays) {
        total += array.get_receptive_field();
    }
    if (head) {
        total += head->receptive_field() - 1;
    }
    prewarm_samples = static_cast<int>(std::min<std::int64_t>(total, INT_MAX));
}

// Makes every buffer that processing uses, so that the audio thread does not have to allocate.
// Negative sizes count as 0.
void WaveNet::SetMaxBufferSize(int max_buffer_size) {
    DSP::SetMaxBufferSize(max_buffer_size);
    const int m = std::max(max_buffer_size, 0);
    condition_input.resize(mInputChannels, m);
    if (condition_dsp) {
        condition_dsp->SetMaxBufferSize(m);
        condition.resize(condition_dsp->NumOutputChannels(), m);
        condition_dsp_inputs.assign(static_cast<std::size_t>(mInputChannels), std::vector<double>(m, 0.0));
        condition_dsp_outputs.assign(static_cast<std::size_t>(condition_dsp->NumOutputChannels()),
                                     std::vector<double>(m, 0.0));
        // The assignments above may have moved the channel data, so the pointers handed to the
        // condition DSP are collected anew each time.
        condition_dsp_input_pointers.clear();
        condition_dsp_output_pointers.clear();
        for (auto& channel : condition_dsp_inputs) {
            condition_dsp_input_pointers.push_back(channel.data());
        }
        for (auto& channel : condition_dsp_outputs) {
            condition_dsp_output_pointers.push_back(channel.data());
        }
    } else {
        // Without a condition DSP this buffer receives a plain copy of the input, hence the same
        // shape as condition_input.
        condition.resize(mInputChannels, m);
    }
    for (auto& array : layer_arrays) {
        array.SetMaxBufferSize(m);
    }
    if (head) {
        head->SetMaxBufferSize(m);
        // Holds the scaled head output of the last array, in the form in which the head reads it.
        head_input.resize(head->GetInChannels(), m);
    }
}

// Passes the scale, at least 1, to every part that processes samples. The prewarm length is
// computed last because it is read back from those parts.
void WaveNet::SetTimeScale(int scale) {
    time_scale = std::max(scale, 1);
    if (condition_dsp) {
        condition_dsp->SetTimeScale(time_scale);
    }
    for (auto& array : layer_arrays) {
        array.SetTimeScale(time_scale);
    }
    if (head) {
        head->SetTimeScale(time_scale);
    }
    ComputePrewarmSamples();
}

void WaveNet::_set_condition_array(double** input, int n) {
    for (int j = 0; j < mInputChannels; ++j) {
        for (int t = 0; t < n; ++t) {
            condition_input(j, t) = static_cast<float>(input[j][t]);
        }
    }
}

// Fills the first n columns of condition from condition_input, which must have been filled
// already. Later columns keep old data, so readers have to stay within n.
void WaveNet::_process_condition(int n) {
    if (!condition_dsp) {
        condition.leftCols(n) = condition_input.leftCols(n);
        return;
    }
    for (int j = 0; j < mInputChannels; ++j) {
        for (int t = 0; t < n; ++t) {
            condition_dsp_inputs[static_cast<std::size_t>(j)][static_cast<std::size_t>(t)] = condition_input(j, t);
        }
    }
    // The DSP interface works on double buffers, one per channel, which is why the samples are
    // converted on the way in and again on the way out.
    condition_dsp->process(condition_dsp_input_pointers.data(), condition_dsp_output_pointers.data(), n);
    for (int j = 0; j < condition_dsp->NumOutputChannels(); ++j) {
        for (int t = 0; t < n; ++t) {
            condition(j, t) =
                static_cast<float>(condition_dsp_outputs[static_cast<std::size_t>(j)][static_cast<std::size_t>(t)]);
        }
    }
}

// Runs the layer arrays, then the optional head, over n frames that are already in condition_input
// and condition. It hands each result to write(channel, frame, value), so process and
// process_strided share all the work and differ only in where a sample lands. n must not exceed
// the size given to SetMaxBufferSize.
template <typename Write>
void WaveNet::WriteOutput(int n, Write&& write) {
    layer_arrays.front().Process(condition_input, condition, n);
    for (std::size_t i = 1; i < layer_arrays.size(); ++i) {
        // The wiring chosen in the constructor decides the path: either the next array takes its
        // input directly from the previous one, or the layer and head outputs are passed as
        // matrices.
        if (layer_arrays[i - 1].HandsOff()) {
            layer_arrays[i].ProcessAfter(layer_arrays[i - 1], condition, n);
        } else {
            layer_arrays[i].Process(layer_arrays[i - 1].GetLayerOutputs(), condition,
                                    layer_arrays[i - 1].GetHeadOutputs(), n);
        }
    }
    const Eigen::MatrixXf& result = layer_arrays.back().GetHeadOutputs();
    if (head) {
        // With a head the scale is applied to the head's input; without one it is applied to the
        // output samples below. It must not be applied in both places.
        head_input.leftCols(n) = head_scale * result.topLeftCorner(head_input.rows(), n);
        const Eigen::MatrixXf& out = head->process(head_input, n);
        for (int c = 0; c < mOutputChannels; ++c) {
            for (int t = 0; t < n; ++t) {
                write(c, t, static_cast<double>(out(c, t)));
            }
        }
    } else {
        for (int c = 0; c < mOutputChannels; ++c) {
            for (int t = 0; t < n; ++t) {
                write(c, t, static_cast<double>(head_scale * result(c, t)));
            }
        }
    }
}

// Every input sample of a piece is copied before an output sample of that piece is written, so
// input and output may be the same buffers.
void WaveNet::process(double** input, double** output, int num_frames) QM_NONBLOCKING {
    // Audio thread: converts, copies and computes in buffers sized beforehand.
    // A block longer than the size the buffers were made for runs in pieces;
    // before any size was given there are no buffers and the output is silent.
    if (mMaxBufferSize < 1) {
        for (int c = 0; c < mOutputChannels; ++c) {
            std::fill(output[c], output[c] + std::max(num_frames, 0), 0.0);
        }
        return;
    }
    // With buffers for 512 frames, a block of 1200 runs as 512, 512 and 176. The pieces must run
    // in order, since each continues from the state the last one left. A count of zero or less
    // does nothing.
    for (int start = 0; start < num_frames; start += mMaxBufferSize) {
        const int n = std::min(mMaxBufferSize, num_frames - start);
        for (int j = 0; j < mInputChannels; ++j) {
            for (int t = 0; t < n; ++t) {
                condition_input(j, t) = static_cast<float>(input[j][start + t]);
            }
        }
        _process_condition(n);
        WriteOutput(n, [output, start](int c, int t, double value) { output[c][start + t] = value; });
    }
}

// The mono variant of process for samples that lie a fixed step apart, such as one channel of
// interleaved audio: with a stride of 2, frame 100 is read from index 200.
void WaveNet::process_strided(const double* input, int input_stride, double* output, int output_stride,
                              int num_frames) QM_NONBLOCKING {
    // Input and output are each a single pointer with one stride, which leaves no place for a
    // second channel.
    if (mInputChannels != 1 || mOutputChannels != 1) {
        throw std::runtime_error("WaveNet::process_strided supports mono models only.");
    }
    if (mMaxBufferSize < 1) {
        for (int t = 0; t < num_frames; ++t) {
            // The index is formed in 64 bits, because frame times stride can exceed an int on long
            // buffers.
            output[static_cast<std::int64_t>(t) * output_stride] = 0.0;
        }
        return;
    }
    for (int start = 0; start < num_frames; start += mMaxBufferSize) {
        const int n = std::min(mMaxBufferSize, num_frames - start);
        for (int t = 0; t < n; ++t) {
            condition_input(0, t) = static_cast<float>(input[static_cast<std::int64_t>(start + t) * input_stride]);
        }
        _process_condition(n);
        WriteOutput(n, [output, output_stride, start](int, int t, double value) {
            output[static_cast<std::int64_t>(start + t) * output_stride] = value;
        });
    }
}

std::unique_ptr<DSP> WaveNet::CloneForPhase() const {
    // The clone is rebuilt from the stored configuration, so a model made without one cannot be
    // cloned and the caller gets null.
    if (config_json.is_null() || ((config_json.is_object() || config_json.is_array()) && config_json.empty())) {
        return nullptr;
    }
    WaveNetConfig config = parse_config_json(config_json, mExpectedSampleRate);
    auto clone = config.create(weights, mExpectedSampleRate);
    // The time scale is set on a model after it is built, so the clone has to be given it
    // separately.
    clone->SetTimeScale(time_scale);
    return clone;
}

// Takes over the processing state of another model, or returns false when the two do not match
// closely enough for that state to have the same meaning.
bool WaveNet::CopyStateFrom(const DSP& other) noexcept {
    // Only this class's own state is known here: not a subclass's, not a
    // conditioning model's.
    if (typeid(*this) != typeid(WaveNet) || typeid(other) != typeid(WaveNet)) {
        return false;
    }
    const auto& o = static_cast<const WaveNet&>(other);
    // State can be carried over only between models with equal weights, configuration, time scale
    // and buffer size. Both must also have a head or both lack one, which lets the last line
    // dereference o.head.
    if (condition_dsp || o.condition_dsp || o.time_scale != time_scale || o.mMaxBufferSize != mMaxBufferSize ||
        o.layer_arrays.size() != layer_arrays.size() || (o.head == nullptr) != (head == nullptr) ||
        o.weights != weights || o.config_json != config_json) {
        return false;
    }
    for (std::size_t i = 0; i < layer_arrays.size(); ++i) {
        // A refusal here can come after earlier arrays were already copied, so after false this
        // model's state may be a mixture and should not be taken as unchanged.
        if (!layer_arrays[i].CopyStateFrom(o.layer_arrays[i])) {
            return false;
        }
    }
    return !head || head->CopyStateFrom(*o.head);
}

}  // namespace nam::wavenet
