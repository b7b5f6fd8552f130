#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/framework/EffectTypeInfo.h"
#include "engine/effects/pitch/PitchTracker.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

namespace auto_arp {

inline constexpr std::array<const char*, 7> kStepRateLabels{"1/4 Note",    "1/8 Note",     "1/16 Note",   "1/32 Note",
                                                            "1/8 Triplet", "1/16 Triplet", "1/32 Triplet"};
inline constexpr std::array<const char*, 6> kPatternLabels{"Major Triad", "Minor Triad", "Power Chord",
                                                           "Octaves",     "Custom",      "Random"};
inline constexpr std::array<const char*, 3> kDirectionLabels{"Up", "Down", "Up-Down"};
// numSteps counts from 2: label i names 2 + i steps.
inline constexpr std::array<const char*, 7> kStepCountLabels{"2", "3", "4", "5", "6", "7", "8"};
inline constexpr std::array<const char*, 3> kPitchModeLabels{"Always", "Above", "Below"};

// A custom step: the nearest whole semitone, halves away from zero.
constexpr EffectParamSpec StepRow(const char* key, const char* name, double defaultValue) {
    return {key, name, defaultValue, -24.0, 24.0, "st", "steps", true, 1.0, {}, ParamTaper::None, ParamSnap::Round};
}

// Every row ignores a value that is not finite.
inline constexpr std::array<EffectParamSpec, 18> kParams{{
    {"stepRate", "Step Rate", 1.0, 0.0, 6.0, "enum", "timing", false, 1.0, kStepRateLabels, ParamTaper::None},
    {"pattern", "Pattern", 0.0, 0.0, 5.0, "enum", "pattern", false, 1.0, kPatternLabels, ParamTaper::None},
    {"direction", "Direction", 0.0, 0.0, 2.0, "enum", "pattern", false, 1.0, kDirectionLabels, ParamTaper::None},
    {"numSteps", "Steps", 4.0, 2.0, 8.0, "enum", "pattern", false, 1.0, kStepCountLabels, ParamTaper::None},
    {"gate", "Gate", 0.8, 0.05, 1.0, "", "envelope", false, 0.0, {}, ParamTaper::None},
    {"attack", "Attack", 0.05, 0.0, 0.5, "", "envelope", false, 0.0, {}, ParamTaper::None},
    {"release", "Release", 0.08, 0.0, 0.5, "", "envelope", false, 0.0, {}, ParamTaper::None},
    StepRow("step0", "Step 1", 0.0),
    StepRow("step1", "Step 2", 4.0),
    StepRow("step2", "Step 3", 7.0),
    StepRow("step3", "Step 4", 12.0),
    StepRow("step4", "Step 5", 0.0),
    StepRow("step5", "Step 6", 0.0),
    StepRow("step6", "Step 7", 0.0),
    StepRow("step7", "Step 8", 0.0),
    {"pitchMode", "Pitch Trigger", 0.0, 0.0, 2.0, "enum", "trigger", false, 1.0, kPitchModeLabels, ParamTaper::None},
    {"pitchThreshold", "Pitch", 330.0, 50.0, 2000.0, "Hz", "trigger", false, 0.0, {}, ParamTaper::None},
    {"mix", "Mix", 0.8, 0.0, 1.0, "", "", false, 0.0, {}, ParamTaper::None},
}};

}  // namespace auto_arp

// Splice-based time-domain stereo pitch shifter of the auto arpeggiator. The
// input is kept in rings; one fractional read head moves by (1 - ratio) per
// sample and, when it runs out of room, jumps to a delay whose waveform
// continues the current one (normalised correlation on a decimated mono copy,
// refined at full rate); the owner crossfades the jump. Prepare allocates.
class TimeDomainPitchShifter {
public:
    void Prepare(double fs);
    void Clear();
    void Write(float left, float right);
    // Catmull-Rom read `delay` samples behind the newest frame (0 = newest).
    void ReadStereo(double delay, float& left, float& right) const;
    // A read delay in [minDelay, maxDelay] continuing the waveform at `delay`.
    double FindSplice(double delay, double minDelay, double maxDelay, double& score) const;

