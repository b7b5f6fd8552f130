#pragma once

// The built-in amplifier ("amp_builtin"): a non-neural amp model with two
// parallel first-stage clippers blended by the voice control, up to three
// further preamp stages that fade in and out with the stage count, a tone
// stack, voicing, presence and speaker filters, a sagging power stage and an
// output high-pass, all inside a 2x/4x half-band FIR oversampler. SetParam
// writes targets; the render glides smoothed values and coefficients toward
// them once per base-rate sample. The state and the circuit as written are in
// BuiltinAmpCircuit.h; this file renders with a lane-wise form of it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/effects/amps/BuiltinAmpCircuit.h"
#include "engine/effects/amps/BuiltinAmpVoicing.h"
#include "engine/effects/catalog/DriveAmpCatalog.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

namespace builtin_amp {

// Older names of "stageGain".
inline constexpr std::array<const char*, 6> kLegacyStageGainKeys{"stage1Gain", "stage2Gain", "stage3Gain",
                                                                 "stage4Gain", "stage5Gain", "stage6Gain"};

// The render the amplifier runs: the lane-wise chain, or the circuit as
// written (BuiltinAmpCircuit.h), which the tests hold the first to.
enum class RenderForm { kLanes, kCircuit };

}  // namespace builtin_amp

class BuiltinAmpEffect final : public EffectProcessor {
public:
    explicit BuiltinAmpEffect(builtin_amp::RenderForm form = builtin_amp::RenderForm::kLanes);
    ~BuiltinAmpEffect() override;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;

    bool SupportsMonoProcessing() const override { return true; }
    bool CanWiden() const override { return false; }
    bool KeepsChannelsSeparate() const override { return true; }
    void ProcessMono(float* input, float* output, int numSamples) QM_NONBLOCKING override;

    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string& key) const override;

    std::int32_t GetLatencySamples() const override {
        return builtin_amp::FirOversampler::LatencySamples(state_.oversamplingFactor);
    }
    std::string GetType() const override { return "amp_builtin"; }
    std::string GetCategory() const override { return "amp"; }

    // Target designs, each from the stored parameters.
    void UpdateStageFilters();
    void UpdatePreFilters();
    void UpdatePreEmphasis();
    void UpdateVoicingFilter();
    void UpdateToneStack();
    void UpdateSpeakerFilters();
    // Clippers, power-stage shape and heard-gain compensation from the smoothed values.
    void UpdateVoicing(bool forceHeardGain) { state_.UpdateVoicing(forceHeardGain); }

    // Read-only view of the designed targets, the smoothed values and the
    // signal memory as the last call left them, for tests and benchmarks.
    const builtin_amp::AmpState& State() const { return state_; }

private:
    static consteval std::size_t Row(std::string_view key) { return RowOf(builtin_amp::kParams, key); }
    void UpdatePowerMakeup();
    template <int N>
    void Render(const float* const* in, float* const* out, int numSamples);

    builtin_amp::AmpState state_;
    builtin_amp::RenderForm form_;
};

}  // namespace raredazo
