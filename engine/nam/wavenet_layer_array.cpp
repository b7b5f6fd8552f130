// The WaveNet's layer array: the rechannel, the layers in a row and the head
// rechannel, run layer by layer or through the planar and fused kernels; and
// the array's parameter record.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/nam/limits.h"
#include "engine/nam/model.h"

namespace nam::wavenet {

using activations::ActivationConfig;

// The lists are moved into the members first, so the checks below read the members and not the
// emptied parameters. A record that passes has per-layer lists of one equal, non-zero length,
// which lets LayerParamsAt index them without bounds checks.
LayerArrayParams::LayerArrayParams(int input_size_, int condition_size_, int head_size_, int head_kernel_size_,
                                   int channels_, int bottleneck_, std::vector<int> kernel_sizes_,
                                   std::vector<int> dilations_, std::vector<ActivationConfig> activation_configs_,
                                   std::vector<GatingMode> gating_modes_, bool head_bias_, int groups_input_,
                                   int groups_input_mixin_, Layer1x1Params layer1x1_params_,
                                   Head1x1Params head1x1_params_,
                                   std::vector<ActivationConfig> secondary_activation_configs_,
                                   _FiLMParams conv_pre_film_params_, _FiLMParams conv_post_film_params_,
                                   _FiLMParams input_mixin_pre_film_params_, _FiLMParams input_mixin_post_film_params_,
                                   _FiLMParams activation_pre_film_params_, _FiLMParams activation_post_film_params_,
                                   _FiLMParams layer1x1_post_film_params_, _FiLMParams head1x1_post_film_params_)
    : input_size(input_size_),
      condition_size(condition_size_),
      head_size(head_size_),
      head_kernel_size(head_kernel_size_),
      channels(channels_),
      bottleneck(bottleneck_),
      kernel_sizes(std::move(kernel_sizes_)),
      dilations(std::move(dilations_)),
      activation_configs(std::move(activation_configs_)),
      gating_modes(std::move(gating_modes_)),
      head_bias(head_bias_),
      groups_input(groups_input_),
      groups_input_mixin(groups_input_mixin_),
      layer1x1_params(layer1x1_params_),
      head1x1_params(head1x1_params_),
      secondary_activation_configs(std::move(secondary_activation_configs_)),
      conv_pre_film_params(conv_pre_film_params_),
      conv_post_film_params(conv_post_film_params_),
      input_mixin_pre_film_params(input_mixin_pre_film_params_),
      input_mixin_post_film_params(input_mixin_post_film_params_),
      activation_pre_film_params(activation_pre_film_params_),
      activation_post_film_params(activation_post_film_params_),
      layer1x1_post_film_params(layer1x1_post_film_params_),
      head1x1_post_film_params(head1x1_post_film_params_) {
    const auto d = std::to_string(dilations.size());
    if (head_kernel_size < 1) {
        throw std::invalid_argument("LayerArrayParams: head_kernel_size must be >= 1");
    }
    if (kernel_sizes.empty()) {
        throw std::invalid_argument("LayerArrayParams: kernel_sizes must not be empty");
    }
    if (dilations.size() != kernel_sizes.size()) {
        throw std::invalid_argument("LayerArrayParams: dilations size (" + d + ") must match kernel_sizes size (" +
                                    std::to_string(kernel_sizes.size()) + ")");
    }
    if (dilations.size() != activation_configs.size()) {
        throw std::invalid_argument("LayerArrayParams: dilations size (" + d +
                                    ") must match activation_configs size (" +
                                    std::to_string(activation_configs.size()) + ")");
    }
    if (dilations.size() != gating_modes.size()) {
        throw std::invalid_argument("LayerArrayParams: dilations size (" + d + ") must match gating_modes size (" +
                                    std::to_string(gating_modes.size()) + ")");
    }
    if (dilations.size() != secondary_activation_configs.size()) {
        throw std::invalid_argument("LayerArrayParams: dilations size (" + d +
                                    ") must match secondary_activation_configs size (" +
                                    std::to_string(secondary_activation_configs.size()) + ")");
    }
}

namespace detail {

namespace {

// Entry j of the per-layer lists is combined with the settings shared by the whole array. The
// initialiser is positional and many neighbours have the same type, so two swapped lines would
// still compile and silently exchange, say, two FiLMs.
LayerParams LayerParamsAt(const LayerArrayParams& p, std::size_t j) {
    return LayerParams{p.condition_size,
                       p.channels,
                       p.bottleneck,
                       p.kernel_sizes[j],
                       p.dilations[j],
                       p.activation_configs[j],
                       p.gating_modes[j],
                       p.groups_input,
                       p.groups_input_mixin,
                       p.layer1x1_params,
                       p.head1x1_params,
                       p.secondary_activation_configs[j],
                       p.conv_pre_film_params,
                       p.conv_post_film_params,
                       p.input_mixin_pre_film_params,
                       p.input_mixin_post_film_params,
                       p.activation_pre_film_params,
                       p.activation_post_film_params,
                       p.layer1x1_post_film_params,
                       p.head1x1_post_film_params};
}

// Called while the first argument of rechannel is evaluated, so the counts are checked before the
// rechannel is sized. Condition size and kernel sizes are left to the checks in Layer's
// constructor.
int CheckedInputSize(const LayerArrayParams& p) {
    limits::CheckRange(p.input_size, 1, limits::kMaxChannels, "input_size");
    limits::CheckRange(p.channels, 1, limits::kMaxChannels, "channels");
    limits::CheckRange(p.bottleneck, 1, limits::kMaxChannels, "bottleneck");
    limits::CheckRange(p.head_size, 1, limits::kMaxChannels, "head_size");
    limits::CheckRange(static_cast<std::int64_t>(p.dilations.size()), 1, limits::kMaxLayersPerArray,
                       "Number of layers in a layer array");
    if (p.head1x1_params.active) {
        limits::CheckRange(p.head1x1_params.out_channels, 1, limits::kMaxChannels, "head1x1.out_channels");
    }
    return p.input_size;
}

}  // namespace

LayerArray::LayerArray(const LayerArrayParams& p)
    : rechannel(CheckedInputSize(p), p.channels, false, 1),
      head_input_channels(Layer::HeadWidth(p.head1x1_params, p.bottleneck)) {
    head_rechannel.set_size_(head_input_channels, p.head_size, p.head_kernel_size, p.head_bias, 1, 1);
    layers.reserve(p.dilations.size());
    // One layer without a planar form sends the whole array down the layer-by-layer path. The two
    // paths are not mixed, because the planar one writes a layer's output directly into the next
    // layer's history.
    planar = true;
    for (std::size_t j = 0; j < p.dilations.size(); ++j) {
        layers.emplace_back(LayerParamsAt(p, j));
        planar = planar && layers.back().HasPlanarForm();
    }
    // The fused layout is a special case of planar, so code that tests both asks for fused first.
    // Channels and bottleneck must both be whole multiples of kFusedRows.
    fused = planar && p.channels % kernels::kFusedRows == 0 && p.bottleneck % kernels::kFusedRows == 0;
    planar_input_size = p.input_size;
    planar_condition_size = p.condition_size;
}

// Weights are read in the order rechannel, layers, head rechannel, which has to match the model's
// layout. The kernels work on dense copies taken afterwards, so changing weights by another route
// would leave those copies stale.
void LayerArray::set_weights_(WeightCursor& weights) {
    rechannel.set_weights_(weights);
    for (auto& layer : layers) {
        layer.set_weights_(weights);
    }
    head_rechannel.set_weights_(weights);
    if (planar) {
        planar_rechannel = rechannel.DenseWeight();
        // Tap 0 is the complete head kernel when its size is 1, and ProcessAfter, which uses this
        // copy, is meant for that case (see CanHandOffTo).
        planar_head_rechannel = head_rechannel.DenseTap(0);
        planar_layers.clear();
        for (const auto& layer : layers) {
            planar_layers.push_back(layer.PlanarWeights());
        }
    }
}

void LayerArray::SetMaxBufferSize(int max_buffer_size) {
    const int m = std::max(max_buffer_size, 0);
    rechannel.SetMaxBufferSize(m);
    head_rechannel.SetMaxBufferSize(m);
    // On the planar path the layers' own Process is not used, so their buffers are not sized;
    // SizePlanar holds the histories for the whole array instead.
    if (planar) {
        SizePlanar(m);
    } else {
        for (auto& layer : layers) {
            layer.SetMaxBufferSize(m);
        }
    }
    layer_outputs.resize(_get_channels(), m);
    head_inputs.resize(head_input_channels, m);
}

void LayerArray::SetTimeScale(int scale) {
    for (auto& layer : layers) {
        layer.GetConv().SetDilationScale(scale);
    }
    head_rechannel.SetDilationScale(scale);
    // SizePlanar makes planar_max_frames positive, so a zero here means nothing has been sized yet
    // and the later SetMaxBufferSize will pick up the new dilations.
    if (planar && planar_max_frames > 0) {
        // New dilations: the histories start again from zeros, as a convolution's does.
        SizePlanar(planar_max_frames);
    }
}

namespace {
constexpr int kQuantum = kernels::kPlanarQuantum;
// Rounds up to a whole number of quanta. If the quantum were 8, n = 9 would give (9 + 7) / 8 * 8 =
// 16 and n = 8 would stay 8.
int RoundToQuantum(int n) {
    return (n + kQuantum - 1) / kQuantum * kQuantum;
}
}  // namespace

// Lays out one history per layer, each c channels by planar_stride frames, and zeroes it. Fused
// arrays keep the c values of a frame together, other planar arrays keep a row of frames per
// channel; the total size is the same. It allocates, so it does not belong on the audio thread.
void LayerArray::SizePlanar(int max_buffer_size) {
    const int frames = RoundToQuantum(std::max(max_buffer_size, 1));
    const auto c = static_cast<std::int64_t>(_get_channels());
    const auto w = static_cast<std::int64_t>(head_input_channels);
    planar_lookback = 0;
    for (const auto& layer : layers) {
        const Conv1D& conv = layer.GetConv();
        // The array keeps one write position for its layers, so the front margin must fit the
        // longest lookback. Kernel 3 at dilation 512 reads back 2 * 512 = 1024 frames.
        planar_lookback = std::max(planar_lookback, (conv.get_kernel_size() - 1) * conv.get_dilation());
    }
    // Beyond one block and the lookback, spare room for several more, so that
    // the copy of the lookbacks to the front (RewindPlanar) is rare; at most
    // 4M floats of it per layer.
    std::int64_t slack = RingBuffer::kSlackFactor * (frames + planar_lookback);
    constexpr std::int64_t kMaxSlackFloats = std::int64_t{1} << 22;
    // With 16 channels the cap is 4194304 / 16 = 262144 frames. The outer max keeps at least one
    // block of slack even when the cap is smaller than that.
    slack = std::max<std::int64_t>(std::min(slack, kMaxSlackFloats / std::max<std::int64_t>(c, 1)), frames);
    planar_stride = planar_lookback + frames + slack;
    planar_history.assign(static_cast<std::size_t>(layers.size() * c * planar_stride), 0.0f);
    // Starting after the longest lookback lets the first block read back into zeros instead of
    // before the start of the buffer.
    planar_position = planar_lookback;
    planar_max_frames = frames;
    planar_input.assign(static_cast<std::size_t>(planar_input_size * frames), 0.0f);
    planar_condition.assign(static_cast<std::size_t>(planar_condition_size * frames), 0.0f);
    planar_head.assign(static_cast<std::size_t>(w * frames), 0.0f);
    planar_output.assign(static_cast<std::size_t>(c * frames), 0.0f);
    planar_z.assign(static_cast<std::size_t>(w * kernels::kPlanarChunk), 0.0f);
}

// Brings the frames still needed back to the front when the next block would run past
// planar_stride. Say the longest lookback is 1024, this layer's is 2 and the position is 5000:
// frames 4998 and 4999 move to 1022 and 1023, and writing resumes at 1024.
void LayerArray::RewindPlanar() {
    const auto c = static_cast<std::int64_t>(_get_channels());
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const Conv1D& conv = layers[l].GetConv();
        const std::int64_t lookback = (conv.get_kernel_size() - 1) * conv.get_dilation();
        if (fused) {
            // Frames are interleaved here, so a layer's lookback is one run of lookback * c
            // floats. memmove is needed because source and destination can overlap when the
            // lookback is long compared with the slack.
            float* history = planar_history.data() + static_cast<std::int64_t>(l) * c * planar_stride;
            std::memmove(history + (planar_lookback - lookback) * c, history + (planar_position - lookback) * c,
                         sizeof(float) * static_cast<std::size_t>(lookback * c));
            continue;
        }
        for (std::int64_t ch = 0; ch < c; ++ch) {
            float* row = planar_history.data() + (static_cast<std::int64_t>(l) * c + ch) * planar_stride;
            std::memmove(row + planar_lookback - lookback, row + planar_position - lookback,
                         sizeof(float) * static_cast<std::size_t>(lookback));
        }
    }
    planar_position = planar_lookback;
}

// Takes over the running state of an array of the same shape, so that processing can go on from
// it. History is copied at equal offsets in both buffers, which is why flags, stride, lookback and
// total size must match before anything is touched.
bool LayerArray::CopyStateFrom(const LayerArray& other) noexcept {
    if (other.planar != planar || other.fused != fused || other.layers.size() != layers.size() ||
        other.planar_stride != planar_stride || other.planar_lookback != planar_lookback ||
        other.planar_history.size() != planar_history.size() || other._get_channels() != _get_channels()) {
        return false;
    }
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const Conv1D& a = layers[l].GetConv();
        const Conv1D& b = other.layers[l].GetConv();
        // Equal longest lookbacks do not make the layers equal: dilations 1, 2, 4 and 2, 1, 4
        // share the same maximum but keep different amounts of history per layer.
        if (a.get_dilation() != b.get_dilation() || a.get_kernel_size() != b.get_kernel_size()) {
            return false;
        }
    }
    if (!head_rechannel.CopyStateFrom(other.head_rechannel)) {
        return false;
    }
    if (!planar) {
        for (std::size_t l = 0; l < layers.size(); ++l) {
            if (!layers[l].CopyStateFrom(other.layers[l])) {
                return false;
            }
        }
        return true;
    }
    // Each layer reads back only its own lookback before the write position.
    const auto c = static_cast<std::int64_t>(_get_channels());
    const std::int64_t position = other.planar_position;
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const Conv1D& conv = layers[l].GetConv();
        const std::int64_t lookback = (conv.get_kernel_size() - 1) * conv.get_dilation();
        if (lookback == 0) {
            continue;
        }
        const std::int64_t layer = static_cast<std::int64_t>(l) * c * planar_stride;
        if (fused) {
            // For layer 0 with 8 channels, position 1100 and lookback 4, from is 1096 * 8 = 8768
            // and 32 floats are copied.
            const std::int64_t from = layer + (position - lookback) * c;
            std::memcpy(planar_history.data() + from, other.planar_history.data() + from,
                        sizeof(float) * static_cast<std::size_t>(lookback * c));
            continue;
        }
        for (std::int64_t ch = 0; ch < c; ++ch) {
            const std::int64_t from = layer + ch * planar_stride + position - lookback;
            std::memcpy(planar_history.data() + from, other.planar_history.data() + from,
                        sizeof(float) * static_cast<std::size_t>(lookback));
        }
    }
    planar_position = position;
    return true;
}

