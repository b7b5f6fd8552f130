/*
 * Builds dilated-convolution networks from JSON and a flat weight list and runs them block by
 * block. The JSON becomes parameter records, and the WaveNet constructor checks their counts and
 * shapes before the weights are read in a fixed order. At run time the input, or a nested model's
 * output, conditions a chain of layer arrays; each array adds its layers' outputs into a head sum
 * and passes that sum and its last layer's output on. An array runs in a general, planar or fused
 * form, settled at construction. Buffers are sized by SetMaxBufferSize, so it has to precede
 * processing.
 */
#include "engine/nam/model.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "engine/nam/a2_fast.h"
#include "engine/nam/get_dsp.h"
#include "engine/nam/limits.h"
#include "engine/nam/slimmable.h"

namespace nam::wavenet {

using activations::Activation;
using activations::ActivationConfig;

// ---------------------------------------------------------------- records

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
    // The checks read the members, since the list parameters have been moved from by now.
    // Dilations set the layer count: LayerParamsAt indexes every per-layer list with the same j,
    // so a shorter list would be read past its end.
    const auto d = std::to_string(dilations.size());
    if (head_kernel_size < 1) {
        throw std::invalid_argument("LayerArrayParams: head_kernel_size must be >= 1");
    }
    // Together with the size comparison below, this guarantees at least one layer, which
    // LayerArray relies on when it takes the front and back of its layer list.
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

std::shared_ptr<Activation> MakeActivation(const ActivationConfig& config) {
    auto activation = Activation::get_activation(config);
    // An unsupported configuration comes back as null. Throwing here means Layer can later call
    // its activation on the audio thread without testing the pointer.
    if (!activation) {
        throw std::invalid_argument("Unsupported activation in WaveNet layer");
    }
    return activation;
}

std::unique_ptr<FiLM> MakeFiLM(const _FiLMParams& params, int condition_dim, int input_dim) {
    if (!params.active) {
        // A null pointer stands for an inactive modulation. Layer tests these pointers to choose
        // its path, and they take no weights from the list.
        return nullptr;
    }
    return std::make_unique<FiLM>(condition_dim, input_dim, params.shift, params.groups);
}

// Rows that a layer adds to the head sum. The head 1x1 sets its own width; without it the
// activated bottleneck goes into the sum as it is.
int HeadWidth(const Head1x1Params& head1x1, int bottleneck) {
    return head1x1.active ? head1x1.out_channels : bottleneck;
}

// Gating and blending consume two signals per bottleneck channel, so the convolution and the mixin
// produce both at once. A gated layer with bottleneck 8 computes 16 rows, which the activation
// folds back into 8.
int ConvWidth(const LayerParams& p) { return p.gating_mode == GatingMode::NONE ? p.bottleneck : 2 * p.bottleneck; }

// Counts of a layer from a model file, checked before anything is sized from them.
void CheckLayerCounts(const LayerParams& p) {
    limits::CheckRange(p.condition_size, 1, limits::kMaxChannels, "condition_size");
    limits::CheckRange(p.channels, 1, limits::kMaxChannels, "channels");
    limits::CheckRange(p.bottleneck, 1, limits::kMaxChannels, "bottleneck");
    limits::CheckRange(p.kernel_size, 1, limits::kMaxKernelSize, "kernel_size");
    // An inactive head 1x1 keeps whatever count its record has, since HeadWidth then ignores it.
    if (p.head1x1_params.active) {
        limits::CheckRange(p.head1x1_params.out_channels, 1, limits::kMaxChannels, "head1x1.out_channels");
    }
}

}  // namespace

// ---------------------------------------------------------------- Layer

int Layer::InitConv(const LayerParams& p) {
    // Runs inside the initialiser of input_mixin, so that the counts are checked before either
    // block is sized. It also sizes conv, which therefore has to be constructed before
    // input_mixin. The return value becomes the mixin's input width.
    CheckLayerCounts(p);
    conv.set_size_(p.channels, ConvWidth(p), p.kernel_size, true, p.dilation, p.groups_input);
    return p.condition_size;
}

Layer::Layer(const LayerParams& p)
    : input_mixin(InitConv(p), ConvWidth(p), false, p.groups_input_mixin),
      gating_mode(p.gating_mode),
      bottleneck(p.bottleneck) {
    const int c = p.channels;
    const int b = p.bottleneck;
    const int w = ConvWidth(p);
    const int h = HeadWidth(p.head1x1_params, b);
    const int k = p.condition_size;
    activation = MakeActivation(p.activation_config);
    if (p.layer1x1_params.active) {
        layer1x1 = std::make_unique<Conv1x1>(b, c, true, p.layer1x1_params.groups);
    } else {
        // Without the 1x1 the activated signal is added directly to the layer's input, so both
        // must have the same number of rows. A bottleneck of 4 with 8 channels is refused here.
        if (b != c) {
            throw std::invalid_argument("When layer1x1.active is false, bottleneck (" + std::to_string(b) +
                                        ") must equal channels (" + std::to_string(c) + ")");
        }
        if (p.layer1x1_post_film_params.active) {
            throw std::invalid_argument("layer1x1_post_film cannot be active when layer1x1 is not active");
        }
    }
    if (p.head1x1_params.active) {
        head1x1 = std::make_unique<Conv1x1>(b, h, true, p.head1x1_params.groups);
    } else if (p.head1x1_post_film_params.active) {
        throw std::invalid_argument("Do not use post-head 1x1 FiLM if there is no head 1x1");
    }
    // With neither a head 1x1 nor gating, z already has the head's width and content. Process then
    // leaves head_output unwritten and saves a copy per block.
    head_output_is_z = !head1x1 && gating_mode == GatingMode::NONE;
    if (gating_mode == GatingMode::GATED) {
        gating_activation = std::make_unique<gating_activations::GatingActivation>(
            activation, MakeActivation(p.secondary_activation_config), b);
    } else if (gating_mode == GatingMode::BLENDED) {
        blending_activation = std::make_unique<gating_activations::BlendingActivation>(
            activation, MakeActivation(p.secondary_activation_config), b);
    }
    // The last argument is the width of the signal being modulated: c before the convolution, w
    // from there to the activation, b after it, and k where the condition itself is modulated.
    // MeasureWaveNet lists the same widths and has to agree with these.
    conv_pre_film = MakeFiLM(p.conv_pre_film_params, k, c);
    conv_post_film = MakeFiLM(p.conv_post_film_params, k, w);
    input_mixin_pre_film = MakeFiLM(p.input_mixin_pre_film_params, k, k);
    input_mixin_post_film = MakeFiLM(p.input_mixin_post_film_params, k, w);
    activation_pre_film = MakeFiLM(p.activation_pre_film_params, k, w);
    activation_post_film = MakeFiLM(p.activation_post_film_params, k, b);
    if (layer1x1) {
        layer1x1_post_film = MakeFiLM(p.layer1x1_post_film_params, k, c);
    }
    if (head1x1) {
        head1x1_post_film = MakeFiLM(p.head1x1_post_film_params, k, h);
    }
    // The mixin can be added straight into the convolution's output only when no modulation needs
    // one of the two terms on its own. A modulation before the convolution does not matter,
    // because it is finished before the sum starts.
    mix_into_conv = !conv_post_film && !input_mixin_pre_film && !input_mixin_post_film;
}

void Layer::set_weights_(WeightCursor& weights) {
    // The order of the reads is the layout of the weight list: convolution, mixin, layer 1x1, head
    // 1x1, then the modulations in the order of the array below. Swapping two of them would load
    // wrong values without changing the total, so no count check would notice.
    conv.set_weights_(weights);
    input_mixin.set_weights_(weights);
    if (layer1x1) {
        layer1x1->set_weights_(weights);
    }
    if (head1x1) {
        head1x1->set_weights_(weights);
    }
    for (FiLM* film : {conv_pre_film.get(), conv_post_film.get(), input_mixin_pre_film.get(),
                       input_mixin_post_film.get(), activation_pre_film.get(), activation_post_film.get(),
                       layer1x1_post_film.get(), head1x1_post_film.get()}) {
        if (film != nullptr) {
            film->set_weights_(weights);
        }
    }
}

void Layer::SetMaxBufferSize(int max_buffer_size) {
    const int m = std::max(max_buffer_size, 0);
    conv.SetMaxBufferSize(m);
    input_mixin.SetMaxBufferSize(m);
    // When the sum is built in the convolution's output, z needs no storage and gets zero columns.
    z.resize(conv.get_out_channels(), mix_into_conv ? 0 : m);
    if (layer1x1) {
        layer1x1->SetMaxBufferSize(m);
    }
    output.resize(conv.get_in_channels(), m);
    // The same width as HeadWidth gives, taken here from the block that was built.
    const long h = head1x1 ? static_cast<long>(head1x1->get_out_channels()) : bottleneck;
    head_output.setZero(h, m);
    if (head1x1) {
        head1x1->SetMaxBufferSize(m);
    }
    for (FiLM* film : {conv_pre_film.get(), conv_post_film.get(), input_mixin_pre_film.get(),
                       input_mixin_post_film.get(), activation_pre_film.get(), activation_post_film.get(),
                       layer1x1_post_film.get(), head1x1_post_film.get()}) {
        if (film != nullptr) {
            film->SetMaxBufferSize(m);
        }
    }
}

