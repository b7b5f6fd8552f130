#pragma once

// The effect node that plays a neural amplifier (or effect) model file:
// input gain → the model at its render rate (resampled around it when that
// differs from the host rate) → four-band tone stack → 5 Hz DC blocker →
// output gain → dry/wet mix against the dry input delayed by the resampler's
// latency. A stereo node runs a second, independent instance of the model for
// the right channel, built off the audio thread when it is wanted after
// Prepare.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/neural/NamModel.h"
#include "engine/effects/neural/NamOversamplingProcessor.h"
#include "engine/effects/neural/NeuralAmpParams.h"

namespace raredazo {

class OptimizedNAMAmpEffect : public EffectProcessor {
public:
    OptimizedNAMAmpEffect();
    ~OptimizedNAMAmpEffect() override;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;
    bool SupportsMonoProcessing() const override { return true; }
    bool CanWiden() const override { return false; }
    bool KeepsChannelsSeparate() const override { return true; }
    void SetInputLayout(ChannelLayout layout) override;
    void ProcessMono(float* input, float* output, int numSamples) QM_NONBLOCKING override;

    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string& key, const std::string& value) override;
    double GetParam(const std::string& key) const override;

    std::unique_ptr<DeferredRebuild> TakeDeferredRebuild() override;
    void CommitDeferredRebuild(DeferredRebuild& rebuild) override;

    bool LoadResource(const std::filesystem::path& file) override;
    bool LoadResources(const std::vector<ResourceRef>& refs, const std::vector<std::filesystem::path>& files) override;
    bool HasResource() const override { return mModel != nullptr; }
    std::filesystem::path GetResourcePath() const override { return mModelPath; }
    std::int32_t GetLatencySamples() const override;

    std::string GetType() const override { return "amp_nam_optimized"; }
    std::string GetCategory() const override { return "amp"; }

    // Installs a model directly (what a successful load installs), for tests
    // and for callers that built the model themselves.
    void InstallModels(std::unique_ptr<nam::DSP> model, std::unique_ptr<nam::DSP> rightModel,
                       const std::filesystem::path& path);

    // Read-only views for tests and diagnostics.
    double GetEffectiveInputGain() const { return mEffectiveInputGain; }
    double GetEffectiveOutputGain() const { return mEffectiveOutputGain; }
    double GetRenderRate() const { return mRenderRate; }
    double GetModelRate() const { return mModelRate; }
    int GetOversamplingIndex() const { return mOversamplingIndex; }
    int GetAntiAliasPhaseIndex() const { return mAntiAliasPhaseIndex; }
    double GetSlimmableSize() const { return mSlimmableSize; }
    bool GetUseCalibration() const { return mUseCalibration; }
    bool HasRightModel() const { return mRightModel != nullptr; }
    bool IsRightModelPending() const { return mRightModelPending; }
    // True while the left model's output serves both channels (same input on both).
    bool RunsOneModelForBoth() const { return mLockstep; }
    const nam::DSP* GetModel() const { return mModel.get(); }
    const nam::DSP* GetRightModel() const { return mRightModel.get(); }
    int GetDryDelay() const { return mDryDelayL.GetDelay(); }
    double GetLeftProcessorHostRate() const { return mOversamplerL.GetHostRate(); }

    class RightModelBuild;
    class QualityBuild;

protected:
    // The effect model stores through its own rows (nam_fx::kParams), which
    // keep the amplifier's keys and order.
    explicit OptimizedNAMAmpEffect(const std::array<EffectParamSpec, 8>& rows);

public:
    // True while a new oversampling or anti-alias phase waits for its deferred build.
    bool IsQualityChangePending() const { return mQualityPending; }

private:
    bool LoadModelResource(const std::filesystem::path& path);
    void RecalculateAutoGains();
    void UpdateToneStack();
    void DesignDcBlocker();
    void ConfigureModelProcessing();
    void UpdateRenderGeometry();
    bool CommitQualityBuild(QualityBuild& build);
    void ResetModelsIfNeeded();
    void ReportFailures();
    // One sub-block of at most the prepared size.
    void ProcessChunk(const float* inL, const float* inR, float* outL, float* outR, int n) noexcept;
    void ProcessMonoChunk(const float* in, float* out, int n) noexcept;
    // Runs the models on this block; returns the right channel's model output.
    const double* ProcessModels(int n, bool rightHeld) noexcept;
    void SettleLane() const;
    // Both channels through the left model alone, from here until their inputs
    // part, when the models allow it (see mLockstep).
    void RejoinLanes() noexcept;
    void OutputStage(int channel, const double* model, const float* dry, float* out, int n) noexcept;

