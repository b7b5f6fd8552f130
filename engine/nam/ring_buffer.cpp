#include "engine/nam/ring_buffer.h"

#include <cstring>

namespace nam {

void RingBuffer::Reset(int channels, int max_buffer_size) {
    mMaxBufferSize = max_buffer_size;
    mStorage.setZero(channels, static_cast<Eigen::Index>(max_buffer_size) + 2 * mMaxLookback);
    mWritePosition = mMaxLookback;
}

void RingBuffer::Write(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input, int num_frames) {
    if (NeedsRewind(num_frames)) {
        Rewind();
    }
    if (input.outerStride() == mStorage.rows()) {
        // Whole columns of a matrix with our row count: one contiguous copy.
        std::memcpy(mStorage.col(mWritePosition).data(), input.data(),
                    sizeof(float) * static_cast<std::size_t>(mStorage.rows()) * static_cast<std::size_t>(num_frames));
    } else {
        mStorage.middleCols(mWritePosition, num_frames) = input.leftCols(num_frames);
    }
}

Eigen::Block<Eigen::MatrixXf, -1, -1, true> RingBuffer::Read(int num_frames, std::int64_t lookback) {
    return mStorage.middleCols(mWritePosition - lookback, num_frames);
}

void RingBuffer::Rewind() {
    if (mMaxLookback > 0) {
        // Whole columns are contiguous; the ranges may overlap.
        const auto rows = static_cast<std::size_t>(mStorage.rows());
        float* data = mStorage.data();
        const auto from = static_cast<std::size_t>(mWritePosition - mMaxLookback);
        std::memmove(data, data + from * rows, sizeof(float) * rows * static_cast<std::size_t>(mMaxLookback));
    }
    mWritePosition = mMaxLookback;
}

}  // namespace nam
