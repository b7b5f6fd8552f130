#pragma once

// Runs a processing callback at a render rate inside blocks at the host rate:
// one channel of doubles, converted up before the callback and back after it.
//
// Three modes, chosen by Reset from the rates and the anti-alias phase:
//  - minimum-phase cascade (render/host a power of two, phase 0): polyphase
//    allpass half-band interpolators up, allpass (or Butterworth) decimators
//    down, a model-strict Butterworth guard at the host rate;
//  - linear cascade (power of two, phase 1 or 2): half-band FIR stages whose
//    long Kaiser filters sit next to the host rate;
//  - Lanczos (every other ratio): a Lanczos resampler up and, for
//    non-integer ratios, one down, with an anti-alias filter at the render rate.
//
// Reset designs and sizes everything for the largest block; ProcessBlock then
// allocates nothing except the documented lazy set-ups on a first block.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/effects/framework/Biquad.h"
#include "engine/effects/neural/LanczosResampler.h"

namespace dsp {

// Order of a Butterworth design from its setting: below 2 the default, else
// at most 64 and raised to even.
int IirOrder(int setting, int defaultOrder);

// Starts (once) the thread that writes the resampler profile lines; called
// off the audio thread by Reset when profiling is on.
void StartResamplerProfileWriter(const std::string& dir);

enum class EAntiAliasFilterPhase : int { MinimumPhase = 0, LinearPhase129 = 1, LinearPhase1025 = 2 };

// Non-owning callback handed to ProcessBlock: a function pointer and its
// context, so a block costs no allocation. An empty callback throws
// std::bad_function_call when called.
class RenderCallback {
public:
    using Function = void (*)(void* context, double** inputs, double** outputs, int frames);
    RenderCallback() = default;
    RenderCallback(Function fn, void* context) : mFn(fn), mContext(context) {}

    template <typename F>
    static RenderCallback From(F& callable) {
        return RenderCallback([](void* c, double** in, double** out, int n) { (*static_cast<F*>(c))(in, out, n); },
                              &callable);
    }

    void operator()(double** inputs, double** outputs, int frames) const;
    explicit operator bool() const { return mFn != nullptr; }

private:
    Function mFn = nullptr;
    void* mContext = nullptr;
};

class ResamplingContainer {
public:
    // One design, run with a state per section (and per stage) held beside it.
    using Section = raredazo::biquad::Coeffs;
    using BiquadState = raredazo::biquad::State;
    struct OnePoleAllpassState {
        float x1 = 0.0f;
        float y1 = 0.0f;
    };

    ResamplingContainer(EAntiAliasFilterPhase phase, double renderRate, double modelRate);
    ~ResamplingContainer();
    ResamplingContainer(const ResamplingContainer&) = delete;
    ResamplingContainer& operator=(const ResamplingContainer&) = delete;

    // Configures for host rate sampleRate and blocks of at most blockSize
    // frames. Throws std::runtime_error on failure.
    void Reset(double sampleRate, int blockSize);
    void ClearBuffers();

    // Writes exactly nFrames samples to outputs[0]. inputs and outputs may name
    // the same buffer. Throws std::runtime_error when an invariant breaks (a
    // block longer than the one given to Reset).
    void ProcessBlock(double** inputs, double** outputs, int nFrames, const RenderCallback& callback);

    int GetLatency() const { return mLatency; }
    EAntiAliasFilterPhase GetPhase() const { return mPhase; }
    void SetPhase(EAntiAliasFilterPhase phase) { mPhase = phase; }
    bool IsCascade() const { return mCascade; }
    bool IsMinimumPhaseCascade() const { return mMinimumPhaseCascade; }
    bool IsIntegerRatio() const { return mIntegerRatio; }
    bool IsAntiAliasActive() const { return mAntiAliasActive; }
    int GetStages() const { return mStages; }
    int GetRatio() const { return mRatio; }
    int GetMaxRenderBlock() const { return mMaxRenderBlock; }
    double GetRenderRate() const { return mRenderRate; }
    double GetModelRate() const { return mModelRate; }

