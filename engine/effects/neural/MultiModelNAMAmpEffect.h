#pragma once

// One amplifier made of several neural models, each tagged with a position
// and with the parameter values it stands for. Per block the node picks the
// one or two models nearest the wanted values (or the "blend" position) and
// cross-fades them over 30 ms; a model that joins runs silently first so its
// state settles, outputs of models of different rates are time-aligned, and
// input and output levels can be calibrated from the models' stored levels.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/neural/NamModel.h"
#include "engine/effects/neural/NamOversamplingProcessor.h"

namespace raredazo {

class MultiModelNAMAmpEffect : public EffectProcessor {
public:
    struct ModelInstance {
        std::filesystem::path path;
        std::string parameterId;
        double position = 0.0;
        std::map<std::string, double> parameters;
        std::unique_ptr<nam::DSP> modelL, modelR;
        std::vector<float> outputL, outputR;
        std::vector<double> modelInL, modelInR, modelOutL, modelOutR;
        NamOversamplingProcessor processorL, processorR;
        NamDryDelay alignL, alignR;
        std::optional<double> inputLevel, outputLevel;
        double targetWeight = 0.0;
        double blockWeight = 0.0;
        double currentWeight = 0.0;
        bool active = false;
        int warmupRemaining = 0;
        int warmupLength = 0;
    };

    struct BlendSelection {
        std::uint64_t indexA = 0;
        std::uint64_t indexB = 0;
        double weightA = 1.0;
        double weightB = 0.0;
    };

    struct RenderGains {
        float start = 0.0f;
        float step = 0.0f;
        float dry = 0.0f;
    };

    MultiModelNAMAmpEffect();
    ~MultiModelNAMAmpEffect() override;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;
    bool SupportsMonoProcessing() const override { return true; }
    bool CanWiden() const override { return false; }
    bool KeepsChannelsSeparate() const override { return true; }
    void ProcessMono(float* input, float* output, int numSamples) QM_NONBLOCKING override;

    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string& key, const std::string& value) override;
    double GetParam(const std::string& key) const override;

    bool LoadResources(const std::vector<ResourceRef>& refs, const std::vector<std::filesystem::path>& files) override;
    bool HasResource() const override { return !mModels.empty(); }
    std::unique_ptr<DeferredRebuild> TakeDeferredRebuild() override;
    void CommitDeferredRebuild(DeferredRebuild& rebuild) override;
    std::int32_t GetLatencySamples() const override { return mLatency; }

    std::string GetType() const override { return "amp_nam_blend"; }
    std::string GetCategory() const override { return "amp"; }

    BlendSelection SelectBlendModels() const;

    // Views for tests and diagnostics.
    std::size_t ModelCount() const { return mModels.size(); }
    const ModelInstance& Model(std::size_t i) const { return *mModels[i]; }
    double GetEffectiveInputGain() const { return mEffectiveInputGain; }
    double GetEffectiveOutputGain() const { return mEffectiveOutputGain; }
    int GetOversamplingIndex() const { return mOversamplingIndex; }
    int GetAntiAliasPhaseIndex() const { return mAntiAliasPhase; }
    double GetSlimmableSize() const { return mSlimmableSize; }
    double GetWeightStep() const { return mWeightStep; }
    // True while a new oversampling or anti-alias phase waits for its deferred build.
    bool IsQualityChangePending() const { return mQualityPending; }
    // True while the left models' outputs serve both channels (same input on both).
    bool RunsOneModelForBoth() const { return mLockstep; }

