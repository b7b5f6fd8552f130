#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "engine/effects/cabinets/CabinetFilters.h"
#include "engine/effects/cabinets/SimpleCabVoicer.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/framework/Smoother.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

// The cabinet without an impulse ("cab_simple"): per side a speaker drive,
// the cabinet chain the voicer designs, a short delay line and two
// microphones tapping it with their own time of flight and a low-passed
// reflection. Every design change glides: coefficients and gains ramp over
// 15 ms, delays slew by at most 0.05 samples per sample, the drive follows a
// 20 ms one-pole. Works sample by sample in double precision.
class SimpleCabEffect : public EffectProcessor {
public:
    SimpleCabEffect();
    ~SimpleCabEffect() override = default;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;

    bool KeepsChannelsSeparate() const override { return true; }

    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string& key) const override;

    // Analytic magnitude response, in dB, of the current parameter values.
    bool GetFrequencyResponse(std::span<const double> frequenciesHz, std::span<double> magnitudesDb) const override;

    std::string GetType() const override { return "cab_simple"; }
    std::string GetCategory() const override { return "cab"; }

    void Configure(double sampleRate);
    void UpdateDesign();

    int RampLength() const { return rampLength_; }
    int DelayLineLength() const { return delayMask_ + 1; }
    // Current level in dB the design update chose (for tests and analysis).
    double LevelDb() const { return levelDb_; }
    const simple_cab::Voicer& GetVoicer() const { return voicer_; }
    // Current direct delay, in samples, of microphone mic (0, 1) on side (0 left, 1 right).
    double MicDirectDelay(int side, int mic) const {
        const SideState& s = sides_[static_cast<std::size_t>(side)];
        return mic == 0 ? s.mic.directDelay : s.mic2.directDelay;
    }
    const std::array<double, simple_cab::kParamCount>& Params() const { return params_; }

private:
    using Ramp = LinearRamp<double>;
    // The filters glide together with the gains: each takes one step per
    // sample of the shared ramp, whether or not its path is heard.
    using RampedBiquad = biquad::SmoothedSection;
    struct MicState {
        std::array<RampedBiquad, 3> filters;
        Ramp gain, reflectionGain;
        double directDelay = 0.0, directDelayTarget = 0.0;
        double reflectionDelay = 0.0, reflectionDelayTarget = 0.0;
        double reflectionPole = 0.0;
        double reflectionState = 0.0;
    };
    struct SideState {
        std::array<RampedBiquad, 7> cabinet;
        MicState mic, mic2;
        std::vector<double> delayLine;
    };

    simple_cab::Settings CurrentSettings() const;
    void StartRamps();
    void ClearSide(SideState& side);
    double ReadDelay(const SideState& side, double delay) const;

    std::array<double, simple_cab::kParamCount> params_{};
    simple_cab::Voicer voicer_;
    double configuredRate_ = 44100.0;
    SpeakerDrive drive_;
    std::array<SideState, 2> sides_;
    Ramp levelGain_, outputGain_, mix_;
    double levelDb_ = 0.0;
    int rampLength_ = 1;
    int rampRemaining_ = 0;
    int writeIndex_ = 0;
    int delayMask_ = 0;
};

namespace simple_cab {

// The design of a parameter vector (indexed like kParams) with its level,
// output gain and mix filled in, as the effect's design update makes it.
Design DesignFromParams(const std::array<double, kParamCount>& params, const Voicer& voicer);
// Magnitude in dB (floor -200) of a full design, dry part included, at f Hz.
double DesignResponseDb(const Design& design, double frequencyHz, double sampleRate);

struct MatchResult {
    std::array<double, kParamCount> params{};
    double rmsErrorDb = 0.0;
};

// Standard deviation, in dB, of the difference between the response of params
// and the target over the frequencies; a constant offset costs nothing.
double ShapeErrorDb(const std::array<double, kParamCount>& params, std::span<const double> frequencies,
                    std::span<const double> targetDb, const Voicer& voicer);
// Fits size, bass, mids, presence, brightness and mic position for every
// cabinet and mic type to a target given on the 42-point grid of
// MatchingGrid(); rmsErrorDb is -1 when the target does not hold 42 values.
MatchResult MatchResponse(std::span<const double> targetDb, const Voicer& voicer);
// 70 Hz x 2^(k/6), k = 0..41.
std::array<double, 42> MatchingGrid();

}  // namespace simple_cab

}  // namespace raredazo
