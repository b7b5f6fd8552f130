#include "engine/nam/ring_buffer.h"

#include <cstring>

namespace nam {

void RingBuffer::Reset(int channels, int max_buffer_size) {
    mMaxBufferSize = max_buffer_size;
    // Beyond the block and twice the lookback, room for four more blocks and
    // lookbacks: a rewind (one copy of the lookback) then comes at most once
    // per five or so blocks' worth of lookback, instead of once per block for
    // long dilations.
    const Eigen::Index block = max_buffer_size;
    Eigen::Index slack = mMaxLookback > 0 ? kSlackFactor * (block + mMaxLookback) : 0;
    // Wide, long histories keep less spare room: at most 4M floats of it.
    constexpr Eigen::Index kMaxSlackFloats = Eigen::Index{1} << 22;
    if (channels > 0 && slack * channels > kMaxSlackFloats) {
        slack = kMaxSlackFloats / channels;
    }
    mStorage.setZero(channels, block + 2 * mMaxLookback + slack);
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

bool RingBuffer::CopyStateFrom(const RingBuffer& other) noexcept {
    if (other.mStorage.rows() != mStorage.rows() || other.mStorage.cols() != mStorage.cols() ||
        other.mMaxLookback != mMaxLookback || other.mWritePosition < mMaxLookback) {
        return false;
    }
    // Only the lookback before the write position is ever read again.
    const auto rows = static_cast<std::size_t>(mStorage.rows());
    const auto from = static_cast<std::size_t>(other.mWritePosition - mMaxLookback);
    if (rows > 0 && mMaxLookback > 0) {
        std::memcpy(mStorage.data() + from * rows, other.mStorage.data() + from * rows,
                    sizeof(float) * rows * static_cast<std::size_t>(mMaxLookback));
    }
    mWritePosition = other.mWritePosition;
    return true;
}

}  // namespace nam
