#pragma once

// Runs one neural model at its render rate inside host blocks. The render
// rate is the model's own rate or an integer multiple of it; when it differs
// from the host rate a resampling container converts each block there and
// back. NamDryDelay delays the unprocessed signal by the container's latency
// so that a dry/wet mix lines up.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/effects/neural/NamModel.h"
#include "engine/effects/neural/ResamplingContainer.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

class NamOversamplingProcessor {
public:
    NamOversamplingProcessor() = default;
    NamOversamplingProcessor(double hostRate, double modelRate, double renderRate, int maxBlock)
        : mHostRate(hostRate), mModelRate(modelRate), mRenderRate(renderRate), mMaxBlockSize(maxBlock) {}

    // Off the audio thread. Computes the render rate, builds (and primes) a
    // container when one is needed and resets and prewarms the model. Throws
    // what the container or the model throws; the processor then stays
    // unprepared (Process passes the input through) until a Prepare succeeds.
    void Prepare(nam::DSP& model, double hostRate, double modelRate, int maxBlockSize, int factor,
                 dsp::EAntiAliasFilterPhase phase);

    // One host block of n <= maximum block size samples. Never throws: a
    // failure inside the container passes the input through and is counted
    // (TakeFailureCount) for the owner to report off the audio thread.
    void Process(nam::DSP& model, double* input, double* output, int n) noexcept QM_NONBLOCKING;

    // Drops the container; Process then passes its input through.
    void Unprepare() {
        mContainer.reset();
        mUsesContainer = false;
        mPrepared = false;
    }

    // Restart of the signal without a change of configuration (the owner's Reset).
    void Restart(nam::DSP& model);

    int GetLatency() const { return mContainer ? std::max(mContainer->GetLatency(), 0) : 0; }
    bool IsPrepared() const { return mPrepared; }
    bool UsesContainer() const { return mUsesContainer; }
    double GetHostRate() const { return mHostRate; }
    double GetModelRate() const { return mModelRate; }
    double GetRenderRate() const { return mRenderRate; }
    int GetMaxBlockSize() const { return mMaxBlockSize; }
    int GetRenderBlockSize() const { return mRenderBlockSize; }
    int GetTimeScale() const { return mTimeScale; }
    dsp::EAntiAliasFilterPhase GetPhase() const { return mPhase; }
    const dsp::ResamplingContainer* GetContainer() const { return mContainer.get(); }
    // Failures caught in Process since the last call.
    std::uint32_t TakeFailureCount() { return mFailures.exchange(0); }

    // Exchanges the complete configured state (container included) with another processor.
    void Swap(NamOversamplingProcessor& other) noexcept;

private:
    void PrimeResampler();

    std::unique_ptr<dsp::ResamplingContainer> mContainer;
    double mHostRate = 48000.0;
    double mModelRate = 48000.0;
    double mRenderRate = 48000.0;
    int mMaxBlockSize = 512;
    int mRenderBlockSize = 512;
    int mTimeScale = 1;
    dsp::EAntiAliasFilterPhase mPhase = dsp::EAntiAliasFilterPhase::MinimumPhase;
    bool mUsesContainer = false;
    bool mPrepared = false;
    std::atomic<std::uint32_t> mFailures{0};
};

// A ring delay of a float signal by a whole number of samples.
class NamDryDelay {
public:
    // Sets the delay and a zeroed ring of delay + max(maxBlock, 1) + 1 samples.
    void Configure(int delaySamples, int maxBlock);
    // Zeroes the ring and the write position; the delay stays.
    void Clear();
    void Process(float* buffer, int n) noexcept QM_NONBLOCKING;
    int GetDelay() const { return mDelaySamples; }

private:
    std::vector<float> mBuffer;
    std::uint64_t mWriteIndex = 0;
    int mDelaySamples = 0;
};

// User-facing settings: oversampling index 0..5 → factor 1..32, phase index
// 0..2 → anti-alias phase, both rounded half away from zero and clamped.
int NamOversamplingFactorFromIndex(double index);
dsp::EAntiAliasFilterPhase NamAntiAliasPhaseFromIndex(double index);
// Hands a size to a slimmable model: non-finite gives 1, else clamped to [0, 1].
void ApplyNamSlimmableSize(nam::DSP* model, double size);

// The rate a model runs at as its own: the rate it was trained at, 48 kHz
// when it names none.
double NamModelRate(const nam::DSP& model);

// Render rate of a model of rate M on a host of rate fs at oversampling factor F:
// M for F <= 1, else the multiple of M nearest to F·fs (at least M).
double NamRenderRate(double hostRate, double modelRate, int factor);

}  // namespace raredazo
