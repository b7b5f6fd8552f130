#pragma once

// Photocell vibe ("vibe"): a lamp driven by an LFO lights a photocell whose
// resistance sets four unequal first-order all-pass stages per channel. The
// lamp heats faster than it cools and the cell brightens faster than it darkens,
// which gives the throbbing sweep. "Chorus" mixes dry and shifted signal half
// and half with make-up gain; "Vibrato" plays the shifted signal alone.

#include <array>
#include <string>

#include "engine/effects/catalog/ModulationCatalog.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

class VibeEffect : public EffectProcessor {
public:
    VibeEffect();
    ~VibeEffect() override = default;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** in, float** out, int numSamples) QM_NONBLOCKING override;
    bool SupportsMonoProcessing() const override { return true; }
    bool CanWiden() const override { return false; }
    bool KeepsChannelsSeparate() const override { return true; }
    void ProcessMono(float* in, float* out, int numSamples) QM_NONBLOCKING override;
    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string& /*key*/, const std::string& /*value*/) override {}
    double GetParam(const std::string& key) const override;
    std::string GetType() const override { return "vibe"; }
    std::string GetCategory() const override { return "modulation"; }

    // Advances the LFO, lamp and cell by `samples` and gives the stage
    // coefficients that result.
    void AdvanceControl(int samples, std::array<float, 4>& coefficients);

private:
    static constexpr std::size_t kRows = vibe::kParams.size();
    // Indices of values_, one per row of vibe::kParams (listed in the source).
    enum Row : std::size_t;

    double EffectiveRate() const;
    void SetGainTargets();
    void RunChains(const float* inL, const float* inR, float* outL, float* outR, int n, bool stereo);

    std::array<double, kRows> values_{};
    double tempo_ = 120.0;
    bool prepared_ = false;
    bool gainsInitialised_ = false;
    double phase_ = 0.0;
    float lamp_ = 0.0f;
    float cell_ = 0.0f;
    int countdown_ = 0;
    std::array<float, 4> coefficients_{};
    std::array<float, 4> steps_{};
    float states_[2][4] = {};
    float gainStep_ = 1.0f;
    float wet_ = 0.5f, wetTarget_ = 0.5f, dry_ = 0.5f, dryTarget_ = 0.5f;
};

}  // namespace raredazo
