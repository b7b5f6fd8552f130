#pragma once

#include <string>

#include "engine/effects/framework/EffectProcessor.h"

namespace raredazo {

// A fixed gain in decibels, stored and applied exactly as set; a value whose
// factor is not finite is stored but not applied.
class GainEffect : public EffectProcessor {
public:
    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override {}
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;

    bool CanWiden() const override { return false; }
    bool KeepsChannelsSeparate() const override { return true; }

    // Keys "gain" and "gainDb".
    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string& key) const override;

    std::string GetType() const override { return "gain"; }
    std::string GetCategory() const override { return "utility"; }

private:
    double gainDb_ = 0.0;
    float appliedGain_ = 1.0f;
};

// Registers the "gain" type.
void RegisterGainEffect();

}  // namespace raredazo
