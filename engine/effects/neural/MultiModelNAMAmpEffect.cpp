/*
 * Blends several captures of neural amp models into one sound. Loading, preparing and finished
 * quality rebuilds all end in the same order: resamplers are prepared, latencies are lined up, the
 * next block is told to jump to its targets, and the two channels are put in step. On the audio
 * thread a block is cut into chunks, cleaned and copied into member buffers, and RenderBlend then
 * picks the models, fades their weights and runs them per channel, after which the dry signal is
 * mixed in. Code that touches models or their buffers outside the audio callback must first settle
 * the right channel's lane, which may still be running on a worker.
 */
#include "engine/effects/neural/MultiModelNAMAmpEffect.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "engine/effects/framework/EffectMath.h"
#include "engine/effects/framework/ResourceRef.h"
#include "engine/effects/neural/NamModelCache.h"
#include "engine/effects/neural/NamParamValues.h"
#include "engine/effects/neural/NeuralAmpParams.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/LevelTargetsRevision.h"
#include "engine/foundation/RealtimeParallel.h"
#include "engine/foundation/SessionLog.h"

namespace raredazo {

namespace {

// Models that run at once. The selection gives a weight to two at the most; the other places are
// for models still fading out after a quick move of the blend.
constexpr int kMaxActiveModels = 4;

using namparams::Clamp;
using namparams::ParseNumber;

using effect_math::Finite;

// The anti-alias phase of a blend's resamplers. A minimum-phase resampler
// delays each frequency by its own amount, and models of different rates run
// through different resamplers: no delay lines such models up at every
// frequency, and their sum combs (a 48 and a 44.1 kHz model on a 48 kHz host
// differ by 7.6 samples, -4.5 dB at 1870 Hz). A linear-phase resampler delays
// every frequency alike, by the whole number of samples it reports, which the
// align delays match exactly; so models of different rates run at linear
// phase. Models of one rate run through alike resamplers and keep the phase set.
dsp::EAntiAliasFilterPhase BlendPhase(int phaseIndex, bool ratesDiffer) {
    const auto phase = NamAntiAliasPhaseFromIndex(phaseIndex);
    // Only the minimum-phase choice is replaced; a linear-phase choice already fits models of
    // different rates and is kept.
    if (ratesDiffer && phase == dsp::EAntiAliasFilterPhase::MinimumPhase)
        return dsp::EAntiAliasFilterPhase::LinearPhase129;
    return phase;
}

// True when the models (each given by its left instance) do not all run at one model rate.
template <typename Instances>
bool ModelRatesDiffer(const Instances& instances) {
    // The first model found sets the rate the others are compared with. Null models are skipped,
    // so an empty list or a single model counts as one rate.
    const nam::DSP* first = nullptr;
    for (const auto& instance : instances) {
        const nam::DSP* model = instance->modelL.get();
        if (model == nullptr) continue;
        if (first == nullptr)
            first = model;
        else if (NamModelRate(*model) != NamModelRate(*first))
            return true;
    }
    return false;
}

}  // namespace

MultiModelNAMAmpEffect::MultiModelNAMAmpEffect() = default;
MultiModelNAMAmpEffect::~MultiModelNAMAmpEffect() {
    // The worker may still be reading this object's models and buffers, so it has to let go before
    // the members are destroyed.
    SettleLane();
}

// The right channel's lane may still run on the dual-lane worker after a
// block that stopped waiting for it; whatever changes the models, their
// buffers or the right channel's input outside the audio callback waits for it.
void MultiModelNAMAmpEffect::SettleLane() const {
    rtparallel::DualLaneExecutor::Instance().Release(this);
}

// Tries to bring each right model to the state of its left one, so that equal input on both
// channels needs the left lane alone. It has to run after whatever restarts or replaces models or
// processors. The first model that cannot be copied ends the attempt, and both lanes then run.
void MultiModelNAMAmpEffect::RejoinLanes() noexcept {
    SettleLane();
    // A resampler's own state is not copied, so only models run at the host
    // rate go in step (and then no model needs an alignment delay).
    mLockstep = !mModels.empty();
    for (auto& m : mModels)
        mLockstep = mLockstep && m->modelL && m->modelR && m->processorL.IsPrepared() && m->processorR.IsPrepared() &&
                    !m->processorL.UsesContainer() && !m->processorR.UsesContainer() &&
                    m->modelR->CopyStateFrom(*m->modelL);
}

// The opener captures nothing of the effect, so a quality build can keep it and open models on
// another thread without touching this object.
MultiModelNAMAmpEffect::ModelOpenFunction MultiModelNAMAmpEffect::ModelOpener() const {
    return [](const std::filesystem::path& path) { return nammodelcache::GetModel(path); };
}

// ---- Selection ---------------------------------------------------------------------

bool MultiModelNAMAmpEffect::Snap() const {
    // The override wins over the blend's own mode; when it holds neither word, mSnap decides.
    if (mBlendModeOverride == "snap") return true;
    if (mBlendModeOverride == "interpolate") return false;
    return mSnap;
}

// Squared distance between a model's parameters and the targets. A target the model lacks costs 4,
// and a model that shares none of them costs 9 more. With targets of 0.5 and 0.2, a model that has
// just the first, at 0.3, scores 0.04 + 4 = 4.04; one with neither scores 4 + 4 + 9 = 17.
double MultiModelNAMAmpEffect::Distance(const ModelInstance& model) const {
    double d = 0.0;
    bool matched = false;
    for (const auto& [key, target] : mTargetParameters) {
        // A target that no loaded model carries would add the same penalty to all of them and
        // flatten the weights, so it is left out.
        if (mKnownKeys.count(key) == 0) continue;
        const auto it = model.parameters.find(key);
        if (it != model.parameters.end()) {
            const double diff = it->second - target;
            d += diff * diff;
            matched = true;
        } else {
            d += 4.0;
        }
    }
    if (!matched) d += 9.0;
    return d;
}

// Finds the two nearest models in one pass and weights them by the inverse of their distance.
// Distances of 0.04 and 0.16 give 25 and 6.25, so weights of 0.8 and 0.2. On a tie the model
// earlier in the list stays ahead.
MultiModelNAMAmpEffect::BlendSelection MultiModelNAMAmpEffect::SelectBlendModelsByParams() const {
    // This also answers for an empty list, where index 0 names no model; callers check for models
    // before they use the indices.
    if (mModels.size() < 2) return {0, 0, 1.0, 0.0};
    std::size_t best = 0, second = 1;
    double dBest = Distance(*mModels[0]), dSecond = Distance(*mModels[1]);
    if (dBest > dSecond) {
        std::swap(best, second);
        std::swap(dBest, dSecond);
    }
    for (std::size_t j = 2; j < mModels.size(); ++j) {
        const double d = Distance(*mModels[j]);
        // A new best pushes the old best down to second place; dropping it instead would lose the
        // true runner-up.
        if (d < dBest) {
            second = best;
            dSecond = dBest;
            best = j;
            dBest = d;
        } else if (d < dSecond) {
            second = j;
            dSecond = d;
        }
    }
    if (Snap()) return {best, best, 1.0, 0.0};
    // The floor keeps an exact hit from dividing by zero. With distances of 0 and 0.16 the weights
    // are about 0.999994 and 0.000006, and RenderBlend then plays the first model alone.
    const double a = 1.0 / std::max(dBest, 0.000001);
    double b = 0.0, s = 0.0;
    // Both models match the targets almost exactly, so the second gets the same ceiling as the
    // first; two exact hits share the sound half and half.
    if (dSecond < 0.000001) {
        b = 1000000.0;
        s = a + b;
    } else {
        b = 1.0 / dSecond;
        s = std::max(a + b, 0.000001);
    }
    return {best, second, a / s, b / s};
}

MultiModelNAMAmpEffect::BlendSelection MultiModelNAMAmpEffect::SelectBlendModels() const {
    // One target known to a loaded model is enough to select by parameters; the blend position is
    // then ignored.
    for (const auto& entry : mTargetParameters)
        if (mKnownKeys.count(entry.first) != 0) return SelectBlendModelsByParams();
    const std::size_t n = mModels.size();
    if (n < 2) return {0, 0, 1.0, 0.0};
    // The positions must ascend, which LoadResources sees to by sorting. The blend runs from the
    // first position to the last: with positions 0, 3 and 10 and a blend of 0.5, t is 5, which
    // falls between the second and third models with weights of 5/7 and 2/7.
    const double first = mModels.front()->position;
    const double last = mModels.back()->position;
    const double t = first + (last - first) * mBlend;
    // Covers the lower end and also models that all share one position, so the search below starts
    // with the first model strictly under t.
    if (first >= t) return {0, 0, 1.0, 0.0};
    if (last <= t) return {n - 1, n - 1, 1.0, 0.0};
    std::size_t j = 1;
    while (j < n && mModels[j]->position < t) ++j;
    if (j >= n) return {n - 1, n - 1, 1.0, 0.0};
    const double lower = mModels[j - 1]->position;
    const double upper = mModels[j]->position;
    if (Snap()) {
        // The nearer neighbour wins, and the lower one when t is exactly halfway.
        const std::size_t k = (upper - t) >= (t - lower) ? j - 1 : j;
        return {k, k, 1.0, 0.0};
    }
    const double f = Clamp((t - lower) / std::max(upper - lower, 0.000000001), 0.0, 1.0);
    return {j - 1, j, 1.0 - f, f};
}

// ---- Gains and alignment --------------------------------------------------------------

void MultiModelNAMAmpEffect::UpdateAutoGains(const BlendSelection& sel) {
    // Starting from 1 drops the old calibration, so a missing level or a switch turned off leaves
    // a gain neutral.
    mAutoInputGain = 1.0;
    mAutoOutputGain = 1.0;
    if (mModels.empty() || !mUseCalibration) {
        mEffectiveInputGain = mInputGain;
        mEffectiveOutputGain = mOutputGain;
        return;
    }
    const ModelInstance& A = *mModels[std::min<std::size_t>(sel.indexA, mModels.size() - 1)];
    const ModelInstance& B = *mModels[std::min<std::size_t>(sel.indexB, mModels.size() - 1)];
    // Mixes the two models' levels by their blend weights. If one model has no level, the other's
    // counts in full rather than being mixed with an invented one.
    auto weighted = [&](const std::optional<double>& a, const std::optional<double>& b) -> std::optional<double> {
        if (a && b) return sel.weightA * *a + sel.weightB * *b;
        if (a) return a;
        if (b) return b;
        return std::nullopt;
    };
    const std::optional<double> in = weighted(A.inputLevel, B.inputLevel);
    const std::optional<double> out = weighted(A.outputLevel, B.outputLevel);
    // Turns level differences in dB into linear gains, each held to 24 dB either way. With a
    // calibration level of 12, a model input level of 18 gives -6 dB, a factor of about 0.5, and
    // an output level of 10 gives -2 dB, about 0.79.
    if (mCalibrationInputLevelEnabled && mCalibrationInputLevel) {
        const double C = *mCalibrationInputLevel;
        if (in) mAutoInputGain = std::pow(10.0, Clamp(C - *in, -24.0, 24.0) / 20.0);
        if (out) mAutoOutputGain = std::pow(10.0, Clamp(*out - C, -24.0, 24.0) / 20.0);
    }
    mLevelRevisionSeen = LevelTargetsRevisionStorage().load(std::memory_order_relaxed);
    mEffectiveInputGain = mAutoInputGain * mInputGain;
    mEffectiveOutputGain = mAutoOutputGain * mOutputGain;
}

// The calibration depends on which models are selected, so a moved blend or target needs the
// selection made again. Without models there are no levels to read, and the automatic gains stay
// as last computed.
void MultiModelNAMAmpEffect::UpdateGainsAfterChange() {
    if (mModels.empty()) {
        mEffectiveInputGain = mAutoInputGain * mInputGain;
        mEffectiveOutputGain = mAutoOutputGain * mOutputGain;
    } else {
        UpdateAutoGains(SelectBlendModels());
    }
}

// Delays each model by what it lacks to the slowest one, and the dry signal by the whole latency,
// so that all of them add up in time. Latencies of 0 and 64 samples give model delays of 64 and 0
// and a dry delay of 64. It must follow any change to the processors, whose latencies it reads.
void MultiModelNAMAmpEffect::UpdateLatencyAlignment() {
    int latency = 0;
    for (const auto& m : mModels) latency = std::max({latency, m->processorL.GetLatency(), m->processorR.GetLatency()});
    mLatency = latency;
    const int block = std::max(maxBlockSize, 1);
    for (auto& m : mModels) {
        m->alignL.Configure(std::max(latency - m->processorL.GetLatency(), 0), block);
        m->alignR.Configure(std::max(latency - m->processorR.GetLatency(), 0), block);
    }
    mDryDelayL.Configure(latency, block);
    mDryDelayR.Configure(latency, block);
}

// Looks at all of mModels, so the list has to be complete before the first processor is prepared.
dsp::EAntiAliasFilterPhase MultiModelNAMAmpEffect::ProcessorPhase() const {
    return BlendPhase(mAntiAliasPhase, ModelRatesDiffer(mModels));
}

// Sizes one model's buffers for a block and, once the effect is prepared, sets up its two
// resamplers and its warm-up length.
void MultiModelNAMAmpEffect::ResizeModelBuffers(ModelInstance& m, int block) {
    const std::size_t size = static_cast<std::size_t>(std::max(block, 1));
    m.outputL.assign(size, 0.0f);
    m.outputR.assign(size, 0.0f);
    m.modelInL.assign(size, 0.0);
    m.modelInR.assign(size, 0.0);
    m.modelOutL.assign(size, 0.0);
    m.modelOutR.assign(size, 0.0);
    // Models may be loaded before the host rate is known. They get just their buffers then, and
    // Prepare comes back here for the rest.
    if (!mPrepared || !m.modelL || !m.modelR) return;
    const double own = m.modelL->GetExpectedSampleRate();
    const double M = NamModelRate(*m.modelL);
    // The index is a power of two: 0 gives a factor of 1, 3 gives 8 and 5 gives 32.
    const int factor = 1 << std::clamp(mOversamplingIndex, 0, 5);
    const auto phase = ProcessorPhase();
    // A processor that fails to prepare stays unprepared and passes its input
    // through; the failure is logged here, off the audio thread.
    for (auto [processor, model] :
         {std::pair{&m.processorL, m.modelL.get()}, std::pair{&m.processorR, m.modelR.get()}}) {
        try {
            processor->Prepare(*model, sampleRate, M, block, factor, phase);
        } catch (const std::exception& e) {
            util::AppendSessionLog("[MultiModelNAMAmpEffect] ERROR: Exception preparing model " +
                                   util::PathToUtf8(m.path) + ": " + e.what());
        }
    }
    // The warm-up is the model's own prewarm time, held between 0.06 and 0.25 seconds and counted
    // in host samples. A prewarm of 4800 samples at 48 kHz is 0.1 s, which makes 4410 samples on a
    // 44.1 kHz host.
    const double seconds = own > 0.0 ? Clamp(m.modelL->PrewarmSamples() / M, 0.06, 0.25) : 0.06;
    m.warmupLength = effect_math::Nearest(seconds * sampleRate);
}

void MultiModelNAMAmpEffect::RePrepare() {
    if (!mPrepared) return;
    // A new generation makes any build still under way stale, so it cannot later replace what is
    // prepared here.
    ++mModelsGeneration;
    mQualityPending = false;
    for (auto& m : mModels) ResizeModelBuffers(*m, maxBlockSize);
    UpdateLatencyAlignment();
    mResetPending = true;
    RejoinLanes();
}

// ---- Lifecycle -----------------------------------------------------------------------

void MultiModelNAMAmpEffect::Prepare(double rate, int maxBlock) {
    // The buffers below are reallocated, so a late lane must not be reading them.
    SettleLane();
    rtparallel::DualLaneExecutor::EnsureStarted();
    maxBlockSize = std::max(maxBlock, 1);
    mPrepared = true;
    sampleRate = rate;
    // The most a model's weight may move per sample, which makes a full fade last 0.03 s: at 48
    // kHz the step is about 0.00069 and a fade from 0 to 1 takes 1440 samples. A rate too low for
    // that, or zero, lets the weight jump at once.
    mWeightStep = rate > 33.333333333333336 ? 33.333333333333336 / rate : 1.0;
    const std::size_t B = static_cast<std::size_t>(maxBlockSize);
    for (auto* v : {&mModelInL, &mModelInR, &mDryL, &mDryR, &mWetL, &mWetR}) v->assign(B, 0.0f);
    for (auto& m : mModels) ResizeModelBuffers(*m, maxBlockSize);
    ++mModelsGeneration;
    // The models have just been prepared with the current settings, so a quality change still
    // waiting is already done.
    mQualityPending = false;
    UpdateLatencyAlignment();
    mResetPending = true;
    RejoinLanes();
}

// Packs what a rebuild needs into an object of its own, so that it can be built while the present
// models play on. The pending flag stays set until a commit, which is how the commit knows that
// the change is still wanted.
std::unique_ptr<DeferredRebuild> MultiModelNAMAmpEffect::TakeDeferredRebuild() {
    if (!mQualityPending || !mPrepared || mModels.empty()) return nullptr;
    auto build = std::make_unique<QualityBuild>();
    build->open = ModelOpener();
    build->generation = mModelsGeneration;
    build->slimmableSize = mSlimmableSize;
    build->hostSampleRate = sampleRate;
    build->maxBlockSize = maxBlockSize;
    build->oversamplingIndex = mOversamplingIndex;
    build->antiAliasPhaseIndex = mAntiAliasPhase;
    // The paths go in the order of mModels; the commit pairs models with build instances by index.
    for (const auto& model : mModels) {
        build->instances.push_back(std::make_unique<QualityBuild::Instance>());
        build->instances.back()->path = model->path;
    }
    return build;
}

// Works on the build's own members alone and never on the effect. The flag at the end is set only
// after all models are open and prepared; any earlier return leaves the build marked as failed.
void MultiModelNAMAmpEffect::QualityBuild::Build() {
    const int B = std::max(maxBlockSize, 1);
    const int factor = NamOversamplingFactorFromIndex(oversamplingIndex);
    try {
        for (auto& instance : instances) {
            Instance& m = *instance;
            m.modelL = open(m.path);
            m.modelR = open(m.path);
            if (!m.modelL || !m.modelR) return;
            // Both channels get the same size, as they must for one model's state to fit the
            // other.
            ApplyNamSlimmableSize(m.modelL.get(), slimmableSize);
            ApplyNamSlimmableSize(m.modelR.get(), slimmableSize);
        }
        // The phase depends on the rates of all the models, so they are all opened in the first
        // loop and prepared in a second one.
        const auto phase = BlendPhase(antiAliasPhaseIndex, ModelRatesDiffer(instances));
        for (auto& instance : instances) {
            Instance& m = *instance;
            const double own = m.modelL->GetExpectedSampleRate();
            const double M = NamModelRate(*m.modelL);
            m.processorL.Prepare(*m.modelL, hostSampleRate, M, B, factor, phase);
            m.processorR.Prepare(*m.modelR, hostSampleRate, M, B, factor, phase);
            const double seconds = own > 0.0 ? Clamp(m.modelL->PrewarmSamples() / M, 0.06, 0.25) : 0.06;
            m.warmupLength = effect_math::Nearest(seconds * hostSampleRate);
        }
    } catch (const std::exception& e) {
        util::AppendSessionLog(std::string("[MultiModelNAMAmpEffect] ERROR: Exception preparing models: ") + e.what());
        return;
    } catch (...) {
        return;
    }
    built = true;
}

void MultiModelNAMAmpEffect::CommitDeferredRebuild(DeferredRebuild& rebuild) {
    SettleLane();
    auto* build = dynamic_cast<QualityBuild*>(&rebuild);
    if (build == nullptr) return;
    // The generation catches models that were loaded or prepared anew since the build was taken.
    // The quality settings are compared as well, because changing them while a rebuild is pending
    // leaves the generation as it was.
    const bool matches = build->built && mQualityPending && build->generation == mModelsGeneration &&
                         build->instances.size() == mModels.size() && build->oversamplingIndex == mOversamplingIndex &&
                         build->antiAliasPhaseIndex == mAntiAliasPhase && build->hostSampleRate == sampleRate &&
                         build->maxBlockSize == maxBlockSize;
    if (!build->built && mQualityPending && build->generation == mModelsGeneration) {
        // A model file could not be opened again: the running models are
        // re-prepared here instead, so the change lands and is not asked for again.
        RePrepare();
        return;
    }
    if (!matches) {
        // The build is out of date but a change is still waiting, so another round is requested.
        // This happens when the oversampling index goes to 1 and then to 2 while the build for 1
        // is running.
        if (mQualityPending) DeferredRebuild::Requests().fetch_add(1);
        return;
    }
    // Hand-overs only: the models the blend ran before leave with the build and
    // are freed once the engine lock is released.
    for (std::size_t i = 0; i < mModels.size(); ++i) {
        ModelInstance& m = *mModels[i];
        QualityBuild::Instance& b = *build->instances[i];
        std::swap(m.modelL, b.modelL);
        std::swap(m.modelR, b.modelR);
        m.processorL.Swap(b.processorL);
        m.processorR.Swap(b.processorR);
        m.warmupLength = b.warmupLength;
    }
    // The new resamplers may have other latencies than the old ones, so the delays are fitted only
    // after the swap.
    UpdateLatencyAlignment();
    mQualityPending = false;
    mResetPending = true;
    RejoinLanes();
}

// Clears the running state but keeps models and settings. The next block then starts at its target
// weights and gains without a fade.
void MultiModelNAMAmpEffect::Reset() {
    SettleLane();
    for (auto& m : mModels) {
        if (!m->modelL || !m->modelR) continue;
        try {
            m->processorL.Restart(*m->modelL);
            m->processorR.Restart(*m->modelR);
        } catch (...) {
        }
        m->alignL.Clear();
        m->alignR.Clear();
    }
    for (auto* v : {&mModelInL, &mModelInR, &mDryL, &mDryR}) std::fill(v->begin(), v->end(), 0.0f);
    mDryDelayL.Clear();
    mDryDelayR.Clear();
    mResetPending = true;
    // Both sides have been restarted, so the channels can run in step again even if their inputs
    // had parted before.
    RejoinLanes();
}

// ---- Parameters, configuration, resources ------------------------------------------------

void MultiModelNAMAmpEffect::SetParam(const std::string& key, double value) {
    if (key.empty()) return;
    // A row number below the table size means that the key is one of the blend's own parameters.
    // The remaining keys are matched by name, and what is left over becomes a selection target.
    if (const std::size_t row = RowIndex(nam_blend::kParams, key); row < nam_blend::kParams.size()) {
        // A value the table turns down leaves the setting as it was.
        if (const std::optional<double> v = StoredValue(nam_blend::kParams[row], value)) {
            switch (row) {
                case nam_blend::kBlend:
                    mBlend = *v;
                    break;
                case nam_blend::kInputGain:
                    // Gains arrive in dB and are kept as linear factors: 6 dB is stored as about
                    // 1.995.
                    mInputGain = std::pow(10.0, *v / 20.0);
                    break;
                case nam_blend::kOutputGain:
                    mOutputGain = std::pow(10.0, *v / 20.0);
                    break;
                case nam_blend::kMix:
                    mMix = *v;
                    break;
                case nam_blend::kUseCalibration:
                    mUseCalibration = *v != 0.0;
                    break;
                default:
                    break;
            }
        }
    } else if (key == "enabled") {
        mEnabled = value > 0.5;
    } else if (key == "calibrationInputLevel") {
        // A non-finite value clears the calibration level, and the automatic gains then stay at 1.
        if (std::isfinite(value))
            mCalibrationInputLevel = value;
        else
            mCalibrationInputLevel.reset();
    } else if (key == "calibrationInputLevelEnabled") {
        mCalibrationInputLevelEnabled = value > 0.5;
    } else if (std::isfinite(value)) {
        // A non-finite target would make every distance NaN.
        mTargetParameters[key] = value;
    }
    // Done for any key, since targets and blend change the selection and the rest feed the gains
    // directly. A target that no loaded model knows is kept, and takes effect once a model that
    // carries it is loaded.
    UpdateGainsAfterChange();
}

// Gains are turned back from linear factors to dB; a key that was never set reads as 0.
double MultiModelNAMAmpEffect::GetParam(const std::string& key) const {
    if (key.empty()) return 0.0;
    if (key == "inputGain") return 20.0 * std::log10(mInputGain);
    if (key == "outputGain") return 20.0 * std::log10(mOutputGain);
    if (key == "mix") return mMix;
    if (key == "blend") return mBlend;
    if (key == "useCalibration") return mUseCalibration ? 1.0 : 0.0;
    if (key == "enabled") return mEnabled ? 1.0 : 0.0;
    if (key == "calibrationInputLevel" || key == "calibrationInputLevelEnabled") return 0.0;
    const auto it = mTargetParameters.find(key);
    return it == mTargetParameters.end() ? 0.0 : it->second;
}

void MultiModelNAMAmpEffect::SetConfig(const std::string& key, const std::string& value) {
    // The slimmable size is applied straight to the models, which a late right lane could still be
    // running.
    SettleLane();
    if (key == "parameterId") {
        // Read by LoadResources when it filters the references, so a new id takes effect with the
        // next load.
        mParameterId = value;
    } else if (key == "blendMode") {
        mSnap = value == "snap";
    } else if (key == "blendModeOverride") {
        // Any other value clears the override and gives the choice back to the blend's own mode.
        mBlendModeOverride = (value == "snap" || value == "interpolate") ? value : std::string();
    } else if (key == "slimmableSize") {
        double v = 0.0;
        // Text that is not a number keeps the present size, and a non-finite number selects 1.
        if (ParseNumber(value, v)) mSlimmableSize = std::isfinite(v) ? Clamp(v, 0.0, 1.0) : 1.0;
        for (auto& m : mModels) {
            ApplyNamSlimmableSize(m->modelL.get(), mSlimmableSize);
            ApplyNamSlimmableSize(m->modelR.get(), mSlimmableSize);
        }
    } else if (key == "oversampling" || key == "antiAliasPhase") {
        double v = 0.0;
        if (!ParseNumber(value, v)) return;
        const bool oversampling = key == "oversampling";
        const int hi = oversampling ? 5 : 2;
        // Rounded and held to the range: for oversampling, "2.6" becomes 3 and "9" becomes 5. A
        // non-finite number becomes 0.
        const int index = std::isfinite(v) ? static_cast<int>(Clamp(std::round(v), 0.0, hi)) : 0;
        int& stored = oversampling ? mOversamplingIndex : mAntiAliasPhase;
        // An unchanged setting ends here, which spares a rebuild of all the resamplers.
        if (index == stored) return;
        stored = index;
        if (mPrepared && !mModels.empty()) {
            // The models' new resamplers are built off the audio thread
            // (TakeDeferredRebuild); the blend plays on as it was meanwhile.
            mQualityPending = true;
            DeferredRebuild::Requests().fetch_add(1);
            return;
        }
        // Reached only while unprepared or without models, so no resampler is built here; the
        // stored index is used at the next load or Prepare.
        RePrepare();
    }
}

bool MultiModelNAMAmpEffect::LoadResources(const std::vector<ResourceRef>& refs,
                                           const std::vector<std::filesystem::path>& files) {
    SettleLane();
    // The models are about to go, so a build taken for them must not be committed to the new list.
    ++mModelsGeneration;
    mQualityPending = false;
    mModels.clear();
    mLockstep = false;
    mKnownKeys.clear();
    mResetPending = true;
    // With the list empty this sets the latency and the dry delays to zero, so a load that fails
    // below does not leave the old latency behind.
    UpdateLatencyAlignment();
    if (refs.empty() || files.empty()) return false;
    // References and files are paired by index; whatever one list has beyond the other is ignored.
    const std::size_t k = std::min(refs.size(), files.size());
    mModels.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
        const ResourceRef& ref = refs[i];
        // When both sides name a parameter, references made for another one are left out; a
        // reference without an id is kept.
        if (!mParameterId.empty() && !ref.parameterId.empty() && ref.parameterId != mParameterId) continue;
        auto m = std::make_unique<ModelInstance>();
        m->path = files[i];
        m->parameterId = ref.parameterId;
        // Without a value the place in the reference list is the position, so the third entry sits
        // at 2 even if an earlier one was skipped.
        m->position = ref.parameterValue ? *ref.parameterValue : static_cast<double>(i);
        m->parameters = ref.parameters;
        // A reference with just one id and value still becomes a parameter, so it can be selected
        // by a target of that name.
        if (m->parameters.empty() && !ref.parameterId.empty() && ref.parameterValue)
            m->parameters[ref.parameterId] = *ref.parameterValue;
        // Each channel needs an instance of its own, because a model carries running state from
        // block to block.
        m->modelL = OpenModel(m->path);
        m->modelR = OpenModel(m->path);
        // A model that does not open is dropped and the blend goes on with the others.
        if (!m->modelL || !m->modelR) continue;
        ApplyNamSlimmableSize(m->modelL.get(), mSlimmableSize);
        ApplyNamSlimmableSize(m->modelR.get(), mSlimmableSize);
        if (m->modelL->HasInputLevel()) m->inputLevel = m->modelL->GetInputLevel();
        if (m->modelL->HasOutputLevel()) m->outputLevel = m->modelL->GetOutputLevel();
        for (const auto& entry : m->parameters) mKnownKeys.insert(entry.first);
        mModels.push_back(std::move(m));
    }
    // Prepared once all are known: the rates of all of them choose the phase.
    for (auto& m : mModels) ResizeModelBuffers(*m, maxBlockSize);
    // SelectBlendModels searches by ascending position. The stable sort keeps models at equal
    // positions in the order they were listed.
    std::stable_sort(mModels.begin(), mModels.end(),
                     [](const auto& a, const auto& b) { return a->position < b->position; });
    UpdateLatencyAlignment();
    UpdateAutoGains(SelectBlendModels());
    RejoinLanes();
    // A blend of which no model loaded reports failure; the node passes its input through.
    return !mModels.empty();
}

