#pragma once

#include <array>
#include <string>

#include "engine/effects/dynamics/DynamicsParams.h"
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
    // The member each row of limiter::kParams sets, in row order.
    static const std::array<float LimiterEffect::*, limiter::kParams.size()>& Slots();
    void UpdateRelease();

    double rate_ = 44100.0;
    float ceiling_ = static_cast<float>(limiter::kParams[0].defaultValue);
    float release_ = static_cast<float>(limiter::kParams[1].defaultValue);
    float softClip_ = static_cast<float>(limiter::kParams[2].defaultValue);
    float releaseCoefficient_ = 0.0f;
    float gain_[2] = {1.0f, 1.0f};
};

}  // namespace raredazo