    std::unique_ptr<nam::DSP> mModel;
    std::unique_ptr<nam::DSP> mRightModel;
    bool mWantsRightModel = true;
    bool mRightModelPending = false;
    // While true, the right model's state is the left one's: both channels
    // have carried the same samples since the two were last made alike, so
    // the left model's output serves both and the right model does not run.
    // When the inputs part, the right model takes the left one's state first.
    bool mLockstep = false;
    std::uint64_t mLoadGeneration = 0;
    std::filesystem::path mModelPath;
    double mModelRate = 44100.0;
    double mRenderRate = 44100.0;
    int mRenderBlockSize = 512;
    bool mPrepared = false;
    bool mNeedsReconfigure = false;
    bool mQualityPending = false;
    double mLastRenderRate = 0.0;
    int mLastRenderBlockSize = 0;
    // Host rate and block size of the last re-preparation: a change of either
    // alone (same render rate and render block) still needs new containers.
    double mLastHostRate = 0.0;
    int mLastMaxBlockSize = 0;
    std::vector<double> mModelInL, mModelInR, mModelOutL, mModelOutR;
    std::vector<float> mDryL, mDryR;
    NamOversamplingProcessor mOversamplerL{48000.0, 48000.0, 48000.0, 512};
    NamOversamplingProcessor mOversamplerR{48000.0, 48000.0, 48000.0, 512};
    NamDryDelay mDryDelayL, mDryDelayR;
    int mOversamplingIndex = 0;
    int mAntiAliasPhaseIndex = 0;
    double mSlimmableSize = 1.0;
    std::span<const EffectParamSpec, 8> mRows = nam_amp::kParams;
    double mInputGain = 1.0, mOutputGain = 1.0;
    double mAutoInputGain = 1.0, mAutoOutputGain = 1.0;
    double mEffectiveInputGain = 1.0, mEffectiveOutputGain = 1.0;
    double mMix = 1.0;
    bool mUseCalibration = true;
    double mModelInputLevelDbu = 0.0;
    bool mHasModelInputLevel = false;
    double mModelOutputLevelDbu = 0.0;
    bool mHasModelOutputLevel = false;
    double mCalibrationInputLevelDbu = 0.0;
    bool mHasCalibrationInputLevel = false;
    bool mCalibrationInputLevelEnabled = true;
    bool mEnabledParam = true;
    double mBassDb = 0.0, mMidDb = 0.0, mTrebleDb = 0.0, mPresenceDb = 0.0;
    biquad::StereoSection mToneStack[4];
    biquad::StereoSection mDcBlocker;
};

// The same node filed as an effect-pedal model.
class OptimizedNAMFXEffect : public OptimizedNAMAmpEffect {
public:
    OptimizedNAMFXEffect() : OptimizedNAMAmpEffect(nam_fx::kParams) {}
    std::string GetType() const override { return "fx_nam"; }
};

// The deferred build of a stereo node's second model: loaded and prepared off
// the audio thread, installed by CommitDeferredRebuild.
class OptimizedNAMAmpEffect::RightModelBuild : public DeferredRebuild {
public:
    void Build() override;

    std::uint64_t generation = 0;
    std::filesystem::path modelPath;
    double slimmableSize = 1.0;
    double hostSampleRate = 0.0;
    double modelRate = 0.0;
    int maxBlockSize = 0;
    int oversamplingFactor = 1;
    int antiAliasPhase = 0;
    std::unique_ptr<nam::DSP> model;
    NamOversamplingProcessor processor;
};

// The deferred build of a new oversampling factor or anti-alias phase: fresh
// model instances with their resamplers and dry delays, prepared off the audio
// thread and swapped in by CommitDeferredRebuild.
class OptimizedNAMAmpEffect::QualityBuild : public DeferredRebuild {
public:
    void Build() override;

    std::uint64_t generation = 0;
    std::filesystem::path modelPath;
    bool withRightModel = false;
    double slimmableSize = 1.0;
    double hostSampleRate = 0.0;
    double modelRate = 0.0;
    int maxBlockSize = 0;
    int oversamplingIndex = 0;
    int antiAliasPhaseIndex = 0;
    bool built = false;
    std::unique_ptr<nam::DSP> model;
    std::unique_ptr<nam::DSP> rightModel;
    NamOversamplingProcessor processorL;
    NamOversamplingProcessor processorR;
    NamDryDelay dryDelayL, dryDelayR;
};

}  // namespace raredazo