using kernels::FromPlanar;
using kernels::ToPlanar;

// Tells whether next can read this array's planar buffers in place. Both must use the same layout,
// the sizes must meet, and the head kernel must be 1 so that the head convolution is a plain
// matrix product with no history to keep.
bool LayerArray::CanHandOffTo(const LayerArray& next) const {
    return planar && next.planar && fused == next.fused && head_rechannel.get_kernel_size() == 1 &&
           head_rechannel.get_out_channels() == next.head_input_channels && _get_channels() == next.planar_input_size;
}

// With hands_off set, a planar array stops after its layers and does not refresh its head
// rechannel's output, so the next array has to be run through ProcessAfter. outputs_read tells
// whether layer_outputs is needed; the planar path otherwise leaves it unwritten.
void LayerArray::SetPlanarWiring(bool hands_off, bool outputs_read) {
    planar_hands_off = planar && hands_off;
    planar_outputs_read = outputs_read;
}

// Requires previous.CanHandOffTo(*this), and previous must already have processed the same n
// frames, because its planar_output and planar_head are read directly.
void LayerArray::ProcessAfter(const LayerArray& previous, const Eigen::MatrixXf& cond, int n) {
    if (n < 1) {
        return;
    }
    // The head sum starts from the previous array's head convolution (kernel
    // 1), computed from its planar head sum.
    const Eigen::VectorXf& bias = previous.head_rechannel.GetBias();
    if (fused) {
        const float* w = previous.planar_head_rechannel.data();
        const float* x = previous.planar_head.data();
        kernels::MatMulTerms(head_input_channels, previous.head_input_channels, 1, &w, &x, previous.head_input_channels,
                             bias.size() > 0 ? bias.data() : nullptr, nullptr, planar_head.data(), head_input_channels,
                             n);
        ProcessFused(previous.planar_output.data(), previous._get_channels(), cond, n);
        return;
    }
    kernels::PlanarProduct(head_input_channels, previous.head_input_channels, previous.planar_head_rechannel.data(),
                           bias.size() > 0 ? bias.data() : nullptr, previous.planar_head.data(),
                           previous.planar_max_frames, planar_head.data(), planar_max_frames, RoundToQuantum(n));
    ProcessPlanar(previous.planar_output.data(), previous.planar_max_frames, cond, n);
}