// ---- Rendering ------------------------------------------------------------------------------

void MultiModelNAMAmpEffect::CheckLevelRevision() noexcept {
    const std::uint64_t revision = LevelTargetsRevisionStorage().load(std::memory_order_relaxed);
    if (revision == mLevelRevisionSeen) return;
    if (mModels.empty()) {
        mEffectiveInputGain = mAutoInputGain * mInputGain;
        mEffectiveOutputGain = mAutoOutputGain * mOutputGain;
    } else {
        UpdateAutoGains(SelectBlendModels());
    }
    // Stored here too, because UpdateAutoGains returns before storing it when calibration is off,
    // and the gains would then be recomputed on each call.
    mLevelRevisionSeen = revision;
}

// Runs one model for one channel and leaves its aligned output in that channel's buffer. The left
// and right sides use separate models, processors and buffers, which is what lets both lanes run
// at the same time.
void MultiModelNAMAmpEffect::RunModel(ModelInstance& m, bool right, int n) noexcept {
    const std::vector<float>& input = right ? mModelInR : mModelInL;
    std::vector<float>& out = right ? m.outputR : m.outputL;
    if (!m.modelL || !m.modelR) {
        std::fill(out.begin(), out.begin() + n, 0.0f);
        return;
    }
    std::vector<double>& in = right ? m.modelInR : m.modelInL;
    std::vector<double>& res = right ? m.modelOutR : m.modelOutL;
    // The channel input is shared by all active models, so each works on its own copy in double
    // precision.
    for (int k = 0; k < n; ++k) in[static_cast<std::size_t>(k)] = input[static_cast<std::size_t>(k)];
    (right ? m.processorR : m.processorL).Process(right ? *m.modelR : *m.modelL, in.data(), res.data(), n);
    // A non-finite output sample is replaced before it enters the align delay, which would
    // otherwise carry it into later output.
    for (int k = 0; k < n; ++k)
        out[static_cast<std::size_t>(k)] = Finite(static_cast<float>(res[static_cast<std::size_t>(k)]));
    (right ? m.alignR : m.alignL).Process(out.data(), n);
}

