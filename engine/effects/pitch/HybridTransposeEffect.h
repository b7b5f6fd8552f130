#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/pitch/PitchParams.h"
#include "engine/effects/pitch/StftTransposeEffect.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

namespace detail {

// One channel of the hybrid transposer: a low and a high band shifted by two
// STFT channels tuned differently, with the latency-aligned dry signal blended
// back on pick transients and a brightness lift of the shifted high band.
class HybridTransposeChannel {
public:
    // Sizes every buffer for the rate and the largest block (allocates).
    void Prepare(double rate, int block);
    void Configure(int semitones, double holdMs, double transientAssist, double brightness);
    void Reset();
    void Process(const float* in, float* out, float* dryOut, int n);

    int Semitones() const { return semitones_; }
    int Latency() const { return latency_; }
    int Mode() const { return mode_; }
    int CrossfadeLength() const { return crossfadeLength_; }
    float SmootherCoefficient() const { return smootherCoefficient_; }
    float BandSplitCoefficient() const { return bandSplitCoefficient_; }

private:
    double sampleRate_ = 44100.0;
    int blockSize_ = 512;
    double transientAssist_ = 0.65;
    double brightness_ = 0.35;
    int semitones_ = 0;
    int latency_ = 0;
    int mode_ = 0;
    int transientHold_ = 0;
    double depth_ = 0.0;
    StftTransposeChannel low_, high_;
    bool configured_ = false;
    std::vector<float> ring_;
    std::vector<float> lowBand_, highBand_, shiftedLow_, shiftedHigh_;
    std::size_t ringPosition_ = 0;
    float envelope_ = 0.0f;
    float transientGain_ = 0.0f;
    int holdCounter_ = 0;
    float smoother_ = 0.0f;
    float bandSplit_ = 0.0f;
    float dryBandSplit_ = 0.0f;
    int crossfadeLength_ = 1;
    int crossfadeCounter_ = 0;
    // After a change the STFT channels restart from silence: the delayed dry
    // signal plays until they deliver again, then the crossfade runs.
    int restartHold_ = 0;
    float riseFactor_ = 0.0f, fallFactor_ = 0.0f;
    float smootherCoefficient_ = 0.0f, bandSplitCoefficient_ = 0.0f;
};

}  // namespace detail

// "transpose_hybrid": a downward transposer (0 to -15 semitones) for guitar.
class HybridTransposeEffect : public EffectProcessor {
public:
    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;

    bool CanWiden() const override { return false; }
    bool KeepsChannelsSeparate() const override { return true; }
    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string& key) const override;
    std::int32_t GetLatencySamples() const override { return prepared_ ? latency_.load() : 0; }

    std::string GetType() const override { return "transpose_hybrid"; }
    std::string GetCategory() const override { return "pitch"; }

    const detail::HybridTransposeChannel& Channel(int c) const { return channels_[c == 0 ? 0 : 1]; }

private:
    static int LatencyFor(double semitones);

    double semitones_ = 0.0;
    double mix_ = 1.0;
    double transientAssist_ = 0.65;
    double holdMs_ = 12.0;
    double brightness_ = 0.35;
    std::atomic<bool> parametersChanged_{false};
    std::atomic<int> latency_{0};
    bool prepared_ = false;
    int appliedSemitones_ = 0;
    double appliedMix_ = 1.0;
    double appliedAssist_ = 0.65;
    double appliedHoldMs_ = 12.0;
    double appliedBrightness_ = 0.35;
    std::array<detail::HybridTransposeChannel, 2> channels_;
    std::vector<float> wet0_, wet1_, dry0_, dry1_, in0_, in1_;
};

}  // namespace raredazo