void Layer::Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& cond, int n) {
    // Audio thread: every buffer was sized by SetMaxBufferSize.
    if (n < 1) {
        return;
    }
    // The modulated copy lives in the FiLM's own output, so input stays unchanged; the residual
    // sum at the end still needs the original.
    if (conv_pre_film) {
        conv_pre_film->Process(input, cond, n);
        conv.Process(conv_pre_film->GetOutput(), n);
    } else {
        conv.Process(input, n);
    }
    Eigen::MatrixXf& zm = Z();
    if (mix_into_conv) {
        // z = convolution + mixin, summed in the convolution's output.
        input_mixin.accumulate_into_(cond, n, zm);
    } else {
        if (conv_post_film) {
            conv_post_film->Process_(conv.GetOutput(), cond, n);
        }
        if (input_mixin_pre_film) {
            // The condition is both the signal and the control here: it is modulated by itself
            // before the mixin sees it. Only the mixin takes the result, and later modulations go
            // on using the plain condition.
            input_mixin_pre_film->Process(cond, cond, n);
            input_mixin.process_(input_mixin_pre_film->GetOutput(), n);
        } else {
            input_mixin.process_(cond, n);
        }
        if (input_mixin_post_film) {
            input_mixin_post_film->Process_(input_mixin.GetOutput(), cond, n);
        }
        zm.leftCols(n).noalias() = conv.GetOutput().leftCols(n) + input_mixin.GetOutput().leftCols(n);
    }
    if (activation_pre_film) {
        activation_pre_film->Process_(zm, cond, n);
    }
    const Eigen::Index b = bottleneck;
    if (gating_mode == GatingMode::NONE) {
        activation->apply(zm.leftCols(n));
        if (activation_post_film) {
            activation_post_film->Process_(zm, cond, n);
        }
    } else {
        if (gating_mode == GatingMode::GATED) {
            // Takes all 2b rows and writes its b results over the top rows of the same matrix.
            // From here on only the top b rows mean anything, which is why the steps below read
            // topRows(b).
            gating_activation->apply(zm.leftCols(n), zm.topRows(b));
        } else {
            blending_activation->apply(zm.leftCols(n), zm.topRows(b));
        }
        if (activation_post_film) {
            activation_post_film->Process_(zm.topRows(b), cond, n);
        }
    }
    // A view, not a copy. In the ungated case b equals the row count, so it covers the whole
    // matrix.
    const auto activated = zm.topRows(b);
    if (head1x1) {
        head1x1->process_(activated, n);
        if (head1x1_post_film) {
            head1x1_post_film->Process_(head1x1->GetOutput(), cond, n);
        }
        head_output.leftCols(n) = head1x1->GetOutput().leftCols(n);
    } else if (gating_mode != GatingMode::NONE) {
        // Gating leaves 2b rows in z, and the head sum needs b contiguous rows, so the top half is
        // copied out.
        head_output.leftCols(n) = zm.topLeftCorner(b, n);
    }
    if (layer1x1) {
        // The modulation applies to the 1x1's output alone, so that output has to exist separately
        // before the input is added to it.
        if (layer1x1_post_film) {
            layer1x1->process_(activated, n);
            layer1x1_post_film->Process_(layer1x1->GetOutput(), cond, n);
            output.leftCols(n).noalias() = input.leftCols(n) + layer1x1->GetOutput().leftCols(n);
        } else {
            // output = input + layer 1x1 (activated), in one pass.
            layer1x1->add_to_(activated, n, input, output);
        }
    } else {
        // No 1x1: bottleneck equals channels, and the activated signal is the residual.
        output.leftCols(n).noalias() = input.leftCols(n) + zm.topLeftCorner(b, n);
    }
}

namespace {

// The planar and fused kernels' activation for an activation object, if it has one.
bool LayerActivationOf(const Activation* a, kernels::LayerActivation& out, float& slope) {
    using kernels::LayerActivation;
    // Cleared first, so that a slope other than zero can come only from the leaky ReLU branch.
    slope = 0.0f;
    if (a == nullptr) {
        return false;
    }
    // dynamic_cast also matches classes derived from the one named. An activation outside this
    // list returns false and leaves out as it was, which keeps its layer on the general path.
    if (dynamic_cast<const activations::ActivationFastTanh*>(a) != nullptr) {
        out = LayerActivation::kFastTanh;
    } else if (dynamic_cast<const activations::ActivationTanh*>(a) != nullptr) {
        out = LayerActivation::kTanh;
    } else if (dynamic_cast<const activations::ActivationSigmoid*>(a) != nullptr) {
        out = LayerActivation::kSigmoid;
    } else if (dynamic_cast<const activations::ActivationSwish*>(a) != nullptr) {
        out = LayerActivation::kSiLU;
    } else if (dynamic_cast<const activations::ActivationReLU*>(a) != nullptr) {
        out = LayerActivation::kReLU;
    } else if (const auto* leaky = dynamic_cast<const activations::ActivationLeakyReLU*>(a)) {
        out = LayerActivation::kLeakyReLU;
        slope = leaky->negative_slope;
    } else if (dynamic_cast<const activations::ActivationHardTanh*>(a) != nullptr) {
        out = LayerActivation::kHardTanh;
    } else if (dynamic_cast<const activations::ActivationSoftsign*>(a) != nullptr) {
        out = LayerActivation::kSoftsign;
    } else {
        return false;
    }
    return true;
}

// Copies in Eigen's own order, column after column, which is the order the kernels expect of their
// weights.
std::vector<float> ToVector(const Eigen::MatrixXf& m) { return std::vector<float>(m.data(), m.data() + m.size()); }

std::vector<float> ToVector(const Eigen::VectorXf& v) { return std::vector<float>(v.data(), v.data() + v.size()); }

}  // namespace

bool Layer::HasPlanarForm() const {
    kernels::LayerActivation act{};
    float slope = 0.0f;
    // The planar and fused kernels compute convolution plus mixin, one activation, the head sum
    // and the residual 1x1, and nothing else. Anything more, such as gating, a head 1x1 or a
    // modulation, rules them out. The modulation after the head 1x1 needs no test, since it is
    // built only along with that 1x1. The activation and slope found here are discarded;
    // PlanarWeights looks them up again.
    return gating_mode == GatingMode::NONE && layer1x1 && !head1x1 && !conv_pre_film && !conv_post_film &&
           !input_mixin_pre_film && !input_mixin_post_film && !activation_pre_film && !activation_post_film &&
           !layer1x1_post_film && conv.get_kernel_size() >= 1 && LayerActivationOf(activation.get(), act, slope);
}

// The returned shape points into this object's vectors, so it holds only while they are neither
// changed nor destroyed. The dilation is passed in because the time scale can change it after the
// weights are loaded. An empty bias becomes null, which the kernels read as zero.
kernels::LayerShape PlanarLayerWeights::Shape(int dilation) const {
    kernels::LayerShape shape;
    shape.channels = channels;
    shape.width = width;
    shape.kernel_size = kernel_size;
    shape.dilation = dilation;
    shape.cond_channels = cond_channels;
    shape.conv_w = conv_w.data();
    shape.conv_b = conv_b.empty() ? nullptr : conv_b.data();
    shape.mixin = mixin.data();
    shape.w1 = w1.data();
    shape.b1 = b1.empty() ? nullptr : b1.data();
    shape.activation = activation;
    shape.slope = slope;
    return shape;
}

PlanarLayerWeights Layer::PlanarWeights() const {
    PlanarLayerWeights w;
    w.channels = static_cast<int>(conv.get_in_channels());
    w.width = static_cast<int>(conv.get_out_channels());
    w.kernel_size = static_cast<int>(conv.get_kernel_size());
    w.cond_channels = static_cast<int>(input_mixin.get_in_channels());
    // The taps go one after another, as the kernels address them: W_k starts at k x W x C. With W
    // = C = 8 and three taps that makes 192 floats, the last tap at 128. They are written out as
    // full matrices because the kernels take no group count.
    for (int k = 0; k < w.kernel_size; ++k) {
        const Eigen::MatrixXf tap = conv.DenseTap(k);
        w.conv_w.insert(w.conv_w.end(), tap.data(), tap.data() + tap.size());
    }
    w.conv_b = ToVector(conv.GetBias());
    w.mixin = ToVector(input_mixin.DenseWeight());
    w.w1 = ToVector(layer1x1->DenseWeight());
    w.b1 = ToVector(layer1x1->GetBias());
    // The result can be ignored, as LayerArray calls this only after HasPlanarForm has accepted
    // the activation.
    LayerActivationOf(activation.get(), w.activation, w.slope);
    return w;
}

// ---------------------------------------------------------------- LayerArray

