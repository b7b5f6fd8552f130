#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "engine/effects/dynamics/DynamicsParams.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

// The frame shared by the two feed-forward compressors: detector, wanted gain
// reduction, ballistics, hand-set makeup, dry/wet mix and an optional soft
// clipper, on two channels, linked or independent. No look-ahead.
class FeedForwardCompressor : public EffectProcessor {
public:
    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;

    bool CanWiden() const override { return false; }
    bool KeepsChannelsSeparate() const override { return true; }
    void SetDualMono(bool dualMono) override { dualMono_ = dualMono; }

    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string& key) const override;
    std::string GetCategory() const override { return "dynamics"; }

    // Smoothed gain reduction of a channel (0 left, 1 right), dB.
    float GainReductionDb(int channel) const { return reduction_[channel == 0 ? 0 : 1]; }

protected:
    // Starts from the defaults of the type's rows: vca_compressor::kParams, or
    // opto_compressor::kParams for the opto compressor.
    explicit FeedForwardCompressor(bool opto);

private:
    template <bool Opto>
    void Run(float** inputs, float** outputs, int numSamples);
    void UpdateCoefficients();
    std::span<const EffectParamSpec> Rows() const;
    // The member that a row of Rows() sets.
    float FeedForwardCompressor::*Slot(std::size_t row) const;

    const bool opto_;
    float threshold_ = 0.0f;
    float ratio_ = 0.0f;
    float attack_ = 0.0f;
    float release_ = 0.0f;
    float knee_ = 0.0f;  // the opto compressor's knee stays 0
    float makeup_ = 0.0f;
    float mix_ = 0.0f;
    float softClip_ = 0.0f;
    float attackCoefficient_ = 0.0f;
    float releaseCoefficient_ = 0.0f;
    float detectorCoefficient_ = 0.0f;
    float smoothingCoefficient_ = 1.0f;
    float stereoLink_ = 0.0f;
    bool dualMono_ = false;
    float power_[2] = {0.0f, 0.0f};
    float reduction_[2] = {0.0f, 0.0f};
    float smoothMakeup_ = 1.0f;
    float smoothMix_ = 1.0f;
    bool smoothingStarted_ = false;
};

// "compressor_vca": instantaneous peak detection, soft knee, fixed ballistics.
class CompressorEffect : public FeedForwardCompressor {
public:
    CompressorEffect();
    std::string GetType() const override { return "compressor_vca"; }
};

// "compressor_opto": 5 ms mean-square detector, hard knee, and a release that
// slows as the gain reduction grows.
class OptoCompressorEffect : public FeedForwardCompressor {
public:
    OptoCompressorEffect();
    std::string GetType() const override { return "compressor_opto"; }
};

}  // namespace raredazo
