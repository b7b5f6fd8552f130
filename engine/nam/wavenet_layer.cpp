// The WaveNet's layer: a dilated convolution with the condition mixed in, its
// activation (gated, blended or plain), the FiLMs around them, the residual
// 1x1 and the head output; and its weights as the planar kernels take them.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/nam/limits.h"
#include "engine/nam/model.h"

namespace nam::wavenet::detail {

using activations::Activation;
using activations::ActivationConfig;

namespace {

std::shared_ptr<Activation> MakeActivation(const ActivationConfig& config) {
    auto activation = Activation::get_activation(config);
    if (!activation) {
        throw std::invalid_argument("Unsupported activation in WaveNet layer");
    }
    return activation;
}

// An inactive FiLM becomes a null pointer, and that pointer is the on/off switch the rest of Layer
// tests. input_dim must equal the row count of the signal the FiLM works on.
std::unique_ptr<FiLM> MakeFiLM(const _FiLMParams& params, int condition_dim, int input_dim) {
    if (!params.active) {
        return nullptr;
    }
    return std::make_unique<FiLM>(condition_dim, input_dim, params.shift, params.groups);
}

// Gated and blended modes need a second set of bottleneck rows, so a bottleneck of 8 gives 16 rows
// there and 8 with GatingMode::NONE. The convolution and the input mixin both take this width
// because their outputs are summed.
int ConvWidth(const LayerParams& p) {
    return p.gating_mode == GatingMode::NONE ? p.bottleneck : 2 * p.bottleneck;
}

// Counts of a layer from a model file, checked before anything is sized from them.
void CheckLayerCounts(const LayerParams& p) {
    limits::CheckRange(p.condition_size, 1, limits::kMaxChannels, "condition_size");
    limits::CheckRange(p.channels, 1, limits::kMaxChannels, "channels");
    limits::CheckRange(p.bottleneck, 1, limits::kMaxChannels, "bottleneck");
    limits::CheckRange(p.kernel_size, 1, limits::kMaxKernelSize, "kernel_size");
    if (p.head1x1_params.active) {
        limits::CheckRange(p.head1x1_params.out_channels, 1, limits::kMaxChannels, "head1x1.out_channels");
    }
}

}  // namespace

// Runs inside the initialiser of input_mixin so that the counts are checked before either member
// is sized; the returned condition_size is the mixin's input width. It calls into conv, so conv
// must be declared before input_mixin in the class.
int Layer::InitConv(const LayerParams& p) {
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
        // Without the 1x1 the activated signal is added straight to the input, so the row counts
        // must agree: 8 activated rows cannot be added to 16 channels.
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
    // With neither a head 1x1 nor gating, the head output is z itself. Process then writes nothing
    // to head_output, so a reader has to take z instead.
    head_output_is_z = !head1x1 && gating_mode == GatingMode::NONE;
    // The gating and blending objects take the primary activation together with a secondary one
    // and turn 2 * b rows into b. With NONE, activation is applied directly and neither object
    // exists.
    if (gating_mode == GatingMode::GATED) {
        gating_activation = std::make_unique<gating_activations::GatingActivation>(
            activation, MakeActivation(p.secondary_activation_config), b);
    } else if (gating_mode == GatingMode::BLENDED) {
        blending_activation = std::make_unique<gating_activations::BlendingActivation>(
            activation, MakeActivation(p.secondary_activation_config), b);
    }
    conv_pre_film = MakeFiLM(p.conv_pre_film_params, k, c);
    // FiLM widths follow the signal: w rows up to the activation, b rows after it. With a gated
    // bottleneck of 8 that is 16 for conv_post_film and activation_pre_film but 8 for
    // activation_post_film.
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
    // These three FiLMs need the convolution and the mixin as separate signals.
    // activation_pre_film is no obstacle, because it works on their sum, and conv_pre_film acts
    // before the convolution.
    mix_into_conv = !conv_post_film && !input_mixin_pre_film && !input_mixin_post_film;
}

// The cursor is read in sequence, so this order is the weight layout of the model: convolution,
// mixin, layer 1x1, head 1x1, then the active FiLMs. Reordering the calls would put weights in the
// wrong parts even though the total count still matched.
void Layer::set_weights_(WeightCursor& weights) {
    conv.set_weights_(weights);
    input_mixin.set_weights_(weights);
    if (layer1x1) {
        layer1x1->set_weights_(weights);
    }
    if (head1x1) {
        head1x1->set_weights_(weights);
    }
    for (FiLM* film :
         {conv_pre_film.get(), conv_post_film.get(), input_mixin_pre_film.get(), input_mixin_post_film.get(),
          activation_pre_film.get(), activation_post_film.get(), layer1x1_post_film.get(), head1x1_post_film.get()}) {
        if (film != nullptr) {
            film->set_weights_(weights);
        }
    }
}

// Must run before Process, with max_buffer_size at least as large as the biggest n passed later,
// because Process does not resize these buffers. A negative size counts as zero.
void Layer::SetMaxBufferSize(int max_buffer_size) {
    const int m = std::max(max_buffer_size, 0);
    conv.SetMaxBufferSize(m);
    input_mixin.SetMaxBufferSize(m);
    // When the mixin is summed into the convolution's output, z needs no storage of its own and
    // keeps zero columns.
    z.resize(conv.get_out_channels(), mix_into_conv ? 0 : m);
    if (layer1x1) {
        layer1x1->SetMaxBufferSize(m);
    }
    output.resize(conv.get_in_channels(), m);
    const long h = head1x1 ? static_cast<long>(head1x1->get_out_channels()) : bottleneck;
    head_output.setZero(h, m);
    if (head1x1) {
        head1x1->SetMaxBufferSize(m);
    }
    for (FiLM* film :
         {conv_pre_film.get(), conv_post_film.get(), input_mixin_pre_film.get(), input_mixin_post_film.get(),
          activation_pre_film.get(), activation_post_film.get(), layer1x1_post_film.get(), head1x1_post_film.get()}) {
        if (film != nullptr) {
            film->SetMaxBufferSize(m);
        }
    }
}

// Leaves the residual for the next layer in output, next to the head output. input is read again
// at the end for the residual sum, so it must stay unchanged during the call and must not be one
// of this layer's own buffers.
void Layer::Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& cond, int n) {
    // Audio thread: every buffer was sized by SetMaxBufferSize.
    if (n < 1) {
        return;
    }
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
            // The 2 * b rows are read and the result lands in the top b rows of the same matrix.
            // From here on the lower rows no longer matter, so the steps below take topRows(b).
            gating_activation->apply(zm.leftCols(n), zm.topRows(b));
        } else {
            blending_activation->apply(zm.leftCols(n), zm.topRows(b));
        }
        if (activation_post_film) {
            activation_post_film->Process_(zm.topRows(b), cond, n);
        }
    }
    // A view into zm, not a copy: the head 1x1 and the layer 1x1 both read it, so zm must not
    // change between the two.
    const auto activated = zm.topRows(b);
    if (head1x1) {
        head1x1->process_(activated, n);
        if (head1x1_post_film) {
            head1x1_post_film->Process_(head1x1->GetOutput(), cond, n);
        }
        head_output.leftCols(n) = head1x1->GetOutput().leftCols(n);
    } else if (gating_mode != GatingMode::NONE) {
        // With gating, z has 2 * b rows and cannot itself serve as the b-row head output, so the
        // top rows are copied. The ungated case copies nothing, as head_output_is_z records.
        head_output.leftCols(n) = zm.topLeftCorner(b, n);
    }
    if (layer1x1) {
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
    slope = 0.0f;
    if (a == nullptr) {
        return false;
    }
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

std::vector<float> ToVector(const Eigen::MatrixXf& m) {
    return std::vector<float>(m.data(), m.data() + m.size());
}

std::vector<float> ToVector(const Eigen::VectorXf& v) {
    return std::vector<float>(v.data(), v.data() + v.size());
}

}  // namespace