namespace {

LayerParams LayerParamsAt(const LayerArrayParams& p, std::size_t j) {
    // Filled by position, so the order here has to follow that of LayerParams. Several neighbours
    // share a type, and swapping two of those would still compile.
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

int CheckedInputSize(const LayerArrayParams& p) {
    // Called from the first initialiser, so that a count out of range is refused before the
    // rechannel block or a layer is sized from it.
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
      head_input_channels(HeadWidth(p.head1x1_params, p.bottleneck)) {
    // The head convolution maps the summed head signal to head_size channels, ungrouped and with
    // dilation 1; only SetTimeScale spreads its taps later.
    head_rechannel.set_size_(head_input_channels, p.head_size, p.head_kernel_size, p.head_bias, 1, 1);
    layers.reserve(p.dilations.size());
    planar = true;
    for (std::size_t j = 0; j < p.dilations.size(); ++j) {
        layers.emplace_back(LayerParamsAt(p, j));
        // One layer without a planar form puts the whole array on the general path, because the
        // kernels run the layers through one shared history instead of the layers' own buffers.
        planar = planar && layers.back().HasPlanarForm();
    }
    // The fused form vectorises over rows, so both widths must be multiples of 8. Channels 16 with
    // bottleneck 8 run fused, while 12 with 12 stays planar.
    fused = planar && p.channels % kernels::kFusedRows == 0 && p.bottleneck % kernels::kFusedRows == 0;
    planar_input_size = p.input_size;
    planar_condition_size = p.condition_size;
}

void LayerArray::set_weights_(WeightCursor& weights) {
    // Rechannel, the layers in order, then the head convolution: again this order is the layout of
    // the weight list.
    rechannel.set_weights_(weights);
    for (auto& layer : layers) {
        layer.set_weights_(weights);
    }
    head_rechannel.set_weights_(weights);
    if (planar) {
        // The kernels work on their own copies of the weights, so these have to be rebuilt
        // whenever weights are loaded. Tap 0 of the head convolution is enough, because the copy
        // is used only in ProcessAfter, which requires a kernel of one tap.
        planar_rechannel = rechannel.DenseWeight();
        planar_head_rechannel = head_rechannel.DenseTap(0);
        // Cleared first, so that loading weights a second time replaces the records instead of
        // appending to them.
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
    // In planar and fused form the layers' own buffers stay unsized, since their Process is not
    // called. Both convolutions at the ends are sized in every form, as the head convolution runs
    // on column-major input even after the kernels.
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
        // The kernels ask each convolution for its dilation at every block, so setting it here
        // reaches all three forms.
        layer.GetConv().SetDilationScale(scale);
    }
    head_rechannel.SetDilationScale(scale);
    // SizePlanar leaves at least 16 in planar_max_frames, so the test tells whether buffers exist.
    // If not, the first SetMaxBufferSize will size them with the new dilations.
    if (planar && planar_max_frames > 0) {
        // New dilations: the histories start again from zeros, as a convolution's does.
        SizePlanar(planar_max_frames);
    }
}

namespace {
constexpr int kQuantum = kernels::kPlanarQuantum;
// Rounds up to whole groups of 16 frames: 1 gives 16, 16 stays 16 and 17 gives 32.
int RoundToQuantum(int n) { return (n + kQuantum - 1) / kQuantum * kQuantum; }
}  // namespace

void LayerArray::SizePlanar(int max_buffer_size) {
    // Even a buffer size of 0 gets one group of 16 frames, so strides and sizes below are never
    // zero for want of frames.
    const int frames = RoundToQuantum(std::max(max_buffer_size, 1));
    const auto c = static_cast<std::int64_t>(_get_channels());
    const auto w = static_cast<std::int64_t>(head_input_channels);
    planar_lookback = 0;
    for (const auto& layer : layers) {
        const Conv1D& conv = layer.GetConv();
        // The largest lookback of the layers becomes the common one, so a single write position
        // serves all of them. Kernel size 3 with dilation 512 looks back 1024 frames.
        planar_lookback = std::max(planar_lookback, (conv.get_kernel_size() - 1) * conv.get_dilation());
    }
    // Beyond one block and the lookback, spare room for several more, so that
    // the copy of the lookbacks to the front (RewindPlanar) is rare; at most
    // 4M floats of it per layer.
    std::int64_t slack = RingBuffer::kSlackFactor * (frames + planar_lookback);
    constexpr std::int64_t kMaxSlackFloats = std::int64_t{1} << 22;
    // With 16 channels the cap leaves 262144 frames of slack. The outer max comes last on purpose:
    // at least one block of slack remains even where the cap would give less.
    slack = std::max<std::int64_t>(std::min(slack, kMaxSlackFloats / std::max<std::int64_t>(c, 1)), frames);
    // After a rewind the position equals the lookback, so a full block fits with the slack still
    // free. That is what allows a single test for space before each block.
    planar_stride = planar_lookback + frames + slack;
    // One allocation for all layers, layer l starting at l x c x stride. The zeros stand for
    // silence before the first frame.
    planar_history.assign(static_cast<std::size_t>(layers.size() * c * planar_stride), 0.0f);
    // Writing starts behind a full lookback of zeros, so that the oldest tap of the first block
    // still reads inside the buffer.
    planar_position = planar_lookback;
    planar_max_frames = frames;
    planar_input.assign(static_cast<std::size_t>(planar_input_size * frames), 0.0f);
    planar_condition.assign(static_cast<std::size_t>(planar_condition_size * frames), 0.0f);
    planar_head.assign(static_cast<std::size_t>(w * frames), 0.0f);
    planar_output.assign(static_cast<std::size_t>(c * frames), 0.0f);
    // Sized for the planar kernel's 128 scratch frames, which also covers the 16 that the fused
    // kernel needs.
    planar_z.assign(static_cast<std::size_t>(w * kernels::kPlanarChunk), 0.0f);
}

// Moves the frames that later blocks still read to the front of each history, so that writing can
// go on without a ring buffer's wrap. Both process methods call it when the next block would run
// past the stride.
void LayerArray::RewindPlanar() {
    const auto c = static_cast<std::int64_t>(_get_channels());
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const Conv1D& conv = layers[l].GetConv();
        const std::int64_t lookback = (conv.get_kernel_size() - 1) * conv.get_dilation();
        if (fused) {
            float* history = planar_history.data() + static_cast<std::int64_t>(l) * c * planar_stride;
            // In fused form a frame's channels lie together, so one move takes the whole lookback.
            // It ends just before planar_lookback: with a common lookback of 1024, a layer's own
            // of 4 and position 5000, frames 4996 to 4999 go to 1020 to 1023. The ranges can
            // overlap, hence memmove.
            std::memmove(history + (planar_lookback - lookback) * c, history + (planar_position - lookback) * c,
                         sizeof(float) * static_cast<std::size_t>(lookback * c));
            continue;
        }
        // In planar form each channel is a row of its own, planar_stride floats apart, so the same
        // move is made once per channel.
        for (std::int64_t ch = 0; ch < c; ++ch) {
            float* row = planar_history.data() + (static_cast<std::int64_t>(l) * c + ch) * planar_stride;
            std::memmove(row + planar_lookback - lookback, row + planar_position - lookback,
                         sizeof(float) * static_cast<std::size_t>(lookback));
        }
    }
    // Set after all layers have moved, since every one of them measures its source from the old
    // position.
    planar_position = planar_lookback;
}

bool LayerArray::CopyStateFrom(const LayerArray& other) noexcept {
    // Equal strides, lookbacks and sizes mean that an offset into one history is valid in the
    // other, which the copies below rely on. Weights are not compared here; WaveNet::CopyStateFrom
    // has done so before.
    if (other.planar != planar || other.fused != fused || other.layers.size() != layers.size() ||
        other.planar_stride != planar_stride || other.planar_lookback != planar_lookback ||
        other.planar_history.size() != planar_history.size() || other._get_channels() != _get_channels()) {
        return false;
    }
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const Conv1D& a = layers[l].GetConv();
        const Conv1D& b = other.layers[l].GetConv();
        if (a.get_dilation() != b.get_dilation() || a.get_kernel_size() != b.get_kernel_size()) {
            return false;
        }
    }
    // The head convolution keeps its history in its own buffer in every form, so it is copied
    // apart from the layers.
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
        // A layer with one tap reads only the current frame and has no past to copy.
        if (lookback == 0) {
            continue;
        }
        const std::int64_t layer = static_cast<std::int64_t>(l) * c * planar_stride;
        if (fused) {
            // The same offset serves source and target because the write position is taken over
            // too. Copying just the lookback instead of the whole history keeps the work small
            // when the slack is large.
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
    // The copied frames lie just before the other array's position, so this array must continue
    // from there as well.
    planar_position = position;
    return true;
}

using kernels::FromPlanar;
using kernels::ToPlanar;

bool LayerArray::CanHandOffTo(const LayerArray& next) const {
    // The next array can start straight from this one's buffers if both use the same layout and
    // the widths meet. The head kernel must have one tap: such a convolution has no history, so
    // ProcessAfter can replace it with a plain matrix product.
    return planar && next.planar && fused == next.fused && head_rechannel.get_kernel_size() == 1 &&
           head_rechannel.get_out_channels() == next.head_input_channels &&
           _get_channels() == next.planar_input_size;
}

void LayerArray::SetPlanarWiring(bool hands_off, bool outputs_read) {
    // Handing off applies to the kernel forms only. outputs_read tells whether a following array
    // will ask for the layer outputs; where none does, converting them is skipped.
    planar_hands_off = planar && hands_off;
    planar_outputs_read = outputs_read;
}

// Replaces Process when the previous array hands off: both of its results are read in the layout
// they were computed in, without a round trip through column-major matrices. The previous array
// must already have run this same block with the same n.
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
        // With a null init the product overwrites planar_head, so no clearing is needed before the
        // layers add to it. The leading dimension equals the row count because fused frames are
        // packed without gaps.
        kernels::MatMulTerms(head_input_channels, previous.head_input_channels, 1, &w, &x,
                             previous.head_input_channels, bias.size() > 0 ? bias.data() : nullptr, nullptr,
                             planar_head.data(), head_input_channels, n);
        ProcessFused(previous.planar_output.data(), previous._get_channels(), cond, n);
        return;
    }
    // The planar product needs whole groups of 16 frames. The previous array computed its padding
    // frames as well, so the rounded count reads frames that were written.
    kernels::PlanarProduct(head_input_channels, previous.head_input_channels,
                           previous.planar_head_rechannel.data(), bias.size() > 0 ? bias.data() : nullptr,
                           previous.planar_head.data(), previous.planar_max_frames, planar_head.data(),
                           planar_max_frames, RoundToQuantum(n));
    ProcessPlanar(previous.planar_output.data(), previous.planar_max_frames, cond, n);
}

