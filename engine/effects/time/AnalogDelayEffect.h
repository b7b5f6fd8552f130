#pragma once

// Bucket-brigade delay ("delay_analog"): what a line reads back is band-limited
// by filters that follow the BBD clock (stage count over twice the delay time),
// a compander wraps the line, an input-gated noise floor joins the output and
// the record path saturates through tanh and the soft knee. A sine LFO
// modulates the time; the time itself glides.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/effects/catalog/DelayTables.h"
#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/framework/FractionalDelayLine.h"
#include "engine/effects/time/DelayLineHelpers.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

class AnalogDelayEffect : public EffectProcessor {
public:
    // The clock filters in single precision, states flushed like the line's.
    using Section = biquad::FlushedSection<float, float>;

    struct ChannelState {
        delay_line::FractionalDelayLine line;
        Section clock1;
        Section clock2;
        float clockOnePoleCoefficient = 1.0f;
        float clockOnePoleState = 0.0f;
        float toneCoefficient = 1.0f;
        float toneState = 0.0f;
        float dcPole = 1.0f;
        float dcOut = 0.0f;
        float dcIn = 0.0f;
        delay_line::Compander compander;
        delay_line::EnvelopeFollower noise;
        delay_line::EnvelopeFollower duck;
        std::uint32_t random = 0;
    };

    AnalogDelayEffect();
    ~AnalogDelayEffect() override = default;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** in, float** out, int numSamples) QM_NONBLOCKING override;
    bool KeepsChannelsSeparate() const override { return true; }
    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string& /*key*/, const std::string& /*value*/) override {}
    double GetParam(const std::string& key) const override;
    std::string GetType() const override { return "delay_analog"; }
    std::string GetCategory() const override { return "delay"; }

private:
    static constexpr std::size_t kRows = analog_delay::kParams.size();
    // Indices of values_, one per row of analog_delay::kParams (listed in the source).
    enum Row : std::size_t;

    double EffectiveTimeMs() const;
    double StageCount() const;
    void UpdateTimeTarget();
    void UpdateClockFilters(bool force);
    void UpdateTone();
    void UpdateModulation();
    void ProcessBlock(float** in, float** out, int offset, int m);
    void ProcessChannel(ChannelState& ch, const float* in, float* out, int m, double extra);
    void ProcessStereo(const float* inL, const float* inR, float* outL, float* outR, int m, double extraRight);

    std::array<double, kRows> values_{};
    ChannelState channels_[2];
    std::vector<float> readDelay_;
    delay_line::GlideRamp ramp_;
    double lfoSampleRate_ = 48000.0;
    float lfoIncrement_ = 0.0f;
    float lfoPhase_ = 0.0f;
    double rate_ = 48000.0;
    int largestBlock_ = 512;
    double tempo_ = 120.0;
    double lastClockMs_ = 0.0;
    float lfoDepth_ = 0.0f;
    bool processedSinceReset_ = false;
};

}  // namespace raredazo
