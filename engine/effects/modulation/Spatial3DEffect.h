#pragma once

// Spatial 3D panner ("spatial_3d"): places the mono sum of the input around the
// listener with a small head model (time and level differences, head shadow,
// pinna notch, front/back shelf, back comb), inverse-distance gain, air
// absorption, an optional Doppler distance delay and a four-tap room, and moves
// it along seven motion paths. The dry path is delayed by the latency so dry
// and wet stay aligned.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/framework/EffectTypeInfo.h"
#include "engine/effects/time/TempoSync.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

namespace spatial3d {
inline constexpr double kMinMotionRateHz = 0.01;
inline constexpr double kMaxMotionRateHz = 4.0;

inline constexpr std::array<const char*, 7> kMotionModeLabels{"Off",    "Orbit", "Arc",     "Figure 8",
                                                              "Spiral", "Drift", "Pendulum"};
inline constexpr std::array<const char*, 2> kMotionDirectionLabels{"Forward", "Reverse"};
inline constexpr std::array<const char*, 2> kListenModeLabels{"Headphones", "Speakers"};
inline constexpr std::array<const char*, 2> kDelayModeLabels{"Smooth", "Doppler"};

// The effect's parameter rows, from which the catalogue builds its entry and
// through which the effect stores: every row ignores a value that is not
// finite, the continuous ones keep any value in range (their steps guide the
// controls only) and the choices take the whole part. Unlike the other
// tempo-synced types, the panner's division starts at a whole bar.
inline constexpr std::array<EffectParamSpec, 19> kParams{{
    {"azimuth", "Azimuth", 0.0, -180.0, 180.0, "deg", "Position", false, 0.5, kNoLabels, ParamTaper::None,
     ParamSnap::Free},
    {"elevation", "Elevation", 0.0, -90.0, 90.0, "deg", "Position", false, 0.5, kNoLabels, ParamTaper::None,
     ParamSnap::Free},
    {"distance", "Distance", 1.5, 0.2, 10.0, "m", "Position", false, 0.05, kNoLabels, ParamTaper::None,
     ParamSnap::Free},
    {"motionMode", "Motion", 0.0, 0.0, 6.0, "enum", "Motion", false, 1.0, kMotionModeLabels, ParamTaper::None,
     ParamSnap::Truncate},
    {"motionRate", "Rate", 0.06, kMinMotionRateHz, kMaxMotionRateHz, "Hz", "Motion", false, 0.01, kNoLabels,
     ParamTaper::None, ParamSnap::Free},
    {"syncMode", "Sync", 0.0, 0.0, 1.0, "enum", "Motion", false, 1.0, tempo_sync::kSyncModeLabelNames, ParamTaper::None,
     ParamSnap::Truncate},
    {"syncDivision", "Division", 0.0, 0.0, 14.0, "enum", "Motion", false, 1.0, tempo_sync::kDivisionLabelNames,
     ParamTaper::None, ParamSnap::Truncate},
    {"motionDepth", "Sweep", 0.6, 0.0, 1.0, "amount", "Motion", false, 0.01, kNoLabels, ParamTaper::None,
     ParamSnap::Free},
    {"motionElevDepth", "Height Sweep", 0.3, 0.0, 1.0, "amount", "Motion", false, 0.01, kNoLabels, ParamTaper::None,
     ParamSnap::Free},
    {"motionDistDepth", "Distance Sweep", 0.2, 0.0, 1.0, "amount", "Motion", false, 0.01, kNoLabels, ParamTaper::None,
     ParamSnap::Free},
    {"motionDirection", "Direction", 0.0, 0.0, 1.0, "enum", "Motion", true, 1.0, kMotionDirectionLabels,
     ParamTaper::None, ParamSnap::Truncate},
    {"motionPhase", "Start Phase", 0.0, 0.0, 360.0, "deg", "Motion", true, 1.0, kNoLabels, ParamTaper::None,
     ParamSnap::Free},
    {"motionSmooth", "Glide", 0.4, 0.0, 1.0, "amount", "Motion", true, 0.01, kNoLabels, ParamTaper::None,
     ParamSnap::Free},
    {"motionSeed", "Drift Seed", 1.0, 0.0, 999.0, "amount", "Motion", true, 1.0, kNoLabels, ParamTaper::None,
     ParamSnap::Truncate},
    {"roomAmount", "Room", 0.25, 0.0, 1.0, "amount", "Space", false, 0.01, kNoLabels, ParamTaper::None,
     ParamSnap::Free},
    {"listenMode", "Listening", 0.0, 0.0, 1.0, "enum", "Space", false, 1.0, kListenModeLabels, ParamTaper::None,
     ParamSnap::Truncate},
    {"delayMode", "Movement", 0.0, 0.0, 1.0, "enum", "Space", true, 1.0, kDelayModeLabels, ParamTaper::None,
     ParamSnap::Truncate},
    {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "Output", false, 0.01, kNoLabels, ParamTaper::None, ParamSnap::Free},
    {"outputTrim", "Trim", 0.0, -12.0, 12.0, "dB", "Output", true, 0.1, kNoLabels, ParamTaper::None, ParamSnap::Free},
}};

}  // namespace spatial3d