void LayerArray::ProcessPlanar(const float* input, std::int64_t input_stride, const Eigen::MatrixXf& cond, int n) {
    // Audio thread: every buffer was sized by SizePlanar; blocks are rounded
    // up to whole vectors, the padding frames computed from zeros and
    // overwritten by the next block.
    const int frames = RoundToQuantum(n);
    const auto c = static_cast<std::int64_t>(_get_channels());
    const int w = head_input_channels;
    const std::int64_t fs = planar_max_frames;
    // Tested with the rounded count, because the padding frames are written into the history too.
    if (planar_position + frames > planar_stride) {
        RewindPlanar();
    }
    ToPlanar(cond.data(), cond.rows(), planar_condition_size, n, frames, planar_condition.data(), fs);
    float* history = planar_history.data();
    const std::int64_t layerSize = c * planar_stride;
    // The rechannelled input is written as the newest frames of layer 0's history, right behind
    // the frames its older taps will read.
    kernels::PlanarProduct(static_cast<int>(c), planar_input_size, planar_rechannel.data(), nullptr, input,
                           input_stride, history + planar_position, planar_stride, frames);
    kernels::PlanarLayerArgs args;
    args.cond = planar_condition.data();
    args.cond_stride = fs;
    args.z = planar_z.data();
    args.z_stride = kernels::kPlanarChunk;
    // Every layer adds into this one buffer, so the caller has to have filled it first: with
    // zeros, with the previous array's head signal, or through the product in ProcessAfter.
    args.head = planar_head.data();
    args.head_stride = fs;
    args.x_stride = planar_stride;
    args.n = frames;
    for (std::size_t l = 0; l < layers.size(); ++l) {
        // Assigning through the base part replaces counts, weights and activation for this layer
        // and keeps the block pointers set above.
        static_cast<kernels::LayerShape&>(args) = planar_layers[l].Shape(layers[l].GetConv().get_dilation());
        args.x = history + static_cast<std::int64_t>(l) * layerSize + planar_position;
        // A layer's output is written straight into the next layer's history at the same position,
        // so nothing is copied between layers. The last layer has no successor and writes to
        // planar_output, whose rows lie fs floats apart rather than planar_stride.
        if (l + 1 < layers.size()) {
            args.out = history + static_cast<std::int64_t>(l + 1) * layerSize + planar_position;
            args.out_stride = planar_stride;
        } else {
            args.out = planar_output.data();
            args.out_stride = fs;
        }
        kernels::PlanarLayer(args);
    }
    // Advances by the real frame count, not the rounded one; otherwise the padding would stay in
    // the history as if it were signal.
    planar_position += n;
    // After a hand-off the next array reads planar_head and planar_output directly and computes
    // the head convolution itself, so the conversions and the convolution below are left out.
    if (planar_hands_off) {
        return;
    }
    if (planar_outputs_read) {
        FromPlanar(planar_output.data(), fs, static_cast<int>(c), n, layer_outputs.data(), layer_outputs.rows());
    }
    // The head convolution works on column-major matrices, so the sum is turned back for the n
    // real frames and the padding is dropped.
    FromPlanar(planar_head.data(), fs, w, n, head_inputs.data(), head_inputs.rows());
    head_rechannel.Process(head_inputs, n);
}

void LayerArray::ProcessFused(const float* input, std::int64_t input_ld, const Eigen::MatrixXf& cond, int n) {
    // Audio thread: every buffer was sized by SizePlanar.
    const auto c = static_cast<std::int64_t>(_get_channels());
    const int w = head_input_channels;
    // No rounding here: the fused kernels vectorise over rows, so any number of frames will do and
    // no padding is written.
    if (planar_position + n > planar_stride) {
        RewindPlanar();
    }
    float* history = planar_history.data();
    const std::int64_t layerSize = c * planar_stride;
    const float* rechannel_w = planar_rechannel.data();
    // Without a bias or a starting term this is the plain product of the rechannel matrix and the
    // input. It fills the newest frames of layer 0's history, where a frame is c consecutive
    // floats.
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
        args.x = history + static_cast<std::int64_t>(l) * layerSize + planar_position * c;
        // As in the planar form, the next layer's history receives the output, and the last layer
        // writes to planar_output. Here the position is scaled by c, because frames rather than
        // channels are contiguous.
        args.out = l + 1 < layers.size() ? history + static_cast<std::int64_t>(l + 1) * layerSize + planar_position * c
                                         : planar_output.data();
        kernels::FusedLayer(args);
    }
    planar_position += n;
    if (planar_hands_off) {
        return;
    }
    if (planar_outputs_read) {
        // Both sides are column-major with c rows, so a flat copy of c x n floats is enough.
        std::copy(planar_output.begin(), planar_output.begin() + c * n, layer_outputs.data());
    }
    std::copy(planar_head.begin(), planar_head.begin() + static_cast<std::int64_t>(w) * n, head_inputs.data());
    head_rechannel.Process(head_inputs, n);
}

// Counts past frames only, not the current one. The blocks run in series, so their lookbacks add
// up: kernel size 3 with dilations 1, 2 and 4 gives 2 + 4 + 8 = 14, plus the head convolution's.
// The dilation is widened before the product so that the result is formed in 64 bits.
std::int64_t LayerArray::get_receptive_field() const {
    std::int64_t total = 0;
    for (const auto& layer : layers) {
        total += (layer.GetConv().get_kernel_size() - 1) * static_cast<std::int64_t>(layer.GetConv().get_dilation());
    }
    total += (head_rechannel.get_kernel_size() - 1) * static_cast<std::int64_t>(head_rechannel.get_dilation());
    return total;
}

long LayerArray::_get_channels() const { return layers.empty() ? 0 : layers.front().GetConv().get_in_channels(); }

// The form for the first array, whose head sum has no predecessor and starts from zero.
void LayerArray::Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& cond, int n) {
    if (planar) {
        std::fill(planar_head.begin(), planar_head.begin() + static_cast<std::ptrdiff_t>(head_input_channels) *
                                                                 planar_max_frames, 0.0f);
    } else {
        head_inputs.setZero();
    }
    ProcessInner(input, cond, n);
}

// The form for a later array whose predecessor does not hand off: the head sum starts from that
// array's head output, and the layers add to it.
void LayerArray::Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& cond,
                         const Eigen::MatrixXf& head_inputs_in, int n) {
    if (n >= 1) {
        // The model checked that the previous array's head size is this array's head width.
        if (fused) {
            for (int t = 0; t < n; ++t) {
                // Packs each frame's head_input_channels values without gaps, as the fused kernel
                // expects them.
                std::copy(head_inputs_in.col(t).data(), head_inputs_in.col(t).data() + head_input_channels,
                          planar_head.begin() + static_cast<std::int64_t>(t) * head_input_channels);
            }
        } else if (planar) {
            // The padding frames are set to zero here, so the kernel adds to defined values when
            // it works through whole groups of 16.
            ToPlanar(head_inputs_in.data(), head_inputs_in.rows(), head_input_channels, n, RoundToQuantum(n),
                     planar_head.data(), planar_max_frames);
        } else {
            head_inputs.leftCols(n) = head_inputs_in.leftCols(n);
        }
    }
    ProcessInner(input, cond, n);
}

