#pragma once

// Input history of a dilated convolution: blocks are appended at a write
// position and read back through views; only when a block would run past the
// end is the most recent lookback stretch copied to the front. The storage
// holds several blocks and lookbacks beyond the minimum, so that copy is rare.

#include <Eigen/Dense>

#include <cstdint>

namespace nam {

class RingBuffer {
public:
    // Spare blocks-and-lookbacks of storage beyond the minimum (see Reset).
    static constexpr int kSlackFactor = 4;
    void SetMaxLookback(std::int64_t max_lookback) { mMaxLookback = max_lookback; }
    std::int64_t GetMaxLookback() const { return mMaxLookback; }
    void Reset(int channels, int max_buffer_size);
    void Write(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input, int num_frames);
    // num_frames columns starting lookback frames before the write position.
    Eigen::Block<Eigen::MatrixXf, -1, -1, true> Read(int num_frames, std::int64_t lookback);
    void Advance(int num_frames) { mWritePosition += num_frames; }
    bool NeedsRewind(int num_frames) const { return mWritePosition + num_frames > mStorage.cols(); }
    void Rewind();
    // Takes another history's recent frames and write position, so that reads
    // from here on see what they see there; false, with nothing changed, when
    // the two are not sized alike.
    bool CopyStateFrom(const RingBuffer& other) noexcept;
    std::int64_t GetWritePosition() const { return mWritePosition; }
    const Eigen::MatrixXf& GetStorage() const { return mStorage; }

private:
    Eigen::MatrixXf mStorage;
    std::int64_t mWritePosition = 0;
    std::int64_t mMaxLookback = 0;
    int mMaxBufferSize = 0;
};

}  // namespace nam