// planar_head must already hold the starting head sum when this is called; the callers set it, and
// the layers accumulate into it.
void LayerArray::ProcessPlanar(const float* input, std::int64_t input_stride, const Eigen::MatrixXf& cond, int n) {
    // Audio thread: every buffer was sized by SizePlanar; blocks are rounded
    // up to whole vectors, the padding frames computed from zeros and
    // overwritten by the next block.
    const int frames = RoundToQuantum(n);
    const auto c = static_cast<std::int64_t>(_get_channels());
    const int w = head_input_channels;
    const std::int64_t fs = planar_max_frames;
    // The test uses the rounded frame count although the position advances by n, because the
    // padding is written too. If the quantum were 8, a block of 5 at position 1000 would write
    // frames 1000 to 1007 and the next block would start at 1005.
    if (planar_position + frames > planar_stride) {
        RewindPlanar();
    }
    ToPlanar(cond.data(), cond.rows(), planar_condition_size, n, frames, planar_condition.data(), fs);
    float* history = planar_history.data();
    const std::int64_t layerSize = c * planar_stride;
    kernels::PlanarProduct(static_cast<int>(c), planar_input_size, planar_rechannel.data(), nullptr, input,
                           input_stride, history + planar_position, planar_stride, frames);
    kernels::PlanarLayerArgs args;
    args.cond = planar_condition.data();
    args.cond_stride = fs;
    args.z = planar_z.data();
    args.z_stride = kernels::kPlanarChunk;
    args.head = planar_head.data();
    args.head_stride = fs;
    args.x_stride = planar_stride;
    args.n = frames;
    for (std::size_t l = 0; l < layers.size(); ++l) {
        // Assigning through the base class replaces the shape fields and leaves the buffer
        // pointers and strides set above. The shape is built per block so that a changed dilation
        // is picked up.
        static_cast<kernels::LayerShape&>(args) = planar_layers[l].Shape(layers[l].GetConv().get_dilation());
        args.x = history + static_cast<std::int64_t>(l) * layerSize + planar_position;
        if (l + 1 < layers.size()) {
            // A layer's output is the next layer's newest input, so it is written directly to that
            // history; the last layer has no successor and writes to planar_output.
            args.out = history + static_cast<std::int64_t>(l + 1) * layerSize + planar_position;
            args.out_stride = planar_stride;
        } else {
            args.out = planar_output.data();
            args.out_stride = fs;
        }
        kernels::PlanarLayer(args);
    }
    planar_position += n;
    // The next array picks up planar_output and planar_head in ProcessAfter and applies this
    // array's head weights itself, so the conversions and the head convolution are skipped.
    if (planar_hands_off) {
        return;
    }
    if (planar_outputs_read) {
        FromPlanar(planar_output.data(), fs, static_cast<int>(c), n, layer_outputs.data(), layer_outputs.rows());
    }
    FromPlanar(planar_head.data(), fs, w, n, head_inputs.data(), head_inputs.rows());
    head_rechannel.Process(head_inputs, n);
}

