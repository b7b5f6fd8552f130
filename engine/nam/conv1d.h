#pragma once

// Causal dilated one-dimensional convolution with its own input history.

#include <Eigen/Dense>

#include <cstdint>
#include <vector>

#include "engine/nam/dsp.h"
#include "engine/nam/ring_buffer.h"

namespace nam {

class Conv1D {
public:
    void set_size_(int in_channels, int out_channels, int kernel_size, bool do_bias, int dilation, int groups = 1);
    void set_weights_(WeightCursor& weights);
    void set_size_and_weights_(int in_channels, int out_channels, int kernel_size, int dilation, bool do_bias,
                               int groups, WeightCursor& weights);

    long get_in_channels() const;
    long get_out_channels() const;
    long get_kernel_size() const {
        return mDepthwise ? static_cast<long>(mDepthwiseWeight.size()) : static_cast<long>(mWeight.size());
    }
    std::int64_t get_num_weights() const;
    int get_dilation() const { return mEffectiveDilation; }
    int get_base_dilation() const { return mDilation; }

    void SetMaxBufferSize(int max_buffer_size);
    void SetDilationScale(int scale);
    void Process(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input, int num_frames);
    // Takes the input history of a convolution of the same shape (false: not alike, nothing changed).
    bool CopyStateFrom(const Conv1D& other) noexcept;
    void process_(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, std::int64_t i_start, std::int64_t ncols,
                  std::int64_t j_start) const;
    const Eigen::MatrixXf& GetOutput() const { return mOutput; }
    Eigen::MatrixXf& GetOutput() { return mOutput; }
    // Tap k's weights as a full out x in matrix (the depthwise form on its diagonal).
    Eigen::MatrixXf DenseTap(int k) const;
    // Empty without bias.
    const Eigen::VectorXf& GetBias() const { return mBias; }

private:
    std::vector<Eigen::MatrixXf> mWeight;
    std::vector<Eigen::VectorXf> mDepthwiseWeight;
    bool mDepthwise = false;
    int mDepthwiseChannels = 0;
    Eigen::VectorXf mBias;
    int mDilation = 1;
    int mEffectiveDilation = 1;
    int mNumGroups = 1;
    RingBuffer mInputBuffer;
    Eigen::MatrixXf mOutput;
    int mMaxBufferSize = 0;
    int mDilationScale = 1;
    // Per-tap pointers handed to the kernel; sized with the taps.
    std::vector<const float*> mTapWeights;
    std::vector<const float*> mTapInputs;
};

}  // namespace nam
