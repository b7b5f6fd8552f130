/*
 * Keeps the newest dry stereo frames in two rings that share one write index, which points at the
 * oldest frame. Frames enter singly or in blocks; a single frame can also fetch an older one for
 * alignment. EngageSignalsmith unrolls the newest frames into the prime buffers and hands them to
 * the stretcher.
 */
#include "engine/effects/pitch/SignalsmithDryHistory.h"

#include <algorithm>

namespace raredazo {

void SignalsmithDryHistory::Prepare(int primeFrames, int latency, int maxBlock) {
    primeLength = std::max(0, primeFrames);
    const std::size_t length =
        static_cast<std::size_t>(std::max({latency, primeLength, 0}) + std::max(maxBlock, 1) + 8);
    historyLeft.assign(length, 0.0f);
    historyRight.assign(length, 0.0f);
    primeLeft.assign(static_cast<std::size_t>(std::max(1, primeLength)), 0.0f);
    primeRight.assign(static_cast<std::size_t>(std::max(1, primeLength)), 0.0f);
    // The assigns above may move the vectors' storage, so the channel pointers must be taken after
    // them.
    primeChannels[0] = primeLeft.data();
    primeChannels[1] = primeRight.data();
    writeIndex = 0;
}

void SignalsmithDryHistory::RecordBlock(const float* left, const float* right, int n) {
    const std::size_t length = historyLeft.size();
    if (length == 0 || n <= 0) return;
    // Only the newest `length` frames can stay.
    std::size_t count = static_cast<std::size_t>(n);
    if (count > length) {
        left += count - length;
        right += count - length;
        count = length;
    }
    // Copies in two runs when the block crosses the ring's end: with length 10, writeIndex 7 and 5
    // frames, 3 go to slots 7 to 9 and 2 to slots 0 and 1.
    const std::size_t first = std::min(count, length - writeIndex);
    std::copy(left, left + first, historyLeft.begin() + static_cast<std::ptrdiff_t>(writeIndex));
    std::copy(right, right + first, historyRight.begin() + static_cast<std::ptrdiff_t>(writeIndex));
    std::copy(left + first, left + count, historyLeft.begin());
    std::copy(right + first, right + count, historyRight.begin());
    writeIndex = (writeIndex + count) % length;
}

void SignalsmithDryHistory::Clear() {
    std::fill(historyLeft.begin(), historyLeft.end(), 0.0f);
    std::fill(historyRight.begin(), historyRight.end(), 0.0f);
    writeIndex = 0;
}

void SignalsmithDryHistory::Record(float left, float right, int delay, float& alignedLeft, float& alignedRight) {
    const std::size_t length = historyLeft.size();
    if (length == 0) {
        alignedLeft = left;
        alignedRight = right;
        return;
    }
    historyLeft[writeIndex] = left;
    historyRight[writeIndex] = right;
    if (delay >= 1) {
        // A delay of the full length would wrap round to the frame just written, so length - 1 is
        // the oldest reachable.
        const std::size_t d = std::min<std::size_t>(static_cast<std::size_t>(delay), length - 1);
        const std::size_t slot = (writeIndex + length - d) % length;
        alignedLeft = historyLeft[slot];
        alignedRight = historyRight[slot];
    } else {
        alignedLeft = left;
        alignedRight = right;
    }
    writeIndex = (writeIndex + 1) % length;
}

void EngageSignalsmith(PhaseVocoderStretcher& stretcher, SignalsmithDryHistory& history) {
    stretcher.Reset();
    if (history.Empty() || history.primeLength < 1) return;
    const std::size_t length = history.Length();
    const auto prime = static_cast<std::size_t>(history.primeLength);
    // Starts primeLength frames behind the write index and walks forward, so the stretcher gets
    // them oldest first. The remainder keeps the unsigned subtraction from going below zero;
    // Prepare makes the ring longer than primeLength, so no frame repeats.
    std::size_t slot = (history.writeIndex + length - prime % length) % length;
    for (std::size_t i = 0; i < prime; ++i) {
        history.primeLeft[i] = history.historyLeft[slot];
        history.primeRight[i] = history.historyRight[slot];
        slot = (slot + 1) % length;
    }
    stretcher.Seek(history.primeChannels, history.primeLength);
}

}  // namespace raredazo
