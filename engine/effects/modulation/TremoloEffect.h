#pragma once

// Tremolo four ways ("tremolo"): Classic amplitude modulation, Harmonic (lows
// against highs around a crossover), Pan (auto-pan) and Slicer (16-step rhythm
// patterns with softened edges). One LFO, free or tempo-synced, drives them all.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "engine/effects/catalog/ModulationCatalog.h"
#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

class TremoloEffect : public EffectProcessor {
public:
    TremoloEffect() = default;
    ~TremoloEffect() override = default;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** in, float** out, int numSamples) QM_NONBLOCKING override;
    bool KeepsChannelsSeparate() const override { return true; }
    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string& /*key*/, const std::string& /*value*/) override {}
    double GetParam(const std::string& key) const override;
    std::string GetType() const override { return "tremolo"; }
    std::string GetCategory() const override { return "modulation"; }

    // The LFO rate of the Classic, Harmonic and Pan modes.
    float GetEffectiveRateHz() const;

private:
    // The row of tremolo::kParams that a key names.
    static consteval std::size_t Row(std::string_view key) { return RowOf(tremolo::kParams, key); }
    float SyncedRate(double ceiling) const;
    void AdvancePhase(double increment, bool moveStep);

    float rate_ = 4.0f;
    float depth_ = 0.7f;
    float shape_ = 0.0f;
    float mix_ = 1.0f;
    float crossover_ = 650.0f;
    double tempo_ = 120.0;
    int syncMode_ = 0;
    int syncDivision_ = 4;
    int mode_ = 0;
    int pattern_ = 0;
    double phase_ = 0.0;
    int step_ = 0;
    float slicerGain_ = 1.0f;
    float cachedCrossover_ = -1.0f;
    // The harmonic mode's crossover low-pass, one per channel.
    std::array<biquad::FlushedSection<double, double>, 2> crossoverLow_{};
};

}  // namespace raredazo