    double sampleRate = 48000.0;
    int decimation = 4;
    double crossfadeLength = 288.0;
    double minimumJump = 192.0;
    double searchRange = 768.0;
    double guard = 24.0;
    int coarseWindow = 120;
    int fineWindow = 240;
    int latency = 480;
    double maximumDelay = 8184.0;
    std::vector<float> left, right;
    std::size_t length = 0;
    std::size_t mask = 0;
    std::uint64_t writePosition = 0;
    std::vector<float> mono;
    std::size_t monoIndex = 0;
    std::vector<float> decimated;
    std::size_t decimatedLength = 0;
    std::size_t decimatedIndex = 0;
    std::uint64_t decimatedCount = 0;
    float accumulator = 0.0f;
    int phase = 0;

private:
    double Correlate(const std::vector<float>& ring, std::size_t ringLength, std::size_t newest, std::int64_t ageA,
                     std::int64_t ageB, int window) const;
};

// "arp_auto": a tempo-synced arpeggiator that pitch-shifts the incoming guitar
// by one interval per step and shapes each step with an attack, gate and
// release envelope; optionally it runs only while the played pitch is above
// or below a threshold.
class AutoArpEffect : public EffectProcessor {
public:
    static constexpr std::array<double, 7> kBeatFractions = {1.0, 0.5, 0.25, 0.125, 1.0 / 3.0, 1.0 / 6.0, 1.0 / 12.0};
    static constexpr std::array<std::array<int, 9>, 5> kPatternTable = {{
        {0, 4, 7, 12, -1, -1, -1, -1, -1},
        {0, 3, 7, 12, -1, -1, -1, -1, -1},
        {0, 7, 12, -1, -1, -1, -1, -1, -1},
        {0, 12, -1, -1, -1, -1, -1, -1, -1},
        {-1, -1, -1, -1, -1, -1, -1, -1, -1},
    }};

    AutoArpEffect();
    ~AutoArpEffect() override = default;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;
    bool CanWiden() const override { return false; }
    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string& /*key*/, const std::string& /*value*/) override {}
    double GetParam(const std::string& key) const override;
    std::int32_t GetLatencySamples() const override;
    std::string GetType() const override { return "arp_auto"; }
    std::string GetCategory() const override { return "modulation"; }

    static int CustomStepIndex(std::string_view key);
    // The row of auto_arp::kParams that a key names.
    static consteval std::size_t Row(std::string_view key) { return RowOf(auto_arp::kParams, key); }

    // For inspection.
    std::span<const int> StepList() const { return {steps_.data(), static_cast<std::size_t>(stepCount_)}; }
    bool IsRunning() const { return running_; }
    double SmoothedFrequency() const { return smoothedFrequency_; }
    int CurrentStepValue() const { return currentValue_; }

private:
    void RebuildStepList();
    void UpdatePhaseIncrement();
    void Restart();
    void ProcessChunk(const float* inL, const float* inR, float* outL, float* outR, int n);
    void PitchTrigger(const float* inL, int n);
    void StartShift(int semitones);

    double bpm_ = 120.0;
    int stepRate_ = 1;
    int numSteps_ = 4;
    int pattern_ = 0;
    int direction_ = 0;
    float gate_ = 0.8f;
    float attack_ = 0.05f;
    float release_ = 0.08f;
    std::array<int, 8> custom_ = {0, 4, 7, 12, 0, 0, 0, 0};
    double mix_ = 0.8;
    int pitchMode_ = 0;
    double pitchThreshold_ = 330.0;
    double rate_ = 48000.0;
    int largestBlock_ = 512;
    bool prepared_ = false;
    double stepPhase_ = 0.0;
    double phaseIncrement_ = 0.0;
    int stepIndex_ = 0;
    int currentValue_ = 0;
    bool randomValues_ = false;
    bool randomOrder_ = false;
    std::mt19937 generator_;
    std::array<int, 14> steps_ = {};
    int stepCount_ = 1;
    TimeDomainPitchShifter shifter_;
    double targetSemitones_ = 0.0;
    double currentSemitones_ = 0.0;
    double ratio_ = 1.0;
    double delay_ = 2.0;
    double oldDelay_ = 2.0;
    bool crossfading_ = false;
    int crossfadePosition_ = 0;
    double score_ = 1.0;
    bool wetActive_ = false;
    float wetFade_ = 0.0f;
    float wetFadeStep_ = 1.0f / 240.0f;
    PitchTracker tracker_;
    bool triggerInitialised_ = false;
    std::uint64_t lastDetection_ = 0;
    int evaluationInterval_ = 2048;
    int sampleCounter_ = 0;
    double energySum_ = 0.0;
    double lastTracked_ = 0.0;
    double lastEvaluated_ = 0.0;
    double smoothedFrequency_ = 0.0;
    int triggerCount_ = 0;
    bool running_ = true;
};

}  // namespace raredazo
