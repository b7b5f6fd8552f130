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
#include "engine/foundation/Realtime.h"

namespace raredazo {

// "octave": a voice an octave up and one an octave down, each from its own
// phase-vocoder stretcher, summed through a one-pole tone low-pass and mixed
// with the dry signal delayed to line up with them.
class OctaveEffect : public EffectProcessor {
public:
    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;

    bool CanWiden() const override { return false; }
    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string& key) const override;
    std::int32_t GetLatencySamples() const override;
    // Fresh stretchers for restarts are built off the audio thread.
    std::unique_ptr<DeferredRebuild> TakeDeferredRebuild() override;
    void CommitDeferredRebuild(DeferredRebuild& rebuild) override;

    std::string GetType() const override { return "octave"; }
    std::string GetCategory() const override { return "pitch"; }

    float ToneCoefficient() const { return toneCoefficient_; }

private:
    bool Bypassed() const { return mix_ <= 0.0f || (octaveUp_ <= 0.0f && octaveDown_ <= 0.0f); }
    // Latency is read from other threads while parameters change.
    void UpdateReportedLatency();
    int StretchLatency() const;
    void UpdateTone();
    void ProcessBlock(const float* inL, const float* inR, float* outL, float* outR, int n);

    double preparedRate_ = 48000.0;
    int preparedBlock_ = 0;
    bool prepared_ = false;
    bool needsEngage_ = true;
    std::atomic<std::int32_t> reportedLatency_{0};
    float octaveUp_ = 0.6f;
    float octaveDown_ = 0.6f;
    float tone_ = 0.5f;
    float mix_ = 1.0f;
    float toneCoefficient_ = 0.0f;
    float toneState_[2] = {0.0f, 0.0f};
    PhaseVocoderStretcher upStretcher_;
    PhaseVocoderStretcher downStretcher_;
    SignalsmithDryHistory dryHistory_;
    std::vector<float> upOutLeft_, upOutRight_, downOutLeft_, downOutRight_;
    std::vector<float> inLeft_, inRight_;
};

}  // namespace raredazo
