#pragma once

// Ring modulator ("ring_mod"): each channel, DC removed, times a band-limited
// carrier (sine, triangle or square at unit RMS), then a 20 Hz high-pass, a
// tone low-pass, a level and the dry mix. The carrier sits at a fixed frequency
// or follows the played note with an interval and a glide; an LFO sweeps it by
// up to three octaves; a stereo spread offsets the right carrier and its LFO.

#include <array>
#include <cstdint>
#include <string>

#include "engine/effects/catalog/RingModWahCatalog.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/framework/Smoother.h"
#include "engine/effects/pitch/PitchTracker.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

class RingModEffect : public EffectProcessor {
public:
    RingModEffect();
    ~RingModEffect() override = default;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** in, float** out, int numSamples) QM_NONBLOCKING override;
    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string& /*key*/, const std::string& /*value*/) override {}
    double GetParam(const std::string& key) const override;
    std::string GetType() const override { return "ring_mod"; }
    std::string GetCategory() const override { return "modulation"; }

    // The block renderer behind Process; inR null renders the left channel only.
    void Render(const float* inL, const float* inR, float* outL, float* outR, int n) QM_NONBLOCKING;

    // Samples over which a waveform change crossfades (10 ms).
    int CrossfadeLength() const { return crossfadeLength_; }
    const PitchTracker& Tracker() const { return tracker_; }

private:
    static constexpr std::size_t kRows = ring_mod::kParams.size();
    // Indices of values_, one per row of ring_mod::kParams (listed in the source).
    enum Row : std::size_t;

    enum class Layout { Mono, Shared, Separate };

    void ComputeCoefficients();
    void UpdateToneCoefficients();
    double EffectiveRate() const;
    double Lfo(int shape, double phase, std::uint32_t cycle) const;
    float Carrier(int waveform, double phase, double dt) const;
    void FirstBlockSnap();
    void RenderSamples(const float* inL, const float* inR, float* outL, float* outR, int k, Layout layout);

    std::array<double, kRows> values_{};
    double tempo_ = 120.0;
    float filters_[2][5] = {};  // DC blocker, high-pass ic1 and ic2, tone ic1 and ic2

    double carrierPhase_[2] = {0.0, 0.0};
    double increment_[2] = {0.0, 0.0};
    double targetIncrement_[2] = {0.0, 0.0};
    double slope_[2] = {0.0, 0.0};
    double lfoValue_[2] = {0.0, 0.0};
    double drift_ = 0.0;

    double lfoPhase_ = 0.0;
    std::uint32_t lfoCycle_ = 0;
    double lfoIncrement_ = 0.0;
    int lfoShape_ = 0;

    double carrierFrequency_ = 440.0;
    int waveform_ = 0;
    int previousWaveform_ = 0;
    int crossfadeRemaining_ = 0;
    int crossfadeLength_ = 441;

    // Stepped once per sub-block with that sub-block's fraction.
    Smoother<double> log2Frequency_;
    Smoother<double> depth_;
    Smoother<double> spread_;
    Smoother<double> log2Tone_{14.550746785383243, 0.0};
    float gainTarget_ = 1.0f, gain_ = 1.0f;
    float mixTarget_ = 1.0f, mix_ = 1.0f;
    bool initialised_ = false;

    double c20_ = 0.0, c10_ = 0.0, c1_ = 0.0, c50_ = 0.0;
    float perSample_ = 0.0f;
    double maxFrequency_ = 8000.0;
    float dcCoefficient_ = 0.0f;
    float hp_[3] = {0.0f, 0.0f, 0.0f};
    float tone_[3] = {0.0f, 0.0f, 0.0f};

    PitchTracker tracker_;
    bool trackingActive_ = false;
    double trackingOffset_ = 0.0;
    double glideMs_ = 0.0;
    double glide16_ = 1.0;
};

}  // namespace raredazo