void MultiModelNAMAmpEffect::RunLeftLane(int n) noexcept {
    for (auto& m : mModels)
        if (m->active) RunModel(*m, false, n);
}

// The right lane runs the models listed when it was handed over, so that the
// audio thread may activate and retire models while a late lane still runs.
void MultiModelNAMAmpEffect::RunRightLane(int n) noexcept {
    for (int i = 0; i < mRightLaneCount; ++i) RunModel(*mRightLane[static_cast<std::size_t>(i)], true, n);
}

// Renders one chunk into the wet buffers and returns the gains for the final mix. It needs at
// least one model and n between 1 and maxBlockSize, with the inputs already copied into the model
// and dry buffers. With rightHeld set, the right lane is not run and its input is left alone; the
// right channel then takes the left outputs.
MultiModelNAMAmpEffect::RenderGains MultiModelNAMAmpEffect::RenderBlend(int n, bool stereo, bool rightHeld) noexcept {
    // 1. Selection into target weights.
    const BlendSelection sel = SelectBlendModels();
    for (auto& m : mModels) m->targetWeight = 0.0;
    ModelInstance& A = *mModels[std::min<std::size_t>(sel.indexA, mModels.size() - 1)];
    ModelInstance& B = *mModels[std::min<std::size_t>(sel.indexB, mModels.size() - 1)];
    // A share under 0.02 is not worth running a second model for, so weights of 0.985 and 0.015
    // play the first alone.
    if (sel.indexA == sel.indexB || sel.weightB < 0.02) {
        A.targetWeight = 1.0;
    } else if (sel.weightA < 0.02) {
        A.targetWeight = 0.0;
        B.targetWeight = 1.0;
    } else {
        const double s = sel.weightA + sel.weightB;
        A.targetWeight = sel.weightA / s;
        B.targetWeight = sel.weightB / s;
    }
    // 2. Weights, warm-up and retirement.
    if (mResetPending) {
        // After a reset there is no earlier sound to fade from, so weights jump to their targets
        // and warm-up is skipped.
        for (auto& m : mModels) {
            m->warmupRemaining = 0;
            m->blockWeight = m->currentWeight = m->targetWeight;
            m->active = m->targetWeight > 0.0;
        }
    } else {
        for (auto& m : mModels) {
            // A model coming in starts at zero weight and first runs unheard, so that its state
            // settles before it is faded in.
            if (m->targetWeight > 0.0 && !m->active) {
                m->active = true;
                m->currentWeight = 0.0;
                m->warmupRemaining = m->warmupLength;
            }
        }
        // Only models past their warm-up share the weight. With targets of 0.7 and 0.3 and the
        // second still warming up, the first plays at 0.7 / 0.7 = 1; once the second is ready they
        // move to 0.7 and 0.3. If no target is ready yet, the present weights are held so that the
        // old models bridge the gap.
        double s = 0.0;
        for (auto& m : mModels)
            if (m->active && m->warmupRemaining <= 0) s += m->targetWeight;
        for (auto& m : mModels) {
            if (s > 0.0)
                m->blockWeight = (m->active && m->warmupRemaining <= 0) ? m->targetWeight / s : 0.0;
            else
                m->blockWeight = m->currentWeight;
        }
        // A model dropped here goes silent without a fade, so the one with the least weight goes
        // first. Models with a target weight are never dropped; there are at most two, so the
        // limit can be met.
        for (;;) {
            int activeCount = 0;
            for (auto& m : mModels) activeCount += m->active ? 1 : 0;
            if (activeCount <= kMaxActiveModels) break;
            ModelInstance* quietest = nullptr;
            for (auto& m : mModels)
                if (m->active && !(m->targetWeight > 0.0) && (!quietest || m->currentWeight < quietest->currentWeight))
                    quietest = m.get();
            if (!quietest) break;
            quietest->active = false;
            quietest->warmupRemaining = 0;
            quietest->blockWeight = quietest->currentWeight = 0.0;
        }
    }
    // 3. Input gain ramp.
    if (mResetPending) {
        mCurrentInputGain = mEffectiveInputGain;
        mCurrentOutputGain = mEffectiveOutputGain;
    }
    mResetPending = false;
    // The ramp reaches the new gain on the last sample of the chunk: from 1 to 2 over four samples
    // it gives 1.25, 1.5, 1.75 and 2. The dry buffers are separate and do not get this gain.
    const double g0 = mCurrentInputGain, dg = (mEffectiveInputGain - mCurrentInputGain) / n;
    for (int k = 0; k < n; ++k) {
        const float g = static_cast<float>(g0 + (k + 1) * dg);
        mModelInL[static_cast<std::size_t>(k)] *= g;
        if (stereo && !rightHeld) mModelInR[static_cast<std::size_t>(k)] *= g;
    }
    mCurrentInputGain = mEffectiveInputGain;
    // 4. Dry path.
    mDryDelayL.Process(mDryL.data(), n);
    // The dry right channel has buffers of its own, so its delay keeps going even while the worker
    // holds the right lane.
    if (stereo) mDryDelayR.Process(mDryR.data(), n);
    // 5. Lanes. Without the right lane's results (its lane still runs on the
    // worker) the right channel takes the left one's.
    bool rightRan = false;
    if (!stereo || rightHeld) {
        RunLeftLane(n);
    } else {
        static_assert(kMaxActiveModels <= kRightLaneCapacity);
        mRightLaneCount = 0;
        for (auto& m : mModels)
            if (m->active && mRightLaneCount < kRightLaneCapacity)
                mRightLane[static_cast<std::size_t>(mRightLaneCount++)] = m.get();
        auto left = [this, n] { RunLeftLane(n); };
        auto right = [this, n] { RunRightLane(n); };
        using Lanes = rtparallel::DualLaneExecutor::Lanes;
        // Blocks of up to 95 samples run both lanes right here; from 96 on the worker is offered
        // the right one. If the executor ran neither, both are run here too.
        const Lanes ran = n > 95 ? rtparallel::DualLaneExecutor::Instance().Run(this, left, right) : Lanes::Neither;
        if (ran == Lanes::Neither) {
            left();
            right();
        }
        // A late right lane is still writing its outputs, so they must not be read in this block.
        rightRan = ran != Lanes::SecondLate;
    }
    // 6. Mix.
    std::fill(mWetL.begin(), mWetL.begin() + n, 0.0f);
    if (stereo) std::fill(mWetR.begin(), mWetR.begin() + n, 0.0f);
    for (auto& mp : mModels) {
        ModelInstance& m = *mp;
        if (!m.active) continue;
        // The model has run for this block but is not mixed in. With 100 samples left and blocks
        // of 64, the count goes to 36 and then to 0, and the model is first heard in the third
        // block.
        if (m.warmupRemaining > 0) {
            m.warmupRemaining = std::max(m.warmupRemaining - n, 0);
            continue;
        }
        double w = m.currentWeight;
        for (int k = 0; k < n; ++k) {
            // Moves towards the block's weight by at most one step per sample. The last move is
            // exactly what remains, so a fade-out ends at 0 and the model can be retired below.
            w += Clamp(m.blockWeight - w, -mWeightStep, mWeightStep);
            const float wf = static_cast<float>(w);
            mWetL[static_cast<std::size_t>(k)] += wf * m.outputL[static_cast<std::size_t>(k)];
            if (stereo)
                mWetR[static_cast<std::size_t>(k)] +=
                    wf * (rightRan ? m.outputR : m.outputL)[static_cast<std::size_t>(k)];
        }
        m.currentWeight = w;
    }
    // 7. Retire.
    for (auto& m : mModels) {
        // A model stops only when it is both unwanted and fully faded out; stopping it earlier
        // would cut off its tail with a click.
        if (m->active && !(m->targetWeight > 0.0) && !(m->currentWeight > 0.0)) {
            m->active = false;
            m->warmupRemaining = 0;
        }
    }
    // 8. Output gains.
    RenderGains gains;
    // The mix is folded into the wet ramp. With a mix of 0.5 and an output gain going from 1 to 2
    // over four samples, the wet gain starts at 0.5, rises by 0.125 per sample and ends at 1,
    // while the dry gain is 0.5.
    gains.start = static_cast<float>(mMix * mCurrentOutputGain);
    gains.step = static_cast<float>(mMix * (mEffectiveOutputGain - mCurrentOutputGain) / n);
    gains.dry = static_cast<float>(1.0 - mMix);
    mCurrentOutputGain = mEffectiveOutputGain;
    return gains;
}