    // Settings read from the environment at Reset.
    bool ProfileEnabled() const { return mProfileEnabled; }
    bool CleanFusedIIR() const { return mCleanFusedIIR; }
    int DownIIROrderSetting() const { return mDownIIROrderSetting; }
    int OutputIIROrderSetting() const { return mOutputIIROrderSetting; }
    double OutputIIRCutoffBias() const { return mOutputIIRCutoffBias; }
    const std::string& ProfileLogDir() const { return mProfileLogDir; }

    // Filter designs (exposed for tests).
    static std::vector<double> DesignKaiserLowpassFIR(int taps, double cutoff, double beta);
    static std::vector<Section> DesignButterworthLowpass(double cutoff, int order);
    static std::vector<double> DesignBlackmanLowpassFIR(int taps, double cutoff);
    static std::vector<Section> DesignChebyshevAntiAlias(double renderOverBand);
    static std::vector<double> DesignHalfBand33();
    static double BesselI0(double x);
    double GetCascadedEdgeCutoff(double t) const;
    double GetMinimumPhaseOutputModelStrictIIRCutoff() const;
    double GetDownCutoff() const { return GetCascadedEdgeCutoff(0.75); }
    void DesignUpsamplingInputAntiImageFilter();
    void DesignMinimumPhaseIIRDownsampleFilter();
    void EnsureIIRPolyphaseDecimatorState();

    // Designed lists (read by tests).
    const std::vector<Section>& InputAntiImageSections() const { return mInputAntiImageSections; }
    const std::vector<Section>& OutputIIRSections() const { return mOutputIIRSections; }
    const std::vector<Section>& DownIIRSections() const { return mDownIIRSections; }
    const std::vector<Section>& AntiAliasIIRSections() const { return mAntiAliasIIRSections; }
    const std::vector<double>& AntiAliasFIR() const { return mAntiAliasFIR; }
    const std::vector<std::vector<float>>& UpStageTaps() const { return mUpStageTaps; }
    const std::vector<std::vector<float>>& DownStageTaps() const { return mDownStageTaps; }
    const LanczosResampler* UpResampler() const { return mUpResampler.get(); }
    const LanczosResampler* DownResampler() const { return mDownResampler.get(); }

    // Stage primitives (public for tests; the block paths call them).
    int CascadedIIRHalfBandUpsampleBlock(double** input, int n, double** output, int capacity);
    void CascadedMinimumPhaseIIRTruePolyphaseDecimateBlock(double** render, int n, double** output, int limit);
    void CascadedMinimumPhaseIIRFusedDecimateBlock(double** render, int n, double** output, int limit);
    void CascadedHalfBandDecimateBlock(double** render, int n, double** output, int limit);
    double ProcessMinimumPhaseOutputModelStrictIIRGuardSample(int channel, double x);
    void ResetDecimatedCount() { mDecimatedCount = 0; }
    std::size_t DecimatedCount() const { return mDecimatedCount; }

private:
    void ReadSettings();
    void DesignCascadedHalfBandAntiAliasFilter();
    void BuildCascadedFIRStageData();
    // Linear-phase Lanczos mode at a non-integer ratio: delays the output by
    // the fraction of a host sample that makes the path's delay whole, and
    // reports that delay as the latency.
    void AlignLinearPathToWholeSamples(int pushed);
    void ProcessBlockLanczos(double** inputs, double** outputs, int nFrames, const RenderCallback& callback);
    void ProcessBlockRealtimeIIRHalfBand(double** inputs, double** outputs, int nFrames,
                                         const RenderCallback& callback);
    void ProcessBlockLinearCascadedFIR(double** inputs, double** outputs, int nFrames, const RenderCallback& callback);
    double** PrepareUpsamplerInput(double** inputs, int nFrames);
    void DecimateBlock(const double* render, int count, double** outputs, int maxOutputs);
    // Render-rate anti-alias filter of the Lanczos mode over n samples.
    void FilterRenderOutput(const double* in, double* out, int n);
    template <typename In, typename Out>
    int HalfBandInterpolateBy2Stage(int stage, const In* input, int n, Out* output, int capacity);
    template <typename In>
    int HalfBandDecimateBy2Stage(int stage, const In* input, int n, float* output, int capacity);
    template <typename In>
    void FinalDecimateStage(int stage, const In* input, int n, double* output, int limit);
    void WriteProfileLine(const std::string& line) const;

