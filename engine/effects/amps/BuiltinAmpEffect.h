#pragma once

// The built-in amplifier ("amp_builtin"): a non-neural amp model with two
// parallel first-stage clippers blended by the voice control, up to three
// further preamp stages that fade in and out with the stage count, a tone
// stack, voicing, presence and speaker filters, a sagging power stage and an
// output high-pass, all inside a 2x/4x half-band FIR oversampler. SetParam
// writes targets; the render glides smoothed values and coefficients toward
// them once per base-rate sample.

#include <array>
#include <cstdint>
#include <string>

#include "engine/effects/amps/AmpLanes.h"
#include "engine/effects/amps/BuiltinAmpVoicing.h"
#include "engine/effects/amps/HalfBandFir.h"
#include "engine/effects/catalog/DriveAmpCatalog.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

namespace builtin_amp {

// Older names of "stageGain".
inline constexpr std::array<const char*, 6> kLegacyStageGainKeys{"stage1Gain", "stage2Gain", "stage3Gain",
                                                                 "stage4Gain", "stage5Gain", "stage6Gain"};

struct StageFilterCoefficients {
    float highPassPole = 0.0f;
    float lowPassCoefficient = 1.0f;
};

// Coupling filters of one preamp stage: one-pole high-pass, then one-pole low-pass.
struct PreampStageFilter {
    StageFilterCoefficients current;
    StageFilterCoefficients target;
    std::array<float, 2> highPassInput{};
    std::array<float, 2> highPassOutput{};
    std::array<float, 2> lowPassState{};
};

struct SmoothedBiquad {
    BiquadCoefficients target;
    BiquadCoefficients current;
    std::array<double, 2> s1{};
    std::array<double, 2> s2{};
};

enum BiquadIndex : int {
    kPreHighPass = 0,
    kPreEmphasisShelf,
    kBassShelf,
    kMiddlePeak,
    kContourPeak,
    kTrebleShelf,
    kVoicingPeak,
    kPresencePeak,
    kDepthShelf,
    kResonancePeak,
    kDampingShelf,
    kOutputHighPass,
    kBiquadCount
};

inline constexpr int kBiquadLanes = 7;

// The chain's three cascades of biquads: before the first stage, the tone
// stack, and from the voicing peak to the damping shelf.
struct CascadeRange {
    int first;
    int count;
};
inline constexpr std::array<CascadeRange, 3> kCascades{{{kPreHighPass, 2}, {kBassShelf, 4}, {kVoicingPeak, 5}}};

// The biquads of one cascade that run, in order: their number and indices.
struct CascadeSelection {
    std::int32_t count = 0;
    std::array<std::int32_t, 5> index{};
};

inline constexpr std::array<CascadeSelection, 3> kAllBiquadsRun{{{2, {kPreHighPass, kPreEmphasisShelf}},
                                                                 {4, {kBassShelf, kMiddlePeak, kContourPeak, kTrebleShelf}},
                                                                 {5,
                                                                  {kVoicingPeak, kPresencePeak, kDepthShelf,
                                                                   kResonancePeak, kDampingShelf}}}};

}  // namespace builtin_amp

class BuiltinAmpEffect final : public EffectProcessor {
public:
    BuiltinAmpEffect();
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
        return builtin_amp::FirOversampler::LatencySamples(oversamplingFactor);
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
    void UpdateVoicing(bool forceHeardGain);

    // State, public so that tests and benchmarks can look at it.
    double baseRate = 44100.0;
    double oversampledRate = 44100.0;
    std::int32_t preparedBlockSize = 0;
    std::int32_t oversamplingFactor = 1;
    std::array<builtin_amp::FirOversampler, 2> oversamplers{};
    std::array<builtin_amp::PreampStageFilter, 4> preampStageFilters{};
    std::array<float, 4> stageLevels{1.0f, 1.0f, 0.0f, 0.0f};
    float stageFadeStep = 1.0f;
    double cachedOperatingLevelDb = -18.0;
    float levelScale = 1.0f;
    std::array<builtin_amp::SmoothedBiquad, builtin_amp::kBiquadCount> biquads{};
    // Each biquad's current coefficients as lane pairs: b0, b1, b2, a1, a2,
    // b1 - a1 b0, b2 - a2 b0 (the last two for the render's AVX2 form of the
    // step), refreshed by the render whenever they move.
    std::array<std::array<builtin_amp::Double2, builtin_amp::kBiquadLanes>, builtin_amp::kBiquadCount> biquadLanes{};