void MultiModelNAMAmpEffect::Process(float** inputs, float** outputs, int numSamples) {
    // Audio thread: no allocation, lock or exception.
    if (outputs == nullptr || numSamples <= 0) return;
    float* inL = inputs ? inputs[0] : nullptr;
    float* inR = inputs ? inputs[1] : nullptr;
    // Until Prepare has sized the buffers the input is passed through, and a missing channel is
    // filled from the other one.
    if (!mPrepared) {
        const float* srcL = inL ? inL : inR;
        const float* srcR = inR ? inR : inL;
        for (int c = 0; c < 2; ++c) {
            float* dst = outputs[c];
            const float* src = c == 0 ? srcL : srcR;
            if (dst == nullptr) continue;
            if (src)
                std::copy(src, src + numSamples, dst);
            else
                std::fill(dst, dst + numSamples, 0.0f);
        }
        return;
    }
    CheckLevelRevision();
    ScopedFlushDenormals ftz;
    // The buffers hold maxBlockSize samples, so a longer call is split: 1200 samples with a
    // maximum of 512 run as 512, 512 and 176.
    for (int at = 0; at < numSamples; at += maxBlockSize) {
        const int n = std::min(maxBlockSize, numSamples - at);
        ProcessChunk(inL ? inL + at : nullptr, inR ? inR + at : nullptr, outputs[0] ? outputs[0] + at : nullptr,
                     outputs[1] ? outputs[1] + at : nullptr, n);
    }
}