// True for a plain layer: ungated, with a layer 1x1, no head 1x1, no FiLM and an activation the
// kernels know. head1x1_post_film needs no test, since the constructor rejects it without a head
// 1x1.
bool Layer::HasPlanarForm() const {
    kernels::LayerActivation act{};
    float slope = 0.0f;
    return gating_mode == GatingMode::NONE && layer1x1 && !head1x1 && !conv_pre_film && !conv_post_film &&
           !input_mixin_pre_film && !input_mixin_post_film && !activation_pre_film && !activation_post_film &&
           !layer1x1_post_film && conv.get_kernel_size() >= 1 && LayerActivationOf(activation.get(), act, slope);
}

// The returned shape borrows pointers into this object's vectors, so it is valid while they stay
// alive and unchanged. dilation is passed in because it can change after the weights are copied,
// through LayerArray::SetTimeScale.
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

// Call it on a layer for which HasPlanarForm is true: layer1x1 is dereferenced without a test, and
// the result of LayerActivationOf is ignored. The weights are copies, so they go stale if
// set_weights_ runs again.
PlanarLayerWeights Layer::PlanarWeights() const {
    PlanarLayerWeights w;
    w.channels = static_cast<int>(conv.get_in_channels());
    w.width = static_cast<int>(conv.get_out_channels());
    w.kernel_size = static_cast<int>(conv.get_kernel_size());
    w.cond_channels = static_cast<int>(input_mixin.get_in_channels());
    // Taps are appended one after another, each column by column. With 4 channels, width 4 and
    // kernel 3, tap k starts at float 16 * k and conv_w holds 48.
    for (int k = 0; k < w.kernel_size; ++k) {
        const Eigen::MatrixXf tap = conv.DenseTap(k);
        w.conv_w.insert(w.conv_w.end(), tap.data(), tap.data() + tap.size());
    }
    w.conv_b = ToVector(conv.GetBias());
    w.mixin = ToVector(input_mixin.DenseWeight());
    w.w1 = ToVector(layer1x1->DenseWeight());
    w.b1 = ToVector(layer1x1->GetBias());
    LayerActivationOf(activation.get(), w.activation, w.slope);
    return w;
}

}  // namespace nam::wavenet::detail
