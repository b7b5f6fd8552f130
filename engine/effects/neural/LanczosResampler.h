#pragma once

// Band-limited sample-rate conversion of one stream between two integral
// rates with a Lanczos kernel (half-width 32, 64 taps) read from two
// process-wide tables. Input and output positions run on an exact integer
// time base, so over any long stretch the number of outputs per input is
// exactly the rate ratio and phases never drift.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dsp {

class LanczosResampler {
public:
    static constexpr int kHalfWidth = 32;
    static constexpr int kTaps = 2 * kHalfWidth;
    static constexpr int kRingSize = 131072;
    static constexpr int kTableRows = 8192;

    // Both rates are truncated to integers (a warning is written to the
    // standard error stream when one is not integral). Allocates the 2 MiB ring
    // and, once per process, the kernel tables.
    LanczosResampler(double inputRate, double outputRate);

    // Appends n input samples.
    void PushInput(const double* samples, int n) noexcept;
    // Writes up to maxOutputs samples; returns how many (fewer when it runs dry).
    int PopOutput(double* destination, int maxOutputs) noexcept;
    // Input samples still to push before n further outputs can be produced.
    std::size_t InputSamplesRequiredFor(int n) const noexcept;
    // Rebases both counters so the output counter restarts from 0; the lag
    // between them, and so the coming outputs, are unchanged.
    void RenormalizePhases() noexcept;
    // Zeroes the input history; counters and write position stay.
    void ClearRing() noexcept;
    // Moves the output grid back by phaseUnits / PhaseDenominator() input
    // samples: every coming output is taken that much earlier in the input, so
    // the stream is delayed by that amount.
    void DelayOutput(std::int64_t phaseUnits) noexcept { mPhaseOut -= phaseUnits; }

    std::int64_t PhaseIn() const noexcept { return mPhaseIn; }
    std::int64_t PhaseOut() const noexcept { return mPhaseOut; }
    std::int64_t PhaseInIncrement() const noexcept { return mPhaseInIncr; }
    std::int64_t PhaseOutIncrement() const noexcept { return mPhaseOutIncr; }
    std::int64_t PhaseDenominator() const noexcept { return mPhaseDenominator; }

    // The kernel at x (|x| < 32): sinc(x)·sinc(x/32). Exposed for tests.
    static double Kernel(double x) noexcept;

private:
    std::vector<double> mRing;  // 2 × kRingSize, each sample written twice
    std::int32_t mWritePos = 0;
    float mInputRate = 0.0f;
    float mOutputRate = 0.0f;
    std::int64_t mPhaseIn = 0;
    std::int64_t mPhaseOut = 0;
    std::int64_t mPhaseInIncr = 1;
    std::int64_t mPhaseOutIncr = 1;
    std::int64_t mPhaseDenominator = 1;
};

}  // namespace dsp
