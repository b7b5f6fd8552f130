#pragma once

// Four-stage phaser ("phaser"): per channel four first-order all-pass stages in
// series with feedback from the last stage, their common break frequency swept
// by a sine LFO (free or tempo-synced) from 700 Hz up to 700 + 1200 x depth Hz.

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/effects/catalog/ModulationCatalog.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

class PhaserEffect : public EffectProcessor {
public:
    PhaserEffect() = default;
    ~PhaserEffect() override = default;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** in, float** out, int numSamples) QM_NONBLOCKING override;
    bool CanWiden() const override { return false; }
    bool KeepsChannelsSeparate() const override { return true; }
    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string& /*key*/, const std::string& /*value*/) override {}
    double GetParam(const std::string& key) const override;
    std::string GetType() const override { return "phaser"; }
    std::string GetCategory() const override { return "modulation"; }

private:
    // The row of phaser::kParams that a key names.
    static consteval std::size_t Row(std::string_view key) { return RowOf(phaser::kParams, key); }
    float EffectiveRate() const;

    float stages_[2][4] = {};
    float lastOutput_[2] = {};
    float rate_ = 0.4f;
    float depth_ = 0.8f;
    float feedback_ = 0.3f;
    float mix_ = 0.5f;
    double tempo_ = 120.0;
    int syncMode_ = 0;
    int syncDivision_ = 4;
    double phase_ = 0.0;
};

}  // namespace raredazo
