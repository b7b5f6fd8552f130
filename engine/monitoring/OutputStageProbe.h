#pragma once

#include <atomic>

#include "engine/foundation/Realtime.h"

namespace raredazo {

// What reaches the mixer's output stage while the probe is open: the energy of
// each channel at the end of the chains (the voices' mix, the mix gain and the
// global post-chain), before the output mute and the master gain, and whether
// the output was muted in any block meanwhile. The mixer owns it and adds every
// block; the signal path test opens it when a test starts (under the engine
// mutex) and reads and closes it when it reports, while the sums may still grow.
class OutputStageProbe {
public:
    void Open() {
        energyLeft_.store(0.0, std::memory_order_relaxed);
        energyRight_.store(0.0, std::memory_order_relaxed);
        muted_.store(false, std::memory_order_relaxed);
        open_.store(true, std::memory_order_release);
    }
    void Close() { open_.store(false, std::memory_order_release); }
    bool IsOpen() const { return open_.load(std::memory_order_acquire); }

    // Audio thread only: adds one block.
    void Add(const float* left, const float* right, int n, bool muted) QM_NONBLOCKING {
        if (left != nullptr)
            energyLeft_.store(energyLeft_.load(std::memory_order_relaxed) + Energy(left, n), std::memory_order_relaxed);
        if (right != nullptr)
            energyRight_.store(energyRight_.load(std::memory_order_relaxed) + Energy(right, n),
                               std::memory_order_relaxed);
        if (muted) muted_.store(true, std::memory_order_relaxed);
    }

    double EnergyLeft() const { return energyLeft_.load(std::memory_order_relaxed); }
    double EnergyRight() const { return energyRight_.load(std::memory_order_relaxed); }
    bool SawMuted() const { return muted_.load(std::memory_order_relaxed); }

private:
    static double Energy(const float* x, int n) QM_NONBLOCKING {
        double sum = 0.0;
        for (int i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
        return sum;
    }

    std::atomic<bool> open_{false};
    // Written by the audio thread only.
    std::atomic<double> energyLeft_{0.0};
    std::atomic<double> energyRight_{0.0};
    std::atomic<bool> muted_{false};
};

}  // namespace raredazo
