#include "engine/nam/ring_buffer.h"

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
    mStorage.middleCols(mWritePosition, num_frames) = input.leftCols(num_frames);
}

Eigen::Block<Eigen::MatrixXf, -1, -1, true> RingBuffer::Read(int num_frames, std::int64_t lookback) {
    return mStorage.middleCols(mWritePosition - lookback, num_frames);
}

void RingBuffer::Rewind() {
    if (mMaxLookback > 0) {
        // Source and destination may overlap; the source lies after the
        // destination, so a forward column copy is safe.
        const Eigen::Index rows = mStorage.rows();
        float* data = mStorage.data();
        const std::int64_t from = mWritePosition - mMaxLookback;
        for (std::int64_t c = 0; c < mMaxLookback; ++c) {
            for (Eigen::Index r = 0; r < rows; ++r) {
                data[c * rows + r] = data[(from + c) * rows + r];
            }
        }
    }
    mWritePosition = mMaxLookback;
}

}  // namespace nam