void MultiModelNAMAmpEffect::ProcessChunk(const float* inL, const float* inR, float* outL, float* outR,
                                          int n) noexcept {
    if (!inL && !inR) {
        if (outL) std::fill(outL, outL + n, 0.0f);
        if (outR) std::fill(outR, outR + n, 0.0f);
        return;
    }
    // Non-finite samples become silence before any state sees them. The
    // right input belongs to a right lane still running on the worker.
    const bool rightHeld = rtparallel::DualLaneExecutor::Instance().Holds(this);
    const float* srcR = inR ? inR : inL;
    bool same = true;
    for (int k = 0; k < n; ++k) {
        const float l = inL ? Finite(inL[k]) : 0.0f;
        const float r = Finite(srcR[k]);
        // Compares bits rather than values, so 0 and -0 count as different; the channels stay in
        // step only while their input is identical.
        same = same && std::bit_cast<std::uint32_t>(l) == std::bit_cast<std::uint32_t>(r);
        mModelInL[static_cast<std::size_t>(k)] = mDryL[static_cast<std::size_t>(k)] = l;
        mDryR[static_cast<std::size_t>(k)] = r;
        if (!rightHeld) mModelInR[static_cast<std::size_t>(k)] = r;
    }
    // No model advances on either side here, so channels that were in step still are when the
    // effect is enabled again.
    if (mModels.empty() || !mEnabled) {
        if (outL) std::copy(mDryL.begin(), mDryL.begin() + n, outL);
        if (outR) std::copy(mDryR.begin(), mDryR.begin() + n, outR);
        return;
    }
    // This must come before the chunk is rendered, while the left models still stand at the end of
    // the last common block. From then on both lanes run, even if the inputs become equal again,
    // until RejoinLanes puts them back in step.
    if (mLockstep && !same) {
        // The channels part: each right model goes on from its left one's
        // state (should one not take it, from the state it kept).
        for (auto& m : mModels)
            if (m->modelL && m->modelR) m->modelR->CopyStateFrom(*m->modelL);
        mLockstep = false;
    }
    // While in step the right lane is treated as held: the left lane runs alone and its output
    // serves both channels.
    const RenderGains g = RenderBlend(n, true, rightHeld || mLockstep);
    for (int k = 0; k < n; ++k) {
        const float wet = g.start + static_cast<float>(k + 1) * g.step;
        const std::size_t i = static_cast<std::size_t>(k);
        if (outL) outL[k] = g.dry * mDryL[i] + wet * mWetL[i];
        if (outR) outR[k] = g.dry * mDryR[i] + wet * mWetR[i];
    }
}

