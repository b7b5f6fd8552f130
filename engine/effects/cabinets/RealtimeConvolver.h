#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/effects/cabinets/AlignedBuffer.h"
#include "engine/effects/cabinets/SimdFFT.h"

namespace raredazo {

// The share of an impulse's energy the loaders keep when they trim its tail.
inline constexpr double kImpulseEnergyKept = 0.9989999999525025;
// The shortest block for which an effect runs its two convolvers on two lanes.
inline constexpr int kDualLaneMinFrames = 96;

// Convolves one channel with one impulse response inside the audio callback.
//
// SetImpulse picks one of three modes:
//  - direct: time-domain convolution for impulses of at most 64 taps, no latency;
//  - uniform: overlap-save with partitions of P samples and an FFT of 2P; the
//    older partitions are multiplied and accumulated ahead, spread over the
//    samples of each block, so the cost per call stays even; latency P;
//  - non-uniform (only when allowNonUniform is set): a small head segment, then
//    segments of doubling size and a uniform tail, each a child convolver in
//    uniform mode; latency = head size.
//
// Building (SetImpulse, BuildUniform, BuildNonUniform) allocates and belongs
// off the audio thread; Process and Reset never allocate. Owners build a fresh
// convolver and move it into place.
class RealtimeConvolver {
public:
    RealtimeConvolver() = default;
    ~RealtimeConvolver() = default;
    RealtimeConvolver(const RealtimeConvolver&) = delete;
    RealtimeConvolver& operator=(const RealtimeConvolver&) = delete;
    // The source is left empty and not ready (it outputs silence).
    RealtimeConvolver(RealtimeConvolver&& other) noexcept;
    RealtimeConvolver& operator=(RealtimeConvolver&& other) noexcept;

    // Installs an impulse for hosts calling with blocks of up to hostBlock
    // samples. False (and silent) for an empty impulse, a block below 1 or a
    // failed allocation.
    bool SetImpulse(std::span<const float> impulse, int hostBlock);

    // Writes exactly count output samples; input and output may be the same buffer.
    void Process(const float* input, float* output, int count) noexcept;

    // Clears the signal history of the active mode; keeps the impulse.
    void Reset() noexcept;

    bool BuildUniform(std::span<const float> impulse, std::uint64_t partitionSize);
    bool BuildNonUniform(std::span<const float> impulse, int hostBlock);

    // Latency owners report: 0 when not ready or direct, else blockSize.
    std::int32_t LatencySamples() const { return (!ready || direct) ? 0 : static_cast<std::int32_t>(blockSize); }

    bool ready = false;
    bool direct = false;
    // Written by the owner before SetImpulse; lets it choose non-uniform mode.
    bool allowNonUniform = false;
    bool nonUniform = false;

    // Uniform mode: partition size P; non-uniform mode: head size H.
    std::uint64_t blockSize = 0;
    std::uint64_t fftSize = 0;
    std::uint64_t numPartitions = 0;

    std::vector<std::unique_ptr<RealtimeConvolver>> segments;
    std::uint64_t chunkSize = 0;

private:
    bool BuildUniformInternal(std::span<const float> impulse, std::uint64_t partitionSize);
    void ReleaseImpulseData();
    void ProcessDirect(const float* input, float* output, int count) noexcept;
    void ProcessUniform(const float* input, float* output, int count) noexcept;
    void ProcessNonUniform(const float* input, float* output, int count) noexcept;
    void ProcessBlock() noexcept;
    void AccumulatePartitionsUpTo(std::uint64_t limit) noexcept;
    void MultiplyAccumulate(const float* slot, const float* partition) noexcept;
    float* SpectrumSlot(AlignedFloats& spectra, std::uint64_t index) { return spectra.data() + index * spectrumStride; }

    // Direct mode.
    std::vector<float> directTaps;
    std::vector<float> directHistory;
    std::uint64_t directWritePos = 0;

    // Uniform mode. Spectra keep bins 0..macBins-1 (the non-redundant half of a
    // real frame's spectrum, rounded up to whole SIMD vectors), real parts then
    // imaginary parts, spectrumStride floats per partition.
    std::uint64_t macBins = 0;
    std::uint64_t spectrumStride = 0;
    AlignedFloats partitionSpectra;
    AlignedFloats inputSpectra;
    std::uint64_t ringWriteIndex = 0;
    AlignedFloats inputBlock;
    AlignedFloats outputBlock;
    AlignedFloats previousInput;
    std::uint64_t blockPos = 0;
    AlignedFloats timeFrameRe;
    AlignedFloats timeFrameIm;
    AlignedFloats spectrumRe;
    AlignedFloats spectrumIm;
    AlignedFloats accumulatorRe;
    AlignedFloats accumulatorIm;
    std::uint64_t newestSlot = 0;
    std::uint64_t nextPartition = 0;
    std::unique_ptr<SimdFFT> fft;

    // Non-uniform mode.
    std::uint64_t tailDelayLength = 0;
    std::vector<float> headOutput;
    std::vector<float> tailSum;
    std::vector<float> segmentScratch;
    std::vector<float> tailDelay;
    std::uint64_t tailDelayPos = 0;
};

// Runs an effect's convolvers in pairs over one block, the second of a pair
// on the dual-lane worker from its own copy of the input into its own output.
// A convolver whose lane its caller stopped waiting for is left alone until
// the worker is done with it, and its partner's output stands in for its own.
// The owner calls the executor's Release(owner) before anything else touches
// its convolvers outside the audio callback.
class ConvolverPairLanes {
public:
    // Off the audio thread: sizes the lane's buffers for blocks of up to maxBlock frames.
    void Prepare(int maxBlock);

    // Audio path.
    void Run(const void* owner, RealtimeConvolver& a, const float* inA, float* outA, RealtimeConvolver& b,
             const float* inB, float* outB, int n) noexcept;
    // True while the worker still runs owner's lane on convolver.
    bool Holds(const void* owner, const RealtimeConvolver& convolver) noexcept;

private:
    std::vector<float> in_, out_;
    const RealtimeConvolver* held_ = nullptr;
};

}  // namespace raredazo