// Works on frames of interleaved channels, which is how Eigen stores its column-major matrices, so
// cond is read in place and n needs no rounding. As in ProcessPlanar, planar_head must hold the
// starting sum.
void LayerArray::ProcessFused(const float* input, std::int64_t input_ld, const Eigen::MatrixXf& cond, int n) {
    // Audio thread: every buffer was sized by SizePlanar.
    const auto c = static_cast<std::int64_t>(_get_channels());
    const int w = head_input_channels;
    if (planar_position + n > planar_stride) {
        RewindPlanar();
    }
    float* history = planar_history.data();
    const std::int64_t layerSize = c * planar_stride;
    const float* rechannel_w = planar_rechannel.data();
    kernels::MatMulTerms(static_cast<int>(c), planar_input_size, 1, &rechannel_w, &input, input_ld, nullptr, nullptr,
                         history + planar_position * c, c, n);
    kernels::FusedLayerArgs args;
    args.cond = cond.data();
    args.cond_ld = cond.rows();
    args.z = planar_z.data();
    args.head = planar_head.data();
    args.n = n;
    for (std::size_t l = 0; l < layers.size(); ++l) {
        static_cast<kernels::LayerShape&>(args) = planar_layers[l].Shape(layers[l].GetConv().get_dilation());
        // Positions count frames, so they are multiplied by c: with 8 channels, position 1024 of
        // layer 1 lies at layerSize + 8192.
        args.x = history + static_cast<std::int64_t>(l) * layerSize + planar_position * c;
        args.out = l + 1 < layers.size() ? history + static_cast<std::int64_t>(l + 1) * layerSize + planar_position * c
                                         : planar_output.data();
        kernels::FusedLayer(args);
    }
    planar_position += n;
    if (planar_hands_off) {
        return;
    }
    if (planar_outputs_read) {
        std::copy(planar_output.begin(), planar_output.begin() + c * n, layer_outputs.data());
    }
    std::copy(planar_head.begin(), planar_head.begin() + static_cast<std::int64_t>(w) * n, head_inputs.data());
    head_rechannel.Process(head_inputs, n);
}

