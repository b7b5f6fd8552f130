/*
 * Runs stereo or mono audio through a neural amplifier model, a tone stack, a DC blocker and a
 * dry/wet mix. Setters and loaders store values, then ConfigureModelProcessing works out the
 * render rate and re-prepares the resamplers and dry delays if something they depend on has
 * changed. Prepare must come first: until then the audio is copied through and settings are only
 * stored. Costly changes on a prepared node go through TakeDeferredRebuild, Build and
 * CommitDeferredRebuild, with a generation count and a copy of the settings showing whether the
 * result still fits. The right channel reuses the left model's output while both inputs are
 * bit-identical, and otherwise may run on a second thread.
 */
#include "engine/effects/neural/OptimizedNAMAmpEffect.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <numbers>
#include <thread>

#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/EffectMath.h"
#include "engine/effects/neural/NamModelCache.h"
#include "engine/effects/neural/NamParamValues.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/RealtimeParallel.h"
#include "engine/foundation/SessionLog.h"

namespace raredazo {

namespace {

constexpr const char* kLogPrefix = "[OptimizedNAMAmpEffect] ERROR: ";

double DbToGain(double db) {
    return std::exp(db * 0.05 * std::numbers::ln10);
}

using namparams::Clamp;
using namparams::ParseNumber;

// Turns a stored number into an index from 0 to hi inclusive. With hi = 5, 2.6 becomes 3, 9
// becomes 5 and -1 becomes 0. The finite check comes first because casting NaN to int is
// undefined.
int RoundIndex(double v, int hi) {
    if (!std::isfinite(v)) return 0;
    return static_cast<int>(Clamp(std::round(v), 0.0, hi));
}

using effect_math::Finite;

}  // namespace

OptimizedNAMAmpEffect::OptimizedNAMAmpEffect() = default;
// mRows is a span, so it only points at the given array: the array must outlive the node.
OptimizedNAMAmpEffect::OptimizedNAMAmpEffect(const std::array<EffectParamSpec, 8>& rows) : mRows(rows) {}

// Waits before the members are destroyed, because a late right lane still reads mRightModel and
// writes mModelOutR.
OptimizedNAMAmpEffect::~OptimizedNAMAmpEffect() {
    SettleLane();
}

// The right model's lane may still run on the dual-lane worker after a block
// that stopped waiting for it; whatever touches the right model, its
// resampler or its buffers outside the audio callback waits for it first.
void OptimizedNAMAmpEffect::SettleLane() const {
    // The executor is shared, and this node's address is the key: the same pointer goes to Run and
    // Holds, so only this node's lane is waited for.
    rtparallel::DualLaneExecutor::Instance().Release(this);
}

// The && chain ends in CopyStateFrom, so the copy is tried only once both models exist and both
// processors are prepared without a container. Its result decides mLockstep: a model that refuses
// the copy leaves the lanes running separately. Settling first matters because the copy overwrites
// state the worker may still be using.
void OptimizedNAMAmpEffect::RejoinLanes() noexcept {
    SettleLane();
    // A resampler's own state is not copied, so only models run at the host rate go in step.
    mLockstep = mModel && mRightModel && mOversamplerL.IsPrepared() && mOversamplerR.IsPrepared() &&
                !mOversamplerL.UsesContainer() && !mOversamplerR.UsesContainer() && mRightModel->CopyStateFrom(*mModel);
}

// ---- Gains and filters ----------------------------------------------------------

void OptimizedNAMAmpEffect::RecalculateAutoGains() {
    // Starts from unity, so switching calibration off or losing a level also undoes an earlier
    // correction.
    mAutoInputGain = 1.0;
    mAutoOutputGain = 1.0;
    if (mUseCalibration && mCalibrationInputLevelEnabled && mHasCalibrationInputLevel) {
        // A model trained at 12 dBu behind an interface calibrated to 18 dBu gets 18 - 12 = +6 dB,
        // a gain of about 1.995. The clamp to 24 dB either way keeps the factor between about
        // 0.063 and 15.8.
        if (mHasModelInputLevel)
            mAutoInputGain = std::pow(10.0, Clamp(mCalibrationInputLevelDbu - mModelInputLevelDbu, -24.0, 24.0) / 20.0);
        // The output correction runs the other way, from model to interface: a model output level
        // of 15 dBu against 18 dBu gives -3 dB, about 0.708. Input and output are corrected
        // independently, so a model may carry just one of the levels.
        if (mHasModelOutputLevel)
            mAutoOutputGain =
                std::pow(10.0, Clamp(mModelOutputLevelDbu - mCalibrationInputLevelDbu, -24.0, 24.0) / 20.0);
    }
    // The audio code reads only these products, so a change to a user gain or an automatic gain
    // has to refresh them.
    mEffectiveInputGain = mInputGain * mAutoInputGain;
    mEffectiveOutputGain = mOutputGain * mAutoOutputGain;
}

void OptimizedNAMAmpEffect::UpdateToneStack() {
    const double fs = sampleRate;
    // Written as a negated comparison so that a NaN rate is turned away as well as zero and
    // negative ones.
    if (!(fs > 0.0)) return;
    constexpr double kShelfQ = 0.7071067811865476;
    // Four sections in series: low shelf at 100 Hz, peaks at 500 Hz and 6300 Hz, and a high shelf
    // at 3200 Hz. Only coefficients are assigned, so this can run again for each knob change.
    // OutputStage skips the whole stack when the four gains are flat.
    mToneStack[0].coeffs = biquad::LowShelf(100.0, kShelfQ, mBassDb, fs);
    mToneStack[1].coeffs = biquad::Peaking(500.0, 1.0, mMidDb, fs);
    mToneStack[2].coeffs = biquad::HighShelf(3200.0, kShelfQ, mTrebleDb, fs);
    mToneStack[3].coeffs = biquad::Peaking(6300.0, 1.5, mPresenceDb, fs);
}

void OptimizedNAMAmpEffect::DesignDcBlocker() {
    const double fs = sampleRate;
    if (!(fs > 0.0)) return;
    mDcBlocker.coeffs = biquad::HighPass(5.0, 0.7071067811865476, fs);
}

// ---- Model path configuration ------------------------------------------------------

void OptimizedNAMAmpEffect::ConfigureModelProcessing() {
    // The geometry comes first because ResetModelsIfNeeded compares mRenderRate and
    // mRenderBlockSize with their last values and prepares the models with mModelRate.
    UpdateRenderGeometry();
    DesignDcBlocker();
    ResetModelsIfNeeded();
}

// Derives the model's rate, the rate it is rendered at and the largest block at that rate. It only
// computes numbers and touches no processor, so CommitQualityBuild can call it after swapping in
// processors that are already prepared.
void OptimizedNAMAmpEffect::UpdateRenderGeometry() {
    const double fs = sampleRate;
    const int B = std::max(maxBlockSize, 1);
    if (mModel) {
        mModelRate = NamModelRate(*mModel);
    } else {
        mModelRate = fs;
    }
    const int index = std::clamp(mOversamplingIndex, 0, 5);
    // The index is a power of two: 0 means no oversampling, 1 means 2x and 5 means 32x.
    const int F = 1 << index;
    // With oversampling the render rate is a whole multiple of the model's rate, the one nearest
    // to F times the host rate and at least 1x. Host 44100, model 48000 and index 1: 88200 / 48000
    // = 1.84 rounds to 2, so the model renders at 96000. At index 0 it renders at its own rate
    // whatever the host runs at.
    if (fs <= 0.0 || mOversamplingIndex < 1 || !(mModelRate > 0.0))
        mRenderRate = mModelRate;
    else
        mRenderRate = std::max(1.0, std::round(F * fs / mModelRate)) * mModelRate;
    // Rounds the block up and adds one sample of headroom. 512 host samples rendered at 96000 from
    // 44100 come to 1114.6, so 1115 + 1 = 1116.
    const double block = std::ceil(static_cast<double>(B) * mRenderRate / std::max(fs, 1.0)) + 1.0;
    // The range is tested before the cast, since converting a double too large for an int, or NaN,
    // is undefined. Such a value falls back to 1.
    mRenderBlockSize = block > 0.0 && block < 2147483647.0 ? static_cast<int>(block) : 1;
}

void OptimizedNAMAmpEffect::ResetModelsIfNeeded() {
    // Leaves mNeedsReconfigure as it is, so a change made before Prepare is picked up by Prepare's
    // own call.
    if (!mPrepared) return;
    // Re-preparing is expensive and restarts the models' sound, so it happens only on an explicit
    // request or when a rate or block size differs from the last run.
    if (!(mNeedsReconfigure || mRenderRate != mLastRenderRate || mRenderBlockSize != mLastRenderBlockSize ||
          sampleRate != mLastHostRate || maxBlockSize != mLastMaxBlockSize))
        return;
    const double fs = sampleRate;
    const int B = std::max(maxBlockSize, 1);
    const int F = 1 << std::clamp(mOversamplingIndex, 0, 5);
    const auto P = static_cast<dsp::EAntiAliasFilterPhase>(std::clamp(mAntiAliasPhaseIndex, 0, 2));
    const double M = mModelRate;
    // A processor whose preparation fails stays unprepared and the node passes
    // its (gained) input through on that channel until a later one succeeds.
    auto prepare = [&](NamOversamplingProcessor& p, nam::DSP& model) {
        // The lambda also runs on a std::thread, where an exception leaving the thread function
        // would terminate the process. Catching here also lets one channel fail while the other is
        // still prepared.
        try {
            p.Prepare(model, fs, M, B, F, P);
        } catch (const std::exception& e) {
            util::AppendSessionLog(std::string(kLogPrefix) + "Exception preparing model " +
                                   util::PathToUtf8(mModelPath) + ": " + e.what());
        } catch (...) {
            util::AppendSessionLog(std::string(kLogPrefix) + "Unknown exception preparing model " +
                                   util::PathToUtf8(mModelPath));
        }
    };
    // A processor without a model keeps no container, so no stale latency.
    if (!mModel) mOversamplerL.Unprepare();
    if (!mRightModel) mOversamplerR.Unprepare();
    if (mModel && mRightModel) {
        // The two channels share no processor or model, so they can be prepared at the same time.
        // The join must come before the latencies are read below.
        std::thread right([&] { prepare(mOversamplerR, *mRightModel); });
        prepare(mOversamplerL, *mModel);
        right.join();
    } else if (mModel) {
        prepare(mOversamplerL, *mModel);
    } else if (mRightModel) {
        prepare(mOversamplerR, *mRightModel);
    }
    // Both dry paths get the larger of the two processors' latencies, so left and right dry
    // signals stay aligned with each other.
    const int latency = std::max(GetLatencySamples(), 0);
    mDryDelayL.Configure(latency, B);
    mDryDelayR.Configure(latency, B);
    mNeedsReconfigure = false;
    // The models were just prepared with the current indices, so a quality change still waiting is
    // fulfilled here. A deferred build already under way then finds the flag cleared and is
    // dropped at commit.
    mQualityPending = false;
    mLastRenderRate = mRenderRate;
    mLastRenderBlockSize = mRenderBlockSize;
    mLastHostRate = sampleRate;
    mLastMaxBlockSize = maxBlockSize;
    RejoinLanes();
}

std::int32_t OptimizedNAMAmpEffect::GetLatencySamples() const {
    return std::max({mOversamplerL.GetLatency(), mOversamplerR.GetLatency(), 0});
}

// Called from Prepare and TakeDeferredRebuild, not from the audio callback, because building the
// message allocates. The processors only count failures while audio runs.
void OptimizedNAMAmpEffect::ReportFailures() {
    const std::uint32_t failures = mOversamplerL.TakeFailureCount() + mOversamplerR.TakeFailureCount();
    if (failures > 0)
        util::AppendSessionLog(std::string(kLogPrefix) + "resampler failed on " + std::to_string(failures) +
                               " block(s); the input was passed through (model " + util::PathToUtf8(mModelPath) + ")");
}

// ---- Lifecycle ----------------------------------------------------------------------

void OptimizedNAMAmpEffect::Prepare(double rate, int maxBlock) {
    rtparallel::DualLaneExecutor::EnsureStarted();
    // The worker may still be reading or writing the right-hand buffers, and the resizes below
    // could move them.
    SettleLane();
    maxBlockSize = std::max(maxBlock, 1);
    sampleRate = rate;
    // Must be set before ConfigureModelProcessing, which otherwise stops at the prepared check and
    // leaves the processors untouched.
    mPrepared = true;
    const std::size_t B = static_cast<std::size_t>(maxBlockSize);
    // The per-sample buffers hold exactly one chunk. Process and ProcessMono split longer host
    // blocks, so these sizes are also the upper limit for n in the chunk functions.
    mModelInL.resize(B, 0.0);
    mModelInR.resize(B, 0.0);
    mModelOutL.resize(B, 0.0);
    mModelOutR.resize(B, 0.0);
    mDryL.resize(B, 0.0f);
    mDryR.resize(B, 0.0f);
    ConfigureModelProcessing();
    // The dry delays exist from the first Prepare, also without a model.
    if (mDryDelayL.GetDelay() == 0) {
        mDryDelayL.Configure(0, maxBlockSize);
        mDryDelayR.Configure(0, maxBlockSize);
    }
    if (rate > 0.0) UpdateToneStack();
    ReportFailures();
}

// Restarts the models and clears the audio history while keeping parameters, models and resampler
// setup. A restart that throws is swallowed so that the other channel, the delays and the filters
// are still cleared.
void OptimizedNAMAmpEffect::Reset() {
    SettleLane();
    if (mModel && mOversamplerL.IsPrepared()) {
        try {
            mOversamplerL.Restart(*mModel);
        } catch (...) {
        }
    }
    if (mRightModel && mOversamplerR.IsPrepared()) {
        try {
            mOversamplerR.Restart(*mRightModel);
        } catch (...) {
        }
    }
    std::fill(mModelInL.begin(), mModelInL.end(), 0.0);
    std::fill(mModelInR.begin(), mModelInR.end(), 0.0);
    std::fill(mModelOutL.begin(), mModelOutL.end(), 0.0);
    std::fill(mModelOutR.begin(), mModelOutR.end(), 0.0);
    std::fill(mDryL.begin(), mDryL.end(), 0.0f);
    std::fill(mDryR.begin(), mDryR.end(), 0.0f);
    mDryDelayL.Clear();
    mDryDelayR.Clear();
    for (biquad::StereoSection* bq : {&mToneStack[0], &mToneStack[1], &mToneStack[2], &mToneStack[3], &mDcBlocker})
        bq->Reset();
    // After the restart the right model can take the left one's state again, so a node whose
    // inputs had parted may go back to running one model.
    RejoinLanes();
}

// ---- Parameters and configuration -------------------------------------------------------

void OptimizedNAMAmpEffect::SetParam(const std::string& key, double value) {
    // The row found in mRows doubles as the nam_amp enum value in the switch, so a replacement
    // table must keep the same order. Keys outside the table go on to the branches below.
    if (const std::size_t row = RowIndex(mRows, key); row < mRows.size()) {
        const std::optional<double> v = StoredValue(mRows[row], value);
        // No stored value means the input was not accepted, and the parameter keeps its old
        // setting.
        if (!v) return;
        switch (row) {
            case nam_amp::kInputGain:
            case nam_amp::kOutputGain:
                (row == nam_amp::kInputGain ? mInputGain : mOutputGain) = DbToGain(*v);
                // A user gain does not affect the calibration, so only the products are refreshed
                // and the automatic gains are kept.
                mEffectiveInputGain = mInputGain * mAutoInputGain;
                mEffectiveOutputGain = mOutputGain * mAutoOutputGain;
                break;
            case nam_amp::kBass:
            case nam_amp::kMid:
            case nam_amp::kTreble:
            case nam_amp::kPresence:
                (row == nam_amp::kBass     ? mBassDb
                 : row == nam_amp::kMid    ? mMidDb
                 : row == nam_amp::kTreble ? mTrebleDb
                                           : mPresenceDb) = *v;
                // Without a valid rate the gain is only stored; Prepare designs the filters once
                // it has one.
                if (sampleRate > 0.0) UpdateToneStack();
                break;
            case nam_amp::kMix:
                mMix = *v;
                break;
            case nam_amp::kUseCalibration:
                mUseCalibration = *v != 0.0;
                RecalculateAutoGains();
                break;
            default:
                break;
        }
    } else if (key == "calibrationInputLevel") {
        // A non-finite value is the way to say that no level is known: it clears the flag, and the
        // automatic gains return to 1.
        if (std::isfinite(value)) {
            mCalibrationInputLevelDbu = value;
            mHasCalibrationInputLevel = true;
        } else {
            mHasCalibrationInputLevel = false;
        }
        RecalculateAutoGains();
    } else if (key == "calibrationInputLevelEnabled") {
        mCalibrationInputLevelEnabled = value > 0.5;
        RecalculateAutoGains();
    } else if (key == "enabled") {
        mEnabledParam = value > 0.5;
    }
}

// The two gains are stored as linear factors and converted back to dB here, so 1.995 reads as
// about 6. Unknown keys read as 0.
double OptimizedNAMAmpEffect::GetParam(const std::string& key) const {
    if (key == "inputGain") return 20.0 * std::log10(mInputGain);
    if (key == "outputGain") return 20.0 * std::log10(mOutputGain);
    if (key == "bass") return mBassDb;
    if (key == "mid") return mMidDb;
    if (key == "treble") return mTrebleDb;
    if (key == "presence") return mPresenceDb;
    if (key == "mix") return mMix;
    if (key == "useCalibration") return mUseCalibration ? 1.0 : 0.0;
    if (key == "enabled") return mEnabledParam ? 1.0 : 0.0;
    return 0.0;
}

void OptimizedNAMAmpEffect::SetConfig(const std::string& key, const std::string& value) {
    // Needed because the slimmable size and the direct reconfiguration below both touch the right
    // model.
    SettleLane();
    if (key == "useCalibration") {
        mUseCalibration = value == "1" || value == "true" || value == "True" || value == "TRUE";
        RecalculateAutoGains();
    } else if (key == "slimmableSize") {
        double v = 0.0;
        // Text that does not parse keeps the current size. A parsed value is held to 0..1, so 2
        // becomes 1, and a non-finite one selects the full 1.0.
        if (ParseNumber(value, v)) mSlimmableSize = std::isfinite(v) ? Clamp(v, 0.0, 1.0) : 1.0;
        ApplyNamSlimmableSize(mModel.get(), mSlimmableSize);
        ApplyNamSlimmableSize(mRightModel.get(), mSlimmableSize);
    } else if (key == "oversampling" || key == "antiAliasPhase") {
        double v = 0.0;
        if (!ParseNumber(value, v)) return;
        const bool oversampling = key == "oversampling";
        const int index = RoundIndex(v, oversampling ? 5 : 2);
        int& stored = oversampling ? mOversamplingIndex : mAntiAliasPhaseIndex;
        // An unchanged index ends here, so sending the same setting again does not trigger a
        // costly rebuild.
        if (index == stored) return;
        stored = index;
        if (mPrepared && mModel && !mModelPath.empty()) {
            // New resamplers and fresh model instances are built off the audio
            // thread (TakeDeferredRebuild); the node plays on as it was meanwhile.
            mQualityPending = true;
            // Raises the shared request count, which tells the owner to ask for deferred work;
            // TakeDeferredRebuild then reads the pending flags to see what this node needs.
            DeferredRebuild::Requests().fetch_add(1);
            return;
        }
        // Reached without a model to rebuild or before Prepare. There is no running sound to
        // protect, so the setting is applied directly, or kept by the flag until Prepare.
        mNeedsReconfigure = true;
        ConfigureModelProcessing();
    }
}

// ---- Models ---------------------------------------------------------------------------

void OptimizedNAMAmpEffect::InstallModels(std::unique_ptr<nam::DSP> model, std::unique_ptr<nam::DSP> rightModel,
                                          const std::filesystem::path& path) {
    SettleLane();
    if (!model) rightModel.reset();  // never a right model without a left one
    // The size is set before ConfigureModelProcessing so that the models are prepared at the size
    // they will run at.
    ApplyNamSlimmableSize(model.get(), mSlimmableSize);
    ApplyNamSlimmableSize(rightModel.get(), mSlimmableSize);
    mModel = std::move(model);
    mRightModel = std::move(rightModel);
    mModelPath = path;
    // Marks builds started for the previous models as stale: their stored generation no longer
    // matches at commit.
    ++mLoadGeneration;
    // The caller has already decided whether there is a right model, so an older request for one
    // is dropped.
    mRightModelPending = false;
    mNeedsReconfigure = true;
    ConfigureModelProcessing();
    // The has-flags stay separate from the levels because 0 dBu is a valid level. A missing one
    // leaves its automatic gain at 1.
    mHasModelInputLevel = mModel && mModel->HasInputLevel();
    mModelInputLevelDbu = mHasModelInputLevel ? mModel->GetInputLevel() : 0.0;
    mHasModelOutputLevel = mModel && mModel->HasOutputLevel();
    mModelOutputLevelDbu = mHasModelOutputLevel ? mModel->GetOutputLevel() : 0.0;
    RecalculateAutoGains();
    // Before Prepare the configuration step returns early, so this call is what re-evaluates
    // mLockstep for the new pair.
    RejoinLanes();
}

bool OptimizedNAMAmpEffect::LoadModelResource(const std::filesystem::path& path) {
    try {
        std::error_code ec;
        // The error_code overload reports a failed lookup through ec instead of throwing, so it
        // ends in the not-found message.
        const auto status = std::filesystem::status(path, ec);
        if (ec || !std::filesystem::exists(status)) {
            util::AppendSessionLog(std::string(kLogPrefix) + "Model file not found: " + util::PathToUtf8(path));
            return false;
        }
        std::unique_ptr<nam::DSP> model = nammodelcache::GetModel(path);
        std::unique_ptr<nam::DSP> right;
        // Each channel needs its own instance, since a model carries the history of the signal it
        // has processed. Both must load before InstallModels is called, so a missing or unreadable
        // file leaves the running models in place.
        if (mWantsRightModel) right = nammodelcache::GetModel(path);
        if (!model || (mWantsRightModel && !right)) {
            util::AppendSessionLog(std::string(kLogPrefix) +
                                   "Failed to parse NAM model file: " + util::PathToUtf8(path));
            return false;
        }
        InstallModels(std::move(model), std::move(right), path);
        return true;
    } catch (const std::exception& e) {
        util::AppendSessionLog(std::string(kLogPrefix) + "Exception loading model " + util::PathToUtf8(path) + ": " +
                               e.what());
    } catch (...) {
        util::AppendSessionLog(std::string(kLogPrefix) + "Unknown exception loading model " + util::PathToUtf8(path));
    }
    return false;
}

bool OptimizedNAMAmpEffect::LoadResource(const std::filesystem::path& file) {
    return LoadModelResource(file);
}

// The node plays a single model file, so only the first path is used and the references are
// ignored.
bool OptimizedNAMAmpEffect::LoadResources(const std::vector<ResourceRef>&,
                                          const std::vector<std::filesystem::path>& files) {
    if (files.empty()) return false;
    return LoadModelResource(files.front());
}

// ---- Second model -------------------------------------------------------------------------

void OptimizedNAMAmpEffect::SetInputLayout(ChannelLayout layout) {
    SettleLane();
    mWantsRightModel = layout == ChannelLayout::Stereo;
    // Once prepared, the right model is kept when the layout goes to mono, so a return to stereo
    // finds it ready and needs no build.
    if (!mWantsRightModel) {
        if (!mPrepared) {
            mRightModel.reset();
            mLockstep = false;
        }
        return;
    }
    // Nothing to add without a left model, with a right one already present, or without a file to
    // load a second instance from.
    if (!mModel || mRightModel || mModelPath.empty()) return;
    // A prepared node may be playing, so loading is left to a deferred build and the right channel
    // uses the left model's output until then. Before Prepare it is loaded on the spot.
    if (mPrepared) {
        mRightModelPending = true;
        DeferredRebuild::Requests().fetch_add(1);
    } else {
        mRightModel = nammodelcache::GetModel(mModelPath);
        ApplyNamSlimmableSize(mRightModel.get(), mSlimmableSize);
        mNeedsReconfigure = true;
    }
}

std::unique_ptr<DeferredRebuild> OptimizedNAMAmpEffect::TakeDeferredRebuild() {
    ReportFailures();
    // A quality change goes first because it replaces both models. It also covers a right model
    // that is still wanted, so one build serves both requests.
    if (mQualityPending && mPrepared && mModel && !mModelPath.empty()) {
        auto build = std::make_unique<QualityBuild>();
        // The settings are copied so that Build can run without reading the node, and the commit
        // can compare them with what the node uses by then.
        build->generation = mLoadGeneration;
        build->modelPath = mModelPath;
        build->withRightModel = mRightModel != nullptr || (mRightModelPending && mWantsRightModel);
        build->slimmableSize = mSlimmableSize;
        build->hostSampleRate = sampleRate;
        build->modelRate = mModelRate;
        build->maxBlockSize = maxBlockSize;
        build->oversamplingIndex = mOversamplingIndex;
        build->antiAliasPhaseIndex = mAntiAliasPhaseIndex;
        return build;
    }
    // The request may have been overtaken, for instance by a switch to mono or a new load. The
    // flag is then dropped so it is not carried along.
    if (!(mRightModelPending && mWantsRightModel && mModel && !mRightModel && !mModelPath.empty())) {
        mRightModelPending = false;
        return nullptr;
    }
    auto build = std::make_unique<RightModelBuild>();
    build->generation = mLoadGeneration;
    build->modelPath = mModelPath;
    build->slimmableSize = mSlimmableSize;
    build->hostSampleRate = sampleRate;
    build->modelRate = mModelRate;
    build->maxBlockSize = maxBlockSize;
    build->oversamplingFactor = NamOversamplingFactorFromIndex(mOversamplingIndex);
    build->antiAliasPhase = static_cast<int>(NamAntiAliasPhaseFromIndex(mAntiAliasPhaseIndex));
    return build;
}

// Works only on its own members, so the node can keep playing meanwhile. If the file gives no
// model the pointer stays null, and the commit rejects the build.
void OptimizedNAMAmpEffect::RightModelBuild::Build() {
    model = nammodelcache::GetModel(modelPath);
    if (!model) return;
    ApplyNamSlimmableSize(model.get(), slimmableSize);
    processor.Prepare(*model, hostSampleRate, modelRate, maxBlockSize, oversamplingFactor,
                      static_cast<dsp::EAntiAliasFilterPhase>(antiAliasPhase));
}

// Sets built only on the last line. A missing model or an exception therefore leaves it false,
// which CommitQualityBuild takes as the sign to re-prepare the running models instead.
void OptimizedNAMAmpEffect::QualityBuild::Build() {
    const int B = std::max(maxBlockSize, 1);
    const int factor = NamOversamplingFactorFromIndex(oversamplingIndex);
    const auto phase = NamAntiAliasPhaseFromIndex(antiAliasPhaseIndex);
    try {
        model = nammodelcache::GetModel(modelPath);
        if (!model) return;
        ApplyNamSlimmableSize(model.get(), slimmableSize);
        processorL.Prepare(*model, hostSampleRate, modelRate, B, factor, phase);
        if (withRightModel) {
            rightModel = nammodelcache::GetModel(modelPath);
            if (!rightModel) return;
            ApplyNamSlimmableSize(rightModel.get(), slimmableSize);
            processorR.Prepare(*rightModel, hostSampleRate, modelRate, B, factor, phase);
        }
    } catch (const std::exception& e) {
        util::AppendSessionLog(std::string(kLogPrefix) + "Exception preparing model " + util::PathToUtf8(modelPath) +
                               ": " + e.what());
        return;
    } catch (...) {
        util::AppendSessionLog(std::string(kLogPrefix) + "Unknown exception preparing model " +
                               util::PathToUtf8(modelPath));
        return;
    }
    // Sized here, with the larger latency as in ResetModelsIfNeeded, so the commit only has to
    // swap the finished delays in.
    const int latency = std::max({processorL.GetLatency(), processorR.GetLatency(), 0});
    dryDelayL.Configure(latency, B);
    dryDelayR.Configure(latency, B);
    built = true;
}

bool OptimizedNAMAmpEffect::CommitQualityBuild(QualityBuild& build) {
    // A build is taken only if load, indices, model rate, host rate, block size and the presence
    // of a right model still match. For example, going from 2x to 4x while a 2x build runs makes
    // the index differ, and that build is refused.
    const bool matches = build.built && build.generation == mLoadGeneration && mQualityPending &&
                         build.oversamplingIndex == mOversamplingIndex &&
                         build.antiAliasPhaseIndex == mAntiAliasPhaseIndex && build.modelRate == mModelRate &&
                         build.hostSampleRate == sampleRate && build.maxBlockSize == maxBlockSize &&
                         build.withRightModel == (mRightModel != nullptr || (mRightModelPending && mWantsRightModel));
    if (!build.built && build.generation == mLoadGeneration && mQualityPending) {
        // The file could not be opened again (moved or deleted since it was
        // loaded): the running models are re-prepared here instead, so the
        // change still lands and is not asked for again and again.
        mNeedsReconfigure = true;
        ConfigureModelProcessing();
        return false;
    }
    if (!matches) {
        // The settings moved on during the build, so another round is requested; its build will
        // copy the current ones.
        if (mQualityPending) DeferredRebuild::Requests().fetch_add(1);
        return false;
    }
    // Only hand-overs here: what the node ran before leaves with the build and
    // is freed after the engine lock is released.
    std::swap(mModel, build.model);
    // Models, processors and delays change over as one set, because each processor was prepared
    // for the instance it came with and the delays for that latency.
    std::swap(mRightModel, build.rightModel);
    mOversamplerL.Swap(build.processorL);
    mOversamplerR.Swap(build.processorR);
    std::swap(mDryDelayL, build.dryDelayL);
    std::swap(mDryDelayR, build.dryDelayR);
    if (mRightModel) mRightModelPending = false;
    // The indices may imply a new render rate, and the swap bypassed ConfigureModelProcessing, so
    // its results are brought up to date by hand.
    UpdateRenderGeometry();
    DesignDcBlocker();
    mNeedsReconfigure = false;
    mQualityPending = false;
    // Recording what the new processors were prepared for keeps the next ConfigureModelProcessing
    // from preparing them a second time.
    mLastRenderRate = mRenderRate;
    mLastRenderBlockSize = mRenderBlockSize;
    mLastHostRate = sampleRate;
    mLastMaxBlockSize = maxBlockSize;
    RejoinLanes();
    return true;
}

// The concrete type of the rebuild picks the path, and an unknown type is ignored. The worker is
// settled first because both paths may replace the right model and its processor.
void OptimizedNAMAmpEffect::CommitDeferredRebuild(DeferredRebuild& rebuild) {
    SettleLane();
    if (auto* quality = dynamic_cast<QualityBuild*>(&rebuild)) {
        CommitQualityBuild(*quality);
        return;
    }
    auto* build = dynamic_cast<RightModelBuild*>(&rebuild);
    if (build == nullptr) return;
    // The build must match the configuration the node runs now: same model
    // load, same oversampling and model rate, and the same host rate and block
    // size it was prepared for.
    const bool matches =
        build->model && build->processor.IsPrepared() && build->generation == mLoadGeneration && !mRightModel &&
        mWantsRightModel && build->oversamplingFactor == (1 << std::clamp(mOversamplingIndex, 0, 5)) &&
        build->modelRate == mModelRate && build->hostSampleRate == sampleRate && build->maxBlockSize == maxBlockSize;
    if (!matches) {
        // Ask once more while the second model is still wanted.
        if (mRightModelPending && mWantsRightModel && mModel && !mRightModel && !mModelPath.empty())
            DeferredRebuild::Requests().fetch_add(1);
        return;
    }
    mRightModel = std::move(build->model);
    // The former processor leaves with the build instead of being destroyed in this call.
    mOversamplerR.Swap(build->processor);
    mRightModelPending = false;
    RejoinLanes();
}

// ---- Audio ------------------------------------------------------------------------------------

void OptimizedNAMAmpEffect::Process(float** inputs, float** outputs, int numSamples) {
    // Audio thread: no allocation, lock or exception.
    if (outputs == nullptr || numSamples <= 0) return;
    float* inL = inputs ? inputs[0] : nullptr;
    float* inR = inputs ? inputs[1] : nullptr;
    float* outL = outputs[0];
    float* outR = outputs[1];
    if (!mPrepared) {
        // Before Prepare the node lets its input through.
        const float* srcL = inL ? inL : inR;
        // If only one input is connected, both outputs get it. Once prepared, ProcessChunk
        // differs: it lends left to a missing right, but a missing left is silent.
        const float* srcR = inR ? inR : inL;
        for (int c = 0; c < 2; ++c) {
            float* dst = c == 0 ? outL : outR;
            const float* src = c == 0 ? srcL : srcR;
            if (dst == nullptr) continue;
            if (src)
                std::copy(src, src + numSamples, dst);
            else
                std::fill(dst, dst + numSamples, 0.0f);
        }
        return;
    }
    ScopedFlushDenormals ftz;
    // A host block may exceed the prepared size. With 512 prepared, 1200 samples run as 512, 512
    // and 176, so the scratch buffers are never overrun.
    for (int at = 0; at < numSamples; at += maxBlockSize) {
        const int n = std::min(maxBlockSize, numSamples - at);
        ProcessChunk(inL ? inL + at : nullptr, inR ? inR + at : nullptr, outL ? outL + at : nullptr,
                     outR ? outR + at : nullptr, n);
    }
}

// Uses only the left model, left delay and filter channel 0; the right model and its buffers are
// not touched.
void OptimizedNAMAmpEffect::ProcessMono(float* input, float* output, int numSamples) {
    // Audio thread: no allocation, lock or exception.
    if (output == nullptr || numSamples <= 0) return;
    if (!mPrepared) {
        if (input)
            std::copy(input, input + numSamples, output);
        else
            std::fill(output, output + numSamples, 0.0f);
        return;
    }
    ScopedFlushDenormals ftz;
    for (int at = 0; at < numSamples; at += maxBlockSize) {
        const int n = std::min(maxBlockSize, numSamples - at);
        ProcessMonoChunk(input ? input + at : nullptr, output + at, n);
    }
}

void OptimizedNAMAmpEffect::ProcessChunk(const float* inL, const float* inR, float* outL, float* outR, int n) noexcept {
    // With no input at all the outputs are silent and no model, filter or delay advances. Past
    // this point srcR is never null.
    if (inL == nullptr && inR == nullptr) {
        if (outL) std::fill(outL, outL + n, 0.0f);
        if (outR) std::fill(outR, outR + n, 0.0f);
        return;
    }
    // Non-finite input samples are replaced by silence so that they never
    // reach the model's, the filters' or the dry delay's state.
    // While the worker still runs the right model's lane of an earlier block,
    // the right model, its input and its output are the worker's: the right
    // channel then takes the left model's output.
    const bool rightHeld = mRightModel && rtparallel::DualLaneExecutor::Instance().Holds(this);
    const float g = static_cast<float>(mEffectiveInputGain);
    const float* srcL = inL;
    const float* srcR = inR ? inR : inL;
    bool same = true;
    for (int j = 0; j < n; ++j) {
        const float l = srcL ? Finite(srcL[j]) : 0.0f;
        const float r = Finite(srcR[j]);
        // Compares bit patterns, so 0.0 and -0.0 count as different. The test is stricter than ==,
        // and sharing one model's output relies on the inputs being exactly the same.
        same = same && std::bit_cast<std::uint32_t>(l) == std::bit_cast<std::uint32_t>(r);
        mDryL[static_cast<std::size_t>(j)] = l;
        mDryR[static_cast<std::size_t>(j)] = r;
        mModelInL[static_cast<std::size_t>(j)] = static_cast<double>(g * l);
        // Skipped while the worker holds the lane, because it may still be reading this buffer.
        if (!rightHeld) mModelInR[static_cast<std::size_t>(j)] = static_cast<double>(g * r);
    }
    // Without a usable model, or when disabled, the output is the input times the input gain;
    // tone, output gain, delay and mix are left out.
    if (!mModel || !mEnabledParam || !mOversamplerL.IsPrepared()) {
        for (int j = 0; j < n; ++j) {
            if (outL) outL[j] = static_cast<float>(mModelInL[static_cast<std::size_t>(j)]);
            // Reads mDryR and not mModelInR, which was not written for this block if the worker
            // held the lane.
            if (outR) outR[j] = g * mDryR[static_cast<std::size_t>(j)];
        }
        return;
    }
    // The copy has to come before ProcessModels: at this point the left model stands at the end of
    // the last shared block, and running it first would put it one block ahead. The lanes stay
    // apart until RejoinLanes is called.
    if (mLockstep && !same) {
        // The channels part: the right model goes on from the left one's state.
        // Should it not take it, it goes on from the state it kept.
        if (mRightModel) mRightModel->CopyStateFrom(*mModel);
        mLockstep = false;
    }
    // Lockstep is passed as if the right lane were held, so only the left model runs and its
    // output serves both channels.
    const double* right = ProcessModels(n, rightHeld || mLockstep);
    // Runs at full wet too, so the delay line holds current samples when the mix is turned down.
    mDryDelayL.Process(mDryL.data(), n);
    mDryDelayR.Process(mDryR.data(), n);
    OutputStage(0, mModelOutL.data(), mDryL.data(), outL, n);
    OutputStage(1, right, mDryR.data(), outR, n);
}

// Returns a pointer to whichever buffer holds the right channel's result. That can be the left
// buffer, so the caller must treat it as read-only.
const double* OptimizedNAMAmpEffect::ProcessModels(int n, bool rightHeld) noexcept {
    auto left = [this, n] { mOversamplerL.Process(*mModel, mModelInL.data(), mModelOutL.data(), n); };
    if (!mRightModel || rightHeld) {
        left();
        return mModelOutL.data();
    }
    auto right = [this, n] { mOversamplerR.Process(*mRightModel, mModelInR.data(), mModelOutR.data(), n); };
    using Lanes = rtparallel::DualLaneExecutor::Lanes;
    // Blocks of 95 samples or fewer run both models in turn on this thread; from 96 on the
    // executor is asked to split them.
    const Lanes ran = n > 95 ? rtparallel::DualLaneExecutor::Instance().Run(this, left, right) : Lanes::Neither;
    // The worker has not finished and may still be writing mModelOutR, so that buffer must not be
    // read. The left output stands in for this block.
    if (ran == Lanes::SecondLate) return mModelOutL.data();
    // Nothing was started, either because the block was short or because the executor declined, so
    // both models run here.
    if (ran == Lanes::Neither) {
        left();
        right();
    }
    return mModelOutR.data();
}

// Turns model output into the final signal for one channel; ch selects the filter history, so left
// and right do not mix. The gains are read once per chunk and hold for its whole length.
void OptimizedNAMAmpEffect::OutputStage(int ch, const double* model, const float* dry, float* out, int n) noexcept {
    const bool tone = std::fabs(mBassDb) > 1e-6 || std::fabs(mMidDb) > 1e-6 || std::fabs(mTrebleDb) > 1e-6 ||
                      std::fabs(mPresenceDb) > 1e-6;
    const float mix = static_cast<float>(mMix);
    // From 0.9999 up the mix counts as fully wet and the dry signal is not added.
    const bool wet = mix >= 0.9999f;
    const float go = static_cast<float>(mEffectiveOutputGain);
    const bool unity = !tone && wet && std::fabs(mEffectiveOutputGain - 1.0) <= 1e-6;
    for (int j = 0; j < n; ++j) {
        // A NaN or infinity from the model is stopped before the recursive filters, which would
        // otherwise keep it in their state and pass it on to later samples.
        float y = Finite(static_cast<float>(model[j]));
        if (tone)
            for (biquad::StereoSection& bq : mToneStack) y = static_cast<float>(bq.Process(y, ch));
        y = static_cast<float>(mDcBlocker.Process(y, ch));
        if (!unity) y = go * y;
        // A mix of 0.25 with a dry sample of 0.4 and a wet one of 0.8 gives 0.75 * 0.4 + 0.25 *
        // 0.8 = 0.5.
        if (!wet) y = (1.0f - mix) * dry[j] + mix * y;
        // An unconnected output is skipped only here, after filtering, so the channel's filter
        // history stays current.
        if (out) out[j] = y;
    }
}

// The left half of ProcessChunk. It needs no check for a held lane, because the worker uses only
// the right model and right buffers.
void OptimizedNAMAmpEffect::ProcessMonoChunk(const float* in, float* out, int n) noexcept {
    if (in == nullptr) {
        std::fill(out, out + n, 0.0f);
        return;
    }
    const float g = static_cast<float>(mEffectiveInputGain);
    for (int j = 0; j < n; ++j) {
        const float x = Finite(in[j]);
        mDryL[static_cast<std::size_t>(j)] = x;
        mModelInL[static_cast<std::size_t>(j)] = static_cast<double>(g * x);
    }
    // The same bypass as in stereo: input gain only, with the delay and filters standing still.
    if (!mModel || !mEnabledParam || !mOversamplerL.IsPrepared()) {
        for (int j = 0; j < n; ++j) out[j] = static_cast<float>(mModelInL[static_cast<std::size_t>(j)]);
        return;
    }
    mOversamplerL.Process(*mModel, mModelInL.data(), mModelOutL.data(), n);
    mDryDelayL.Process(mDryL.data(), n);
    OutputStage(0, mModelOutL.data(), mDryL.data(), out, n);
}

}  // namespace raredazo
