#pragma once

#include <atomic>
#include <cstdint>

namespace raredazo {

// When the mixer may stop running its chains: once the input has been silent,
// and everything the chains produced has stayed below the meters' floor, for
// longer than any tail (a delay's echo after a gap, a reverb's decay) takes to
// show, the chains rest and the output is silence. Resting stops their clocks
// where they stand: the first block that is not silent, a change from the
// message thread or a MIDI event wakes them, and they go on from the state
// they rested in, which was silent, so nothing clicks. Graphs that may sound
// without any input (hosted plug-ins and modules, also inside a composite)
// never rest.
//
// Threads: Resting and Ran on the audio thread; Wake from any thread;
// IsResting from any thread.
class SilenceRest {
public:
    // Below one step of a 24-bit converter.
    static constexpr float kInputPeak = 1.0e-7f;
    // -120 dBFS, the floor of the level meters.
    static constexpr float kOutputPeak = 1.0e-6f;
    // Longer than the longest delay line of the built-in effects (2 s) several
    // times over, so that echoes through a chain of delays are not cut short.
    static constexpr double kHoldSeconds = 10.0;

    void Prepare(double sampleRate) {
        holdSamples_ = static_cast<std::int64_t>(kHoldSeconds * (sampleRate > 0.0 ? sampleRate : 44100.0));
        quietSamples_ = 0;
        resting_.store(false, std::memory_order_relaxed);
    }

    // Any thread: something may have changed what the chains would produce.
    void Wake() { wakes_.fetch_add(1, std::memory_order_relaxed); }

    // Audio thread, at the start of a block: whether the chains rest in it.
    // `inputQuiet`: the block's input stays within kInputPeak; `mayRest`:
    // nothing is fading or may sound on its own.
    bool Resting(bool inputQuiet, bool mayRest) {
        const std::uint32_t wakes = wakes_.load(std::memory_order_relaxed);
        if (wakes != seenWakes_ || !inputQuiet || !mayRest) {
            seenWakes_ = wakes;
            quietSamples_ = 0;
            resting_.store(false, std::memory_order_relaxed);
            return false;
        }
        return resting_.load(std::memory_order_relaxed);
    }

    // Audio thread, after a block the chains ran: `quiet` when the input and
    // everything the chains produced stayed below the thresholds.
    void Ran(int n, bool quiet) {
        if (!quiet) {
            quietSamples_ = 0;
            return;
        }
        quietSamples_ += n;
        if (quietSamples_ >= holdSamples_) resting_.store(true, std::memory_order_relaxed);
    }

    bool IsResting() const { return resting_.load(std::memory_order_relaxed); }

    // Audio thread: the largest absolute sample of one block; a channel may
    // be null. Not-a-number counts as loud.
    static bool Below(const float* left, const float* right, int n, float limit) {
        for (const float* channel : {left, right}) {
            if (channel == nullptr) continue;
            for (int i = 0; i < n; ++i)
                if (!(channel[i] <= limit && channel[i] >= -limit)) return false;
        }
        return true;
    }

private:
    std::atomic<std::uint32_t> wakes_{0};
    std::uint32_t seenWakes_ = 0;
    std::int64_t holdSamples_ = static_cast<std::int64_t>(kHoldSeconds * 44100.0);
    std::int64_t quietSamples_ = 0;
    std::atomic<bool> resting_{false};
};

}  // namespace raredazo
