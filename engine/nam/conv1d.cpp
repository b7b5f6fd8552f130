/*
 * Implements a dilated, optionally grouped one-dimensional convolution on matrices with one row
 * per channel and one column per frame. set_size_ validates the shape and chooses dense or
 * depthwise storage, and set_weights_ then fills that storage from a flat weight stream.
 * SetMaxBufferSize must come before Process, since it sizes the input history and the output that
 * Process uses. Process keeps its own history from block to block, while process_ computes the
 * same sum from a matrix in which the caller already holds the past frames.
 */
#include "engine/nam/conv1d.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/nam/kernels.h"
#include "engine/nam/limits.h"

namespace nam {

namespace {
// Largest time scale a convolution follows: far beyond any sample rate ratio,
// and small enough that scaled lookbacks stay well inside 32 bits.
constexpr int kMaxDilationScale = 64;
}  // namespace

// All checks come before the first member is written, so a throw leaves the earlier layout intact.
// A group count below 1 is refused first because the count is later used as a divisor.
void Conv1D::set_size_(int in_channels, int out_channels, int kernel_size, bool do_bias, int dilation, int groups) {
    if (groups < 1) {
        throw std::invalid_argument("numGroups (" + std::to_string(groups) + ") must be >= 1");
    }
    limits::CheckRange(in_channels, 1, limits::kMaxChannels, "in_channels");
    limits::CheckRange(out_channels, 1, limits::kMaxChannels, "out_channels");
    limits::CheckRange(kernel_size, 0, limits::kMaxKernelSize, "kernel_size");
    if (dilation > limits::kMaxDilation) {
        throw std::invalid_argument("dilation (" + std::to_string(dilation) + ") must be at most " +
                                    std::to_string(limits::kMaxDilation));
    }
    if (in_channels % groups != 0) {
        throw std::runtime_error("in_channels (" + std::to_string(in_channels) + ") must be divisible by numGroups (" +
                                 std::to_string(groups) + ")");
    }
    if (out_channels % groups != 0) {
        throw std::runtime_error("out_channels (" + std::to_string(out_channels) +
                                 ") must be divisible by numGroups (" + std::to_string(groups) + ")");
    }
    const int d = std::max(dilation, 1);
    // Widened to 64 bits before multiplying so that the range check sees the true product.
    // Dilation 512 with kernel size 3 gives 512 x 2 = 1024 frames; kernel sizes 0 and 1 give 0.
    const std::int64_t lookback = static_cast<std::int64_t>(d) * std::max(kernel_size - 1, 0);
    limits::CheckRange(lookback, 0, limits::kMaxLookback, "Convolution lookback (dilation x (kernel_size - 1))");
    // Counts the full out x in matrix per tap without dividing by the groups, because grouped
    // layers are also stored as full matrices.
    limits::CheckRange(static_cast<std::int64_t>(kernel_size) * out_channels * in_channels, 0, limits::kMaxBlockFloats,
                       "Convolution weight count");
    limits::CheckRange(static_cast<std::int64_t>(in_channels) * 2 * lookback, 0, limits::kMaxBlockFloats,
                       "Convolution history size");

    mNumGroups = groups;
    mDilation = d;
    mEffectiveDilation = d;
    // One group per channel leaves a single weight per channel and tap, so a vector replaces each
    // matrix. A layer with one input, one output and one group also takes this path.
    if (groups == in_channels && in_channels == out_channels) {
        mDepthwise = true;
        mDepthwiseChannels = in_channels;
        mDepthwiseWeight.assign(static_cast<std::size_t>(kernel_size), Eigen::VectorXf::Zero(in_channels));
        mWeight.clear();
    } else {
        mDepthwise = false;
        mDepthwiseChannels = 0;
        // The zero fill matters for grouped layers: set_weights_ writes only the diagonal blocks,
        // and the zeros elsewhere keep the groups separate in a plain matrix product.
        mWeight.assign(static_cast<std::size_t>(kernel_size), Eigen::MatrixXf::Zero(out_channels, in_channels));
        mDepthwiseWeight.clear();
    }
    if (do_bias) {
        mBias = Eigen::VectorXf::Zero(out_channels);
    } else {
        mBias.resize(0);
    }
    // Sized here so that Process only has to overwrite the pointers and need not allocate.
    mTapWeights.assign(static_cast<std::size_t>(kernel_size), nullptr);
    mTapInputs.assign(static_cast<std::size_t>(kernel_size), nullptr);
}

// Reads weights in stream order, with the tap index changing fastest and the bias last. This order
// defines how a flat weight list maps to the layer, so changing the loop nesting would scramble
// loaded models.
void Conv1D::set_weights_(WeightCursor& weights) {
    const int taps = static_cast<int>(get_kernel_size());
    if (mDepthwise) {
        const float* w = weights.take(static_cast<std::int64_t>(mDepthwiseChannels) * taps);
        for (int c = 0; c < mDepthwiseChannels; ++c) {
            for (int k = 0; k < taps; ++k) {
                mDepthwiseWeight[static_cast<std::size_t>(k)](c) = *w++;
            }
        }
    } else if (taps > 0) {
        const auto rowsPerGroup = mWeight[0].rows() / mNumGroups;
        const auto colsPerGroup = mWeight[0].cols() / mNumGroups;
        const float* w = weights.take(static_cast<std::int64_t>(mNumGroups) * rowsPerGroup * colsPerGroup * taps);
        for (int g = 0; g < mNumGroups; ++g) {
            for (Eigen::Index r = 0; r < rowsPerGroup; ++r) {
                for (Eigen::Index j = 0; j < colsPerGroup; ++j) {
                    for (int k = 0; k < taps; ++k) {
                        // With 4 inputs, 4 outputs, 2 groups and 3 taps, each block is 2 x 2 and
                        // 24 values are taken. Group 1, r 0, j 1 lands at row 2, column 3 and uses
                        // values 15 to 17, one for each tap.
                        mWeight[static_cast<std::size_t>(k)](g * rowsPerGroup + r, g * colsPerGroup + j) = *w++;
                    }
                }
            }
        }
    }
    if (mBias.size() > 0) {
        const float* b = weights.take(mBias.size());
        for (Eigen::Index i = 0; i < mBias.size(); ++i) {
            mBias(i) = b[i];
        }
    }
}

void Conv1D::set_size_and_weights_(int in_channels, int out_channels, int kernel_size, int dilation, bool do_bias,
                                   int groups, WeightCursor& weights) {
    set_size_(in_channels, out_channels, kernel_size, do_bias, dilation, groups);
    set_weights_(weights);
}

long Conv1D::get_in_channels() const {
    if (mDepthwise) {
        return mDepthwiseChannels;
    }
    return mWeight.empty() ? 0 : static_cast<long>(mWeight[0].cols());
}

long Conv1D::get_out_channels() const {
    if (mDepthwise) {
        return mDepthwiseChannels;
    }
    return mWeight.empty() ? 0 : static_cast<long>(mWeight[0].rows());
}

// Matches what set_weights_ takes from the stream. For 3 taps, 4 x 4 channels, 2 groups and a bias
// that is 3 * 16 / 2 + 4 = 28.
std::int64_t Conv1D::get_num_weights() const {
    const std::int64_t taps = get_kernel_size();
    if (mDepthwise) {
        return mDepthwiseChannels * taps + mBias.size();
    }
    if (taps == 0) {
        return mBias.size();
    }
    return taps * get_out_channels() * get_in_channels() / mNumGroups + mBias.size();
}

// Returns a copy of one tap in matrix form, expanding a depthwise vector into a square diagonal
// matrix so that callers need not tell the two storage kinds apart.
Eigen::MatrixXf Conv1D::DenseTap(int k) const {
    if (mDepthwise) {
        return mDepthwiseWeight[static_cast<std::size_t>(k)].asDiagonal();
    }
    return mWeight[static_cast<std::size_t>(k)];
}

// Sizes the history for the oldest tap at the scaled dilation and reallocates the output, so it
// belongs outside the audio thread. Later Process calls must not exceed this number of frames.
void Conv1D::SetMaxBufferSize(int max_buffer_size) {
    mMaxBufferSize = max_buffer_size;
    const std::int64_t taps = get_kernel_size();
    mInputBuffer.SetMaxLookback(taps > 0 ? static_cast<std::int64_t>(mEffectiveDilation) * (taps - 1) : 0);
    mInputBuffer.Reset(static_cast<int>(get_in_channels()), max_buffer_size);
    mOutput.setZero(get_out_channels(), std::max(max_buffer_size, 0));
}

void Conv1D::SetDilationScale(int scale) {
    mDilationScale = std::clamp(scale, 1, kMaxDilationScale);
    // Computed from the unscaled dilation, so repeated calls do not compound: dilation 8 at scale
    // 2 gives 16, and a following scale of 4 gives 32.
    mEffectiveDilation = mDilation * mDilationScale;
    // A changed dilation changes the lookback, so buffers that already exist are sized again.
    // Before the first sizing there is nothing to redo, and SetMaxBufferSize will use the new
    // value.
    if (mMaxBufferSize > 0) {
        SetMaxBufferSize(mMaxBufferSize);
    }
}

// The history is copied only if dilation and kernel size agree, since the same past frames would
// otherwise feed different taps. On such a mismatch it returns false and leaves this object
// unchanged; weights are not compared.
bool Conv1D::CopyStateFrom(const Conv1D& other) noexcept {
    return other.mEffectiveDilation == mEffectiveDilation && other.get_kernel_size() == get_kernel_size() &&
           mInputBuffer.CopyStateFrom(other.mInputBuffer);
}

void Conv1D::Process(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input, int num_frames) {
    // Audio thread: views into the history, products into preallocated output.
    if (num_frames < 1) {
        return;
    }
    // The block goes into the history before any tap is read, because the last tap has lookback 0
    // and needs the current frames.
    mInputBuffer.Write(input, num_frames);
    const int taps = static_cast<int>(get_kernel_size());
    const Eigen::Index channels = mInputBuffer.GetStorage().rows();
    for (int k = 0; k < taps; ++k) {
        // Tap 0 is the oldest. With 3 taps and an effective dilation of 4, the lookbacks are 8, 4
        // and 0 frames.
        const std::int64_t lookback = static_cast<std::int64_t>(mEffectiveDilation) * (taps - 1 - k);
        const auto tap = static_cast<std::size_t>(k);
        mTapInputs[tap] = mInputBuffer.Read(num_frames, lookback).data();
        mTapWeights[tap] = mDepthwise ? mDepthwiseWeight[tap].data() : mWeight[tap].data();
    }
    const float* bias = mBias.size() > 0 ? mBias.data() : nullptr;
    if (mDepthwise) {
        kernels::DepthwiseTerms(mDepthwiseChannels, taps, mTapWeights.data(), mTapInputs.data(), channels, bias,
                                nullptr, mOutput.data(), mOutput.rows(), num_frames);
    } else if (taps > 0) {
        kernels::MatMulTerms(static_cast<int>(get_out_channels()), static_cast<int>(get_in_channels()), taps,
                             mTapWeights.data(), mTapInputs.data(), channels, bias, nullptr, mOutput.data(),
                             mOutput.rows(), num_frames);
    } else {
        mOutput.leftCols(num_frames).setZero();
        if (bias != nullptr) {
            mOutput.leftCols(num_frames).colwise() += mBias;
        }
    }
    // Must stay after the kernels: the tap pointers refer to the history storage, and the
    // lookbacks were taken relative to the position before this step.
    mInputBuffer.Advance(num_frames);
}

// Needs i_start to be at least the effective dilation times (taps - 1), or the oldest tap would
// start before column 0. With 3 taps, dilation 4, i_start 8 and ncols 2, the taps read columns
// 0-1, 4-5 and 8-9.
void Conv1D::process_(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, std::int64_t i_start, std::int64_t ncols,
                      std::int64_t j_start) const {
    const int taps = static_cast<int>(get_kernel_size());
    for (int k = 0; k < taps; ++k) {
        const std::int64_t offset = static_cast<std::int64_t>(mEffectiveDilation) * (taps - 1 - k);
        const auto in = input.middleCols(i_start - offset, ncols);
        if (mDepthwise) {
            const auto product =
                (in.array().colwise() * mDepthwiseWeight[static_cast<std::size_t>(k)].array()).matrix();
            // The first tap assigns and later taps add, so the caller need not clear the output
            // columns beforehand.
            if (k == 0) {
                output.middleCols(j_start, ncols) = product;
            } else {
                output.middleCols(j_start, ncols) += product;
            }
        } else if (k == 0) {
            // noalias skips Eigen's temporary, so input and output must not share memory.
            output.middleCols(j_start, ncols).noalias() = mWeight[0] * in;
        } else {
            output.middleCols(j_start, ncols).noalias() += mWeight[static_cast<std::size_t>(k)] * in;
        }
    }
    if (mBias.size() > 0) {
        output.middleCols(j_start, ncols).colwise() += mBias;
    }
}

}  // namespace nam
