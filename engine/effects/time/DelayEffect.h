#pragma once

// The clean stereo digital delay ("delay_digital"): linear-interpolated lines,
// one-pole tone filters in the repeats, optional drive, straight or ping-pong
// feedback, an input ducker, a sine modulation of the read positions and a
// reverse mode made of crossfaded backward grains.

#include <string>
#include <string_view>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/time/DelayParams.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

class DelayEffect : public EffectProcessor {
public:
    DelayEffect() = default;
    ~DelayEffect() override = default;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** in, float** out, int numSamples) QM_NONBLOCKING override;
    bool KeepsChannelsSeparate() const override { return true; }
    void SetDualMono(bool dualMono) override { dualMono_ = dualMono; }
    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string& /*key*/, const std::string& /*value*/) override {}
    double GetParam(const std::string& key) const override;
    std::string GetType() const override { return "delay_digital"; }
    std::string GetCategory() const override { return "delay"; }

private:
    // The row of digital_delay::kParams that a key names.
    static consteval std::size_t Row(std::string_view key) { return RowOf(digital_delay::kParams, key); }
    double EffectiveTimeMs() const;
    void UpdateDelay();
    void UpdateFilters();

    std::vector<float> lineL_;
    std::vector<float> lineR_;
    std::size_t writePos_ = 0;
    double delaySamples_ = 0.0;
    double spreadSamples_ = 0.0;

    double timeMs_ = 300.0;
    double feedback_ = 0.3;
    double mix_ = 0.3;
    double highCut_ = 8000.0;
    double lowCut_ = 20.0;
    double tempo_ = 120.0;
    int stereoMode_ = 0;
    bool dualMono_ = false;
    int direction_ = 0;
    int syncMode_ = 0;
    int syncDivision_ = 4;
    double spreadMs_ = 0.0;
    double modRate_ = 0.0;
    double modDepth_ = 0.0;
    double drive_ = 0.0;
    double ducking_ = 0.0;

    float lowPassCoefficient_ = 1.0f;
    float highPassPole_ = 1.0f;
    float lowPass_[2] = {0.0f, 0.0f};
    float highPassOut_[2] = {0.0f, 0.0f};
    float highPassIn_[2] = {0.0f, 0.0f};
    float lfoPhase_ = 0.0f;
    float duckEnv_[2] = {0.0f, 0.0f};
    double reverseCounter_[2] = {0.0, 0.0};
};

}  // namespace raredazo