// Counts past frames, without the current one. Kernel 3 with dilations 1, 2 and 4 gives 2 + 4 + 8
// = 14, and a head kernel of 1 adds nothing.
std::int64_t LayerArray::get_receptive_field() const {
    std::int64_t total = 0;
    for (const auto& layer : layers) {
        total += (layer.GetConv().get_kernel_size() - 1) * static_cast<std::int64_t>(layer.GetConv().get_dilation());
    }
    total += (head_rechannel.get_kernel_size() - 1) * static_cast<std::int64_t>(head_rechannel.get_dilation());
    return total;
}

long LayerArray::_get_channels() const {
    return layers.empty() ? 0 : layers.front().GetConv().get_in_channels();
}

void LayerArray::Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& cond, int n) {
    if (planar) {
        // Layers add to the head sum, so it starts from zero. The fill covers planar_max_frames,
        // so the padding frames of a rounded block start from zero as well.
        std::fill(planar_head.begin(),
                  planar_head.begin() + static_cast<std::ptrdiff_t>(head_input_channels) * planar_max_frames, 0.0f);
    } else {
        head_inputs.setZero();
    }
    ProcessInner(input, cond, n);
}

void LayerArray::Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& cond,
                         const Eigen::MatrixXf& head_inputs_in, int n) {
    if (n >= 1) {
        // The model checked that the previous array's head size is this array's head width.
        if (fused) {
            for (int t = 0; t < n; ++t) {
                std::copy(head_inputs_in.col(t).data(), head_inputs_in.col(t).data() + head_input_channels,
                          planar_head.begin() + static_cast<std::int64_t>(t) * head_input_channels);
            }
        } else if (planar) {
            ToPlanar(head_inputs_in.data(), head_inputs_in.rows(), head_input_channels, n, RoundToQuantum(n),
                     planar_head.data(), planar_max_frames);
        } else {
            head_inputs.leftCols(n) = head_inputs_in.leftCols(n);
        }
    }
    ProcessInner(input, cond, n);
}