    float voice = 0.0f;
    float voiceSmoothed = 0.0f;
    float parameterSmoothingPole = 0.0f;
    double coefficientSmoothingPole = 0.0;
    float gain = 0.45f;
    float gainSmoothed = 0.45f;
    double bass = 0.5;
    double middle = 0.5;
    double treble = 0.5;
    double contour = 0.2;
    double presence = 0.5;
    double outputDb = 0.0;
    float outputGainLinear = 1.0f;
    float outputGainSmoothed = 1.0f;
    std::int32_t stageCount = 2;
    double stageGainDb = 0.0;
    float stageGainLinear = 1.0f;
    float inputGainSmoothed = 1.0f;
    float bright = 0.0f;
    float preEmphasis = 0.0f;
    float powerDrive = 0.0f;
    float powerDriveSmoothed = 0.0f;
    float powerMakeupGain = 1.0f;
    float powerMakeupSmoothed = 1.0f;
    float sag = 0.0f;
    float sagSmoothed = 0.0f;
    float bias = 0.0f;
    float biasSmoothed = 0.0f;
    float character = 0.5f;
    float characterSmoothed = 0.5f;

    bool voicingDirty = true;
    bool syncRightFromLeft = false;
    // Bit b set: biquad b runs in the chain. A steady stretch clears the
    // bits of biquads that pass their input through unchanged (see
    // SteadyRuns); elsewhere all are set.
    std::uint32_t biquadsInUse = ~0u;
    // biquadsInUse as the biquads that run in each of the chain's cascades.
    std::array<builtin_amp::CascadeSelection, 3> cascadeSelections = builtin_amp::kAllBiquadsRun;

    float lastCharacter = 0.0f;
    float lastPowerDrive = 0.0f;
    float lastBias = 0.0f;
    float lastGain = 0.0f;
    float lastVoice = 0.0f;

    builtin_amp::Clippers clippers{};
    builtin_amp::PowerStageShape powerStage{};
    float heardGainCompensation = 1.0f;

    float depth = 0.4f;
    float resonance = 0.4f;
    float damping = 0.5f;

    float envelopeAttackPole = 0.0f;
    float envelopeReleasePole = 0.0f;
    std::array<float, 2> sagEnvelope{};

private:
    void UpdatePowerMakeup();
    void RefreshOperatingLevel();
    void ClearChannel(int c);
    // Sets biquadsInUse and cascadeSelections from it.
    void SelectBiquads(std::uint32_t inUse);
    // Fused: the AVX2/FMA copy, which takes forms of the filter steps and of
    // tanh that are equal up to rounding but wait less on each other; the
    // plain copy keeps the written steps.
    template <int N, bool Fused>
    void Render(const float* const* in, float* const* out, int numSamples);
    // Render compiled for AVX2 and FMA with everything it calls inlined, and
    // the choice between the two.
    template <int N>
    void RenderAvx2(const float* const* in, float* const* out, int numSamples);
    template <int N>
    void RenderFor(const float* const* in, float* const* out, int numSamples);
    template <int N, int F, bool Fused>
    void StageRun(int k, float driveAmount, float scale, builtin_amp::Float4 (&s)[F],
                  const builtin_amp::KneeBlend& blend);
    template <int N, int R>
    void InterpolateRun(const float* const* in, int first, float (&to)[N][4 * R]);
    template <int N, int R>
    void DecimateRun(float (&from)[N][4 * R], float* const* out, int first, bool* faulted);
    template <int N, bool Fused>
    void SkewedRuns(const float* const* in, float* const* out, int i, int runs, bool* faulted, float g, float v,
                    float g4, const builtin_amp::KneeBlend& blend);
    template <int N>
    void SkewedRunsAvx2(const float* const* in, float* const* out, int i, int runs, bool* faulted, float g, float v,
                        float g4, const builtin_amp::KneeBlend& blend);
    template <int N>
    void SkewedRunsPlain(const float* const* in, float* const* out, int i, int runs, bool* faulted, float g, float v,
                         float g4, const builtin_amp::KneeBlend& blend);
    template <int N, int R, bool Fused>
    int SteadyRuns(const float* const* in, float* const* out, int i, int numSamples, bool* faulted);
    template <int N, int F, bool Fused>
    void RenderSubSamples(float* const* sub, float g, float v, float g4, const builtin_amp::KneeBlend& blend);
    template <int N, int F, bool Fused>
    void FinishSubSamples(float* const* sub, builtin_amp::Double2 (&d)[F], const builtin_amp::KneeBlend& blend);
    template <int N, int F, bool Fused>
    void RenderSkewed(float* const* front, float* const* back, builtin_amp::Double2* between, float g, float v,
                      float g4, const builtin_amp::KneeBlend& blend);
};

}  // namespace raredazo
