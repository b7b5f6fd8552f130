#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/pitch/PhaseVocoderStretcher.h"
#include "engine/effects/pitch/PitchParams.h"
#include "engine/effects/pitch/SignalsmithDryHistory.h"
#include "engine/effects/pitch/SpliceTransposer.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

// The frame of the transpose and pitch-shift effects: three paths (dry, the
// phase-vocoder stretcher "High Quality", the splice transposer "Low
// Latency") mixed by weights that ramp in 10 ms toward targets chosen per
// block. An engine switched in is first primed from the recent dry input. A
// new shift retunes the running stretcher at the start of the next block.
class PitchEngineEffect : public EffectProcessor {
public:
    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;

    bool CanWiden() const override { return false; }
    void SetConfig(const std::string&, const std::string&) override {}
    std::int32_t GetLatencySamples() const override;
    std::string GetCategory() const override { return "pitch"; }

    // The stretcher's spare engine, used up by a restart, is built off the
    // audio thread (a new shift needs no rebuild).
    std::unique_ptr<DeferredRebuild> TakeDeferredRebuild() override;
    void CommitDeferredRebuild(DeferredRebuild& rebuild) override;

    float DryWeight() const { return dryWeight_; }
    float StretchWeight() const { return stretchWeight_; }
    float SpliceWeight() const { return spliceWeight_; }

protected:
    virtual bool HasShift() const = 0;
    virtual double ShiftSemitones() const = 0;
    virtual double TonalityLimitHz() const = 0;
    // The row of the "semitones" parameter, whose range the shift stays in.
    virtual const EffectParamSpec& ShiftRow() const = 0;
    // Gives the transposer its target (and glide) for the current shift.
    virtual void HandShiftToTransposer() = 0;

    // The pitch factor of a shift.
    static float Factor(double semitones);
    void RetuneStretcher();
    int SpliceLatency() const;
    // Latency is read from other threads while parameters change: it is kept
    // in an atomic, refreshed whenever the shift, the engine or the stretcher does.
    void UpdateReportedLatency();

    double mix_ = 1.0;
    int engine_ = 0;
    bool prepared_ = false;
    SpliceTransposer transposer_;

private:
    void ProcessBlock(const float* inL, const float* inR, float* outL, float* outR, int n);

    std::atomic<std::int32_t> reportedLatency_{0};
    // While nothing is shifted and no engine is heard the node is a copy and
    // the engines' histories rest; when a shift turns on they are fed this
    // many samples of the dry signal before an engine fades in.
    std::int64_t warmupSamples_ = 0;
    std::int64_t warmedSamples_ = 0;
    bool stretchNeedsEngage_ = true;
    bool spliceNeedsEngage_ = true;
    float rampStep_ = 1.0f / 480.0f;
    float dryWeight_ = 1.0f, stretchWeight_ = 0.0f, spliceWeight_ = 0.0f;
    PhaseVocoderStretcher stretcher_;
    SignalsmithDryHistory dryHistory_;
    std::vector<float> stretchOutLeft_, stretchOutRight_;
    std::vector<float> inLeft_, inRight_;
};

// "transpose": a fixed shift in whole semitones, -36..12; also the
// "global_transpose" node of every signal path.
class TransposeEffect : public PitchEngineEffect {
public:
    void SetParam(const std::string& key, double value) override;
    double GetParam(const std::string& key) const override;
    std::string GetType() const override { return "transpose"; }

protected:
    bool HasShift() const override { return semitones_ != 0; }
    double ShiftSemitones() const override { return semitones_; }
    double TonalityLimitHz() const override { return 16000.0; }
    const EffectParamSpec& ShiftRow() const override {
        return transpose::kParams[RowOf(transpose::kParams, "semitones")];
    }
    void HandShiftToTransposer() override;

private:
    int semitones_ = 0;
};

// "pitch_shift": a free or semitone-stepped shift limited to a range an
// expression pedal sweeps.
class PitchShiftEffect : public PitchEngineEffect {
public:
    void SetParam(const std::string& key, double value) override;
    double GetParam(const std::string& key) const override;
    bool GetAutomationRange(const std::string& key, ParamRange& range) const override;
    std::string GetType() const override { return "pitch_shift"; }

    double EffectiveSemitones() const { return effectiveSemitones_; }

protected:
    bool HasShift() const override { return std::abs(effectiveSemitones_) >= 1e-9; }
    double ShiftSemitones() const override { return effectiveSemitones_; }
    double TonalityLimitHz() const override { return 8000.0; }
    const EffectParamSpec& ShiftRow() const override {
        return pitch_shift::kParams[RowOf(pitch_shift::kParams, "semitones")];
    }
    void HandShiftToTransposer() override;

private:
    void RecomputeShift();

    double semitones_ = 0.0;
    double minSemitones_ = -12.0;
    double maxSemitones_ = 12.0;
    bool stepMode_ = true;
    double effectiveSemitones_ = 0.0;
};

}  // namespace raredazo