void LayerArray::ProcessInner(const Eigen::MatrixXf& input, const Eigen::MatrixXf& cond, int n) {
    // Audio thread.
    if (n < 1) {
        return;
    }
    if (fused) {
        // The fused kernels read column-major input directly, so the matrix goes in without a
        // conversion. The planar branch below has to transpose it first.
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
    // The first layer takes the rechannelled input and each later one the output of the layer
    // before it, while all of them see the same condition.
    layers.front().Process(rechannel.GetOutput(), cond, n);
    for (std::size_t k = 0; k < layers.size(); ++k) {
        // Both have the head width as row count, so this is one contiguous run.
        head_inputs.leftCols(n) += layers[k].GetHeadOutput().leftCols(n);
        if (k + 1 < layers.size()) {
            layers[k + 1].Process(layers[k].GetOutput(), cond, n);
        }
    }
    // Copied out because GetLayerOutputs is what a following array reads as its input.
    layer_outputs.leftCols(n) = layers.back().GetOutput().leftCols(n);
    head_rechannel.Process(head_inputs, n);
}

// ---------------------------------------------------------------- Head

Head::Head(const HeadParams& p) : in_channels(p.in_channels), out_channels(p.out_channels) {
    if (p.kernel_sizes.empty()) {
        throw std::runtime_error("WaveNet Head: kernel_sizes must be non-empty");
    }
    limits::CheckRange(static_cast<std::int64_t>(p.kernel_sizes.size()), 1, limits::kMaxHeadStages,
                       "Number of head stages");
    convs.reserve(p.kernel_sizes.size());
    int previous = p.in_channels;
    for (std::size_t i = 0; i < p.kernel_sizes.size(); ++i) {
        // Inner stages use the hidden width and only the last produces the output channels. With
        // in 4, channels 8, out 1 and two kernels, the stages are 4 to 8 and 8 to 1. A single
        // stage goes from in to out directly.
        const int out = i + 1 == p.kernel_sizes.size() ? p.out_channels : p.channels;
        const int in = i == 0 ? p.in_channels : previous;
        if (p.kernel_sizes[i] < 1) {
            throw std::runtime_error("WaveNet Head: kernel_sizes entries must be >= 1");
        }
        // One activation per stage, stored at the same index as its convolution, since process
        // pairs them by position.
        auto activation = Activation::get_activation(p.activation_config);
        if (!activation) {
            throw std::runtime_error("WaveNet Head: unsupported activation for post-stack head");
        }
        activations_.push_back(std::move(activation));
        convs.emplace_back();
        convs.back().set_size_(in, out, p.kernel_sizes[i], true, 1, 1);
        previous = out;
    }
}

void Head::set_weights_(WeightCursor& weights) {
    for (auto& conv : convs) {
        conv.set_weights_(weights);
    }
}

void Head::SetMaxBufferSize(int max_buffer_size) {
    for (auto& conv : convs) {
        conv.SetMaxBufferSize(max_buffer_size);
    }
}

void Head::SetTimeScale(int scale) {
    for (auto& conv : convs) {
        conv.SetDilationScale(scale);
    }
}

std::int64_t Head::receptive_field() const {
    // Starts at 1 to count the current frame, unlike LayerArray's figure. Kernels 3 and 5 with
    // dilation 1 give 1 + 2 + 4 = 7. ComputePrewarmSamples takes that one frame off again.
    std::int64_t total = 1;
    for (const auto& conv : convs) {
        total += (conv.get_kernel_size() - 1) * static_cast<std::int64_t>(conv.get_dilation());
    }
    return total;
}

const Eigen::MatrixXf& Head::process(Eigen::MatrixXf& input, int n) {
    if (n >= 1) {
        // The activation comes before the convolution and works in place, so the caller's input
        // matrix is overwritten. The following stages do the same to the previous convolution's
        // output, which makes the last convolution's output the only one left without an
        // activation.
        activations_[0]->apply(input.leftCols(n));
        convs[0].Process(input, n);
        for (std::size_t i = 1; i < convs.size(); ++i) {
            activations_[i]->apply(convs[i - 1].GetOutput().leftCols(n));
            convs[i].Process(convs[i - 1].GetOutput(), n);
        }
    }
    // For n below 1 nothing runs and the matrix still holds what the last block left there.
    return convs.back().GetOutput();
}

bool Head::CopyStateFrom(const Head& other) noexcept {
    if (other.convs.size() != convs.size()) {
        return false;
    }
    for (std::size_t i = 0; i < convs.size(); ++i) {
        if (!convs[i].CopyStateFrom(other.convs[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace detail

// ---------------------------------------------------------------- WaveNet

namespace {

int OutputChannels(const std::vector<LayerArrayParams>& arrays, bool with_head,
                   const std::optional<HeadParams>& head_params) {
    // Runs in the base-class initialiser, before the constructor's body, so the list has to be
    // tested here before back() is used on it. If with_head is set without a head record, the last
    // array's width is returned and the constructor's body then throws.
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

void AddBlock(Footprint& f, std::int64_t in, std::int64_t out, std::int64_t kernel, bool bias, std::int64_t groups) {
    // A group count below 1 is taken as 1 here, which keeps the division defined.
    const std::int64_t g = std::max<std::int64_t>(groups, 1);
    // Grouped blocks read fewer weights than they store. With in = out = 8, kernel size 3, a bias
    // and 2 groups, the list supplies 96 + 8 = 104 floats while 192 + 8 = 200 are allocated. The
    // allocation always includes room for a bias.
    f.weights += kernel * out * in / g + (bias ? out : 0);
    f.allocated += kernel * out * in + out;
}

Footprint MeasureWaveNet(const std::vector<LayerArrayParams>& arrays, const std::optional<HeadParams>& head) {
    Footprint f;
    for (const auto& p : arrays) {
        // Counts outside the caps are reported by the blocks themselves.
        const auto clampCount = [&f](std::int64_t v) {
            // Notes a count outside the caps and goes on with a clamped one, so that the products
            // below stay small enough for 64 bits whatever the file says.
            f.withinCaps = f.withinCaps && v >= 1 && v <= limits::kMaxChannels;
            return std::clamp<std::int64_t>(v, 0, limits::kMaxChannels);
        };
        const std::int64_t c = clampCount(p.channels);
        const std::int64_t b = clampCount(p.bottleneck);
        const std::int64_t k = clampCount(p.condition_size);
        const std::int64_t h = clampCount(p.head1x1_params.active ? p.head1x1_params.out_channels : p.bottleneck);
        AddBlock(f, clampCount(p.input_size), c, 1, false, 1);
        for (std::size_t j = 0; j < p.dilations.size() && j < p.kernel_sizes.size() && j < p.gating_modes.size(); ++j) {
            // The same rule as ConvWidth: two signals per bottleneck channel unless the layer is
            // ungated.
            const std::int64_t w = p.gating_modes[j] == GatingMode::NONE ? b : 2 * b;
            const std::int64_t kernel = std::clamp<std::int64_t>(p.kernel_sizes[j], 0, limits::kMaxKernelSize);
            const std::int64_t dilation = std::clamp<std::int64_t>(p.dilations[j], 1, limits::kMaxDilation);
            // A clamped value that differs from the original means that the kernel size was
            // outside the caps.
            f.withinCaps = f.withinCaps && kernel == p.kernel_sizes[j] && p.dilations[j] <= limits::kMaxDilation;
            AddBlock(f, c, w, kernel, true, p.groups_input);
            // Two lookbacks and a block of 4096 frames per channel. With 16 channels, kernel size
            // 3 and dilation 512 that is 16 x (2048 + 4096) = 98304 floats.
            f.history += c * (2 * dilation * std::max<std::int64_t>(kernel - 1, 0) + 4096);
            AddBlock(f, k, w, 1, false, p.groups_input_mixin);
            if (p.layer1x1_params.active) {
                AddBlock(f, b, c, 1, true, p.layer1x1_params.groups);
            }
            if (p.head1x1_params.active) {
                AddBlock(f, b, h, 1, true, p.head1x1_params.groups);
            }
            // Each modulation is paired with the width it works on, as in Layer's constructor. A
            // width of 0 marks one that Layer does not build because its 1x1 is missing, and the
            // loop skips it.
            const std::pair<const _FiLMParams*, std::int64_t> films[] = {
                {&p.conv_pre_film_params, c},          {&p.conv_post_film_params, w},
                {&p.input_mixin_pre_film_params, k},   {&p.input_mixin_post_film_params, w},
                {&p.activation_pre_film_params, w},    {&p.activation_post_film_params, b},
                {&p.layer1x1_post_film_params, p.layer1x1_params.active ? c : 0},
                {&p.head1x1_post_film_params, p.head1x1_params.active ? h : 0}};
            for (const auto& [film, dim] : films) {
                if (film->active && dim > 0) {
                    // Counted as a 1x1 block with bias from the condition to one scale per
                    // channel, or to a scale and a shift, which doubles the outputs.
                    AddBlock(f, k, (film->shift ? 2 : 1) * dim, 1, true, film->groups);
                }
            }
        }
        const std::int64_t headKernel = std::clamp<std::int64_t>(p.head_kernel_size, 0, limits::kMaxKernelSize);
        AddBlock(f, h, clampCount(p.head_size), headKernel, p.head_bias, 1);
        f.history += h * (2 * std::max<std::int64_t>(headKernel - 1, 0) + 4096);
    }
    if (head) {
        // Follows the same chain of widths as Head's constructor, each stage's output being the
        // next stage's input.
        std::int64_t in = std::clamp<std::int64_t>(head->in_channels, 0, limits::kMaxChannels);
        for (std::size_t i = 0; i < head->kernel_sizes.size(); ++i) {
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
// 67108864 floats, or 256 MiB. The limit applies to weight storage and to history separately, not
// to their sum.
constexpr std::int64_t kMaxModelFloats = std::int64_t{1} << 26;

}  // namespace

WaveNet::WaveNet(int in_channels, const std::vector<LayerArrayParams>& layer_array_params, float head_scale_,
                 bool with_head, std::optional<HeadParams> head_params, std::vector<float> weights_,
                 std::unique_ptr<DSP> condition_dsp_, double expected_sample_rate, nlohmann::json config_json_)
    : DSP(in_channels, OutputChannels(layer_array_params, with_head, head_params), expected_sample_rate),
      condition_dsp(std::move(condition_dsp_)),
      config_json(std::move(config_json_)),
      weights(weights_),
      head_scale(head_scale_) {
    // The condition model is fed the same input channels as this one, so the counts must agree
    // before any block is passed to it.
    if (condition_dsp && condition_dsp->NumInputChannels() != mInputChannels) {
        throw std::runtime_error("input channels of WaveNet (" + std::to_string(mInputChannels) +
                                 ") don't match input channels of condition DSP (" +
                                 std::to_string(condition_dsp->NumInputChannels()) + "!\n");
    }
    if (with_head) {
        if (!head_params) {
            throw std::runtime_error("WaveNet: with_head is true but head configuration is missing");
        }
        // back() is valid at this point because OutputChannels has already refused an empty list.
        if (head_params->in_channels != layer_array_params.back().head_size) {
            throw std::runtime_error("WaveNet head in_channels (" + std::to_string(head_params->in_channels) +
                                     ") must match last layer array head_size (" +
                                     std::to_string(layer_array_params.back().head_size) + ")");
        }
        limits::CheckRange(head_params->channels, 1, limits::kMaxChannels, "head.channels");
        head = std::make_unique<detail::Head>(*head_params);
    } else if (head_params) {
        throw std::runtime_error("WaveNet: head configuration provided but with_head is false");
    }
    limits::CheckRange(static_cast<std::int64_t>(layer_array_params.size()), 1, limits::kMaxLayerArrays,
                       "Number of layer arrays");
    const Footprint footprint = MeasureWaveNet(layer_array_params, head_params);
    // Applied only when all counts were within the caps. Otherwise the totals come from clamped
    // values, and the block concerned reports the bad count by name while it is being built.
    if (footprint.withinCaps && (footprint.allocated > kMaxModelFloats || footprint.history > kMaxModelFloats)) {
        throw std::runtime_error("WaveNet is too large to load (more than " + std::to_string(kMaxModelFloats) +
                                 " values of weights or history)");
    }
    // For a large model the exact number of weights is demanded before any layer array is
    // allocated. Smaller models are built first, and their weight count is checked as the blocks
    // read from the list.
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
    // Without a condition model the input itself is the condition, so its channel count is the
    // width every array must expect.
    const int condition_dim = condition_dsp ? condition_dsp->NumOutputChannels() : mInputChannels;
    layer_arrays.reserve(layer_array_params.size());
    for (std::size_t i = 0; i < layer_array_params.size(); ++i) {
        const auto& p = layer_array_params[i];
        const auto index = std::to_string(i);
        if (condition_dsp && p.condition_size != condition_dsp->NumOutputChannels()) {
            throw std::runtime_error("condition_size of layer " + index + " (" + std::to_string(p.condition_size) +
                                     ") doesn't match output channels of condition DSP (" +
                                     std::to_string(condition_dsp->NumOutputChannels()) + "!\n");
        }
        // Shapes that block processing relies on; a model breaking one would
        // read matrices with the wrong row count.
        if (p.condition_size != condition_dim) {
            throw std::runtime_error("condition_size of layer " + index + " (" + std::to_string(p.condition_size) +
                                     ") doesn't match the condition's channel count (" +
                                     std::to_string(condition_dim) + ")");
        }
        // Each array's input must have the width its source delivers: the model's channels for the
        // first array and the previous array's layer channels for the others. The kernels take
        // these counts on trust, so the comparison has to be made here.
        if (i == 0 && p.input_size != mInputChannels) {
            throw std::runtime_error("input_size of layer 0 (" + std::to_string(p.input_size) +
                                     ") doesn't match the WaveNet's input channels (" +
                                     std::to_string(mInputChannels) + ")");
        }
        if (i > 0 && p.input_size != layer_array_params[i - 1].channels) {
            throw std::runtime_error("input_size of layer " + index + " (" + std::to_string(p.input_size) +
                                     ") doesn't match channels of preceding layer (" +
                                     std::to_string(layer_array_params[i - 1].channels) + ")");
        }
        layer_arrays.emplace_back(p);
        if (i > 0) {
            const auto& previous = layer_array_params[i - 1];
            // Compared after the array is built, so a count outside the caps is reported before a
            // mismatch between neighbours.
            if (p.channels != previous.head_size) {
                throw std::runtime_error("channels of layer " + index + " (" + std::to_string(p.channels) +
                                         ") doesn't match head_size of preceding layer (" +
                                         std::to_string(previous.head_size) + "!\n");
            }
            // The previous head output is the starting value of this array's head sum, so the two
            // must have the same number of rows.
            if (layer_arrays.back().GetHeadInputChannels() != previous.head_size) {
                throw std::runtime_error("head input width of layer " + index + " (" +
                                         std::to_string(layer_arrays.back().GetHeadInputChannels()) +
                                         ") doesn't match head_size of preceding layer (" +
                                         std::to_string(previous.head_size) + ")");
            }
        }
    }
    // A separate loop, because whether an array can hand off depends on the one after it, which
    // has to exist first. The last array does not hand off, and its layer outputs have no reader;
    // only its head output is used.
    for (std::size_t i = 0; i < layer_arrays.size(); ++i) {
        const bool last = i + 1 == layer_arrays.size();
        layer_arrays[i].SetPlanarWiring(!last && layer_arrays[i].CanHandOffTo(layer_arrays[i + 1]), !last);
    }
    std::int64_t receptive = 0;
    for (const auto& array : layer_arrays) {
        receptive += array.get_receptive_field();
    }
    if (head) {
        receptive += head->receptive_field();
    }
    limits::CheckRange(receptive, 0, limits::kMaxReceptiveField, "WaveNet receptive field");
    // The member list is kept after loading: CloneForPhase builds another model from it and
    // CopyStateFrom compares it.
    set_weights_(weights);
    // The early count above must agree with what the blocks read.
    if (footprint.weights != static_cast<std::int64_t>(weights.size())) {
        throw std::logic_error("WaveNet weight count estimate disagrees with the blocks");
    }
    // Comes last, since it asks the finished arrays and the head for their lookbacks.
    ComputePrewarmSamples();
}

void WaveNet::set_weights_(std::vector<float>& weights_) {
    WeightCursor cursor(weights_);
    for (auto& array : layer_arrays) {
        array.set_weights_(cursor);
    }
    if (head) {
        head->set_weights_(cursor);
    }
    // The final entry of the list is the head scale, and it replaces the value given to the
    // constructor.
    head_scale = cursor.next();
    // Any weights left over mean that the list belongs to another shape, so loading fails instead
    // of dropping them.
    if (cursor.remaining() > 0) {
        throw std::runtime_error("Weight mismatch: assigned " + std::to_string(cursor.consumed()) +
                                 " weights, but " + std::to_string(cursor.size()) + " were provided.");
    }
}

void WaveNet::ComputePrewarmSamples() {
    // Starts from the condition model's own figure, because its output must settle before the
    // arrays' history fills with it; without one it starts from the current frame. Two arrays that
    // each look back 4092 frames give 1 + 8184 = 8185.
    std::int64_t total = condition_dsp ? condition_dsp->PrewarmSamples() : 1;
    for (const auto& array : layer_arrays) {
        total += array.get_receptive_field();
    }
    if (head) {
        // The head's figure counts the current frame, which the starting value already includes.
        total += head->receptive_field() - 1;
    }
    // The sum is formed in 64 bits and capped, so the narrowing to int cannot overflow.
    prewarm_samples = static_cast<int>(std::min<std::int64_t>(total, INT_MAX));
}

void WaveNet::SetMaxBufferSize(int max_buffer_size) {
    DSP::SetMaxBufferSize(max_buffer_size);
    const int m = std::max(max_buffer_size, 0);
    condition_input.resize(mInputChannels, m);
    if (condition_dsp) {
        condition_dsp->SetMaxBufferSize(m);
        condition.resize(condition_dsp->NumOutputChannels(), m);
        // The condition model takes channels of doubles through pointers, so each channel gets its
        // own buffer outside the float matrices.
        condition_dsp_inputs.assign(static_cast<std::size_t>(mInputChannels), std::vector<double>(m, 0.0));
        condition_dsp_outputs.assign(static_cast<std::size_t>(condition_dsp->NumOutputChannels()),
                                     std::vector<double>(m, 0.0));
        // The assignments above may have moved the channel buffers, so the pointers are collected
        // again each time. Old ones could point to freed memory.
        condition_dsp_input_pointers.clear();
        condition_dsp_output_pointers.clear();
        for (auto& channel : condition_dsp_inputs) {
            condition_dsp_input_pointers.push_back(channel.data());
        }
        for (auto& channel : condition_dsp_outputs) {
            condition_dsp_output_pointers.push_back(channel.data());
        }
    } else {
        condition.resize(mInputChannels, m);
    }
    for (auto& array : layer_arrays) {
        array.SetMaxBufferSize(m);
    }
    if (head) {
        head->SetMaxBufferSize(m);
        head_input.resize(head->GetInChannels(), m);
    }
}

void WaveNet::SetTimeScale(int scale) {
    // A scale below 1 is taken as 1. The value is remembered so that a clone can be given the same
    // one and CopyStateFrom can refuse a model with another.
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
    // The dilations have changed and the lookbacks with them, so the number of warm-up frames has
    // to be worked out again.
    ComputePrewarmSamples();
}

void WaveNet::_set_condition_array(double** input, int n) {
    for (int j = 0; j < mInputChannels; ++j) {
        for (int t = 0; t < n; ++t) {
            condition_input(j, t) = static_cast<float>(input[j][t]);
        }
    }
}

void WaveNet::_process_condition(int n) {
    if (!condition_dsp) {
        // The input is copied so that the arrays find the condition in the same matrix whether or
        // not a model computes it.
        condition.leftCols(n) = condition_input.leftCols(n);
        return;
    }
    for (int j = 0; j < mInputChannels; ++j) {
        for (int t = 0; t < n; ++t) {
            condition_dsp_inputs[static_cast<std::size_t>(j)][static_cast<std::size_t>(t)] = condition_input(j, t);
        }
    }
    // The condition model keeps its own history, so it has to run exactly once per piece and in
    // order, before the arrays read its output.
    condition_dsp->process(condition_dsp_input_pointers.data(), condition_dsp_output_pointers.data(), n);
    for (int j = 0; j < condition_dsp->NumOutputChannels(); ++j) {
        for (int t = 0; t < n; ++t) {
            condition(j, t) = static_cast<float>(condition_dsp_outputs[static_cast<std::size_t>(j)][static_cast<std::size_t>(t)]);
        }
    }
}

template <typename Write>
void WaveNet::WriteOutput(int n, Write&& write) {
    // The first array gets the raw input as its signal, alongside the condition. Only this array
    // starts a head sum from zero.
    layer_arrays.front().Process(condition_input, condition, n);
    for (std::size_t i = 1; i < layer_arrays.size(); ++i) {
        // The test has to match the wiring set in the constructor: an array that hands off has not
        // refreshed its column-major outputs, so the next one must read its kernel buffers through
        // ProcessAfter.
        if (layer_arrays[i - 1].HandsOff()) {
            layer_arrays[i].ProcessAfter(layer_arrays[i - 1], condition, n);
        } else {
            layer_arrays[i].Process(layer_arrays[i - 1].GetLayerOutputs(), condition,
                                    layer_arrays[i - 1].GetHeadOutputs(), n);
        }
    }
    const Eigen::MatrixXf& result = layer_arrays.back().GetHeadOutputs();
    if (head) {
        // The scale goes in before the head, whose activations are not linear, so scaling
        // afterwards would give another result. Scaling into head_input also lets the head
        // overwrite its input and leave the last array's output alone.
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
                // Without a head the scale is the last step and is applied as each sample is
                // written.
                write(c, t, static_cast<double>(head_scale * result(c, t)));
            }
        }
    }
}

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
    // A block of 1000 frames with buffers for 512 runs as 512 and then 488. The histories carry
    // over from piece to piece, so the split does not reset anything.
    for (int start = 0; start < num_frames; start += mMaxBufferSize) {
        const int n = std::min(mMaxBufferSize, num_frames - start);
        for (int j = 0; j < mInputChannels; ++j) {
            for (int t = 0; t < n; ++t) {
                condition_input(j, t) = static_cast<float>(input[j][start + t]);
            }
        }
        _process_condition(n);
        // The callback adds the start of the piece, so WriteOutput can count frames from zero in
        // each piece.
        WriteOutput(n, [output, start](int c, int t, double value) { output[c][start + t] = value; });
    }
}

void WaveNet::process_strided(const double* input, int input_stride, double* output, int output_stride,
                              int num_frames) QM_NONBLOCKING {
    if (mInputChannels != 1 || mOutputChannels != 1) {
        throw std::runtime_error("WaveNet::process_strided supports mono models only.");
    }
    if (mMaxBufferSize < 1) {
        for (int t = 0; t < num_frames; ++t) {
            // The index is widened before it is multiplied by the stride, so that a long block
            // with a wide stride does not overflow an int.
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
            // The channel argument is ignored, since the check above allows a single output
            // channel.
            output[static_cast<std::int64_t>(start + t) * output_stride] = value;
        });
    }
}

std::unique_ptr<DSP> WaveNet::CloneForPhase() const {
    // A model built without its configuration cannot be rebuilt from it. Null, an empty object and
    // an empty array all count as none, and the caller gets a null pointer.
    if (config_json.is_null() || ((config_json.is_object() || config_json.is_array()) && config_json.empty())) {
        return nullptr;
    }
    WaveNetConfig config = parse_config_json(config_json, mExpectedSampleRate);
    // Parsed and built anew from the kept configuration and a copy of the weights, so the clone
    // shares no buffers with this model and begins with empty history. Its time scale is set
    // below, but its buffer size is not.
    auto clone = config.create(weights, mExpectedSampleRate);
    clone->SetTimeScale(time_scale);
    return clone;
}

bool WaveNet::CopyStateFrom(const DSP& other) noexcept {
    // Only this class's own state is known here: not a subclass's, not a
    // conditioning model's.
    if (typeid(*this) != typeid(WaveNet) || typeid(other) != typeid(WaveNet)) {
        return false;
    }
    const auto& o = static_cast<const WaveNet&>(other);
    // The comparisons go from cheap to dear: flags and sizes first, the full weight list and
    // configuration last. Equal weights and configuration give equal arrays, and an equal buffer
    // size and time scale give equal history layouts, which the copies below depend on.
    if (condition_dsp || o.condition_dsp || o.time_scale != time_scale || o.mMaxBufferSize != mMaxBufferSize ||
        o.layer_arrays.size() != layer_arrays.size() || (o.head == nullptr) != (head == nullptr) ||
        o.weights != weights || o.config_json != config_json) {
        return false;
    }
    for (std::size_t i = 0; i < layer_arrays.size(); ++i) {
        if (!layer_arrays[i].CopyStateFrom(o.layer_arrays[i])) {
            return false;
        }
    }
    return !head || head->CopyStateFrom(*o.head);
}

// ---------------------------------------------------------------- configuration

std::unique_ptr<DSP> WaveNetConfig::create(std::vector<float> weights, double expected_sample_rate) {
    // Moves the head record, the condition model and the JSON out of this object, so a
    // configuration is good for one model. The layer array records are only read.
    return std::make_unique<WaveNet>(in_channels, layer_array_params, head_scale, with_head, std::move(head_params),
                                     std::move(weights), std::move(condition_dsp), expected_sample_rate,
                                     std::move(config_json));
}

namespace {

using nlohmann::json;

// Size of a JSON value as the reader counts it.
std::size_t JsonSize(const json& value) {
    if (value.is_array() || value.is_object()) {
        return value.size();
    }
    return value.is_null() ? 0 : 1;
}

const json& Member(const json& object, const char* key) {
    // One shared null, which lets the function return a reference for an absent key as well.
    static const json kNull;
    if (!object.is_object()) {
        return object.at(key);  // the library's type error
    }
    const auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

bool Has(const json& object, const char* key) { return object.is_object() && object.contains(key); }

// A required integer: an absent key reads as null and fails with the
// library's conversion error.
int RequiredInt(const json& object, const char* key) { return nam::detail::ReadInt(Member(object, key)); }

_FiLMParams ReadFiLM(const json& array, const char* key) {
    _FiLMParams params;
    if (!Has(array, key)) {
        return params;
    }
    const json& value = array.at(key);
    // A missing key and a literal false both mean no modulation, and the default record is
    // returned.
    if (value.is_boolean() && !value.get<bool>()) {
        return params;
    }
    // An object without "active" still turns the modulation on. Any other kind of value, a plain
    // true included, makes the library throw its type error here.
    params.active = value.value("active", true);
    params.shift = value.value("shift", true);
    params.groups = nam::detail::ReadIntOr(value, "groups", 1);
    return params;
}

GatingMode GatingFromString(const json& value) {
    const std::string text = value.get<std::string>();
    if (text == "gated") {
        return GatingMode::GATED;
    }
    if (text == "blended") {
        return GatingMode::BLENDED;
    }
    if (text == "none") {
        return GatingMode::NONE;
    }
    // The text comes from the model file, so it is escaped before it goes into the message.
    throw std::runtime_error("Invalid gating_mode: " + limits::EscapeForMessage(text));
}

LayerArrayParams ReadLayerArray(const json& la, std::size_t j) {
    const std::string prefix = "Layer array " + std::to_string(j);
    const auto fail = [&prefix](const std::string& suffix) { throw std::runtime_error(prefix + suffix); };

    const int groups_input = nam::detail::ReadIntOr(la, "groups_input", 1);
    const int groups_input_mixin = nam::detail::ReadIntOr(la, "groups_input_mixin", 1);
    const int channels = RequiredInt(la, "channels");
    // Without its own entry the bottleneck equals the channels, which is also what a layer without
    // a 1x1 needs.
    const int bottleneck = nam::detail::ReadIntOr(la, "bottleneck", channels);

    Layer1x1Params layer1x1;
    if (Has(la, "layer1x1")) {
        const json& v = la.at("layer1x1");
        // When the object is present both entries are required; defaults apply only if the whole
        // key is missing.
        layer1x1.active = v.at("active").get<bool>();
        layer1x1.groups = nam::detail::ReadIntKey(v, "groups");
    }

    const int input_size = RequiredInt(la, "input_size");
    const int condition_size = RequiredInt(la, "condition_size");

    int head_size = 0;
    int head_kernel_size = 1;
    bool head_bias = false;
    // Two spellings of the head are read. An object under "head" gives width, kernel size and
    // bias; without it, or with null, the older flat keys are used and the kernel has one tap.
    if (Has(la, "head") && !la.at("head").is_null()) {
        const json& h = la.at("head");
        if (!h.is_object()) {
            fail(": 'head' must be a JSON object");
        }
        head_size = nam::detail::ReadIntKey(h, "out_channels");
        head_kernel_size = nam::detail::ReadIntKey(h, "kernel_size");
        head_bias = h.at("bias").get<bool>();
        if (head_kernel_size < 1) {
            fail(": head.kernel_size must be >= 1");
        }
    } else {
        if (!Has(la, "head_size")) {
            fail(": expected 'head' object with out_channels, kernel_size, and bias, or legacy 'head_size' and "
                 "'head_bias'");
        }
        head_size = nam::detail::ReadInt(la.at("head_size"));
        head_bias = la.at("head_bias").get<bool>();
        head_kernel_size = 1;
    }

    // The number of dilations sets the number of layers. It is checked against the limit before
    // the lists below are filled with d entries.
    const std::size_t d = Has(la, "dilations") ? JsonSize(la.at("dilations")) : 0;
    if (d > static_cast<std::size_t>(limits::kMaxLayersPerArray)) {
        fail(": " + std::to_string(d) + " layers exceed the limit of " + std::to_string(limits::kMaxLayersPerArray));
    }
    const std::string dText = std::to_string(d);

    std::vector<int> kernel_sizes;
    const bool hasKernelSize = Has(la, "kernel_size");
    const bool hasKernelSizes = Has(la, "kernel_sizes");
    // Exactly one of the two keys must be present. A single size is repeated for every layer,
    // while an array has to give one size per dilation.
    if (!hasKernelSize && !hasKernelSizes) {
        fail(": either kernel_size (int) or kernel_sizes (array) must be provided");
    } else if (hasKernelSizes && !hasKernelSize) {
        const json& ks = la.at("kernel_sizes");
        if (!ks.is_array()) {
            fail(": kernel_sizes must be an array");
        }
        kernel_sizes = nam::detail::ReadIntArray(ks);
        if (kernel_sizes.size() != d) {
            fail(": kernel_sizes array size (" + std::to_string(kernel_sizes.size()) + ") must match dilations size (" +
                 dText + ")");
        }
    } else if (hasKernelSizes && hasKernelSize) {
        fail(": only one of kernel_size (int) or kernel_sizes (array) may be provided");
    } else {
        kernel_sizes.assign(d, nam::detail::ReadInt(la.at("kernel_size")));
    }

    std::vector<ActivationConfig> activation_configs;
    const json& activation = Member(la, "activation");
    if (activation.is_array()) {
        for (const auto& entry : activation) {
            // Either one activation per layer or a single one, which is repeated d times in the
            // other branch.
            activation_configs.push_back(ActivationConfig::from_json(entry));
        }
        if (activation_configs.size() != d) {
            fail(": activation array size (" + std::to_string(activation_configs.size()) +
                 ") must match dilations size (" + dText + ")");
        }
    } else {
        activation_configs.assign(d, ActivationConfig::from_json(activation));
    }

    std::vector<GatingMode> gating_modes;
    std::vector<ActivationConfig> secondary;
    const ActivationConfig placeholder;
    const ActivationConfig sigmoid = ActivationConfig::simple(activations::ActivationType::Sigmoid);
    const bool hasSecondary = Has(la, "secondary_activation");
    if (Has(la, "gating_mode") && la.at("gating_mode").is_array()) {
        const json& modes = la.at("gating_mode");
        for (std::size_t i = 0; i < modes.size(); ++i) {
            const GatingMode mode = GatingFromString(modes[i]);
            gating_modes.push_back(mode);
            if (mode == GatingMode::NONE) {
                // An ungated layer takes no second activation. It still gets a placeholder,
                // because the list has to stay in step with the layers.
                secondary.push_back(placeholder);
            } else if (!hasSecondary) {
                secondary.push_back(sigmoid);
            } else {
                const json& sa = la.at("secondary_activation");
                if (sa.is_array()) {
                    // Only gated and blended layers look up an entry, so this catches an array
                    // that ends before one of them. The exact length is checked after the loop.
                    if (sa.size() < i + 1) {
                        fail(": secondary_activation array size must be at least " + std::to_string(i + 1));
                    }
                    secondary.push_back(ActivationConfig::from_json(sa[i]));
                } else {
                    secondary.push_back(ActivationConfig::from_json(sa));
                }
            }
        }
        if (gating_modes.size() != d) {
            fail(": gating_mode array size (" + std::to_string(gating_modes.size()) + ") must match dilations size (" +
                 dText + ")");
        }
        // Also refuses an array that is too long, or too short only in places where ungated layers
        // did not look.
        if (hasSecondary && la.at("secondary_activation").is_array() && la.at("secondary_activation").size() != d) {
            fail(": secondary_activation array size (" + std::to_string(la.at("secondary_activation").size()) +
                 ") must match dilations size (" + dText + ")");
        }
    } else if (Has(la, "gating_mode")) {
        const GatingMode mode = GatingFromString(la.at("gating_mode"));
        gating_modes.assign(d, mode);
        if (mode == GatingMode::NONE) {
            secondary.assign(d, placeholder);
        } else {
            // One mode for all layers goes with one second activation for all, read as a single
            // configuration; sigmoid is the default.
            secondary.assign(d, hasSecondary ? ActivationConfig::from_json(la.at("secondary_activation")) : sigmoid);
        }
    } else {
        // The older boolean form. It always pairs gating with a sigmoid and does not look at
        // "secondary_activation".
        const bool gated = Has(la, "gated") && la.at("gated").get<bool>();
        gating_modes.assign(d, gated ? GatingMode::GATED : GatingMode::NONE);
        secondary.assign(d, gated ? sigmoid : placeholder);
    }

    Head1x1Params head1x1;
    // Only a starting value: an inactive head 1x1 leaves the head width to the bottleneck, and a
    // "head1x1" object must give its own count.
    head1x1.out_channels = channels;
    if (Has(la, "head1x1")) {
        const json& v = la.at("head1x1");
        head1x1.active = v.at("active").get<bool>();
        head1x1.out_channels = nam::detail::ReadIntKey(v, "out_channels");
        head1x1.groups = nam::detail::ReadIntKey(v, "groups");
    }

    const _FiLMParams conv_pre = ReadFiLM(la, "conv_pre_film");
    const _FiLMParams conv_post = ReadFiLM(la, "conv_post_film");
    const _FiLMParams mixin_pre = ReadFiLM(la, "input_mixin_pre_film");
    const _FiLMParams mixin_post = ReadFiLM(la, "input_mixin_post_film");
    const _FiLMParams activation_pre = ReadFiLM(la, "activation_pre_film");
    const _FiLMParams activation_post = ReadFiLM(la, "activation_post_film");
    const _FiLMParams layer1x1_post = ReadFiLM(la, "layer1x1_post_film");
    const _FiLMParams head1x1_post = ReadFiLM(la, "head1x1_post_film");
    // Layer refuses this combination too, but here the message can say which layer array is at
    // fault.
    if (layer1x1_post.active && !layer1x1.active) {
        fail(": layer1x1_post_film cannot be active when layer1x1.active is false");
    }

    // Only the length was used up to here; now the entries themselves are converted.
    // LayerArrayParams then compares all the list lengths once more.
    std::vector<int> dilations = nam::detail::ReadIntArray(Member(la, "dilations"));

    return LayerArrayParams(input_size, condition_size, head_size, head_kernel_size, channels, bottleneck,
                            std::move(kernel_sizes), std::move(dilations), std::move(activation_configs),
                            std::move(gating_modes), head_bias, groups_input, groups_input_mixin, layer1x1, head1x1,
                            std::move(secondary), conv_pre, conv_post, mixin_pre, mixin_post, activation_pre,
                            activation_post, layer1x1_post, head1x1_post);
}

std::string FormatRate(double rate) {
    std::ostringstream text;
    // Stream formatting prints 48000 as "48000", where std::to_string would add six decimals.
    text << rate;
    return text.str();
}

}  // namespace

WaveNetConfig parse_config_json(const nlohmann::json& config, double expected_sample_rate) {
    WaveNetConfig result;
    // The whole configuration is kept, because the finished model needs it for cloning and for
    // comparing itself with another.
    result.config_json = config;
    if (config.is_object() && config.contains("condition_dsp") && !config.at("condition_dsp").is_null()) {
        // Builds a complete model from the nested document, which may in turn hold a condition
        // model of its own.
        result.condition_dsp = get_dsp(config.at("condition_dsp"));
        const double conditionRate = result.condition_dsp->GetExpectedSampleRate();
        // Both models run on the same frames one for one, so their rates have to be equal; nothing
        // resamples between them.
        if (conditionRate != expected_sample_rate) {
            throw std::runtime_error("Condition DSP expected sample rate (" + FormatRate(conditionRate) +
                                     ") doesn't match WaveNet expected sample rate (" +
                                     FormatRate(expected_sample_rate) + "!\n");
        }
    }
    const json& layers = config.at("layers");
    const std::size_t count = JsonSize(layers);
    // Tested before the loop, so that an oversized list is refused without reading its elements.
    if (count > static_cast<std::size_t>(limits::kMaxLayerArrays)) {
        throw std::runtime_error("WaveNet config has " + std::to_string(count) + " layer arrays, more than " +
                                 std::to_string(limits::kMaxLayerArrays));
    }
    for (std::size_t j = 0; j < count; ++j) {
        const json& element = layers.is_array() ? layers[j] : layers.at(j);  // the library's type error
        result.layer_array_params.push_back(ReadLayerArray(element, j));
    }
    result.with_head = config.contains("head") && !config.at("head").is_null();
    result.head_scale = config.at("head_scale").get<float>();
    result.in_channels = nam::detail::ReadIntOr(config, "in_channels", 1);
    if (result.layer_array_params.empty()) {
        throw std::runtime_error("WaveNet config requires at least one layer array");
    }
    if (result.with_head) {
        const json& h = config.at("head");
        const int y = result.layer_array_params.back().head_size;
        // The head's input width is optional in the file, because the last layer array already
        // fixes it. If it is given it has to agree, and the array's value is the one used.
        if (Has(h, "in_channels") && !h.at("in_channels").is_null()) {
            const int x = nam::detail::ReadInt(h.at("in_channels"));
            if (x != y) {
                throw std::runtime_error("WaveNet config: head.in_channels (" + std::to_string(x) +
                                         ") must equal last layer's head_size (" + std::to_string(y) + ")");
            }
        }
        HeadParams head;
        head.in_channels = y;
        head.channels = nam::detail::ReadIntKey(h, "channels");
        head.out_channels = nam::detail::ReadIntKey(h, "out_channels");
        const json& kernel_sizes = h.at("kernel_sizes");
        // The length is tested on the JSON itself, before the entries are copied into a vector.
        if (JsonSize(kernel_sizes) > static_cast<std::size_t>(limits::kMaxHeadStages)) {
            throw std::runtime_error("WaveNet config: head.kernel_sizes has more than " +
                                     std::to_string(limits::kMaxHeadStages) + " entries");
        }
        head.kernel_sizes = nam::detail::ReadIntArray(kernel_sizes);
        head.activation_config = ActivationConfig::from_json(h.at("activation"));
        if (head.kernel_sizes.empty()) {
            throw std::runtime_error("WaveNet config: head.kernel_sizes must be non-empty");
        }
        result.head_params = std::move(head);
    }
    return result;
}

namespace {
const std::string SLIMMABLE_METHOD = "slice_channels_uniform";
}  // namespace

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double expected_sample_rate) {
    if (config.is_object() && config.contains("layers") && config.at("layers").is_array()) {
        for (const auto& element : config.at("layers")) {
            // Looks for an array that asks for slimming. Elements of another kind are passed over
            // here, and the reader chosen later reports them if they are malformed.
            if (!element.is_object() || !element.contains("slimmable") || !element.at("slimmable").is_object()) {
                continue;
            }
            const std::string method = element.at("slimmable").value("method", std::string());
            // The first array with this method sends the whole file to the slimmable reader. This
            // comes before the fixed-shape test, so a file that fits both is read as slimmable.
            if (method == SLIMMABLE_METHOD) {
                return slimmable_wavenet::create_config(config, expected_sample_rate);
            }
            // A slimmable object without a method is ignored, while an unknown method stops the
            // load instead of running the model as a plain one.
            if (method.empty()) {
                continue;
            }
            throw std::runtime_error("SlimmableWavenet: unsupported slimmable method '" +
                                     limits::EscapeForMessage(method) + "'");
        }
    }
    // Only three-channel A2 files go to the fixed-shape model, which runs them
    // faster than the general WaveNet; the eight-channel form of the same
    // layout is faster here, on the general reader (see a2_fast::kChannels).
    if (a2_fast::is_a2_shape(config)) {
        return a2_fast::create_a2_fast_config(config, expected_sample_rate);
    }
    return std::make_unique<WaveNetConfig>(parse_config_json(config, expected_sample_rate));
}

namespace {
// Constructed during static initialisation, which makes create_config known under this
// architecture name before any file is read.
const ConfigParserHelper _register_WaveNet("WaveNet", create_config);
}  // namespace

}  // namespace nam::wavenet
