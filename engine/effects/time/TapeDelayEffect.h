#pragma once

// Multi-head tape echo ("delay_tape"): a tape loop per channel played back by
// up to three heads, moved by wow and flutter, coloured by head bump, ageing,
// low cut, hiss and dropouts, and recorded through a biased saturator and the
// soft knee. Feedback is normalised by the number of heads and by the peak gain
// of the playback filters. Generators are seeded, so a render after Reset repeats.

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

class TapeDelayEffect : public EffectProcessor {
public:
    struct ChannelState {
        delay_line::FractionalDelayLine tape;
        // The head bump in single precision, states flushed like the tape's.
        biquad::FlushedSection<float, float> bump;
        float ageCoefficient = 1.0f;
        float ageState = 0.0f;
        float lowCutPole = 1.0f;
        float lowCutOut = 0.0f;
        float lowCutIn = 0.0f;
        delay_line::EnvelopeFollower duck;
        delay_line::EnvelopeFollower hiss;
        std::uint32_t random = 0;
    };

    TapeDelayEffect();
    ~TapeDelayEffect() override = default;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** in, float** out, int numSamples) QM_NONBLOCKING override;
    bool KeepsChannelsSeparate() const override { return true; }
    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string& /*key*/, const std::string& /*value*/) override {}
    double GetParam(const std::string& key) const override;
    std::string GetType() const override { return "delay_tape"; }
    std::string GetCategory() const override { return "delay"; }

private:
    static constexpr std::size_t kRows = tape_delay::kParams.size();
    // Indices of values_, one per row of tape_delay::kParams (listed in the source).
    enum Row : std::size_t;

    double EffectiveTimeMs() const;
    void UpdateTimeTarget();
    void UpdateHeads();
    void UpdateFilters();
    void ProcessBlock(float** in, float** out, int offset, int m);
    void ProcessChannel(ChannelState& ch, const float* in, float* out, int m, double extra);
    void ProcessStereo(const float* inL, const float* inR, float* outL, float* outR, int m, double extraRight);

    std::array<double, kRows> values_{};
    ChannelState channels_[2];
    std::vector<float> readDelay_;
    std::vector<float> modulation_;
    std::vector<float> dropoutGain_;
    delay_line::GlideRamp ramp_;

    struct Modulator {
        double frequency;
        float increment;
        float phase;
        float startPhase;
        float depth;
        float depthFactor;
    };
    std::array<Modulator, 4> modulators_;
    float noiseDepth_ = 0.0f;
    biquad::FlushedSection<float, float> noiseLowPass_;
    float noiseHpPole_ = 1.0f, noiseHpOut_ = 0.0f, noiseHpIn_ = 0.0f;
    std::uint32_t noiseRandom_ = 0x5eed1234u;
    float wowAmount_ = 0.25f;
    float flutterAmount_ = 0.25f;

    std::uint32_t dropoutRandom_ = 55305u;
    float dropoutDepth_ = 0.0f;
    float dropoutSmoothed_ = 0.0f;
    float dropoutTarget_ = 0.0f;
    float dropoutCoefficient_ = 0.0f;
    int dropoutInterval_ = 1;
    int dropoutCountdown_ = 0;

    double rate_ = 48000.0;
    int largestBlock_ = 512;
    double tempo_ = 120.0;
    std::uint8_t headMask_ = 4;
    bool processedSinceReset_ = false;
    float headOutputGain_ = 1.0f;    // 1 / sqrt(n)
    float headFeedbackGain_ = 1.0f;  // 1 / n
    float loopNormalisation_ = 1.0f;
    float hissLevel_ = 0.0f;
};

}  // namespace raredazo
