#pragma once

// The steps that the stereo passes of the analog and tape delays share. Both
// run left in lane 0 and right in lane 1 of each vector (two frames per
// vector where a pass packs them: left, right, left, right), go through the
// block in chunks whose reads all lie before the chunk's first write, and
// record each chunk into the two lines once its reads are done. Each step
// takes the scalar path's operations in the same order, so the stereo output
// stays the same to the bit as two mono calls. Inline, allocation-free.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/effects/framework/FractionalDelayLine.h"
#include "engine/effects/time/DelayLineHelpers.h"

namespace raredazo::delay_line {

// Frames per pass of the two-channel loop at most.
inline constexpr int kChunk = 64;

// Frames per chunk for a block whose shortest read delay is `shortest` (at
// least 2): a read at delay d takes its newest tap floor(d) - 1 frames back,
// so a chunk of floor(d) - 2 frames never reads what it records.
inline int ChunkFrames(double shortest, int maxChunk) {
    const int reach = static_cast<int>(std::clamp(std::floor(shortest), 2.0, static_cast<double>(maxChunk) + 2.0));
    return reach - 2 > 0 ? reach - 2 : 1;
}

// One frame of input in lanes 0 and 1, a non-finite frame as silence.
inline Float4 StereoInput4(float left, float right) {
    const Float4 raw{left, right, 0.0f, 0.0f};
    return Finite4(raw) ? raw : Float4{};
}

// Noise of the given level on y, faded in while the envelope rises from
// 0.0005 to 0.01; a lane's generator steps only while its noise is on.
inline Float4 AddNoise4(Float4 y, Float4 envelope, float level, UInt4& random) {
    const auto active = envelope >= 0.0005f;
    const Float4 w = envelope > 0.01f ? Float4{} + 1.0f : (envelope - 0.0005f) * 105.26316f;
    const UInt4 next = XorShift32x4(random);
    random = active ? next : random;
    return active ? y + SignedNoise4(next) * level * w : y;
}

// The wet gain of ducking by `amount`, from the input's envelope.
inline Float4 DuckGain4(Float4 envelope, float amount) {
    return envelope > 0.25f ? Float4{} + (1.0f - amount) : 1.0f - 4.0f * amount * envelope;
}

// What a line records of v: the soft knee's output, non-finite as silence.
inline Float4 Recorded4(Float4 v) {
    const Float4 recorded = SoftKnee4(v);
    return Finite4(recorded) ? recorded : Float4{};
}

// Two packed frames (four floats) from a chunk's scratch array.
inline Float4 LoadFrames4(const float* from) {
    Float4 v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

// Records a chunk of `len` frames into a left and a right line once the
// chunk's reads are done: made after them, it moves both lines' write
// indices past the chunk, which PutFrames then fills.
class StereoChunkWriter {
public:
    StereoChunkWriter(FractionalDelayLine& left, FractionalDelayLine& right, int len)
        : left_(left.buffer.data()),
          right_(right.buffer.data()),
          leftMask_(left.mask),
          rightMask_(right.mask),
          firstLeft_(left.writeIndex),
          firstRight_(right.writeIndex),
          len_(len) {
        left.writeIndex = (firstLeft_ + static_cast<std::uint64_t>(len)) & left.mask;
        right.writeIndex = (firstRight_ + static_cast<std::uint64_t>(len)) & right.mask;
    }

    // Frames i and i + 1 of the chunk (only i when it is the last): recorded
    // into the lines, y into outL[0], outR[0] (and [1]).
    void PutFrames(int i, Float4 recorded, Float4 y, float* outL, float* outR) const {
        const auto at = static_cast<std::uint64_t>(i);
        left_[(firstLeft_ + at) & leftMask_] = recorded[0];
        right_[(firstRight_ + at) & rightMask_] = recorded[1];
        outL[0] = y[0];
        outR[0] = y[1];
        if (i + 1 < len_) {
            left_[(firstLeft_ + at + 1) & leftMask_] = recorded[2];
            right_[(firstRight_ + at + 1) & rightMask_] = recorded[3];
            outL[1] = y[2];
            outR[1] = y[3];
        }
    }

private:
    float* left_;
    float* right_;
    std::uint64_t leftMask_, rightMask_, firstLeft_, firstRight_;
    int len_;
};

}  // namespace raredazo::delay_line