void MultiModelNAMAmpEffect::ProcessMono(float* input, float* output, int numSamples) {
    // Audio thread: no allocation, lock or exception.
    if (output == nullptr || numSamples <= 0) return;
    // Passes the input through until Prepare has sized the buffers; a missing input gives silence.
    if (!mPrepared) {
        if (input)
            std::copy(input, input + numSamples, output);
        else
            std::fill(output, output + numSamples, 0.0f);
        return;
    }
    CheckLevelRevision();
    ScopedFlushDenormals ftz;
    for (int at = 0; at < numSamples; at += maxBlockSize) {
        const int n = std::min(maxBlockSize, numSamples - at);
        ProcessMonoChunk(input ? input + at : nullptr, output + at, n);
    }
}

// Uses the left models, buffers and delays alone, so the right models do not advance during mono
// processing.
void MultiModelNAMAmpEffect::ProcessMonoChunk(const float* in, float* out, int n) noexcept {
    if (!in) {
        std::fill(out, out + n, 0.0f);
        return;
    }
    for (int k = 0; k < n; ++k)
        mModelInL[static_cast<std::size_t>(k)] = mDryL[static_cast<std::size_t>(k)] = Finite(in[k]);
    if (mModels.empty() || !mEnabled) {
        std::copy(mModelInL.begin(), mModelInL.begin() + n, out);
        return;
    }
    // With stereo off the right wet and dry buffers are not touched, and no lane is handed to the
    // worker.
    const RenderGains g = RenderBlend(n, false, false);
    for (int k = 0; k < n; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        // The wet gain follows the ramp up to the last sample, where it equals the start of the
        // next chunk's ramp as long as the mix is unchanged.
        out[k] = (g.start + static_cast<float>(k + 1) * g.step) * mWetL[i] + g.dry * mDryL[i];
    }
}

}  // namespace raredazo