class Spatial3DEffect : public EffectProcessor {
public:
    // One sub-block's rendering values, from ComputeCoefficients.
    struct CoefficientSet {
        double delay[2] = {0.0, 0.0};
        float gain[2] = {1.0f, 1.0f};
        float shadowAmount[2] = {0.0f, 0.0f};
        float shadowPole[2] = {0.0f, 0.0f};
        float airAmount = 0.0f;
        float airPole = 0.0f;
        float combAmount = 0.0f;
        float roomSend = 0.0f;
        float roomPole = 0.0f;
    };

    Spatial3DEffect() = default;
    ~Spatial3DEffect() override = default;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** in, float** out, int numSamples) QM_NONBLOCKING override;
    bool SupportsMonoProcessing() const override { return false; }
    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string& /*key*/, const std::string& /*value*/) override {}
    double GetParam(const std::string& key) const override;
    std::int32_t GetLatencySamples() const override { return prepared_ ? latency_ : 0; }
    std::string GetType() const override { return "spatial_3d"; }
    std::string GetCategory() const override { return "modulation"; }

    double EffectiveMotionRateHz() const;
    void AdvanceMotionAndSmoothing(int numSamples);
    CoefficientSet ComputeCoefficients(bool speakers, float roomAmount);

private:
    struct Ring {
        std::vector<float> data;
        std::size_t index = 0;
    };

    // Double-precision coefficients, single-precision states flushed like the one-poles'.
    using Biquad = biquad::FlushedSection<double, float>;

    // The row of spatial3d::kParams that a key names.
    static consteval std::size_t Row(std::string_view key) { return RowOf(spatial3d::kParams, key); }
    double Pole(double cutoff) const;
    float ReadMain(double delay) const;

    // Parameters.
    double azimuth_ = 0.0;
    double elevation_ = 0.0;
    double distance_ = 1.5;
    float mix_ = 1.0f;
    float roomAmount_ = 0.25f;
    int listenMode_ = 0;
    int delayMode_ = 0;
    double outputTrim_ = 0.0;
    int motionMode_ = 0;
    double motionRate_ = 0.06;
    int syncMode_ = 0;
    int syncDivision_ = 0;
    double bpm_ = 120.0;
    double motionDepth_ = 0.6;
    double motionElevDepth_ = 0.3;
    double motionDistDepth_ = 0.2;
    double motionPhase_ = 0.0;
    int motionDirection_ = 0;
    double motionSmooth_ = 0.4;
    int motionSeed_ = 1;

    // Read-outs.
    double currentAzimuth_ = 0.0;
    double currentElevation_ = 0.0;
    double currentDistance_ = 1.5;
    double currentItdUs_ = 0.0;
    double currentIldDb_ = 0.0;

    Ring main_, comb_, room_, dryL_, dryR_;
    float shadowState_[2] = {0.0f, 0.0f};
    float airState_ = 0.0f;
    float roomState_[2] = {0.0f, 0.0f};
    Biquad notch_[2];
    Biquad shelf_[2];
    std::array<double, 7> motionPhases_{};
    std::array<double, 4> offsets_{};
    int offsetSeed_ = -1;
    std::array<std::size_t, 4> roomTaps_{};
    std::size_t combTap_ = 0;
    double smoothAzimuth_ = 0.0;
    double smoothElevation_ = 0.0;
    double smoothDistance_ = 1.5;
    bool positionInitialised_ = false;
    double previousDelay_[2] = {0.0, 0.0};
    float previousGain_[2] = {1.0f, 1.0f};
    double latestItdUs_ = 0.0;
    double latestIldDb_ = 0.0;
    std::int32_t latency_ = 0;
    bool prepared_ = false;
};

}  // namespace raredazo
