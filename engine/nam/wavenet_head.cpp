// The WaveNet's post-stack head: activations and convolutions in a chain after
// the last layer array.
#include <cstdint>
#include <stdexcept>

#include "engine/nam/limits.h"
#include "engine/nam/model.h"

namespace nam::wavenet::detail {

using activations::Activation;

// Builds and runs a chain of stages, each an activation followed by a convolution. The constructor
// fills activations_ and convs together, so index i names the same stage in both, and it rejects
// an empty chain that the later convs[0] and back() could not handle. Weights, buffer sizes and
// state are passed on to the convolutions in stage order.
Head::Head(const HeadParams& p) : in_channels(p.in_channels), out_channels(p.out_channels) {
    if (p.kernel_sizes.empty()) {
        throw std::runtime_error("WaveNet Head: kernel_sizes must be non-empty");
    }
    limits::CheckRange(static_cast<std::int64_t>(p.kernel_sizes.size()), 1, limits::kMaxHeadStages,
                       "Number of head stages");
    convs.reserve(p.kernel_sizes.size());
    int previous = p.in_channels;
    for (std::size_t i = 0; i < p.kernel_sizes.size(); ++i) {
        // With 8 inputs, 16 channels, 1 output and three kernels, the stages run 8 to 16, 16 to 16
        // and 16 to 1; a single kernel goes straight from 8 to 1.
        const int out = i + 1 == p.kernel_sizes.size() ? p.out_channels : p.channels;
        const int in = i == 0 ? p.in_channels : previous;
        if (p.kernel_sizes[i] < 1) {
            throw std::runtime_error("WaveNet Head: kernel_sizes entries must be >= 1");
        }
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
    std::int64_t total = 1;
    for (const auto& conv : convs) {
        // Kernels 3 and 5 at dilation 1 give 1 + 2 + 4 = 7.
        total += (conv.get_kernel_size() - 1) * static_cast<std::int64_t>(conv.get_dilation());
    }
    return total;
}

const Eigen::MatrixXf& Head::process(Eigen::MatrixXf& input, int n) {
    if (n >= 1) {
        // Activations work in place, so the caller's input is overwritten in its first n columns.
        activations_[0]->apply(input.leftCols(n));
        convs[0].Process(input, n);
        for (std::size_t i = 1; i < convs.size(); ++i) {
            activations_[i]->apply(convs[i - 1].GetOutput().leftCols(n));
            convs[i].Process(convs[i - 1].GetOutput(), n);
        }
    }
    return convs.back().GetOutput();
}

bool Head::CopyStateFrom(const Head& other) noexcept {
    if (other.convs.size() != convs.size()) {
        return false;
    }
    for (std::size_t i = 0; i < convs.size(); ++i) {
        // A failure midway leaves the earlier stages already copied.
        if (!convs[i].CopyStateFrom(other.convs[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace nam::wavenet::detail