    bool mProfileEnabled = false;
    bool mCleanFusedIIR = false;
    int mDownIIROrderSetting = 0;
    int mOutputIIROrderSetting = 0;
    double mOutputIIRCutoffBias = -1.0;
    std::string mProfileLogDir;

    std::vector<double> mInputBuffer;
    double* mInputPointers[1] = {nullptr};
    std::vector<double> mRenderInputBuffer;
    double* mRenderInputPointers[1] = {nullptr};
    std::vector<double> mRenderOutputBuffer;
    double* mRenderOutputPointers[1] = {nullptr};
    std::vector<double> mFilteredBuffer;
    double* mFilteredPointers[1] = {nullptr};
    std::vector<double> mAntiAliasFIR;
    std::vector<double> mAntiAliasFIRHistory;
    std::vector<Section> mInputAntiImageSections;
    std::vector<BiquadState> mInputAntiImageStates;
    std::vector<Section> mAntiAliasIIRSections;
    std::vector<BiquadState> mAntiAliasIIRStates;
    std::vector<std::vector<float>> mUpStageTaps;
    std::vector<std::vector<float>> mDownStageTaps;
    std::vector<std::array<std::vector<std::size_t>, 2>> mUpStagePhaseTapIndices;
    std::vector<std::array<std::vector<float>, 2>> mUpStagePhaseTaps;
    std::vector<std::vector<std::size_t>> mDownStageTapIndices;
    std::vector<std::vector<float>> mDownStageSparseTaps;
    std::vector<std::vector<float>> mUpStageDenseTaps;
    std::vector<std::vector<float>> mDownStageDenseTaps;
    std::vector<std::vector<float>> mUpStageLinearBuffers;
    std::vector<std::vector<float>> mDownStageLinearBuffers;
    std::vector<std::size_t> mUpStageHistoryOffsets;
    std::vector<std::size_t> mDownStageHistoryOffsets;
    std::vector<float> mDownHistory;
    std::vector<int> mDownStagePhase;
    std::vector<std::vector<float>> mDownStageBuffers;
    std::vector<float> mUpHistory;
    std::vector<std::vector<float>> mUpStageBuffers;
    std::vector<std::vector<double>> mIIRStageBuffersDouble;
    std::vector<std::vector<float>> mIIRStageBuffersFloat;
    std::vector<OnePoleAllpassState> mIIRHalfBandStatesA;
    std::vector<OnePoleAllpassState> mIIRHalfBandStatesB;
    std::vector<OnePoleAllpassState> mPolyphaseDecimatorStatesA;
    std::vector<OnePoleAllpassState> mPolyphaseDecimatorStatesB;
    int mStages = 0;
    bool mAntiAliasActive = false;
    EAntiAliasFilterPhase mPhase;
    EAntiAliasFilterPhase mConfiguredPhase = EAntiAliasFilterPhase::MinimumPhase;
    bool mIntegerRatio = false;
    bool mCascade = false;
    bool mMinimumPhaseCascade = false;
    int mRatio = 1;
    int mDecimatePhase = 0;
    std::size_t mDecimatedCount = 0;
    double mDownRatio = 0.0;
    double mUpRatio = 0.0;
    std::vector<Section> mDownIIRSections;
    std::vector<Section> mOutputIIRSections;
    std::vector<BiquadState> mOutputIIRStates;
    std::vector<BiquadState> mDownIIRStates;
    std::vector<int> mDownIIRPhase;
    double mSampleRate = 0.0;
    int mBlockSize = 0;
    int mMaxRenderBlock = 0;
    int mLatency = 0;
    double mRenderRate;
    double mModelRate;
    std::unique_ptr<LanczosResampler> mUpResampler;
    std::unique_ptr<LanczosResampler> mDownResampler;
};

}  // namespace dsp
