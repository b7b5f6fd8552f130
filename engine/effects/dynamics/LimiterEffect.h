#pragma once

#include <string>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

// "limiter_brickwall": zero-latency peak limiter. The gain drops at once to
// keep a peak at the ceiling and recovers with the release time; the output is
// hard-clamped to the ceiling or bent by a soft clipper that ends there.
class LimiterEffect : public EffectProcessor {
public:
    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;

    bool CanWiden() const override { return false; }
    bool KeepsChannelsSeparate() const override { return true; }

    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string& key) const override;

    std::string GetType() const override { return "limiter_brickwall"; }
    std::string GetCategory() const override { return "dynamics"; }

    float Gain(int channel) const { return gain_[channel == 0 ? 0 : 1]; }
    float ReleaseCoefficient() const { return releaseCoefficient_; }

private:
    void UpdateRelease();

    double rate_ = 44100.0;
    float ceiling_ = -0.1f;
    float release_ = 50.0f;
    float softClip_ = 0.0f;
    float releaseCoefficient_ = 0.0f;
    float gain_[2] = {1.0f, 1.0f};
};

}  // namespace raredazo