    using ModelOpenFunction = std::function<std::unique_ptr<nam::DSP>(const std::filesystem::path&)>;
    class QualityBuild;

protected:
    // Where the node's models come from; the model cache unless a test says
    // otherwise. The function may run off the message thread's lock, in a
    // deferred build, so it must not depend on the node's state.
    virtual ModelOpenFunction ModelOpener() const;

private:
    BlendSelection SelectBlendModelsByParams() const;
    double Distance(const ModelInstance& model) const;
    bool Snap() const;
    void UpdateAutoGains(const BlendSelection& selection);
    void UpdateGainsAfterChange();
    void UpdateLatencyAlignment();
    // The anti-alias phase the models' resamplers run at (see BlendPhase).
    dsp::EAntiAliasFilterPhase ProcessorPhase() const;
    void ResizeModelBuffers(ModelInstance& instance, int block);
    void RePrepare();
    std::unique_ptr<nam::DSP> OpenModel(const std::filesystem::path& path) const { return ModelOpener()(path); }
    RenderGains RenderBlend(int n, bool stereo, bool rightHeld) noexcept;
    void CheckLevelRevision() noexcept;
    void RunModel(ModelInstance& model, bool right, int n) noexcept;
    void RunLeftLane(int n) noexcept;
    void RunRightLane(int n) noexcept;
    void SettleLane() const;
    // The left models alone for both channels, from here until their inputs
    // part, when every model allows it (see mLockstep).
    void RejoinLanes() noexcept;
    void ProcessChunk(const float* inL, const float* inR, float* outL, float* outR, int n) noexcept;
    void ProcessMonoChunk(const float* in, float* out, int n) noexcept;

    std::vector<std::unique_ptr<ModelInstance>> mModels;
    std::vector<float> mModelInL, mModelInR, mDryL, mDryR, mWetL, mWetR;
    static constexpr int kRightLaneCapacity = 4;
    std::array<ModelInstance*, kRightLaneCapacity> mRightLane{};
    int mRightLaneCount = 0;
    // While true, every right model's state is its left model's: both channels
    // have carried the same samples since the two were last made alike, so
    // the left models' outputs serve both and the right models do not run.
    // When the inputs part, each right model takes its left one's state first.
    bool mLockstep = false;
    double mInputGain = 1.0, mOutputGain = 1.0;
    double mAutoInputGain = 1.0, mAutoOutputGain = 1.0;
    double mEffectiveInputGain = 1.0, mEffectiveOutputGain = 1.0;
    double mCurrentInputGain = 1.0, mCurrentOutputGain = 1.0;
    double mMix = 1.0;
    double mBlend = 0.0;
    std::map<std::string, double> mTargetParameters;
    std::set<std::string> mKnownKeys;
    bool mUseCalibration = true;
    bool mEnabled = true;
    bool mPrepared = false;
    bool mSnap = false;
    std::string mBlendModeOverride;
    std::string mParameterId;
    std::uint64_t mLevelRevisionSeen = 0;
    double mWeightStep = 1.0;
    bool mResetPending = true;
    bool mQualityPending = false;
    std::uint64_t mModelsGeneration = 0;
    int mOversamplingIndex = 0;
    int mAntiAliasPhase = 0;
    double mSlimmableSize = 1.0;
    int mLatency = 0;
    NamDryDelay mDryDelayL, mDryDelayR;
    std::optional<double> mCalibrationInputLevel;
    bool mCalibrationInputLevelEnabled = true;
};

// The deferred build of a new oversampling factor or anti-alias phase: fresh
// model instances and resamplers for every model of the blend, prepared off
// the audio thread and swapped in by CommitDeferredRebuild.
class MultiModelNAMAmpEffect::QualityBuild : public DeferredRebuild {
public:
    void Build() override;

    struct Instance {
        std::filesystem::path path;
        std::unique_ptr<nam::DSP> modelL, modelR;
        NamOversamplingProcessor processorL, processorR;
        int warmupLength = 0;
    };
    ModelOpenFunction open;
    std::uint64_t generation = 0;
    double slimmableSize = 1.0;
    double hostSampleRate = 0.0;
    int maxBlockSize = 0;
    int oversamplingIndex = 0;
    int antiAliasPhaseIndex = 0;
    bool built = false;
    std::vector<std::unique_ptr<Instance>> instances;
};

}  // namespace raredazo
