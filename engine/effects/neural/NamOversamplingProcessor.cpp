#include "engine/effects/neural/NamOversamplingProcessor.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/foundation/SessionLog.h"
#include "engine/nam/limits.h"

namespace raredazo {

namespace {

// Rounded half away from zero and clamped; non-finite gives lo.
int RoundedIndex(double index, int lo, int hi) {
    if (!std::isfinite(index)) return lo;
    const double r = std::round(index);
    if (r < lo) return lo;
    if (r > hi) return hi;
    return static_cast<int>(r);
}

// A model rate held to the rates a model file may declare.
double HeldToModelRates(double rate) {
    return std::clamp(rate, nam::limits::kMinSampleRate, nam::limits::kMaxSampleRate);
}

}  // namespace

int NamOversamplingFactorFromIndex(double index) {
    return 1 << RoundedIndex(index, 0, 5);
}

dsp::EAntiAliasFilterPhase NamAntiAliasPhaseFromIndex(double index) {
    return static_cast<dsp::EAntiAliasFilterPhase>(RoundedIndex(index, 0, 2));
}

void ApplyNamSlimmableSize(nam::DSP* model, double size) {
    auto* slimmable = dynamic_cast<nam::SlimmableModel*>(model);
    if (slimmable == nullptr) return;
    try {
        slimmable->SetSlimmableSize(std::isfinite(size) ? std::clamp(size, 0.0, 1.0) : 1.0);
    } catch (const std::exception& error) {
        // A shape that cannot be slimmed keeps running at its current size.
        util::AppendSessionLog(std::string("[OptimizedNAMAmpEffect] Slimmable size not applied: ") + error.what());
    }
}

double NamModelRate(const nam::DSP& model) {
    const double own = model.GetExpectedSampleRate();
    return own > 0.0 ? HeldToModelRates(own) : 48000.0;
}

double NamRenderRate(double hostRate, double modelRate, int factor) {
    if (!(hostRate > 0.0) || !(modelRate > 0.0)) return modelRate > 0.0 ? modelRate : hostRate;
    if (factor <= 1) return modelRate;
    const int f = std::min(factor, 32);
    return std::max(1.0, std::round(f * hostRate / modelRate)) * modelRate;
}

void NamOversamplingProcessor::Prepare(nam::DSP& model, double hostRate, double modelRate, int maxBlockSize, int factor,
                                       dsp::EAntiAliasFilterPhase phase) {
    // Until this succeeds the processor passes its input through.
    mPrepared = false;
    mContainer.reset();
    // The model loader refuses other rates; a model made otherwise runs at
    // the nearest of them, so nothing below is sized from an absurd rate.
    if (modelRate > 0.0) modelRate = HeldToModelRates(modelRate);
    mHostRate = hostRate;
    mModelRate = modelRate;
    mPhase = phase;
    mMaxBlockSize = maxBlockSize > 0 ? maxBlockSize : 1;
    mRenderRate = NamRenderRate(hostRate, modelRate, factor);
    mUsesContainer = std::fabs(mRenderRate - hostRate) > 1e-6;
    const double scale = std::round(mRenderRate / std::max(modelRate, 1.0));
    mTimeScale = scale > 1.0 ? static_cast<int>(std::min(scale, 1e6)) : 1;
    const double block = std::ceil(static_cast<double>(mMaxBlockSize) * mRenderRate / std::max(hostRate, 1.0)) + 1.0;
    mRenderBlockSize = block > 0.0 && block < static_cast<double>(INT_MAX) ? static_cast<int>(block) : 1;

    std::unique_ptr<dsp::ResamplingContainer> container;
    if (mUsesContainer) {
        container = std::make_unique<dsp::ResamplingContainer>(mPhase, mRenderRate, modelRate);
        container->Reset(hostRate, mMaxBlockSize);
        mContainer = std::move(container);
        if (mPhase == dsp::EAntiAliasFilterPhase::MinimumPhase && mContainer->IsCascade()) PrimeResampler();
    }
    model.SetTimeScale(mTimeScale);
    model.Reset(mRenderRate, mRenderBlockSize);
    mPrepared = true;
}

void NamOversamplingProcessor::PrimeResampler() {
    // Runs the minimum-phase paths' first-use set-up here instead of on the
    // audio thread; the second Reset returns the signal state to silence.
    std::vector<double> in(static_cast<std::size_t>(mMaxBlockSize), 0.0), out(in.size(), 0.0);
    double* ip[1] = {in.data()};
    double* op[1] = {out.data()};
    auto copy = [](double** i, double** o, int n) { std::copy(i[0], i[0] + n, o[0]); };
    mContainer->ProcessBlock(ip, op, mMaxBlockSize, dsp::RenderCallback::From(copy));
    mContainer->Reset(mHostRate, mMaxBlockSize);
}

void NamOversamplingProcessor::Process(nam::DSP& model, double* input, double* output, int n) noexcept {
    if (input == nullptr || output == nullptr || n <= 0) return;
    if (!mPrepared) {
        if (input != output) std::memmove(output, input, static_cast<std::size_t>(n) * sizeof(double));
        return;
    }
    if (!mContainer) {
        double* ip[1] = {input};
        double* op[1] = {output};
        model.process(ip, op, n);
        return;
    }
    auto run = [&model](double** in, double** out, int frames) { model.process(in, out, frames); };
    double* ip[1] = {input};
    double* op[1] = {output};
    try {
        mContainer->ProcessBlock(ip, op, n, dsp::RenderCallback::From(run));
    } catch (...) {
        // Only a broken invariant gets here; the block passes through.
        if (input != output) std::memmove(output, input, static_cast<std::size_t>(n) * sizeof(double));
        // The first failure asks for an idle cycle, in which the owner logs it.
        if (mFailures.fetch_add(1, std::memory_order_relaxed) == 0) DeferredRebuild::Requests().fetch_add(1);
    }
}

void NamOversamplingProcessor::Restart(nam::DSP& model) {
    if (!mPrepared) return;
    if (mContainer) {
        mContainer->SetPhase(mPhase);
        mContainer->Reset(mHostRate, mMaxBlockSize);
    }
    model.SetTimeScale(mTimeScale);
    model.Reset(mRenderRate, mRenderBlockSize);
}

void NamOversamplingProcessor::Swap(NamOversamplingProcessor& other) noexcept {
    std::swap(mContainer, other.mContainer);
    std::swap(mHostRate, other.mHostRate);
    std::swap(mModelRate, other.mModelRate);
    std::swap(mRenderRate, other.mRenderRate);
    std::swap(mMaxBlockSize, other.mMaxBlockSize);
    std::swap(mRenderBlockSize, other.mRenderBlockSize);
    std::swap(mTimeScale, other.mTimeScale);
    std::swap(mPhase, other.mPhase);
    std::swap(mUsesContainer, other.mUsesContainer);
    std::swap(mPrepared, other.mPrepared);
}

void NamDryDelay::Configure(int delaySamples, int maxBlock) {
    mDelaySamples = std::max(delaySamples, 0);
    mBuffer.assign(static_cast<std::size_t>(mDelaySamples) + static_cast<std::size_t>(std::max(maxBlock, 1)) + 1, 0.0f);
    mWriteIndex = 0;
}

void NamDryDelay::Clear() {
    std::fill(mBuffer.begin(), mBuffer.end(), 0.0f);
    mWriteIndex = 0;
}

void NamDryDelay::Process(float* buffer, int n) noexcept {
    // The ring must be longer than the delay, else a read would fall outside it.
    if (buffer == nullptr || n < 1 || mDelaySamples <= 0 || mBuffer.size() <= static_cast<std::size_t>(mDelaySamples))
        return;
    const std::int64_t N = static_cast<std::int64_t>(mBuffer.size());
    const std::int64_t d = mDelaySamples;
    std::int64_t w = static_cast<std::int64_t>(mWriteIndex % static_cast<std::uint64_t>(N));
    for (int k = 0; k < n; ++k) {
        std::int64_t r = w - d;
        if (r < 0) r += N;
        const float y = mBuffer[static_cast<std::size_t>(r)];
        mBuffer[static_cast<std::size_t>(w)] = buffer[k];
        buffer[k] = y;
        if (++w == N) w = 0;
    }
    mWriteIndex = static_cast<std::uint64_t>(w);
}

}  // namespace raredazo