// Picks the path; the head sum must have been set by one of the Process overloads. Fused is tested
// first because a fused array is also planar.
void LayerArray::ProcessInner(const Eigen::MatrixXf& input, const Eigen::MatrixXf& cond, int n) {
    // Audio thread.
    if (n < 1) {
        return;
    }
    if (fused) {
        ProcessFused(input.data(), input.rows(), cond, n);
        return;
    }
    if (planar) {
        ToPlanar(input.data(), input.rows(), planar_input_size, n, RoundToQuantum(n), planar_input.data(),
                 planar_max_frames);
        ProcessPlanar(planar_input.data(), planar_max_frames, cond, n);
        return;
    }
    rechannel.process_(input, n);
    // front() relies on there being at least one layer, which CheckedInputSize ensures.
    layers.front().Process(rechannel.GetOutput(), cond, n);
    for (std::size_t k = 0; k < layers.size(); ++k) {
        // Both have the head width as row count, so this is one contiguous run.
        head_inputs.leftCols(n) += layers[k].GetHeadOutput().leftCols(n);
        if (k + 1 < layers.size()) {
            layers[k + 1].Process(layers[k].GetOutput(), cond, n);
        }
    }
    layer_outputs.leftCols(n) = layers.back().GetOutput().leftCols(n);
    head_rechannel.Process(head_inputs, n);
}

}  // namespace detail

}  // namespace nam::wavenet
